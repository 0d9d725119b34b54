// UUCP lock files, the convention by which ser2net, minicom, picocom and the
// lockdev tools tell each other which serial port is in use: a file
// LCK..NAME in the lock directory, holding the owner's process id as ten
// characters and a newline. flock and TIOCEXCL do not reach these programs
// (ser2net takes neither, and root ignores TIOCEXCL).
#pragma once

#include <string>

namespace morvane {

// The lock directory: $MORVANE_LOCK_DIR when set and not empty, else
// /var/lock.
std::string LockDirectory();

// The lock file's name for a device path, as ser2net names it: a path under
// /dev/ loses that prefix, any other path is taken whole, and every '/'
// becomes '_' (/dev/ttyUSB0 -> LCK..ttyUSB0, /tmp/relays -> LCK.._tmp_relays).
// Empty for a pseudo-terminal (/dev/pts/N), which ser2net does not lock
// either: it belongs to the program that made it.
std::string LockFileName(const std::string& devicePath);

// The locks of one open port: under the name it was opened by and under the
// device that name resolves to, when they differ.
class PortLocks {
public:
    PortLocks() = default;
    ~PortLocks() { Release(); }
    PortLocks(PortLocks&& other) noexcept;
    PortLocks& operator=(PortLocks&&) = delete;
    PortLocks(const PortLocks&) = delete;

    // Takes every lock of `path`, or none. False, with the last error set,
    // when a live process holds one (EBUSY) or a lock cannot be made for
    // another reason than a lock directory we may not write to: that one is
    // no failure, and is said once on the debug output.
    bool Acquire(const std::string& path);
    // Removes our lock files; a file that is no longer ours stays.
    void Release();

private:
    static constexpr int kMaxLocks = 2;
    int m_slots[kMaxLocks] = {-1, -1};
};

// Removes every lock file this process holds, for a process that is ended
// by a signal. Safe inside a signal handler. (A process that exits with a
// port open gives its locks back as the platform's open ports are destroyed.)
void RemoveHeldLocks();

}  // namespace morvane
