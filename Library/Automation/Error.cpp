// Reports become Errors here and nowhere else.
#include "Error.h"

#include <cstring>
#include <iterator>

#include "RelayProtocol.h"
#include "ReportLocations.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winsock2.h>
#else
#include <cerrno>
#endif

namespace morvane {

namespace {

// How a location's report is read: what the code means depends on the call
// that failed.
enum class Family { Open, Line, Argument, Refusal, NoAnswer, Timeout, Other };

// One entry for each report location: the family decides how the report's system code is read, and
// reason is set only for Refusal entries (nullptr elsewhere).
struct Place {
    const char* location;
    Family family;
    const char* reason;  // Refusal: why the answer was refused
};

// Searched from the top by Find, so a location listed twice takes its first entry. A location
// missing from the table ends as ErrorKind::Other whatever its code. The per-command refusal
// locations are not listed here; RefusedCommand handles them.
const Place kPlaces[] = {
    {where::kInitCreateFile, Family::Open, nullptr},
    {where::kInitSetCommState, Family::Line, nullptr},
    {where::kInitSetCommTimeouts, Family::Line, nullptr},
    {where::kInitSetCommMask, Family::Line, nullptr},
    {where::kInitPurgeComm, Family::Line, nullptr},
    {where::kInitWriteCommand, Family::Line, nullptr},
    {where::kReleaseSetCommState, Family::Line, nullptr},
    {where::kReleaseSetCommTimeouts, Family::Line, nullptr},
    {where::kReleaseCloseHandle, Family::Line, nullptr},
    {where::kDestructorSetCommState, Family::Line, nullptr},
    {where::kDestructorSetCommTimeouts, Family::Line, nullptr},
    {where::kDestructorCloseHandle, Family::Line, nullptr},
    {where::kWriteFile, Family::Line, nullptr},
    // A write cut short: the line did not take the frame within the write timeout.
    {where::kWriteShort, Family::Timeout, nullptr},
    {where::kWriteSetCommTimeouts, Family::Line, nullptr},
    {where::kReadFile, Family::Line, nullptr},
    {where::kUnreadFramesDiscarded, Family::Other, nullptr},
    {where::kReadShort, Family::Refusal, "an incomplete frame: fewer than 4 bytes came before the line fell quiet"},
    {where::kTooManyFrames, Family::Refusal, "the line never fell quiet: more frames than a chain can send"},
    {where::kChecksumError, Family::Refusal, "the checksum is wrong"},
    {where::kUndefinedCommand, Family::Argument, nullptr},
    {where::kSetWriteCommandInvalid, Family::Argument, nullptr},
    {where::kSetWriteAddressInvalid, Family::Argument, nullptr},
    {where::kRelayOnInvalidAddress, Family::Argument, nullptr},
    {where::kRelayOnInvalidRelay, Family::Argument, nullptr},
    {where::kRelayOffInvalidAddress, Family::Argument, nullptr},
    {where::kRelayOffInvalidRelay, Family::Argument, nullptr},
    {where::kRelayCardOnInvalidAddress, Family::Argument, nullptr},
    {where::kRelayCardOffInvalidAddress, Family::Argument, nullptr},
    {where::kRelayCardToggleInvalidAddress, Family::Argument, nullptr},
    {where::kSetRelaysInvalidAddress, Family::Argument, nullptr},
    {where::kGetStatusByteBroadcast, Family::Argument, nullptr},
    {where::kGetStatusByteInvalidAddress, Family::Argument, nullptr},
    {where::kSetOptionsInvalidAddress, Family::Argument, nullptr},
    {where::kSetOptionsInvalidOptions, Family::Argument, nullptr},
    {where::kGetOptionsBroadcast, Family::Argument, nullptr},
    {where::kGetOptionsInvalidAddress, Family::Argument, nullptr},
    {where::kChainNoAnswer, Family::NoAnswer, nullptr},
    {where::kChainArgument, Family::Argument, nullptr},
};

// Compares text, not pointers: the string_view is compared with each entry's characters, so a
// copied location string still matches. Returns nullptr when no entry matches.
const Place* Find(std::string_view location) {
    for (const Place& place : kPlaces)
        if (location == place.location) return &place;
    return nullptr;
}

// The refusal of an answer to a command: "the answer does not fit GET_PORT".
bool RefusedCommand(std::string_view location, std::string& reason) {
    // The index into kRefusedAnswer is the command code itself. A match at index 3, for example,
    // gives "the answer does not fit " followed by RelayCommandName(3). reason is written only on
    // a match.
    for (std::size_t command = 0; command < std::size(where::kRefusedAnswer); ++command) {
        if (location != where::kRefusedAnswer[command]) continue;
        reason = std::string("the answer does not fit ") + RelayCommandName(static_cast<std::uint8_t>(command));
        return true;
    }
    return false;
}

#if defined(_WIN32)
// Reads the code of a failed open. Socket codes sit beside the file codes, so a refused or unknown
// host sorts like a missing port.
ErrorKind OpenKind(int code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_DEV_NOT_EXIST:
    case WSAHOST_NOT_FOUND:
    case WSAECONNREFUSED: return ErrorKind::PortNotFound;
    // A COM port that another program has open is refused with "access
    // denied"; the system does not tell the two apart.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY: return ErrorKind::PortBusy;
    case ERROR_INVALID_NAME: return ErrorKind::InvalidArgument;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
    case WSAETIMEDOUT: return ErrorKind::Timeout;
    default: return ErrorKind::Other;
    }
}

// Reads the code of a failure on a port that is already open. The same code can mean something
// else here: ERROR_FILE_NOT_FOUND is PortNotFound in OpenKind but LineLost here.
ErrorKind LineKind(int code) {
    switch (code) {
    case ERROR_GEN_FAILURE:
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_OPERATION_ABORTED:
    case ERROR_INVALID_HANDLE:
    case ERROR_FILE_NOT_FOUND:
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENOTCONN:
    case WSAESHUTDOWN: return ErrorKind::LineLost;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
    case WSAETIMEDOUT: return ErrorKind::Timeout;
    default: return ErrorKind::Other;
    }
}
#else
// errno values of a failed open. EWOULDBLOCK means PortBusy here but Timeout in LineKind; ENXIO
// and ENODEV mean PortNotFound here but LineLost there.
ErrorKind OpenKind(int code) {
    switch (code) {
    case ENOENT:
    case ENOTDIR:
    case ENODEV:
    case ENXIO:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ECONNREFUSED: return ErrorKind::PortNotFound;
    // EBUSY: a lock file or the terminal's exclusive mode; EWOULDBLOCK:
    // the advisory lock of another Morvane.
    case EBUSY:
    case EWOULDBLOCK: return ErrorKind::PortBusy;
    case EACCES:
    case EPERM:
    case EROFS: return ErrorKind::PermissionDenied;
    // A malformed name of a port on another machine.
    case EINVAL: return ErrorKind::InvalidArgument;
    case ETIMEDOUT: return ErrorKind::Timeout;
    default: return ErrorKind::Other;
    }
}

// errno values of a failure on an open line; any code not listed falls to Other.
ErrorKind LineKind(int code) {
    switch (code) {
    case EIO:
    case ENXIO:
    case ENODEV:
    case EBADF:
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case ESHUTDOWN: return ErrorKind::LineLost;
    case ETIMEDOUT:
    case EWOULDBLOCK: return ErrorKind::Timeout;
    // A device that is no terminal: the driver cannot set a line on it.
    case ENOTTY: return ErrorKind::Unsupported;
    default: return ErrorKind::Other;
    }
}
#endif

}  // namespace

// The final return covers a value outside the enumerators, such as an integer cast to ErrorKind,
// which no case matches.
const char* KindName(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::PortNotFound: return "PortNotFound";
    case ErrorKind::PortBusy: return "PortBusy";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::NoAnswer: return "NoAnswer";
    case ErrorKind::AnswerRefused: return "AnswerRefused";
    case ErrorKind::InvalidArgument: return "InvalidArgument";
    case ErrorKind::LineLost: return "LineLost";
    case ErrorKind::Timeout: return "Timeout";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::Other: return "Other";
    }
    return "Other";
}

// Parts are added only when present, in a fixed order. A NoAnswer error with code 0 and empty
// text, reason and holderPid gives just "NoAnswer: " followed by the location.
std::string Error::Message() const {
    std::string line = std::string(KindName(kind)) + ": " + location;
    if (!text.empty()) line += ": " + text;
    if (code != 0) line += " (error " + std::to_string(code) + ")";
    if (!reason.empty()) line += ", " + reason;
    if (holderPid) line += ", held by process " + std::to_string(*holderPid);
    return line;
}

// location, code and text are copied unchanged; the kind depends only on location and code. Each
// path sets kind exactly once before returning.
Error ErrorFromReport(std::string_view location, int code, std::string text) {
    Error error;
    error.location = std::string(location);
    error.code = code;
    error.text = std::move(text);
    // Runs before the table lookup, so a per-command refusal location becomes AnswerRefused with
    // its command-specific reason, never Other.
    if (RefusedCommand(location, error.reason)) {
        error.kind = ErrorKind::AnswerRefused;
        return error;
    }
    const Place* place = Find(location);
    // An unknown location is handled as Family::Other, and its code is then ignored.
    switch (place ? place->family : Family::Other) {
    case Family::Open: error.kind = OpenKind(code); break;
    case Family::Line: error.kind = LineKind(code); break;
    case Family::Argument: error.kind = ErrorKind::InvalidArgument; break;
    case Family::Refusal:
        error.kind = ErrorKind::AnswerRefused;
        // place is non-null here, because Refusal can only come from a table entry. The entry's
        // fixed text replaces reason, which RefusedCommand left empty on this path.
        error.reason = place->reason;
        break;
    case Family::NoAnswer: error.kind = ErrorKind::NoAnswer; break;
    case Family::Timeout: error.kind = ErrorKind::Timeout; break;
    case Family::Other: error.kind = ErrorKind::Other; break;
    }
    return error;
}

}  // namespace morvane
