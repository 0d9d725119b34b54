#include "PortLocks.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <set>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "LockContent.h"
#include "Platform.h"

namespace morvane {

namespace {

constexpr std::size_t kPathMax = 512;

// The locks this process holds, in a form a signal handler may walk: a slot
// is published by storing kHeld last.
enum SlotState : int { kFree = 0, kBusy = 1, kHeld = 2 };
struct Slot {
    std::atomic<int> state{kFree};
    char path[kPathMax] = {};
    dev_t dev = 0;
    ino_t ino = 0;
};
Slot g_slots[64];

std::atomic<unsigned> g_tempCounter{0};

// The process id the lock file open on `fd` names; 0 when none.
// Signal-safe.
long ReadPid(int fd) {
    char buf[kMaxLockContent + 1];
    std::size_t size = 0;
    while (size < sizeof buf) {
        const ssize_t n = ::read(fd, buf + size, sizeof buf - size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size += static_cast<std::size_t>(n);
    }
    return LockContentPid(buf, size);
}

// Only a regular file is ever opened as a lock, and never without
// O_NONBLOCK: whatever else sits under the name (a FIFO, which would hold a
// blocking open for ever, a device, a link) is looked at with lstat alone.
int OpenLock(const char* path) { return ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }

bool Alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// Removes the file a slot names when it is still the one we made and still
// names us. Signal-safe.
void RemoveIfOurs(const Slot& slot) {
    int fd = OpenLock(slot.path);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == slot.dev && st.st_ino == slot.ino &&
        ReadPid(fd) == ::getpid())
        ::unlink(slot.path);
    ::close(fd);
}

bool HeldHere(const std::string& lockPath) {
    for (const auto& slot : g_slots)
        if (slot.state.load(std::memory_order_acquire) == kHeld && lockPath == slot.path) return true;
    return false;
}

int ClaimSlot() {
    for (int i = 0; i < static_cast<int>(std::size(g_slots)); ++i) {
        int expected = kFree;
        if (g_slots[i].state.compare_exchange_strong(expected, kBusy)) return i;
    }
    return -1;
}

void NoteUnwritable(const std::string& dir, int error) {
    // Never destroyed: a card that outlives main may still open a port.
    static auto* mutex = new std::mutex;
    static auto* noted = new std::set<std::string>;
    {
        std::lock_guard lock(*mutex);
        if (!noted->insert(dir).second) return;
    }
    char text[kPathMax + 160];
    std::snprintf(text, sizeof text, "Port locks: cannot write in %s (%s); ports are opened without lock files\n",
                  dir.c_str(), std::strerror(error));
    CurrentPlatform().OutputDebugStringA(text);
}

bool DirectoryUnwritable(int error) {
    return error == EACCES || error == EPERM || error == EROFS || error == ENOENT || error == ENOTDIR;
}

constexpr int kTaken = 0;
constexpr int kNoLockDirectory = -1;

// ser2net makes its lock file first and writes its pid into it after: an
// empty lock is its writer's for this long, and stale after.
constexpr long kEmptyLockGraceSeconds = 2;

bool JustMade(const struct stat& st) {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    const long long age = static_cast<long long>(now.tv_sec) - static_cast<long long>(st.st_mtim.tv_sec);
    // A date ahead of the clock counts as recent only within the same
    // grace, or a file dated in the future would keep the port for ever.
    return age > -kEmptyLockGraceSeconds && age < kEmptyLockGraceSeconds;
}

// Judges the regular file open on `fd`, whose status is `st`.
FoundLock JudgeOpen(int fd, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return {LockState::Stale, 0};
    const long pid = ReadPid(fd);
    if (pid == 0) {
        // Read again after the content: a file that got its pid meanwhile
        // has been read whole already.
        struct stat after {};
        const bool empty = ::fstat(fd, &after) == 0 && after.st_size == 0;
        return {empty && JustMade(after) ? LockState::Fresh : LockState::Stale, 0};
    }
    return {Alive(pid) ? LockState::Held : LockState::Stale, pid};
}

std::string DirectoryOf(const std::string& lockPath) {
    const auto slash = lockPath.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : lockPath.substr(0, slash);
}

// Looks at the lock that is in our way. 0: it was stale and is gone (or
// there is nothing there), try again; EAGAIN: another opener is looking at
// it, try again; else the error that refuses the open.
int Examine(const std::string& lockPath, bool mayRemove) {
    struct stat judged {};
    if (::lstat(lockPath.c_str(), &judged) != 0) return errno == ENOENT || errno == ENOTDIR ? 0 : EBUSY;
    // Openers that find the same stale lock take turns, and each makes sure
    // the file it judged is still the one under the name before it removes
    // it: otherwise one could remove the lock another has just made. The
    // turn is a flock on the lock itself, or, for what is never opened, on
    // the lock directory. Either way the judged file is held open, so that
    // its inode number cannot pass to a new lock meanwhile (a link removed
    // by one opener and the next lock made by another share it at once).
    FoundLock found{LockState::Stale, 0};
    int turn;
    int pin = -1;
    if (S_ISREG(judged.st_mode)) {
        turn = OpenLock(lockPath.c_str());
        if (turn < 0) return errno == ENOENT || errno == ELOOP ? EAGAIN : EBUSY;  // replaced meanwhile, or unreadable
    } else {
#if defined(O_PATH)
        pin = ::open(lockPath.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (pin < 0 || ::fstat(pin, &judged) != 0) {
            if (pin >= 0) ::close(pin);
            return EAGAIN;
        }
#endif
        turn = ::open(DirectoryOf(lockPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    const auto done = [&](int result) {
        if (turn >= 0) ::close(turn);
        if (pin >= 0) ::close(pin);
        return result;
    };
    if (turn >= 0 && ::flock(turn, LOCK_EX | LOCK_NB) != 0) return done(EAGAIN);
    if (S_ISREG(judged.st_mode)) {
        if (::fstat(turn, &judged) != 0)
            found = {LockState::Unreadable, 0};
        else
            found = JudgeOpen(turn, judged);
        // Our own id in a lock we do not hold is an earlier process's.
        if (found.state == LockState::Held && found.pid == ::getpid() && !HeldHere(lockPath))
            found.state = LockState::Stale;
    }
    if (found.state != LockState::Stale) return done(EBUSY);
    if (!mayRemove) return done(0);
    struct stat now {};
    if (::lstat(lockPath.c_str(), &now) == 0 && now.st_dev == judged.st_dev && now.st_ino == judged.st_ino &&
        (now.st_mode & S_IFMT) == (judged.st_mode & S_IFMT) &&
        (S_ISDIR(now.st_mode) ? ::rmdir(lockPath.c_str()) : ::unlink(lockPath.c_str())) != 0 && errno != ENOENT)
        return done(EBUSY);  // stale, but not ours to remove (another user's, in a sticky directory)
    return done(0);
}

// Makes the lock `name` in `dir` for this process: kTaken with `slot`
// filled, kNoLockDirectory, or the error that refuses the open.
int Take(const std::string& dir, const std::string& name, int& slotIndex) {
    const std::string lockPath = dir + "/" + name;
    if (lockPath.size() >= kPathMax) return ENAMETOOLONG;
    char content[16];
    std::snprintf(content, sizeof content, "%10d\n", static_cast<int>(::getpid()));

    for (int attempt = 0; attempt < 50; ++attempt) {
        // Written whole under a name of our own, then linked into place:
        // link fails when the lock exists, so of two openers exactly one
        // wins, and nobody ever sees a lock without its pid.
        const std::string temp = dir + "/LTMP." + std::to_string(::getpid()) + "." + std::to_string(g_tempCounter++);
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            const int e = errno;
            if (!DirectoryUnwritable(e)) return e;
            // We may not lock, but a lock that someone else holds still
            // keeps us out.
            const int held = Examine(lockPath, false);
            if (held == EBUSY) return EBUSY;
            NoteUnwritable(dir, e);
            return kNoLockDirectory;
        }
        const ssize_t written = ::write(fd, content, std::strlen(content));
        const int writeError = errno;
        ::close(fd);
        if (written != static_cast<ssize_t>(std::strlen(content))) {
            ::unlink(temp.c_str());
            return written < 0 ? writeError : ENOSPC;
        }

        Slot& slot = g_slots[slotIndex];
        std::snprintf(slot.path, sizeof slot.path, "%s", lockPath.c_str());
        const int linked = ::link(temp.c_str(), lockPath.c_str());
        const int linkError = errno;
        struct stat st {};
        const bool known = linked == 0 && ::stat(temp.c_str(), &st) == 0;
        ::unlink(temp.c_str());
        if (linked == 0) {
            if (!known) {
                ::unlink(lockPath.c_str());
                return EIO;
            }
            slot.dev = st.st_dev;
            slot.ino = st.st_ino;
            slot.state.store(kHeld, std::memory_order_release);
            return kTaken;
        }
        if (linkError != EEXIST) return linkError;

        const int r = Examine(lockPath, true);
        if (r == EAGAIN)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        else if (r != 0)
            return r;
    }
    return EBUSY;
}

}  // namespace

std::string LockDirectory() {
    const char* dir = std::getenv("MORVANE_LOCK_DIR");
    return dir && *dir ? std::string(dir) : std::string("/var/lock");
}

std::string LockFileName(const std::string& devicePath) {
    if (devicePath.empty()) return {};
    std::string name = devicePath;
    if (name.rfind("/dev/", 0) == 0) {
        name.erase(0, 5);
        if (name.rfind("pts/", 0) == 0) return {};
    }
    for (char& c : name)
        if (c == '/') c = '_';
    return "LCK.." + name;
}

std::vector<std::string> LockFilesFor(const std::string& portName) {
    const std::string path = PortPath(portName);
    std::vector<std::string> names = {path};
    // A port reached through a link (by-id, a udev rule) is locked under the
    // device's own name by the tools that resolve it.
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr && path != resolved) names.emplace_back(resolved);
    const std::string dir = LockDirectory();
    std::vector<std::string> files;
    for (const auto& name : names) {
        const std::string file = LockFileName(name);
        if (!file.empty() && (files.empty() || files.front() != dir + "/" + file)) files.push_back(dir + "/" + file);
    }
    return files;
}

FoundLock InspectLock(const std::string& lockPath) {
    struct stat st {};
    if (::lstat(lockPath.c_str(), &st) != 0)
        return {errno == ENOENT || errno == ENOTDIR ? LockState::Absent : LockState::Unreadable, 0};
    if (!S_ISREG(st.st_mode)) return {LockState::Stale, 0};
    const int fd = OpenLock(lockPath.c_str());
    if (fd < 0) return {errno == ENOENT ? LockState::Absent : LockState::Unreadable, 0};
    const FoundLock found = ::fstat(fd, &st) == 0 ? JudgeOpen(fd, st) : FoundLock{LockState::Unreadable, 0};
    ::close(fd);
    return found;
}

std::optional<PortLockOwner> FindPortLockOwner(const std::string& portName) {
    for (const auto& lockPath : LockFilesFor(portName)) {
        const FoundLock found = InspectLock(lockPath);
        if (found.state == LockState::Held) return PortLockOwner{found.pid, lockPath};
    }
    return std::nullopt;
}

PortLocks::PortLocks(PortLocks&& other) noexcept {
    for (int i = 0; i < kMaxLocks; ++i) {
        m_slots[i] = other.m_slots[i];
        other.m_slots[i] = -1;
    }
}

bool PortLocks::Acquire(const std::string& path) {
    Release();
    // Two threads of ours would each take the other's fresh lock, which
    // names our pid, for a stale one of an earlier process.
    static std::mutex acquiring;
    std::lock_guard lock(acquiring);
    std::string names[kMaxLocks] = {LockFileName(path)};
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) {
        std::string other = LockFileName(resolved);
        if (other != names[0]) names[1] = other;
    }
    const std::string dir = LockDirectory();
    for (int i = 0; i < kMaxLocks; ++i) {
        if (names[i].empty()) continue;
        int slot = ClaimSlot();
        if (slot < 0) {
            Release();
            SetLastError(EMFILE);
            return false;
        }
        const int r = Take(dir, names[i], slot);
        if (r == kTaken) {
            m_slots[i] = slot;
            continue;
        }
        g_slots[slot].state.store(kFree, std::memory_order_release);
        if (r == kNoLockDirectory) continue;
        Release();
        SetLastError(static_cast<DWORD>(r));
        return false;
    }
    return true;
}

void PortLocks::Release() {
    for (int& index : m_slots) {
        if (index < 0) continue;
        Slot& slot = g_slots[index];
        int expected = kHeld;
        if (slot.state.compare_exchange_strong(expected, kBusy)) {
            RemoveIfOurs(slot);
            slot.state.store(kFree, std::memory_order_release);
        }
        index = -1;
    }
}

void RemoveHeldLocks() {
    const int saved = errno;
    for (const auto& slot : g_slots)
        if (slot.state.load(std::memory_order_acquire) == kHeld) RemoveIfOurs(slot);
    errno = saved;
}

}  // namespace morvane
