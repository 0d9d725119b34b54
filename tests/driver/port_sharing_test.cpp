// A port among other programs: the UUCP lock files that ser2net, minicom and
// the lockdev tools honour, bytes left in the port by whoever had it before,
// and a second Init whose first port cannot be given back as found. The
// lock files go to a directory of the test's own (MORVANE_LOCK_DIR); the
// real /var/lock is the ser2net tests' business.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "PortLocks.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using morvane::CurrentPlatform;
using Reports = std::vector<std::string>;

TEST(LockFileName, NamesTheDeviceAsSer2netDoes) {
    const std::pair<const char*, const char*> cases[] = {
        {"/dev/ttyUSB0", "LCK..ttyUSB0"},
        {"/dev/ttyS0", "LCK..ttyS0"},
        {"/dev/serial/by-id/usb-FTDI_x-if00-port0", "LCK..serial_by-id_usb-FTDI_x-if00-port0"},
        {"/tmp/relays", "LCK.._tmp_relays"},
        {"/home/lab/dev/ttyX", "LCK.._home_lab_dev_ttyX"},
        {"relays", "LCK..relays"},
        {"./relays", "LCK..._relays"},
        {"/devices/ttyX", "LCK.._devices_ttyX"},
        {"/dev/pts/3", ""},  // a pseudo-terminal: not locked, as ser2net does not
        {"", ""},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(morvane::LockFileName(path), name) << path;
}

TEST(LockDirectory, IsVarLockUnlessTheEnvironmentSaysOtherwise) {
    const char* was = std::getenv("MORVANE_LOCK_DIR");
    const std::string kept = was != nullptr ? was : "";
    setenv("MORVANE_LOCK_DIR", "/tmp/elsewhere", 1);
    EXPECT_EQ(morvane::LockDirectory(), "/tmp/elsewhere");
    setenv("MORVANE_LOCK_DIR", "", 1);
    EXPECT_EQ(morvane::LockDirectory(), "/var/lock");
    unsetenv("MORVANE_LOCK_DIR");
    EXPECT_EQ(morvane::LockDirectory(), "/var/lock");
    if (was != nullptr) setenv("MORVANE_LOCK_DIR", kept.c_str(), 1);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string PidText(long pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10ld\n", pid);
    return text;
}

std::string PidBinary(int pid) { return std::string(reinterpret_cast<const char*>(&pid), sizeof pid); }

// A process that is alive for as long as this object.
struct LiveProcess {
    pid_t pid = ::fork();
    LiveProcess() {
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    ~LiveProcess() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

// The id of a process that has ended.
pid_t DeadPid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.' || (e->d_name[1] != '\0' && e->d_name[1] != '.')) names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void RemoveTree(const std::string& dir) {
    for (const auto& name : Entries(dir)) {
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            RemoveTree(path);
        else
            ::unlink(path.c_str());
    }
    ::rmdir(dir.c_str());
}

// A lock directory and a device directory of the test's own. The device is
// a FIFO, reached through a link, as a serial adapter is through its by-id
// link: two names, two locks.
class Locks : public testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/morvane-locks-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        root = dir;
        lockDir = root + "/lock";
        ASSERT_EQ(::mkdir(lockDir.c_str(), 0755), 0);
        ::setenv("MORVANE_LOCK_DIR", lockDir.c_str(), 1);
        device = root + "/adapter";
        ASSERT_EQ(::mkfifo(device.c_str(), 0600), 0);
        link = root + "/by-id";
        ASSERT_EQ(::symlink(device.c_str(), link.c_str()), 0);
        linkLock = lockDir + "/" + morvane::LockFileName(link);
        deviceLock = lockDir + "/" + morvane::LockFileName(device);
    }
    void TearDown() override {
        platform.events.clear();
        ::unsetenv("MORVANE_LOCK_DIR");
        RemoveTree(root);
    }

    std::vector<std::string> LockFiles() const { return Entries(lockDir); }

    std::string root, lockDir, device, link, linkLock, deviceLock;
    RecordingPlatform platform;
    morvane::ScopedPlatform scope{platform};
};

TEST_F(Locks, AnOpenPortHoldsBothNamesAndGivesThemBackOnClose) {
    HANDLE h = CurrentPlatform().CreateFileA(link.c_str());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << morvane::GetLastError();
    EXPECT_EQ(LockFiles(), (std::vector<std::string>{morvane::LockFileName(device), morvane::LockFileName(link)}))
        << "both names, and no temporary file left";
    EXPECT_EQ(ReadFile(linkLock), PidText(::getpid()));
    EXPECT_EQ(ReadFile(deviceLock), PidText(::getpid()));
    EXPECT_EQ(ReadFile(linkLock).size(), 11u) << "ten characters and a newline";

    // A second opener in this process, by either name, is kept out.
    for (const std::string& name : {link, device}) {
        EXPECT_EQ(CurrentPlatform().CreateFileA(name.c_str()), INVALID_HANDLE_VALUE) << name;
        EXPECT_EQ(morvane::GetLastError(), DWORD(EBUSY)) << name;
    }
    EXPECT_EQ(ReadFile(linkLock), PidText(::getpid()));

    EXPECT_TRUE(CurrentPlatform().CloseHandle(h));
    EXPECT_EQ(LockFiles(), std::vector<std::string>{});
}

TEST_F(Locks, APseudoTerminalThroughALinkIsLockedByTheLinksName) {
    PtyLine line;
    const std::string ptyLink = root + "/relays";
    ASSERT_EQ(::symlink(line.Path().c_str(), ptyLink.c_str()), 0);
    HANDLE h = CurrentPlatform().CreateFileA(ptyLink.c_str());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(LockFiles(), std::vector<std::string>{morvane::LockFileName(ptyLink)});
    EXPECT_TRUE(CurrentPlatform().CloseHandle(h));
    EXPECT_EQ(LockFiles(), std::vector<std::string>{});
}

// Puts something under a lock's name, in place of a lock file.
void MakeFifo(const std::string& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); }
void MakeDirectory(const std::string& lock) { ASSERT_EQ(::mkdir(lock.c_str(), 0755), 0); }
void MakeLink(const std::string& target, const std::string& lock) {
    ASSERT_EQ(::symlink(target.c_str(), lock.c_str()), 0);
}
// Dates a file `seconds` before now (after, when negative).
void DateBack(const std::string& path, long seconds) {
    timespec times[2] = {};
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// What is under a name, to tell that a refused open left it alone.
std::string Snapshot(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "nothing";
    return std::to_string(st.st_mode) + "/" + std::to_string(st.st_ino) + "/" +
           (S_ISREG(st.st_mode) ? ReadFile(path) : std::string());
}

struct Found {
    const char* what;
    std::function<void(const std::string& lock)> put;
    bool stale;  // taken over; else the open is refused with EBUSY
};

// A lock already there, under the name given or under the device it
// resolves to: a live owner, or an empty file that its writer has only just
// made, refuses the open and keeps its lock; anything that names no live
// process is stale and taken over, and so is whatever is not a regular
// file (never opened as one: a FIFO would hang the open). A refused open
// leaves no lock of ours behind under the other name.
TEST_F(Locks, ALockFoundIsHonouredOrTakenOver) {
    LiveProcess live;
    const pid_t dead = DeadPid();
    const std::string liveLock = root + "/live-lock";
    WriteFile(liveLock, PidText(live.pid));
    const auto content = [](std::function<std::string()> text) {
        return [text](const std::string& lock) { WriteFile(lock, text()); };
    };
    const auto empty = [](long age) {
        return [age](const std::string& lock) {
            WriteFile(lock, "");
            DateBack(lock, age);
        };
    };
    const Found cases[] = {
        {"a live process", content([&] { return PidText(live.pid); }), false},
        {"a live process, unpadded", content([&] { return std::to_string(live.pid) + "\n"; }), false},
        {"a live process, binary", content([&] { return PidBinary(live.pid); }), false},
        {"an ended process", content([&] { return PidText(dead); }), true},
        {"an ended process, binary", content([&] { return PidBinary(dead); }), true},
        {"this process's id, from an earlier life", content([] { return PidText(::getpid()); }), true},
        {"an empty file, just made", empty(0), false},
        {"an empty file, made 10 s ago", empty(10), true},
        {"an empty file, dated a minute ahead", empty(-60), true},
        {"no process id", content([] { return std::string("locked by hand\n"); }), true},
        {"process 0", content([] { return PidText(0); }), true},
        {"a negative number", content([] { return std::string("-5\n"); }), true},
        {"eleven digits", content([] { return std::string("12345678901\n"); }), true},
        {"a megabyte of digits", content([] { return std::string(1 << 20, '1'); }), true},
        {"a directory", MakeDirectory, true},
        {"a FIFO", MakeFifo, true},
        {"a link that leads nowhere", [&](const std::string& lock) { MakeLink(root + "/nowhere", lock); }, true},
        {"a link to a live process's lock", [&](const std::string& lock) { MakeLink(liveLock, lock); }, true},
    };
    for (const auto& c : cases) {
        for (const std::string& lock : {linkLock, deviceLock}) {
            SCOPED_TRACE(std::string(c.what) + " under " + lock);
            c.put(lock);
            const std::string before = Snapshot(lock);
            // An open that hangs is let go by a writer on the FIFO, so the
            // case fails instead of the whole test hanging.
            auto opened = std::async(std::launch::async, [&] {
                HANDLE h = CurrentPlatform().CreateFileA(link.c_str());
                return std::make_pair(h, morvane::GetLastError());  // the error is the opening thread's
            });
            if (opened.wait_for(5s) != std::future_status::ready) {
                ADD_FAILURE() << "the open hung";
                ::close(::open(lock.c_str(), O_WRONLY | O_NONBLOCK));
            }
            const auto [h, error] = opened.get();
            if (c.stale) {
                ASSERT_NE(h, INVALID_HANDLE_VALUE) << error;
                EXPECT_EQ(ReadFile(linkLock), PidText(::getpid()));
                EXPECT_EQ(ReadFile(deviceLock), PidText(::getpid()));
                EXPECT_TRUE(CurrentPlatform().CloseHandle(h));
                EXPECT_EQ(LockFiles(), std::vector<std::string>{});
            } else {
                EXPECT_EQ(h, INVALID_HANDLE_VALUE);
                EXPECT_EQ(error, DWORD(EBUSY));
                EXPECT_EQ(Snapshot(lock), before) << "someone else's lock was touched";
                EXPECT_EQ(LockFiles().size(), 1u) << "a lock of ours was left under the other name";
                if (h != INVALID_HANDLE_VALUE) CurrentPlatform().CloseHandle(h);
                ::unlink(lock.c_str());
            }
        }
    }
    EXPECT_EQ(ReadFile(liveLock), PidText(live.pid)) << "a link was followed";
}

// The line behind a refused open is not even opened: nothing is written and
// its settings stay as they are.
TEST_F(Locks, ARefusedPortIsLeftUntouched) {
    PtyLine line;
    const std::string ptyLink = root + "/relays";
    ASSERT_EQ(::symlink(line.Path().c_str(), ptyLink.c_str()), 0);
    LiveProcess live;
    const std::string lock = lockDir + "/" + morvane::LockFileName(ptyLink);
    WriteFile(lock, PidText(live.pid));
    const termios before = line.Settings();
    {
        CRelayCard card;
        EXPECT_EQ(card.Init(ptyLink.c_str()), 0);
        EXPECT_EQ(platform.Reports(), Reports{"CRelayCard::Init : CreateFile"});
        EXPECT_EQ(platform.BoxTexts()[0].rfind("ERROR: " + std::to_string(EBUSY) + ": ", 0), 0u);
        platform.events.clear();
    }
    EXPECT_TRUE(line.Read(1, 200ms).empty());
    EXPECT_TRUE(SameLine(line.Settings(), before));
    EXPECT_EQ(ReadFile(lock), PidText(live.pid));
}

TEST_F(Locks, ALockThatIsNoLongerOursStaysAtClose) {
    LiveProcess live;
    HANDLE h = CurrentPlatform().CreateFileA(link.c_str());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Someone removed our lock by hand and another program made its own.
    ::unlink(linkLock.c_str());
    WriteFile(linkLock, PidText(live.pid));
    // Someone rewrote our file in place with another program's id.
    WriteFile(deviceLock, PidText(live.pid));
    EXPECT_TRUE(CurrentPlatform().CloseHandle(h));
    EXPECT_EQ(ReadFile(linkLock), PidText(live.pid));
    EXPECT_EQ(ReadFile(deviceLock), PidText(live.pid));
}

TEST_F(Locks, APortThatCannotBeOpenedKeepsNoLock) {
    const std::string toDirectory = root + "/to-dir";
    ASSERT_EQ(::symlink(lockDir.c_str(), toDirectory.c_str()), 0);
    EXPECT_EQ(CurrentPlatform().CreateFileA(toDirectory.c_str()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(morvane::GetLastError(), DWORD(EISDIR));
    const std::string missing = root + "/missing";
    EXPECT_EQ(CurrentPlatform().CreateFileA(missing.c_str()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(morvane::GetLastError(), DWORD(ENOENT));
    EXPECT_EQ(LockFiles(), std::vector<std::string>{});
}

// A lock directory that is missing, or a file in place of one, cannot hold
// our locks; it must not keep every port "busy" either.
TEST_F(Locks, ALockDirectoryWeCannotWriteIsNoFailureAndSaidOnce) {
    const std::string file = root + "/a-file";
    WriteFile(file, "not a directory\n");
    for (const std::string& nowhere : {root + "/no-such-directory", file}) {
        SCOPED_TRACE(nowhere);
        platform.events.clear();
        ::setenv("MORVANE_LOCK_DIR", nowhere.c_str(), 1);
        for (int i = 0; i < 2; ++i) {
            HANDLE h = CurrentPlatform().CreateFileA(link.c_str());
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << morvane::GetLastError();
            EXPECT_TRUE(CurrentPlatform().CloseHandle(h));
        }
        int notes = 0;
        for (const auto& e : platform.events)
            if (e.kind == "debug" && e.text.find(nowhere) != std::string::npos) ++notes;
        EXPECT_EQ(notes, 1);
        EXPECT_EQ(platform.Reports(), Reports{});
    }
    EXPECT_EQ(ReadFile(file), "not a directory\n");
}

// Openers that start together: exactly one holds the lock, whether the
// name was free or held by a stale lock, or a link, that each of them finds.
// Each opener is a process of its own, as the convention is between
// processes.
TEST_F(Locks, OfOpenersThatStartTogetherExactlyOneWins) {
    enum { kFree, kStaleLock, kDanglingLink } const firsts[] = {kFree, kStaleLock, kDanglingLink};
    const char* const named[] = {"free name", "stale lock", "dangling link"};
    for (const auto first : firsts) {
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(named[first] + (", round " + std::to_string(round)));
            if (first == kStaleLock) WriteFile(deviceLock, PidText(DeadPid()));
            if (first == kDanglingLink) MakeLink(root + "/nowhere", deviceLock);
            // Each opener says what it got; a winner holds the lock until
            // every opener has said so, however late a busy machine lets one
            // start.
            int go[2], said[2], release[2];
            ASSERT_EQ(::pipe(go), 0);
            ASSERT_EQ(::pipe(said), 0);
            ASSERT_EQ(::pipe(release), 0);
            std::vector<pid_t> openers;
            for (int i = 0; i < 6; ++i) {
                const pid_t pid = ::fork();
                if (pid == 0) {
                    ::close(go[1]);
                    ::close(said[0]);
                    ::close(release[1]);
                    char c;
                    while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
                    }
                    morvane::PortLocks locks;
                    const bool won = locks.Acquire(device);
                    const DWORD error = morvane::GetLastError();
                    const char verdict = won ? 'W' : error == EBUSY ? 'R' : 'E';
                    if (::write(said[1], &verdict, 1) != 1) ::_exit(3);
                    if (won) {
                        while (::read(release[0], &c, 1) < 0 && errno == EINTR) {
                        }
                        locks.Release();
                    }
                    ::_exit(0);
                }
                openers.push_back(pid);
            }
            ::close(go[0]);
            ::close(said[1]);
            ::close(release[0]);
            ::close(go[1]);  // all start
            int winners = 0, refused = 0;
            for (int i = 0; i < 6; ++i) {
                char verdict = 0;
                while (::read(said[0], &verdict, 1) < 0 && errno == EINTR) {
                }
                winners += verdict == 'W';
                refused += verdict == 'R';
            }
            ::close(said[0]);
            ::close(release[1]);  // every opener has tried: the winner lets go
            for (pid_t pid : openers) {
                int status = 0;
                ::waitpid(pid, &status, 0);
                ASSERT_TRUE(WIFEXITED(status));
                EXPECT_EQ(WEXITSTATUS(status), 0);
            }
            EXPECT_EQ(winners, 1);
            EXPECT_EQ(refused, 5);
            EXPECT_EQ(LockFiles(), std::vector<std::string>{});
        }
    }
}

// However the program ends from outside, or when it simply exits with the
// port open, its lock files go with it.
TEST_F(Locks, LocksGoOnEveryWayOut) {
    for (int way : {SIGINT, SIGTERM, SIGHUP, 0}) {
        SCOPED_TRACE(way ? strsignal(way) : "exit");
        int ready[2], go[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(go), 0);
        std::fflush(nullptr);  // or the child's exit writes our buffered output again
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            morvane::RestorePortsOnSignals();
            const bool opened = morvane::NativePlatform().CreateFileA(link.c_str()) != INVALID_HANDLE_VALUE;
            if (::write(ready[1], opened ? "y" : "n", 1) != 1) ::_exit(3);
            char c;
            while (::read(go[0], &c, 1) < 0) {
            }
            std::exit(0);  // the port still open
        }
        ::close(ready[1]);
        ::close(go[0]);
        char c = 0;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        ASSERT_EQ(c, 'y');
        EXPECT_EQ(ReadFile(linkLock), PidText(pid));
        EXPECT_EQ(ReadFile(deviceLock), PidText(pid));
        if (way) ::kill(pid, way);
        ::close(go[1]);  // without a signal, the child goes on to exit
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (way) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == way) << "ended as the signal asks";
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        EXPECT_EQ(LockFiles(), std::vector<std::string>{});
    }
}

// Bytes that wait in the port when Init opens it are no answers: here a
// stale SETUP answer that claims five cards, ahead of the one real card.
TEST(StaleBytes, InitDiscardsWhatThePortHeldBeforeSetup) {
    RecordingPlatform platform;
    morvane::ScopedPlatform scope{platform};
    PtyLine line;
    line.MakeRaw();
    ASSERT_TRUE(line.Write(BytesOf(Frame(254, 5, 0x10))));
    CardPlayer card1(line, [](const Bytes& frame) {
        Bytes out = BytesOf(Frame(254, 1, 0x10));
        const Bytes passed = BytesOf(Frame(1, 2, 0));
        out.insert(out.end(), passed.begin(), passed.end());
        return frame == BytesOf(Frame(1, 1, 0, 0)) ? out : Bytes{};
    });
    CRelayCard card;
    EXPECT_EQ(card.Init(line.Path().c_str()), 1);
    EXPECT_EQ(card.GetMaxAddress(), 1);
    EXPECT_EQ(LogOf(card), (std::vector<RelayFrame>{Frame(1, 1, 0, 0), Frame(254, 1, 0x10), Frame(1, 2, 0)}));
    EXPECT_EQ(platform.Reports(), Reports{});
}

TEST(StaleBytes, APortThatCannotBeClearedIsNotUsed) {
    RecordingPlatform platform;
    morvane::ScopedPlatform scope{platform};
    PtyLine line;
    platform.Refuse("PurgeComm", EIO);
    {
        CRelayCard card;
        EXPECT_EQ(card.Init(line.Path().c_str()), 0);
        EXPECT_EQ(platform.Reports(), Reports{"CRelayCard::Init : PurgeComm"});
        EXPECT_TRUE(line.Read(1, 200ms).empty()) << "SETUP was sent";
    }
    platform.events.clear();
}

// The first port's settings cannot be restored: Release says so, and the
// second Init still lets its handle, its exclusive use and its lock go
// before it opens the next port.
class StuckRestore : public RecordingPlatform {
public:
    HANDLE stuck = 0;
    BOOL SetCommState(HANDLE h, const DCB* dcb) override {
        if (h == stuck) {
            morvane::SetLastError(EIO);
            return 0;
        }
        return RecordingPlatform::SetCommState(h, dcb);
    }
};

TEST(SecondInit, GivesTheFirstPortBackEvenWhenItsSettingsCannotBeRestored) {
    char dir[] = "/tmp/morvane-second-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    ::setenv("MORVANE_LOCK_DIR", dir, 1);
    StuckRestore platform;
    morvane::ScopedPlatform scope{platform};
    PtyLine first, second;
    const std::string firstLink = std::string(dir) + "/first";
    ASSERT_EQ(::symlink(first.Path().c_str(), firstLink.c_str()), 0);
    const std::string lock = std::string(dir) + "/" + morvane::LockFileName(firstLink);
    {
        CRelayCard card;
        ASSERT_EQ(card.Init(firstLink.c_str()), 1);
        const HANDLE old = card.GetHandle();
        EXPECT_TRUE(Exists(lock));
        platform.stuck = old;

        EXPECT_EQ(card.Init(second.Path().c_str()), 1);
        EXPECT_EQ(platform.Reports(), Reports{"CRelayCard::Release : SetCommState"});
        EXPECT_NE(card.GetHandle(), old);
        COMMTIMEOUTS t;
        EXPECT_EQ(CurrentPlatform().GetCommTimeouts(old, &t), 0) << "the first handle is still held";
        EXPECT_FALSE(Exists(lock)) << "the first port's lock is still held";
        HANDLE again = CurrentPlatform().CreateFileA(firstLink.c_str());
        EXPECT_NE(again, INVALID_HANDLE_VALUE) << "the first port is still in exclusive use";
        CurrentPlatform().CloseHandle(again);
        platform.events.clear();
    }
    EXPECT_EQ(platform.Reports(), Reports{});
    ::unlink(firstLink.c_str());
    ::unsetenv("MORVANE_LOCK_DIR");
    RemoveTree(dir);
}

}  // namespace
