// morvane::Chain on the simulated chain: every operation, every error kind
// this machine can produce, the report sink and a quiet standard error, the
// port given back as it was found, waiting for a busy port, and two threads
// on one chain.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "CardChain.h"
#include "Chain.h"
#include "Platform.h"
#include "PortLocks.h"
#include "ReportLocations.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using morvane::Chain;
using morvane::ErrorKind;
namespace sim = morvane::sim;

// Settings for a simulated chain of the given number of cards, with delayMs at 0 and pace off.
sim::ChainConfig Fast(int cards) {
    sim::ChainConfig c;
    c.cards = cards;
    c.delayMs = 0;
    c.pace = false;
    return c;
}

// Kinds are compared as their names, so a failed expectation prints a readable kind.
std::string KindOf(const morvane::Error& e) { return morvane::KindName(e.kind); }

// Whatever the code under test writes to standard error meanwhile.
class StandardErrorCapture {
public:
    // The temporary file is unlinked at once and lives on only through m_fd. Standard error is
    // flushed before the swap so that text buffered earlier still reaches the real standard error.
    StandardErrorCapture() {
        char name[] = "/tmp/chain-stderr-XXXXXX";
        m_fd = ::mkstemp(name);
        ::unlink(name);
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(m_fd, STDERR_FILENO);
    }
    ~StandardErrorCapture() { Stop(); }
    // Restores standard error only once, guarded by m_saved, and keeps the text, so later calls
    // and the destructor return the same string. The flush comes first so that buffered output
    // lands in the file before the file is read from its start.
    std::string Stop() {
        if (m_saved >= 0) {
            std::fflush(stderr);
            ::dup2(m_saved, STDERR_FILENO);
            ::close(m_saved);
            m_saved = -1;
            std::string text;
            char buffer[512];
            ::lseek(m_fd, 0, SEEK_SET);
            for (ssize_t n; (n = ::read(m_fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
            ::close(m_fd);
            m_text = text;
        }
        return m_text;
    }

private:
    int m_fd = -1;
    int m_saved = -1;
    std::string m_text;
};

// A process that is alive for as long as this object, or until Kill().
struct LiveProcess {
    // fork runs in the member initialiser, before the constructor body. The child therefore takes
    // the pause branch and waits there until a signal ends it, and _exit keeps it from running the
    // test program's exit handlers.
    pid_t pid = ::fork();
    LiveProcess() {
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    // Calling this twice does nothing more, because pid becomes -1 after the first kill. waitpid
    // reaps the child, so its pid no longer names a process, not even a zombie.
    void Kill() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~LiveProcess() { Kill(); }
};

// A chain of three cards, reached through a link of the test's own so that
// the port has a lock file (a pseudo-terminal's own name has none), in a
// lock directory of the test's own.
class ChainTest : public testing::Test {
protected:
    // The symlink gives the port a name of the test's own, and MORVANE_LOCK_DIR points lock files
    // into the temporary directory. The variable's earlier value is saved so that TearDown can put
    // it back for later tests. lockFile is where the chain is expected to put its lock for that
    // name.
    void SetUp() override {
        ASSERT_TRUE(cards.Start()) << cards.Error();
        char dir[] = "/tmp/chain-test-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
        port = m_dir + "/relays";
        lockDir = m_dir + "/locks";
        ASSERT_EQ(::symlink(cards.SlavePath().c_str(), port.c_str()), 0);
        ASSERT_EQ(::mkdir(lockDir.c_str(), 0755), 0);
        if (const char* was = std::getenv("MORVANE_LOCK_DIR")) m_savedLockDir = was;
        ::setenv("MORVANE_LOCK_DIR", lockDir.c_str(), 1);
        lockFile = lockDir + "/" + morvane::LockFileName(port);
    }
    void TearDown() override {
        if (m_savedLockDir)
            ::setenv("MORVANE_LOCK_DIR", m_savedLockDir->c_str(), 1);
        else
            ::unsetenv("MORVANE_LOCK_DIR");
        // Removes the link, the lock directory and anything left in them.
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }

    // A failed open is recorded as a test failure with the chain's message.
    Chain OpenChain(morvane::ChainOptions options = {}) {
        auto chain = Chain::Open(port, std::move(options));
        if (!chain) ADD_FAILURE() << chain.error().Message();
        return std::move(chain).value();
    }

    // Cards count from 1 and the simulator's list from 0, so card 2 is at(1).
    std::uint8_t RelaysOf(int card) { return cards.Cards().at(card - 1).relays; }

    // Writes a lock file for the port naming pid, as a ten-character right-aligned decimal and a
    // newline. Those 11 bytes fit the 16-byte buffer.
    void HoldLock(long pid) {
        std::ofstream out(lockFile, std::ios::trunc);
        char text[16];
        std::snprintf(text, sizeof text, "%10ld\n", pid);
        out << text;
    }

    // Uses lstat, so a lock file that is a link counts even if it points nowhere.
    bool LockExists() const {
        struct stat st {};
        return ::lstat(lockFile.c_str(), &st) == 0;
    }

    sim::CardChain cards{Fast(3)};
    std::string port;
    std::string lockDir;
    std::string lockFile;

private:
    std::string m_dir;
    std::optional<std::string> m_savedLockDir;
};

// ---------------------------------------------------------------- operations

struct SwitchCase {
    const char* name;
    std::function<morvane::Result<void>(Chain&)> run;
    std::uint8_t card2;  // card 2's relays afterwards, from 0x0F
    std::uint8_t card1;  // card 1's, from 0x00: touched by a broadcast only
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class Switching : public ChainTest, public testing::WithParamInterface<SwitchCase> {};

// Card 2 is first set to 0x0F so that every case starts from a known byte. The result is then
// checked both in the simulator and through Status.
TEST_P(Switching, ReachesTheCard) {
    const SwitchCase& c = GetParam();
    Chain chain = OpenChain();
    ASSERT_TRUE(chain.Set(2, 0x0F));
    ASSERT_EQ(RelaysOf(2), 0x0F);
    const auto result = c.run(chain);
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(RelaysOf(2), c.card2);
    EXPECT_EQ(RelaysOf(1), c.card1);
    auto status = chain.Status(2);
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(*status, c.card2) << "the status read back";
}

// Worked from 0x0F: On(2, 8) sets bit 7, giving 0x8F; Off(2, 1) clears bit 0, giving 0x0E;
// Toggle(2, 0x81) flips bits 7 and 0, giving 0x8E. Card 0 reaches every card, so On(0, 8) also
// lifts card 1 from 0x00 to 0x80.
INSTANTIATE_TEST_SUITE_P(Operations, Switching,
                         testing::Values(SwitchCase{"On", [](Chain& c) { return c.On(2, 8); }, 0x8F, 0x00},
                                         SwitchCase{"Off", [](Chain& c) { return c.Off(2, 1); }, 0x0E, 0x00},
                                         SwitchCase{"AllOn", [](Chain& c) { return c.AllOn(2); }, 0xFF, 0x00},
                                         SwitchCase{"AllOff", [](Chain& c) { return c.AllOff(2); }, 0x00, 0x00},
                                         SwitchCase{"Toggle", [](Chain& c) { return c.Toggle(2, 0x81); }, 0x8E, 0x00},
                                         SwitchCase{"Set", [](Chain& c) { return c.Set(2, 0x5A); }, 0x5A, 0x00},
                                         SwitchCase{"OnEveryCard", [](Chain& c) { return c.On(0, 8); }, 0x8F, 0x80},
                                         SwitchCase{"AllOnEveryCard", [](Chain& c) { return c.AllOn(0); }, 0xFF, 0xFF}),
                         [](const auto& info) { return std::string(info.param.name); });

// SETUP found all three simulated cards. Card 3's options sit at index 2 of the simulator's list.
TEST_F(ChainTest, FindsTheCardsAndReadsAndSetsOptions) {
    Chain chain = OpenChain();
    EXPECT_EQ(chain.Cards(), 3);
    EXPECT_EQ(chain.Port(), port);
    ASSERT_TRUE(chain.SetOptions(3, 2));
    EXPECT_EQ(cards.Cards().at(2).options, 2);
    auto options = chain.Options(3);
    ASSERT_TRUE(options) << options.error().Message();
    EXPECT_EQ(*options, 2);
}

TEST_F(ChainTest, SendGivesTheExchangeWithVerdicts) {
    Chain chain = OpenChain();
    ASSERT_TRUE(chain.Set(2, 0x5A));
    // A raw GET_PORT to card 2: the exchange holds the frame sent and the one answer.
    auto exchange = chain.Send(GET_PORT, 2, 0);
    ASSERT_TRUE(exchange) << exchange.error().Message();
    ASSERT_EQ(exchange->frames.size(), 2u);
    const auto& sent = exchange->frames[0];
    EXPECT_EQ(sent.verdict, morvane::Verdict::Sent);
    EXPECT_EQ(sent.frame.command, GET_PORT);
    EXPECT_EQ(sent.frame.address, 2);
    // With data 0, the expected checksum is the command XOR the address.
    EXPECT_EQ(sent.frame.checksum, GET_PORT ^ 2);
    const auto& answer = exchange->frames[1];
    EXPECT_EQ(answer.verdict, morvane::Verdict::Accepted);
    // The answer carries 255 minus the command, and card 2's relays in its data.
    EXPECT_EQ(answer.frame.command, 255 - GET_PORT);
    EXPECT_EQ(answer.frame.data, 0x5A);

    // A refused answer is part of the exchange, with its reason.
    ASSERT_TRUE(cards.SetFaults({sim::Fault{sim::FaultKind::BadChecksum, 1}}));
    // With the checksum fault set, Send still succeeds. The refused answer arrives as an entry
    // with its reason, not as an error.
    exchange = chain.Send(GET_PORT, 2, 0);
    ASSERT_TRUE(exchange) << exchange.error().Message();
    ASSERT_EQ(exchange->frames.size(), 2u);
    EXPECT_EQ(exchange->frames[1].verdict, morvane::Verdict::Refused);
    EXPECT_EQ(exchange->frames[1].reason, "the checksum is wrong");
}

// ---------------------------------------------------------------- errors

struct ArgumentCase {
    const char* name;
    std::function<bool(Chain&)> failsAsInvalid;
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

template <class R>
bool Invalid(const R& r) {
    // The location tells the chain's own range check apart from any refusal that came from a card.
    return !r && r.error().kind == ErrorKind::InvalidArgument && r.error().location == morvane::where::kChainArgument;
}

class Arguments : public ChainTest, public testing::WithParamInterface<ArgumentCase> {};

TEST_P(Arguments, OutOfRangeIsRefusedBeforeAnythingIsSent) {
    Chain chain = OpenChain();
    // Exchanges are counted before the call. WaitIdle lets any stray frame reach the simulator
    // before the count is compared.
    const int exchanges = cards.Exchanges();
    EXPECT_TRUE(GetParam().failsAsInvalid(chain));
    EXPECT_TRUE(cards.WaitIdle(1s));
    EXPECT_EQ(cards.Exchanges(), exchanges) << "a frame went out";
}

// Against three cards, each of these is refused: card 4 or -1, relay 0 or 9, reading card 0, a
// mask or relay byte past 255, option 4, command 9, and data 256.
INSTANTIATE_TEST_SUITE_P(
    Ranges, Arguments,
    testing::Values(ArgumentCase{"CardPastTheChain", [](Chain& c) { return Invalid(c.On(4, 1)); }},
                    ArgumentCase{"NegativeCard", [](Chain& c) { return Invalid(c.Set(-1, 0)); }},
                    ArgumentCase{"RelayZero", [](Chain& c) { return Invalid(c.On(1, 0)); }},
                    ArgumentCase{"RelayNine", [](Chain& c) { return Invalid(c.Off(1, 9)); }},
                    ArgumentCase{"StatusOfEveryCard", [](Chain& c) { return Invalid(c.Status(0)); }},
                    ArgumentCase{"OptionsOfEveryCard", [](Chain& c) { return Invalid(c.Options(0)); }},
                    ArgumentCase{"MaskPastAByte", [](Chain& c) { return Invalid(c.Toggle(1, 256)); }},
                    ArgumentCase{"RelayBytePastAByte", [](Chain& c) { return Invalid(c.Set(1, 300)); }},
                    ArgumentCase{"OptionFour", [](Chain& c) { return Invalid(c.SetOptions(1, 4)); }},
                    ArgumentCase{"UnknownCommand", [](Chain& c) { return Invalid(c.Send(9, 1, 0)); }},
                    ArgumentCase{"DataPastAByte", [](Chain& c) { return Invalid(c.Send(GET_PORT, 1, 256)); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChainTest, AMissingPortIsNotFound) {
    // A missing path fails where the port is created, with errno ENOENT and its system text.
    auto chain = Chain::Open(port + "-missing");
    ASSERT_FALSE(chain);
    EXPECT_EQ(KindOf(chain.error()), "PortNotFound");
    EXPECT_EQ(chain.error().location, morvane::where::kInitCreateFile);
    EXPECT_EQ(chain.error().code, ENOENT);
    EXPECT_EQ(chain.error().text, "No such file or directory");
}

TEST_F(ChainTest, ALockedPortIsBusyWithItsHolder) {
    // The lock names a live process, so the port counts as held by it, and Message names that pid.
    LiveProcess holder;
    HoldLock(holder.pid);
    auto chain = Chain::Open(port);
    ASSERT_FALSE(chain);
    EXPECT_EQ(KindOf(chain.error()), "PortBusy");
    EXPECT_EQ(chain.error().holderPid, std::optional<long>(holder.pid));
    EXPECT_NE(chain.error().Message().find("held by process " + std::to_string(holder.pid)), std::string::npos);
}

TEST_F(ChainTest, APortAnotherChainHasIsBusy) {
    Chain first = OpenChain();
    // The second open uses the pseudo-terminal's real path, not the link the first chain opened,
    // and is still refused. The first chain must keep working afterwards.
    auto second = Chain::Open(cards.SlavePath());
    ASSERT_FALSE(second);
    EXPECT_EQ(KindOf(second.error()), "PortBusy");
    EXPECT_TRUE(first.On(1, 1)) << "the refused open must leave the first chain's port alone";
}

// As root every file mode is ignored, so the open is made by a child that
// has given up root; as any other user, a mode of 000 refuses it.
TEST_F(ChainTest, APortNotOursIsPermissionDenied) {
    // The child reports the error kind through the pipe, since its own expectations would not
    // reach this process.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        if (::geteuid() == 0) {
            // The group is given up before the user, because after setuid the process may no
            // longer change its group. Exit code 3 tells the parent that the child could not give
            // up its rights.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        } else if (::chmod(cards.SlavePath().c_str(), 0) != 0) {
            ::_exit(3);
        }
        StandardErrorCapture quiet;  // the lock directory note of a user who may not write there
        auto chain = Chain::Open(cards.SlavePath());
        const std::string kind = chain ? "opened" : KindOf(chain.error());
        [[maybe_unused]] auto n = ::write(pipeFds[1], kind.data(), kind.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string kind;
    char buffer[64];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) kind.append(buffer, n);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not give up its rights";
    EXPECT_EQ(kind, "PermissionDenied");
}

TEST_F(ChainTest, ALineWithoutCardsIsNoAnswer) {
    // A pseudo-terminal with no cards behind it: SETUP gets no answer, and the failed open must
    // still leave the line's settings exactly as they were.
    PtyLine silent;
    const termios before = silent.Settings();
    auto chain = Chain::Open(silent.Path());
    ASSERT_FALSE(chain);
    EXPECT_EQ(KindOf(chain.error()), "NoAnswer");
    EXPECT_EQ(chain.error().location, morvane::where::kChainNoAnswer);
    const termios after = silent.Settings();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the line was not given back after the failed open";
}

TEST_F(ChainTest, ACardThatStaysSilentIsNoAnswer) {
    Chain chain = OpenChain();
    // With the no-answer fault, both an operation without a value and one that reads a value fail
    // as NoAnswer.
    ASSERT_TRUE(cards.SetFaults({sim::Fault{sim::FaultKind::NoAnswer, 0}}));
    auto on = chain.On(2, 1);
    ASSERT_FALSE(on);
    EXPECT_EQ(KindOf(on.error()), "NoAnswer");
    auto status = chain.Status(2);
    ASSERT_FALSE(status);
    EXPECT_EQ(KindOf(status.error()), "NoAnswer");
}

// The card's answer that comes too late is not the next card's answer.
TEST_F(ChainTest, AnotherCardsLateAnswerIsNoAnswer) {
    Chain chain = OpenChain();
    sim::Fault late{sim::FaultKind::Late, 0};
    late.ms = 700;  // past the 450 ms a read waits, well inside the next one's
    late.exchanges = 1;
    ASSERT_TRUE(cards.SetFaults({late}));
    // The delayed answer to card 2 arrives during the exchange with card 3. The chain must refuse
    // it as not its answer and quote the stray frame in the message.
    ASSERT_FALSE(chain.On(2, 1));
    auto on = chain.On(3, 1);
    ASSERT_FALSE(on);
    EXPECT_EQ(KindOf(on.error()), "NoAnswer");
    EXPECT_NE(on.error().Message().find("(F9 02 01 FA) is not its answer"), std::string::npos) << on.error().Message();
}

TEST_F(ChainTest, ARefusedAnswerSaysWhy) {
    Chain chain = OpenChain();
    ASSERT_TRUE(cards.SetFaults({sim::Fault{sim::FaultKind::BadChecksum, 1}}));
    auto status = chain.Status(2);
    ASSERT_FALSE(status);
    EXPECT_EQ(KindOf(status.error()), "AnswerRefused");
    EXPECT_EQ(status.error().reason, "the checksum is wrong");
    EXPECT_EQ(status.error().location, morvane::where::kChecksumError);
}

TEST_F(ChainTest, AHungUpLineIsLineLost) {
    Chain chain = OpenChain();
    ASSERT_TRUE(chain.On(1, 1));
    // The chain pulls the plug on its own thread: the next operation waits
    // until it has, or a busy machine lets it be answered first.
    cards.DropLine();
    // Polls for up to 500 × 10 ms, five seconds in all, until the simulator reports the line
    // dropped.
    for (int i = 0; i < 500 && !cards.LineDropped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(cards.LineDropped());
    auto result = chain.On(1, 2);
    ASSERT_FALSE(result);
    EXPECT_EQ(KindOf(result.error()), "LineLost") << result.error().Message();
    // Nothing left to restore: Close lets the port and its lock go without
    // reporting the lost line a second time.
    EXPECT_TRUE(chain.Close());
    EXPECT_FALSE(LockExists());
    // Cards still reports what SETUP found, even after Close.
    EXPECT_EQ(chain.Cards(), 3);
}

TEST_F(ChainTest, PortsItCannotOpenAreUnsupported) {
    auto served = Chain::Open("mqtt://broker.lab/rack3");
    ASSERT_FALSE(served);
    EXPECT_EQ(KindOf(served.error()), "Unsupported");
    EXPECT_NE(served.error().text.find("MQTT"), std::string::npos) << served.error().text;

    // /dev/null opens but is not a terminal, so it is Unsupported too.
    auto notATerminal = Chain::Open("/dev/null");
    ASSERT_FALSE(notATerminal);
    EXPECT_EQ(KindOf(notATerminal.error()), "Unsupported") << notATerminal.error().Message();
}

// ------------------------------------------------------------ reports, port

TEST_F(ChainTest, ReportsGoToTheSinkAndNowhereElse) {
    std::vector<morvane::Error> sunk;
    std::vector<std::string> boxes;
    // The hook records any text meant for a message box. The previous hook is put back at the end.
    auto previous = morvane::SetMessageBoxHook([&boxes](const char* text, const char*) {
        boxes.push_back(text);
        return 1;
    });
    StandardErrorCapture err;
    {
        morvane::ChainOptions options;
        options.reportSink = [&sunk](const morvane::Error& e) { sunk.push_back(e); };
        Chain chain = OpenChain(options);
        ASSERT_TRUE(cards.SetFaults({sim::Fault{sim::FaultKind::BadChecksum, 1}}));
        auto result = chain.On(2, 1);
        ASSERT_FALSE(result);
        ASSERT_EQ(sunk.size(), 1u);
        EXPECT_EQ(sunk[0].location, result.error().location);
        EXPECT_EQ(sunk[0].kind, ErrorKind::AnswerRefused);
        (void)chain.On(2, 9);
        EXPECT_EQ(sunk.size(), 2u) << "the chain's own findings go to the sink too";
    }
    // A port that never opened: one report, not the driver's destructor's
    // three failed calls on a handle it never had.
    sunk.clear();
    {
        morvane::ChainOptions options;
        options.reportSink = [&sunk](const morvane::Error& e) { sunk.push_back(e); };
        // The chain is dropped at once, so its destructor has also run before the reports are
        // counted.
        auto chain = Chain::Open(port + "-missing", options);
    }
    EXPECT_EQ(sunk.size(), 1u);
    EXPECT_EQ(err.Stop(), "") << "a chain wrote on standard error";
    // The streamed operand boxes[0] is evaluated only when the expectation fails, which is exactly
    // when boxes has an entry.
    EXPECT_TRUE(boxes.empty()) << "a chain's report reached the process's box hook: " << boxes[0];
    morvane::SetMessageBoxHook(std::move(previous));
}

TEST_F(ChainTest, EchoedReportsAreOneLineEachOnStandardError) {
    StandardErrorCapture err;
    morvane::ChainOptions options;
    options.echoReports = true;
    // With echoReports set, the single report of the failed open is printed as "morvane: ", its
    // message and a newline, and nothing else.
    auto chain = Chain::Open(port + "-missing", options);
    ASSERT_FALSE(chain);
    EXPECT_EQ(err.Stop(), "morvane: " + chain.error().Message() + "\n");
}

// The lost line is the news; the restore that must fail behind it, when
// the chain goes, is not reported again.
TEST_F(ChainTest, ALostLineIsReportedOnce) {
    std::vector<morvane::Error> sunk;
    {
        morvane::ChainOptions options;
        options.reportSink = [&sunk](const morvane::Error& e) { sunk.push_back(e); };
        Chain chain = OpenChain(options);
        cards.DropLine();
        for (int i = 0; i < 500 && !cards.LineDropped(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(cards.LineDropped());
        EXPECT_FALSE(chain.On(1, 2));
    }
    // The lost line is reported once, even though the chain's destructor also tries to restore the
    // line. The lock file is gone all the same.
    ASSERT_EQ(sunk.size(), 1u) << (sunk.empty() ? std::string("nothing reported") : sunk.back().Message());
    EXPECT_EQ(sunk[0].kind, ErrorKind::LineLost);
    EXPECT_FALSE(LockExists());
}

// Reads the line's settings through a separate end of the pseudo-terminal.
termios Snapshot(const std::string& path) {
    LineEnd end = LineEnd::Open(path);
    termios t{};
    EXPECT_TRUE(end.GetSettings(t));
    return t;
}

TEST_F(ChainTest, ThePortIsGivenBackAsItWasFound) {
    // A line left at 9600 7E1 with XON/XOFF by the program before.
    LineEnd holder = LineEnd::Open(cards.SlavePath());
    termios odd{};
    ASSERT_TRUE(holder.GetSettings(odd));
    cfsetispeed(&odd, B9600);
    cfsetospeed(&odd, B9600);
    // CSIZE is cleared before CS7 is set so that the old size bits do not mix in.
    odd.c_cflag = (odd.c_cflag & ~CSIZE) | CS7 | PARENB;
    odd.c_iflag |= IXON | IXOFF;
    ASSERT_TRUE(holder.SetSettings(odd));
    const termios before = Snapshot(cards.SlavePath());

    {
        Chain chain = OpenChain();
        ASSERT_TRUE(chain.On(1, 1));
        EXPECT_TRUE(LockExists()) << lockFile;
        const termios during = Snapshot(cards.SlavePath());
        // The chain must have changed the line, or the byte-for-byte restore check below would
        // prove nothing.
        EXPECT_NE(std::memcmp(&before, &during, sizeof before), 0) << "the chain never set the line";
    }
    EXPECT_FALSE(LockExists()) << "the lock file outlived the chain";
    termios after = Snapshot(cards.SlavePath());
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the settings were not restored byte for byte";

    // Close gives it back too, and the chain is unusable afterwards.
    Chain chain = OpenChain();
    ASSERT_TRUE(chain.Close());
    EXPECT_FALSE(LockExists());
    after = Snapshot(cards.SlavePath());
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    EXPECT_FALSE(chain.IsOpen());
    EXPECT_FALSE(chain.On(1, 1));
}

TEST_F(ChainTest, AMovedChainKeepsItsPort) {
    Chain first = OpenChain();
    Chain second = std::move(first);
    EXPECT_TRUE(second.On(3, 3));
    // A moved-from chain has no port, so its operations fail, while the lock stays because second
    // holds it.
    EXPECT_FALSE(first.On(3, 3));  // NOLINT(bugprone-use-after-move): what a moved-from chain does
    EXPECT_TRUE(LockExists());
}

// ------------------------------------------------------------- busy port

TEST_F(ChainTest, WaitsForABusyPortUntilItsHolderLetsGo) {
    LiveProcess holder;
    // The lock names a live process. The thread kills that process after 300 ms, so the port
    // becomes free while Open waits.
    HoldLock(holder.pid);
    std::thread release([&] {
        std::this_thread::sleep_for(300ms);
        holder.Kill();
    });
    morvane::ChainOptions options;
    options.waitSeconds = 5;
    std::vector<morvane::Error> sunk;
    options.reportSink = [&sunk](const morvane::Error& e) { sunk.push_back(e); };
    const auto start = Clock::now();
    auto chain = Chain::Open(port, options);
    const auto waited = Clock::now() - start;
    release.join();
    ASSERT_TRUE(chain) << chain.error().Message();
    // Opened no sooner than the holder died, and well within the waitSeconds of 5.
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 4s);
    // sunk[0] is streamed only when the expectation fails, and at that point sunk has at least one
    // entry.
    EXPECT_TRUE(sunk.empty()) << "the attempts while waiting were reported: " << sunk[0].Message();
}

TEST_F(ChainTest, GivesUpOnABusyPortAfterTheWait) {
    LiveProcess holder;
    HoldLock(holder.pid);
    morvane::ChainOptions options;
    // Half a second of waiting for a holder that stays alive: the open gives up after no less than
    // 500 ms and well under 3 s, and names the holder.
    options.waitSeconds = 0.5;
    const auto start = Clock::now();
    auto chain = Chain::Open(port, options);
    const auto waited = Clock::now() - start;
    ASSERT_FALSE(chain);
    EXPECT_EQ(KindOf(chain.error()), "PortBusy");
    EXPECT_EQ(chain.error().holderPid, std::optional<long>(holder.pid));
    EXPECT_GE(waited, 500ms);
    EXPECT_LT(waited, 3s);
}

// ---------------------------------------------------------------- threads

// The operations are serialised inside the chain: two threads switching
// their own card each never see the other's answers.
TEST_F(ChainTest, TwoThreadsShareOneChain) {
    Chain chain = OpenChain();
    std::atomic<int> failures{0};
    std::string firstFailure;
    std::mutex firstMutex;
    auto work = [&](int card) {
        for (int i = 0; i < 40; ++i) {
            // A different byte per round and card: round 1 on card 3 gives 37 + 3 = 40, and round
            // 7 on card 1 gives 260 & 0xFF = 4.
            const int relays = (i * 37 + card) & 0xFF;
            auto set = chain.Set(card, relays);
            auto status = chain.Status(card);
            // Each thread reads back its own card straight after setting it. An answer delivered
            // to the wrong thread would show up as a failed exchange or a wrong byte.
            if (!set || !status || *status != relays) {
                ++failures;
                // The mutex keeps both threads from writing the first failure's text at once; only
                // the counter is atomic.
                std::lock_guard lock(firstMutex);
                if (firstFailure.empty())
                    firstFailure = !set      ? set.error().Message()
                                   : !status ? status.error().Message()
                                             : "card " + std::to_string(card) + " read back another byte";
            }
        }
    };
    std::thread a(work, 1), b(work, 3);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0) << firstFailure;
}

}  // namespace
