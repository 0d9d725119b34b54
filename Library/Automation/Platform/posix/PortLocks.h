// UUCP lock files, the convention by which ser2net, minicom, picocom and the
// lockdev tools tell each other which serial port is in use: a file
// LCK..NAME in the lock directory, holding the owner's process id as ten
// characters and a newline. flock and TIOCEXCL do not reach these programs
// (ser2net takes neither, and root ignores TIOCEXCL).
#pragma once

#include <string>
#include <vector>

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

// The lock files that would hold the port `portName`, in the lock
// directory: under its own name and under the device it leads to.
std::vector<std::string> LockFilesFor(const std::string& portName);

// What is found under a lock file's name, as an opener judges it.
enum class LockState {
    Absent,      // nothing: the name is free
    Held,        // names a live process
    Fresh,       // empty and only just made: its writer is still at it
    Unreadable,  // a file we may not read: its owner cannot be told
    Stale,       // names no live process, or is no regular file: an opener takes it over
};
struct FoundLock {
    LockState state = LockState::Absent;
    long pid = 0;  // the process it names, when it names one
};
FoundLock InspectLock(const std::string& lockPath);

// The locks of one open port: under the name it was opened by and under the
// device that name resolves to, when they differ.
class PortLocks {
public:
    PortLocks() = default;
    ~PortLocks() { Release(); }
    PortLocks(PortLocks&& other) noexcept;
    PortLocks& operator=(PortLocks&&) = delete;
    PortLocks(const PortLocks&) = delete;

    // Takes every lock of `path`, or none, taking over stale ones. False,
    // with the last error set, when a lock is held, just being made,
    // unreadable or stale but not ours to remove (EBUSY), or cannot be made
    // for another reason than a lock directory we may not write to (or that
    // is no directory): that one is no failure, and is said once on the
    // debug output.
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
