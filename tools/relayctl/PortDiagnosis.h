// What relayctl can tell a user about a port that would not open: who holds
// it, whether it is a matter of permission, and which serial devices exist
// when the one named does not. Reads files only; never opens a port.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace relayctl {

// The UUCP lock file name of a device, as ser2net, minicom and lockdev name
// it: a path under /dev/ loses that prefix and every further '/' becomes
// '_' ("/dev/ttyUSB0" -> "LCK..ttyUSB0"); any other path turns every '/'
// into '_' ("/tmp/relays" -> "LCK.._tmp_relays").
std::string LockFileName(const std::string& devicePath);

// Where lock files live: $MORVANE_LOCK_DIR when set, else /var/lock.
std::string LockDirectory();

struct LockHolder {
    pid_t pid = 0;
    std::string program;   // from /proc, empty when unknown
    std::string lockFile;  // the file that names it
};

// The live process that a lock file names for `devicePath` (or for the
// device a link resolves to), if any. A lock whose process is gone names
// nobody.
std::optional<LockHolder> FindLockHolder(const std::string& devicePath, const std::string& lockDir);

// The serial devices present: /dev/serial/by-id/*, /dev/ttyUSB*, /dev/ttyACM*
// and the /dev/ttyS* that the kernel found a port behind.
std::vector<std::string> SerialDevices();

// One line that says why `devicePath` could not be opened with `code` (an
// errno value) and what to do; empty for a code with nothing to add.
std::string DiagnoseOpenFailure(const std::string& devicePath, int code);

}  // namespace relayctl
