// Our three programs as a user or a script meets them: arguments that make
// no sense, ports that are no serial port, and every way of ending, after
// which the line must have the settings it had before.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "ChildProcess.h"
#include "PortLocks.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Finish;
using testsupport::RunResult;
using testsupport::Spawn;

std::string Shown(const std::string& arg);

std::string Describe(const std::string& program, const std::vector<std::string>& args, const RunResult& r) {
    std::string text = program;
    for (const auto& a : args) text += " '" + Shown(a) + "'";
    return text + "\nexit " + std::to_string(r.status) + " signal " + std::to_string(r.signal) + "\nstdout:\n" +
           r.out.substr(0, 2000) + "stderr:\n" + r.err.substr(0, 2000);
}

struct ArgumentCase {
    const char* program;
    std::vector<std::string> args;
};

std::string Shown(const std::string& arg) {
    return arg.size() <= 24 ? arg : arg.substr(0, 12) + "...(" + std::to_string(arg.size()) + " chars)";
}

void PrintTo(const ArgumentCase& c, std::ostream* os) {
    *os << c.program;
    for (const auto& a : c.args) *os << " '" << Shown(a) << "'";
}

std::string PathOf(const std::string& program) {
    if (program == "relayctl") return RELAYCTL_PATH;
    if (program == "relaysim") return RELAYSIM_PATH;
#ifdef MORVANE_PATH
    if (program == "morvane") return MORVANE_PATH;
#endif
    return {};
}

class BadArguments : public testing::TestWithParam<ArgumentCase> {};

// A usage error: status 2, a message on standard error, and no line opened
// (a port named in the case is a pseudo-terminal whose master sees nothing).
TEST_P(BadArguments, AreAUsageErrorThatTouchesNoLine) {
    const ArgumentCase& c = GetParam();
    const std::string path = PathOf(c.program);
    if (path.empty()) GTEST_SKIP() << c.program << " is not built";
    PtyLine line;
    std::vector<std::string> args = c.args;
    for (auto& a : args)
        if (a == "PTY") a = line.Path();
    const termios before = line.Settings();
    const RunResult r = Finish(Spawn(path, args), 10s);
    EXPECT_EQ(r.status, 2) << Describe(c.program, args, r);
    EXPECT_FALSE(r.err.empty()) << Describe(c.program, args, r);
    EXPECT_LT(r.err.size(), 2000u) << "one clear message, not a dump";
    EXPECT_TRUE(line.Read(1, 0ms).empty()) << "nothing was sent";
    EXPECT_TRUE(SameLine(line.Settings(), before)) << "nothing was changed";
}

const std::string kHuge(100000, '9');

INSTANTIATE_TEST_SUITE_P(
    ThreePrograms, BadArguments,
    testing::Values(
        ArgumentCase{"relayctl", {}}, ArgumentCase{"relayctl", {"--port", "PTY", "on", "2", "9"}},
        ArgumentCase{"relayctl", {"--port", "PTY", "on", "300", "1"}},
        ArgumentCase{"relayctl", {"--port", "PTY", "on", "two", "1"}},
        ArgumentCase{"relayctl", {"--port", "PTY", "on", "", "1"}},
        ArgumentCase{"relayctl", {"--port", "PTY", "set", "1", kHuge}},
        ArgumentCase{"relayctl", {"--port", "PTY", "set", "1", "-1"}},
        ArgumentCase{"relayctl", {"--port", "PTY", "frobnicate"}}, ArgumentCase{"relayctl", {"--port", "", "setup"}},
        ArgumentCase{"relayctl", {"--simulate", "0", "setup"}},
        ArgumentCase{"relayctl", {"--simulate", "256", "setup"}},
        ArgumentCase{"relayctl", {"--simulate", kHuge, "setup"}}, ArgumentCase{"relaysim", {"--cards", "0"}},
        ArgumentCase{"relaysim", {"--cards", "256"}}, ArgumentCase{"relaysim", {"--cards", "three"}},
        ArgumentCase{"relaysim", {"--cards", ""}}, ArgumentCase{"relaysim", {"--cards", kHuge}},
        ArgumentCase{"relaysim", {"--delay", "-5"}}, ArgumentCase{"relaysim", {"--bogus"}},
        ArgumentCase{"morvane", {"--port"}}, ArgumentCase{"morvane", {"--port", ""}},
        ArgumentCase{"morvane", {"--simulate", "0"}}, ArgumentCase{"morvane", {"--simulate", "256"}},
        ArgumentCase{"morvane", {"--simulate", "many"}}, ArgumentCase{"morvane", {"--simulate", kHuge}},
        ArgumentCase{"morvane", {"--port", "PTY", "--simulate", "3"}},
        ArgumentCase{"morvane", {"--choose-port", "--port", "PTY"}},
        ArgumentCase{"morvane", {"--simulate", "3", "--choose-port"}}, ArgumentCase{"morvane", {"--bogus"}}));

// A port that is no serial line: a clear error, nothing written to it.
TEST(PortsThatAreNoSerialLine, AreRefusedByRelayctlWithoutWritingToThem) {
    char dir[] = "/tmp/morvane-port-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/file";
    {
        FILE* f = std::fopen(file.c_str(), "w");
        std::fputs("keep", f);
        std::fclose(f);
    }
    for (const std::string& port : {std::string(dir), file, std::string("/dev/null"), std::string(dir) + "/missing"}) {
        const std::vector<std::string> args = {"--port", port, "on", "1", "1"};
        const RunResult r = Finish(Spawn(RELAYCTL_PATH, args), 10s);
        EXPECT_EQ(r.status, 1) << Describe("relayctl", args, r);
        EXPECT_NE(r.err.find("CRelayCard::Init : "), std::string::npos) << Describe("relayctl", args, r);
    }
    char buf[16] = {};
    FILE* f = std::fopen(file.c_str(), "r");
    std::fgets(buf, sizeof buf, f);
    std::fclose(f);
    EXPECT_STREQ(buf, "keep");
    unlink(file.c_str());
    rmdir(dir);
}

struct EndingCase {
    const char* program;
    int signal;            // 0: let it end by itself
    bool ignored = false;  // the program is started with the signal ignored, as nohup or a background job does
};

void PrintTo(const EndingCase& c, std::ostream* os) {
    *os << c.program << " signal " << c.signal << (c.ignored ? " (ignored)" : "");
}

// A lock directory of the test's own, for the programs it starts, and a link
// to the line: a pseudo-terminal is locked only by a link's name.
class Endings : public testing::TestWithParam<EndingCase> {
protected:
    void SetUp() override {
        char dir[] = "/tmp/morvane-endings-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root = dir;
        ::setenv("MORVANE_LOCK_DIR", root.c_str(), 1);
        // SIGQUIT's default action dumps core: not into the build tree.
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
    }
    void TearDown() override {
        ::unsetenv("MORVANE_LOCK_DIR");
        ::unlink(port.c_str());
        ::rmdir(root.c_str());
    }
    bool Exists(const std::string& path) const {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    }
    std::string root, port;
};

// However the program ends, the line has its settings back and the lock is
// gone; a signal still ends it as that signal does, and one it was started
// with ignored changes nothing: the program carries on to its own end.
TEST_P(Endings, GiveTheLineBackAsItWasFound) {
    const EndingCase& c = GetParam();
    const std::string path = PathOf(c.program);
    if (path.empty()) GTEST_SKIP() << c.program << " is not built";
    PtyLine line;
    port = root + "/relays";
    ASSERT_EQ(::symlink(line.Path().c_str(), port.c_str()), 0);
    const std::string lock = root + "/" + morvane::LockFileName(port);
    const termios found = line.Settings();
    std::vector<std::string> args = std::string(c.program) == "relayctl"
                                        ? std::vector<std::string>{"--port", port, "setup"}
                                        : std::vector<std::string>{"--port", port};
    std::string program = path;
    if (c.ignored) {
        // The shell ignores the signal and the program inherits that.
        args.insert(args.begin(), {"-c", "trap '' " + std::to_string(c.signal) + "; exec \"$0\" \"$@\"", path});
        program = "/bin/sh";
    }
    auto child = Spawn(program, args);
    ASSERT_GT(child.pid, 0);
    // Wait until the program has the line (its SETUP frame arrives).
    EXPECT_EQ(line.Read(4, 5s), (Bytes{1, 1, 0, 0}));
    EXPECT_TRUE(Exists(lock)) << "the port was not locked";
    if (c.signal != 0) {
        std::this_thread::sleep_for(100ms);  // inside the exchange's quiet read
        kill(child.pid, c.signal);
    }
    const RunResult r = Finish(child, 10s);
    if (c.signal != 0 && !c.ignored) {
        EXPECT_EQ(r.signal, c.signal) << Describe(c.program, args, r);
    } else {
        // Nobody answers on this line: setup says so and fails.
        EXPECT_EQ(r.status, 1) << Describe(c.program, args, r);
        EXPECT_NE(r.err.find("no card answered on " + port), std::string::npos) << Describe(c.program, args, r);
    }
    EXPECT_TRUE(SameLine(line.Settings(), found)) << Describe(c.program, args, r);
    EXPECT_FALSE(Exists(lock)) << "the lock stayed behind\n" << Describe(c.program, args, r);
}

INSTANTIATE_TEST_SUITE_P(Programs, Endings,
                         testing::Values(EndingCase{"relayctl", 0}, EndingCase{"relayctl", SIGINT},
                                         EndingCase{"relayctl", SIGTERM}, EndingCase{"relayctl", SIGHUP},
                                         EndingCase{"relayctl", SIGQUIT}, EndingCase{"relayctl", SIGUSR1},
                                         EndingCase{"relayctl", SIGUSR2}, EndingCase{"relayctl", SIGALRM},
                                         EndingCase{"relayctl", SIGHUP, true}, EndingCase{"relayctl", SIGINT, true},
                                         EndingCase{"morvane", SIGINT}, EndingCase{"morvane", SIGTERM},
                                         EndingCase{"morvane", SIGHUP}, EndingCase{"morvane", SIGQUIT}));

}  // namespace
