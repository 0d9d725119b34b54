// relaysim as a process: started, reached through the path it prints or the
// link it makes, and stopped by a signal.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include "SimTestSupport.h"
#ifdef HAVE_RELAYCARD
#include "RelayCard.h"
#endif

// environ is the test's own environment, handed to the child by posix_spawn.
extern char** environ;

using namespace simtest;

namespace {

// A relaysim child with its standard output and error on pipes.
class Relaysim {
public:
    explicit Relaysim(std::vector<std::string> args) {
        int out[2], err[2];
        // O_CLOEXEC keeps the test's pipe ends out of the child; dup2 gives the child fresh copies
        // on 1 and 2 without that flag.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        // Argument 0 is the program's path; a.data() gives the char* that posix_spawn takes.
        args.insert(args.begin(), RELAYSIM_PATH);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&m_pid, RELAYSIM_PATH, &actions, nullptr, argv.data(), environ) != 0) {
            ADD_FAILURE() << "cannot start " << RELAYSIM_PATH;
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        m_out = out[0];
        m_err = err[0];
    }

    ~Relaysim() {
        // A child still running is killed and reaped, so a failing test leaves no process behind.
        if (m_pid > 0 && !m_exited) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
        ::close(m_err);
    }

    // The first line of standard output, waited for at most `limit`.
    std::string FirstLine(std::chrono::milliseconds limit = 5s) {
        std::string line;
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char c;
            // One byte at a time, so that nothing past the newline is taken from what Stdout reads
            // later. End of file also ends the line.
            if (::read(m_out, &c, 1) != 1 || c == '\n') return line;
            line += c;
        }
        ADD_FAILURE() << "no first line from relaysim";
        return line;
    }

    // Waits for the exit at most `limit`; the exit status, or -1.
    int Wait(std::chrono::milliseconds limit = 5s) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            int status = 0;
            const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_exited = true;
                // A normal exit gives its status; death by a signal gives 128 plus the signal, so
                // SIGKILL (9) would give 137.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "relaysim did not end";
        return -1;
    }

    void Signal(int sig) { ::kill(m_pid, sig); }

    // Everything it wrote; only once it has ended.
    std::string Stdout() { return ReadAll(m_out); }
    std::string Stderr() { return ReadAll(m_err); }

private:
    // Reads until end of file, which only comes once every writer has closed, so this blocks while
    // the child runs.
    static std::string ReadAll(int fd) {
        std::string all;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
        return all;
    }

    pid_t m_pid = -1;
    // Once Wait has reaped the child, the destructor sends no signal to its pid.
    bool m_exited = false;
    int m_out = -1;
    int m_err = -1;
};

bool Exists(const std::string& path) {
    struct stat st;
    // lstat also counts a symlink whose target is gone.
    return ::lstat(path.c_str(), &st) == 0;
}

std::string TempPath(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    // The test's pid in the name keeps test processes running side by side apart; TMPDIR is used
    // if it is set and not empty.
    return std::string(dir && *dir ? dir : "/tmp") + "/relaysim_test_" + std::to_string(::getpid()) + "_" + name;
}

// A log line: milliseconds since start, " ms ", then `rest`.
bool HasLogLine(const std::string& log, const std::string& rest) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // The line must start with at least one digit, and the rest must match exactly. For
        // example, "12 ms recv 01 01 00 00" matches "recv 01 01 00 00". npos rejects a line made
        // only of digits.
        const auto digits = line.find_first_not_of("0123456789");
        if (digits > 0 && digits != std::string::npos && line.substr(digits) == " ms " + rest) return true;
    }
    return false;
}

const Bytes kSetup = FrameBytes(1, 1, 0);
const Bytes kThreeCards =
    Concat({FrameBytes(254, 1, 0x10), FrameBytes(254, 2, 0x10), FrameBytes(254, 3, 0x10), FrameBytes(1, 4, 0)});

TEST(Relaysim, ServesOnThePrintedPathLogsAndEndsOnSigterm) {
    Relaysim sim({"--cards", "3"});
    const std::string path = sim.FirstLine();
    // rfind with position 0 only checks for a match at the start, so this tests the prefix.
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    // The host keeps the line open across the end: that keeps the kernel
    // from giving the same /dev/pts number to another program's terminal
    // before the check below, and shows the hang-up the host then sees.
    RawHost host(path);
    host.Write(kSetup);
    EXPECT_EQ(Hex(host.Read(16, 3s)), Hex(kThreeCards));
    sim.Signal(SIGTERM);
    // SIGTERM ends the program with status 0, and its line is gone afterwards.
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_FALSE(Exists(path));
    pollfd hangup{host.Fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&hangup, 1, 1000), 1);
    EXPECT_TRUE(hangup.revents & POLLHUP) << "the host's line was not hung up";
    EXPECT_EQ(sim.Stdout(), "") << "the path is the only line of standard output";
    const std::string err = sim.Stderr();
    // Each exchange is logged on standard error as bytes in hex: one recv line and one sent line
    // per frame.
    for (const char* line :
         {"recv 01 01 00 00", "sent FE 01 10 EF", "sent FE 02 10 EC", "sent FE 03 10 ED", "sent 01 04 00 05"})
        EXPECT_TRUE(HasLogLine(err, line)) << line << " in:\n" << err;
}

TEST(Relaysim, LinkReachesTheLineAndGoesOnSigint) {
    const std::string link = TempPath("link");
    ::unlink(link.c_str());
    Relaysim sim({"--cards=3", "--link", link, "--delay", "0", "--no-pace"});
    const std::string path = sim.FirstLine();
    char target[256] = {};
    // The buffer is zeroed and one byte is kept back, so the target read in is always terminated.
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), path);
    {
        RawHost host(link);
        host.Write(kSetup);
        EXPECT_EQ(Hex(host.Read(16, 3s)), Hex(kThreeCards));
    }
    // The host above is already closed; SIGINT must end the program with status 0 as SIGTERM does,
    // and remove the link.
    sim.Signal(SIGINT);
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_FALSE(Exists(link));
}

TEST(Relaysim, AnExistingPathIsNotReplacedByTheLink) {
    const std::string file = TempPath("taken");
    {
        FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs("mine", f);
        std::fclose(f);
    }
    Relaysim sim({"--link", file});
    // Status 1, not the 2 of a bad option: the arguments were sound but the link could not be
    // made, and the file keeps its content and kind.
    EXPECT_EQ(sim.Wait(), 1);
    EXPECT_NE(sim.Stderr().find("cannot make the link"), std::string::npos);
    struct stat st;
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ::unlink(file.c_str());
}

TEST(Relaysim, EndsByItselfWhenTheLineDrops) {
    const std::string link = TempPath("dropped");
    ::unlink(link.c_str());
    // With one card, SETUP gives two four-byte frames; skip=1 lets that exchange through and drops
    // the line on the next frame.
    Relaysim sim({"--cards", "1", "--link", link, "--fault", "drop:skip=1"});
    const std::string path = sim.FirstLine();
    {
        RawHost host(path);
        host.Write(kSetup);
        EXPECT_EQ(host.Read(8, 3s).size(), 8u);
        host.Write(FrameBytes(2, 1, 0));
        // The wait happens while the host still holds the line open, so the exit does not depend
        // on the host going away.
        EXPECT_EQ(sim.Wait(), 0);
    }
    EXPECT_NE(sim.Stderr().find("the line was dropped"), std::string::npos);
    EXPECT_FALSE(Exists(link));
}

TEST(Relaysim, HelpDocumentsEveryOptionAndFault) {
    // Help goes to standard output with status 0 and must name every option, every fault kind and
    // the fault keys.
    Relaysim sim({"--help"});
    EXPECT_EQ(sim.Wait(), 0);
    const std::string help = sim.Stdout();
    for (const char* word :
         {"--cards", "--link", "--delay", "--no-pace", "--fault", "--help", "no-answer", "bad-checksum", "truncate",
          "gap", "extra", "late", "stream", "drop", "SETUP", "Broadcast", "19200", "exchanges=", "skip="})
        EXPECT_NE(help.find(word), std::string::npos) << word;
}

TEST(Relaysim, BadOptionsExitWithStatusTwo) {
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--cards", "0"}, "--cards takes a number from 1 to 255, not '0'"},
        {{"--cards", "256"}, "not '256'"},
        {{"--cards", "3x"}, "not '3x'"},
        {{"--cards"}, "--cards needs a value"},
        {{"--delay", "-1"}, "--delay takes a number"},
        {{"--link="}, "--link needs a path"},
        {{"--no-pace=1"}, "--no-pace takes no value"},
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"3"}, "unknown option '3'"},
        {{"--fault", "meltdown"}, "unknown fault 'meltdown'"},
        {{"--fault", "truncate:bytes=4"}, "bytes must be 1 to 3"},
        {{"--fault", "gap:ms=0"}, "ms must be at least 1"},
        {{"--fault", "late:colour=5"}, "unknown key 'colour'"},
        {{"--fault", "late:ms"}, "is not KEY=VALUE"},
        {{"--fault", "late:ms=soon"}, "is not a number"},
        {{"--fault", "late:"}, "nothing after ':'"},
        // A huge argument is cut in the message.
        {{"--cards", std::string(100000, '9')}, "not '" + std::string(40, '9') + "...' (100000 bytes)"},
        {{std::string(100000, '-')}, "...' (100000 bytes)"},
        {{"--fault", "late:ms=" + std::string(100000, '5')}, "...' (100000 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front().substr(0, 40));
        // Every mistake exits with status 2 and writes nothing on standard output. Even for
        // 100000-byte arguments, the message on standard error stays under 500 bytes.
        Relaysim sim(c.args);
        EXPECT_EQ(sim.Wait(), 2);
        const std::string err = sim.Stderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err.substr(0, 500);
        EXPECT_LT(err.size(), 500u);
        EXPECT_EQ(sim.Stdout(), "");
    }
}

#ifdef HAVE_RELAYCARD
TEST(Relaysim, TheDriverLearnsThreeCardsOnThePrintedPath) {
    Relaysim sim({"--cards", "3"});
    const std::string path = sim.FirstLine();
    {
        // The driver object sits in its own scope, so it lets go of the line before SIGTERM. Init
        // returning 1 and a highest address of 3 show it found the three cards.
        CRelayCard card;
        EXPECT_EQ(card.Init(path.c_str()), 1);
        EXPECT_EQ(card.GetMaxAddress(), 3);
    }
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
}
#endif

}  // namespace
