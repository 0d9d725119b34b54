// What relayctl can tell a user about a port that would not open: who holds
// it, whether it is a matter of permission, and which serial devices exist
// when the one named does not; for a port on another machine, what to check
// on the way there. Reads files only; never opens a port.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace relayctl {

struct LockHolder {
    pid_t pid = 0;
    std::string program;   // from /proc, empty when unknown
    std::string lockFile;  // the file that names it
};

// The live process that a lock file names for `devicePath` (or for the
// device a link resolves to), with its program's name, if any. A lock whose
// process is gone names nobody.
std::optional<LockHolder> FindLockHolder(const std::string& devicePath);

// One line that says why `devicePath` could not be opened with `code` (an
// errno value; on Windows the system's code) and what to do, with the
// serial ports there are when it is not there; empty for a code with
// nothing to add.
std::string DiagnoseOpenFailure(const std::string& devicePath, int code);

// The same for a port on another machine (socket:// or rfc2217://), on
// every system, `code` being the system's own; nothing for a local name,
// empty for a code with nothing to add.
std::optional<std::string> DiagnoseNetOpenFailure(const std::string& portName, int code);

}  // namespace relayctl
