/*
 * Builds one line that says why a port would not open and what to do, from the system's error
 * code. A network port name is judged first, on every system, by sorting its code into a few kinds
 * of failure. A local name is judged by platform-specific code. On Windows that code handles only
 * a missing port, and it lists the COM ports there are. Elsewhere it follows a busy device to the
 * process named in its lock file, or to the state of the lock file itself. It names the group that
 * a forbidden device belongs to, and lists the devices present when the one named is missing. An
 * empty result means there is nothing to add.
 */
#include "PortDiagnosis.h"

#include <cerrno>

#include "NetPortName.h"
#include "Platform.h"
#include "SerialPorts.h"

namespace relayctl {

namespace {

// The ports there are, for a user who named one that is not: "none found"
// rather than an empty list.
std::string PresentPorts() {
    std::string text;
    // The names are joined with ", ", with no separator before the first.
    for (const auto& port : morvane::ListSerialPorts()) text += (text.empty() ? "" : ", ") + port.name;
    return text.empty() ? std::string("none found") : text;
}

// The platform codes are sorted into these kinds so that each message is written once for both
// systems.
enum class NetFailure { NoSuchHost, LookupFailed, Refused, TimedOut, Unreachable, NoComPortControl, Other };

// The system's codes for what can go wrong on the way to a port on another
// machine: Winsock's on Windows, errno values elsewhere.
NetFailure ClassifyNetFailure(int code) {
    switch (code) {
#if defined(_WIN32)
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA: return NetFailure::NoSuchHost;
    case WSATRY_AGAIN: return NetFailure::LookupFailed;
    case WSAECONNREFUSED: return NetFailure::Refused;
    case WSAETIMEDOUT: return NetFailure::TimedOut;
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH: return NetFailure::Unreachable;
    case WSAEPROTONOSUPPORT: return NetFailure::NoComPortControl;
#else
    // Elsewhere this mapping reads ENXIO as no such host, and EAGAIN as a lookup worth trying
    // again.
    case ENXIO: return NetFailure::NoSuchHost;
    case EAGAIN: return NetFailure::LookupFailed;
    case ECONNREFUSED: return NetFailure::Refused;
    case ETIMEDOUT: return NetFailure::TimedOut;
    case EHOSTUNREACH:
    case ENETUNREACH: return NetFailure::Unreachable;
    case EPROTONOSUPPORT: return NetFailure::NoComPortControl;
#endif
    default: return NetFailure::Other;
    }
}

}  // namespace

std::optional<std::string> DiagnoseNetOpenFailure(const std::string& portName, int code) {
    const morvane::ParsedPortName parsed = morvane::ParsePortName(portName);
    // A local name gets nullopt, so that the caller goes on to the local checks.
    if (parsed.kind != morvane::ParsedPortName::Kind::Network) return std::nullopt;
    const morvane::NetEndpoint& at = parsed.endpoint;
    // A host that holds a colon is an IPv6 literal, and it is bracketed to keep the port apart:
    // "::1" with port 2000 gives "[::1]:2000".
    const bool ipv6 = at.host.find(':') != std::string::npos;
    const std::string where = (ipv6 ? "[" + at.host + "]" : at.host) + ":" + std::to_string(at.port);
    switch (ClassifyNetFailure(code)) {
    case NetFailure::NoSuchHost: return "no such host " + at.host + "; check the name";
    case NetFailure::LookupFailed:
        return "the name " + at.host + " could not be looked up now; check the name server, or give the address";
    case NetFailure::Refused:
        return "nothing accepts connections on " + where + "; check that ser2net runs there and serves this port";
    case NetFailure::TimedOut:
        return where + " did not answer within 3 s; check the address, the network and the firewall on the way";
    case NetFailure::Unreachable: return "no route to " + where + "; check the address and the network";
    case NetFailure::NoComPortControl:
        return where +
               " does not take Com Port Control (RFC 2217): use socket:// for a raw accepter, or telnet(rfc2217) in "
               "ser2net's configuration";
    // An unknown code gives an empty string rather than nullopt, so the callers return it at once
    // and never read a network code as a local one.
    case NetFailure::Other: return std::string();
    }
    return std::string();
}

}  // namespace relayctl

#if defined(_WIN32)

namespace relayctl {

// Windows has no lock files, and its reports already carry the system's
// own words for why a port would not open; what they lack is the ports
// there are.
std::optional<LockHolder> FindLockHolder(const std::string&) { return std::nullopt; }
std::string DiagnoseOpenFailure(const std::string& portName, int code) {
    if (auto hint = DiagnoseNetOpenFailure(portName, code)) return *hint;
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
        // COMn is opened as \\.\COMn; the user named it COMn.
        const std::string named = portName.rfind("\\\\.\\", 0) == 0 ? portName.substr(4) : portName;
        return "no such port " + named + "; COM ports on this machine: " + PresentPorts();
    }
    return std::string();
}

}  // namespace relayctl

#else

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PortLocks.h"

namespace relayctl {

namespace {

// Small files only: a lock file, a line of /proc or /sys. Not followed
// through a link, and never more than `limit` bytes, whatever is there.
std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit = 64) {
    // O_NOFOLLOW refuses a link in the last place, and O_NONBLOCK keeps an open of anything but a
    // plain file from hanging.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // The buffer starts at `limit` bytes and is cut to the bytes read.
    std::string text(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::read(fd, text.data() + got, limit - got);
        // A read that a signal broke off is tried again; end of file or any other error stops the
        // loop with what was read so far.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    return text;
}

std::string Trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Text made only of whitespace gives an empty string; comm ends with a newline, which is cut
    // here.
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<LockHolder> FindLockHolder(const std::string& devicePath) {
    const auto owner = morvane::FindPortLockOwner(devicePath);
    if (!owner) return std::nullopt;
    // The program's name stays empty when its comm file cannot be read.
    LockHolder holder{static_cast<pid_t>(owner->pid), {}, owner->lockFile};
    if (const auto comm = ReadSmallFile("/proc/" + std::to_string(owner->pid) + "/comm"))
        holder.program = Trimmed(*comm);
    return holder;
}

std::string DiagnoseOpenFailure(const std::string& devicePath, int code) {
    if (auto hint = DiagnoseNetOpenFailure(devicePath, code)) return *hint;
    switch (code) {
    case EBUSY:
    case EWOULDBLOCK: {
        const auto holder = FindLockHolder(devicePath);
        if (holder) {
            // Gives "process 1234", or "NAME (process 1234)" when the name is known.
            const std::string who = holder->program.empty()
                                        ? "process " + std::to_string(holder->pid)
                                        : holder->program + " (process " + std::to_string(holder->pid) + ")";
            // The service shares the chain: reach it through the broker.
            if (holder->program == "morvaned")
                return devicePath + " is served by " + who +
                       "; reach its chain through the broker: relayctl --port mqtt://BROKER/CHAIN";
            return devicePath + " is in use by " + who + ", which holds the lock file " + holder->lockFile +
                   "; end it or let it give the port up";
        }
        // With no live holder, each lock file is checked in turn, and the first that is fresh,
        // unreadable or stale decides the message. An absent or held lock goes on to the next
        // file.
        for (const auto& lockPath : morvane::LockFilesFor(devicePath)) {
            switch (morvane::InspectLock(lockPath).state) {
            case morvane::LockState::Fresh:
                return devicePath + " is being taken by another program: its lock file " + lockPath +
                       " was made just now and names no process yet; try again in a few seconds";
            case morvane::LockState::Unreadable:
                return devicePath + " is locked by the file " + lockPath +
                       ", which this user may not read; ask its owner whether the port is in use";
            case morvane::LockState::Stale:
                return devicePath + " is locked by the file " + lockPath +
                       ", which names no running program but may not be removed by this user; remove it if no "
                       "program uses the port";
            case morvane::LockState::Absent:
            case morvane::LockState::Held: break;
            }
        }
        // This is the last resort when no lock file explains the busy port.
        return devicePath + " is in use by another program; 'fuser -v " + devicePath + "' shows which";
    }
    case EACCES:
    case EPERM: {
        // "dialout" is kept when the device cannot be stat'ed or its group has no name.
        std::string groupName = "dialout";
        struct stat st {};
        if (::stat(devicePath.c_str(), &st) == 0) {
            if (const struct group* g = ::getgrgid(st.st_gid)) groupName = g->gr_name;
        }
        return "no permission to open " + devicePath + ": it belongs to the group " + groupName +
               "; join it ('sudo adduser $USER " + groupName + "') and log in again";
    }
    case ENOENT:
    case ENODEV:
    case ENXIO: {
        // The same message covers a path that is missing, a device that is gone, and a device that
        // answers to no one.
        return "no such device " + devicePath + "; serial devices on this machine: " + PresentPorts();
    }
    // Any other code has nothing to add.
    default: return {};
    }
}

}  // namespace relayctl

#endif
