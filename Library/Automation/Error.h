// What went wrong, as a program reads it: a kind to branch on, and the
// driver's own report (where, the system's code and text) to show.
// Standard C++17, so that a program built for an older standard takes it too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvane {

enum class ErrorKind {
    PortNotFound,      // no such port, host or device
    PortBusy,          // another program holds the port (Error::holderPid when it is known)
    PermissionDenied,  // the port is there, but not ours to open
    NoAnswer,          // the frame went out and nothing came back
    AnswerRefused,     // something came back that the answer check refused (Error::reason says why)
    InvalidArgument,   // refused before anything was sent
    LineLost,          // the port went away while it was open: unplugged, hung up, connection closed
    Timeout,           // the line did not take or give bytes within its time limits
    Unsupported,       // a kind of port this build cannot open
    Other,
};

// The kind's name as written in the code: "PortBusy".
const char* KindName(ErrorKind kind);

struct Error {
    ErrorKind kind = ErrorKind::Other;
    std::string location;           // the report's location, one of morvane::where's texts
    int code = 0;                   // the system's error code the report carried
    std::string text;               // the system's text for it, or what was found, on one line
    std::optional<long> holderPid;  // PortBusy: the process that holds the port's lock
    std::string reason;             // AnswerRefused: why the answer was refused

    // One readable line: "PortBusy: CRelayCard::Init : CreateFile: Device or
    // resource busy (error 16), held by process 4711".
    std::string Message() const;
};

// The one place a driver report becomes an Error: the kind follows from the
// report's location and the system code it carried, never from its text.
Error ErrorFromReport(std::string_view location, int code, std::string text);

}  // namespace morvane
