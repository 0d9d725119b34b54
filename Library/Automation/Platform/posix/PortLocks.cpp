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

// The process id a lock file holds: ten characters and a newline as the
// convention writes it (any spaces and digits are read), or the four bytes
// of a binary int that old programs wrote. -1 when it holds neither.
// Signal-safe.
long ParseLockPid(const char* buf, long size) {
    bool text = size > 0;
    for (long i = 0; i < size && text; ++i) text = buf[i] == ' ' || buf[i] == '\n' || (buf[i] >= '0' && buf[i] <= '9');
    if (!text) {
        if (size != static_cast<long>(sizeof(int))) return -1;
        int binary;
        std::memcpy(&binary, buf, sizeof binary);
        return binary > 0 ? binary : -1;
    }
    long i = 0;
    while (i < size && buf[i] == ' ') ++i;
    long pid = 0;
    int digits = 0;
    while (i < size && buf[i] >= '0' && buf[i] <= '9') {
        if (++digits > 10) return -1;
        pid = pid * 10 + (buf[i++] - '0');
    }
    while (i < size && (buf[i] == ' ' || buf[i] == '\n')) ++i;
    if (digits == 0 || i != size || pid <= 0 || pid > INT_MAX) return -1;
    return pid;
}

// The pid in the lock file open on `fd`; -1 when unreadable. Signal-safe.
long ReadPid(int fd) {
    char buf[64];
    long size = 0;
    while (size < static_cast<long>(sizeof buf)) {
        ssize_t n = ::read(fd, buf + size, sizeof buf - static_cast<std::size_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size += n;
    }
    if (size == static_cast<long>(sizeof buf)) return -1;  // no lock is that long
    return ParseLockPid(buf, size);
}

bool Alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// Removes the file a slot names when it is still the one we made and still
// names us. Signal-safe.
void RemoveIfOurs(const Slot& slot) {
    int fd = ::open(slot.path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_dev == slot.dev && st.st_ino == slot.ino && ReadPid(fd) == ::getpid())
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

// Looks at the lock that is in our way. 0: it was stale and is gone, try
// again; EAGAIN: another opener is looking at it, try again; else the error
// that refuses the open.
int Examine(const std::string& lockPath, bool mayRemove) {
    int fd = ::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : EBUSY;
    // Openers that find the same stale lock take turns, and each makes
    // sure the file it judged is still the one under the name before it
    // removes it: otherwise one could remove the lock another has just made.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return EAGAIN;
    }
    struct stat judged {};
    const long pid = ::fstat(fd, &judged) == 0 ? ReadPid(fd) : -1;
    int result = 0;
    if (pid < 0)
        result = EBUSY;  // an owner we cannot tell: not ours to take
    else if (pid == ::getpid() ? HeldHere(lockPath) : Alive(pid))
        result = EBUSY;
    else if (!mayRemove)
        result = 0;
    else {
        struct stat now {};
        if (::lstat(lockPath.c_str(), &now) == 0 && now.st_dev == judged.st_dev && now.st_ino == judged.st_ino &&
            ::unlink(lockPath.c_str()) != 0 && errno != ENOENT)
            result = errno;  // stale, but not ours to remove (another user's, in a sticky directory)
    }
    ::close(fd);
    return result;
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

std::optional<PortLockOwner> FindPortLockOwner(const std::string& portName) {
    const std::string path = PortPath(portName);
    std::vector<std::string> names = {path};
    // A port reached through a link (by-id, a udev rule) is locked under the
    // device's own name by the tools that resolve it.
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr && path != resolved) names.emplace_back(resolved);
    const std::string dir = LockDirectory();
    for (const auto& name : names) {
        const std::string file = LockFileName(name);
        if (file.empty()) continue;
        const std::string lockPath = dir + "/" + file;
        const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        const long pid = ReadPid(fd);
        ::close(fd);
        if (pid > 0 && Alive(pid)) return PortLockOwner{pid, lockPath};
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
