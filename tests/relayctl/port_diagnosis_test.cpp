// What relayctl says about a port that would not open: the process a live
// lock names, and the lines for a port in use, without permission or not
// there.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "PortDiagnosis.h"
#include "PortLocks.h"
#include "SerialPorts.h"

using namespace relayctl;

namespace {

// A directory of lock files of the test's own, removed with everything in it.
class LockDir : public testing::Test {
protected:
    // Each test gets a fresh directory and points MORVANE_LOCK_DIR at it, so the lock lookups
    // under test read the lock files this fixture writes; the tests compare reported lock paths
    // against this directory.
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
        // string literal.
        char pattern[] = "/tmp/morvane-locks-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        setenv("MORVANE_LOCK_DIR", dir.c_str(), 1);
    }
    // Only paths recorded in files are unlinked before the rmdir, so anything else created inside
    // must be removed by the test itself or the directory stays behind.
    void TearDown() override {
        unsetenv("MORVANE_LOCK_DIR");
        for (const auto& f : files) unlink(f.c_str());
        rmdir(dir.c_str());
    }
    // The path is recorded even when fopen fails, so TearDown still tries to remove it. Writing
    // the same name again truncates the old content, and empty content leaves an empty file.
    std::string Put(const std::string& name, const std::string& content) {
        const std::string path = dir + "/" + name;
        FILE* f = std::fopen(path.c_str(), "w");
        if (f != nullptr) {
            std::fputs(content.c_str(), f);
            std::fclose(f);
        }
        files.push_back(path);
        return path;
    }
    // Right-aligns the pid in ten columns, so 4321 becomes six spaces, 4321 and a newline. That is
    // eleven characters plus the terminator, and even a ten-digit pid fits in the 16 bytes.
    static std::string PidLine(pid_t pid) {
        char text[16];
        std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
        return text;
    }
    // A process id that no process has: one that has just ended.
    static pid_t GonePid() {
        // The child exits at once and waitpid reaps it. Without the reaping the ended child would
        // still hold its process id as a zombie.
        const pid_t pid = fork();
        if (pid == 0) _exit(0);
        waitpid(pid, nullptr, 0);
        return pid;
    }

    std::string dir;
    std::vector<std::string> files;
};

TEST_F(LockDir, ALiveLockNamesItsProcessAndAStaleOrBrokenOneNobody) {
    struct Case {
        const char* what;
        std::string content;
        bool named;
    };
    // Every case writes the same lock name, and Put truncates it, so each case replaces the
    // previous content without any cleanup in between.
    const Case cases[] = {
        {"our own process, as the convention writes it", PidLine(getpid()), true},
        {"without the padding", std::to_string(getpid()) + "\n", true},
        {"a process that has ended", PidLine(GonePid()), false},
        {"no number", "ser2net\n", false},
        {"zero", PidLine(0), false},
        {"a number too large for a process id", "99999999999\n", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        const std::string file = Put("LCK..ttyUSB7", c.content);
        const auto holder = FindLockHolder("/dev/ttyUSB7");
        EXPECT_EQ(holder.has_value(), c.named) << c.what;
        // The details are checked only when both sides expect a holder; a disagreement is already
        // reported once by the line above.
        if (holder && c.named) {
            EXPECT_EQ(holder->pid, getpid()) << c.what;
            EXPECT_EQ(holder->lockFile, file) << c.what;
            EXPECT_FALSE(holder->program.empty()) << c.what;
            EXPECT_EQ(holder->program.find('\n'), std::string::npos) << c.what;
        }
    }
}

// Users open a port through a link; the tool that holds it may have locked
// the device the link leads to.
TEST_F(LockDir, APortReachedThroughALinkIsLookedUpUnderTheDevicesNameToo) {
    const std::string device = Put("device", "");
    const std::string link = dir + "/link";
    ASSERT_EQ(symlink(device.c_str(), link.c_str()), 0);
    files.push_back(link);
    // The lock name is built from the fully resolved device path, because the temporary directory
    // itself may be reached through a link.
    char* real = realpath(device.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string lock = morvane::LockFileName(real);
    std::free(real);
    // Before the device's lock exists the link has no holder, which shows that the holder found
    // below comes from the device's name.
    EXPECT_FALSE(FindLockHolder(link).has_value());
    Put(lock, PidLine(getpid()));
    const auto holder = FindLockHolder(link);
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->lockFile, dir + "/" + lock);
}

TEST_F(LockDir, APortInUseNamesTheProgramThatHoldsItsLock) {
    Put("LCK..ttyUSB3", PidLine(getpid()));
    // EBUSY and EWOULDBLOCK are both treated as in use. ttyUSB4 has no lock file, so its text
    // falls back to naming no program.
    const std::string held = DiagnoseOpenFailure("/dev/ttyUSB3", EBUSY);
    const std::string free = DiagnoseOpenFailure("/dev/ttyUSB4", EWOULDBLOCK);
    EXPECT_NE(held.find("/dev/ttyUSB3 is in use by "), std::string::npos) << held;
    EXPECT_NE(held.find("(process " + std::to_string(getpid()) + ")"), std::string::npos) << held;
    EXPECT_NE(held.find(dir + "/LCK..ttyUSB3"), std::string::npos) << held;
    EXPECT_NE(free.find("/dev/ttyUSB4 is in use by another program"), std::string::npos) << free;
}

// A port refused for a lock that names nobody running: the message names
// the lock file and what to do, not a program that fuser cannot show.
TEST_F(LockDir, APortRefusedForALockWithoutALiveProcessNamesTheLockFile) {
    const std::string lock = dir + "/LCK..ttyUSB5";
    // Each case prepares the lock path its own way through a lambda. An ASSERT inside a lambda
    // returns only from that lambda, not from the test.
    const struct {
        const char* what;
        std::function<void()> put;
        const char* says;
    } cases[] = {
        {"an empty lock, just made", [&] { Put("LCK..ttyUSB5", ""); },
         "is being taken by another program: its lock file "},
        {"a directory that cannot be removed",
         [&] {
             ASSERT_EQ(mkdir(lock.c_str(), 0755), 0);
             Put("LCK..ttyUSB5/inside", "");
         },
         "is locked by the file "},
        {"a FIFO, which must not be opened for reading", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0644), 0); },
         "is locked by the file "},
        {"no lock at all", [] {}, "is in use by another program; 'fuser -v /dev/ttyUSB5' shows which"},
    };
    for (const auto& c : cases) {
        c.put();
        // SIGALRM's default action ends the process, so a call that blocks, such as opening the
        // FIFO for reading with no writer, stops the run within ten seconds.
        alarm(10);  // a diagnosis that hangs ends the test program instead
        const std::string text = DiagnoseOpenFailure("/dev/ttyUSB5", EBUSY);
        alarm(0);
        // rfind with a start of 0 only matches at position 0, so this is a starts-with check.
        EXPECT_EQ(text.rfind(std::string("/dev/ttyUSB5 ") + c.says, 0), 0u) << c.what << ": " << text;
        // Cases are told apart by their description text, so changing the words "no lock at all"
        // changes which cases must name the lock path.
        if (std::strcmp(c.what, "no lock at all") != 0) {
            EXPECT_NE(text.find(lock), std::string::npos) << text;
        }
        // These three calls cover every shape a case may leave: the inner file, the directory, or
        // the plain file or FIFO. Calls on shapes that are absent simply fail and are ignored.
        unlink((lock + "/inside").c_str());
        rmdir(lock.c_str());
        unlink(lock.c_str());
    }
}

TEST_F(LockDir, NoPermissionNamesTheGroupThatOwnsTheDevice) {
    const std::string device = Put("ttyPermission", "");
    struct stat st {};
    ASSERT_EQ(stat(device.c_str(), &st), 0);
    // The temporary file's group is whatever group the test process creates files with; its name
    // is what the message must contain.
    const group* g = getgrgid(st.st_gid);
    ASSERT_NE(g, nullptr);
    for (int code : {EACCES, EPERM}) {
        const std::string text = DiagnoseOpenFailure(device, code);
        EXPECT_NE(text.find("no permission to open " + device), std::string::npos) << text;
        EXPECT_NE(text.find("belongs to the group " + std::string(g->gr_name)), std::string::npos) << text;
    }
    // A device that cannot even be looked at: the serial ports' usual group.
    EXPECT_NE(DiagnoseOpenFailure(dir + "/gone", EACCES).find("the group dialout"), std::string::npos);
}

TEST(DiagnoseOpenFailure, NoSuchDeviceListsOnlyDevicesThatExist) {
    for (int code : {ENOENT, ENODEV, ENXIO}) {
        const std::string text = DiagnoseOpenFailure("/dev/ttyMorvaneMissing", code);
        const std::string head = "no such device /dev/ttyMorvaneMissing; serial devices on this machine: ";
        ASSERT_EQ(text.rfind(head, 0), 0u) << text;
        const std::string list = text.substr(head.size());
        if (list == "none found") continue;
        std::size_t at = 0;
        // min maps npos to the list's end, so the last entry is taken whole. Adding 2 skips ", ".
        // For "/dev/ttyS0, /dev/ttyUSB0", the first path ends at 10, the next starts at 12, and
        // after the last entry `at` passes the size and the loop stops.
        while (at < list.size()) {
            const auto end = std::min(list.find(", ", at), list.size());
            const std::string path = list.substr(at, end - at);
            struct stat st {};
            EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << " is listed but does not exist";
            EXPECT_EQ(path.rfind("/dev/", 0), 0u) << path;
            at = end + 2;
        }
    }
    // The port being diagnosed must not appear among the machine's listed ports.
    for (const auto& port : morvane::ListSerialPorts()) EXPECT_NE(port.name, "/dev/ttyMorvaneMissing");
}

// A port on another machine is never "no such device" with this machine's
// devices listed: the hint names the host and what to check there.
TEST(DiagnoseOpenFailure, APortOnAnotherMachineNamesTheHostNotOurDevices) {
    const struct {
        const char* port;
        int code;
        const char* hint;
    } cases[] = {
        {"socket://nohost.invalid:7000", ENXIO, "no such host nohost.invalid; check the name"},
        {"rfc2217://rack3:7001", EAGAIN, "the name rack3 could not be looked up now"},
        {"socket://127.0.0.1:7000", ECONNREFUSED, "nothing accepts connections on 127.0.0.1:7000"},
        {"rfc2217://[::1]:7001", ETIMEDOUT, "[::1]:7001 did not answer within 3 s"},
        {"socket://10.0.0.9:7000", EHOSTUNREACH, "no route to 10.0.0.9:7000"},
        {"rfc2217://rack3:7000", EPROTONOSUPPORT, "rack3:7000 does not take Com Port Control"},
        {"socket://rack3:7000", EIO, ""},
    };
    for (const auto& c : cases) {
        const std::string text = DiagnoseOpenFailure(c.port, c.code);
        // For the EIO case the hint is empty, and rfind("", 0) is 0 for any text. That case
        // therefore only checks that no local device list appears.
        EXPECT_EQ(text.rfind(c.hint, 0), 0u) << c.port << " " << c.code << " gave: " << text;
        EXPECT_EQ(text.find("serial devices"), std::string::npos) << text;
    }
}

TEST(DiagnoseOpenFailure, AddsNothingForOtherCauses) {
    // Errors outside the diagnosed groups, and a code of zero, yield an empty string rather than a
    // hint.
    for (int code : {EIO, EINVAL, 0}) EXPECT_EQ(DiagnoseOpenFailure("/dev/ttyUSB0", code), "") << code;
}

}  // namespace
