// relayctl run as a process against a simulated chain on a pseudo-terminal:
// what it prints, its exit status, and what went over the line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ChildProcess.h"
#include "CardChain.h"
#include "ChainFrames.h"

using morvane::sim::CardChain;
using morvane::sim::ChainConfig;
using morvane::sim::Fault;
using morvane::sim::FaultKind;
using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::Finish;
using testsupport::RunResult;
using testsupport::Spawn;

namespace {

RunResult Relayctl(const std::vector<std::string>& args) { return Finish(Spawn(RELAYCTL_PATH, args), 15s); }

std::string Describe(const std::vector<std::string>& args, const RunResult& run) {
    std::string text = "relayctl";
    for (const auto& a : args) text += " " + a;
    return text + "\nexit " + std::to_string(run.status) + "\nstdout:\n" + run.out + "stderr:\n" + run.err;
}

class RelayctlOnChain : public ::testing::Test {
protected:
    void SetUp() override {
        ChainConfig config;
        config.cards = 3;
        m_chain = std::make_unique<CardChain>(std::move(config));
        ASSERT_TRUE(m_chain->Start()) << m_chain->Error();
    }

    // Runs relayctl on the chain's line.
    RunResult On(std::vector<std::string> args) {
        args.insert(args.begin(), {"--port", m_chain->SlavePath()});
        return Relayctl(args);
    }

    std::unique_ptr<CardChain> m_chain;
};

TEST_F(RelayctlOnChain, UsageErrorsSendNothing) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"on", "2", "9"}, "relayctl: on: RELAY '9' is out of range"},
        {{"on", "300", "1"}, "relayctl: on: ADDR '300': above 255"},
        {{"off", "two", "1"}, "relayctl: off: ADDR 'two': not a number"},
        {{"status", "0"}, "relayctl: status: ADDR '0' is out of range"},
        {{"set-options", "1", "4"}, "relayctl: set-options: VALUE '4' is out of range"},
        {{"send", "9", "1", "0"}, "relayctl: send: COMMAND '9' is out of range"},
        {{"frobnicate", "1"}, "relayctl: unknown command 'frobnicate'"},
        {{"on", "1"}, "relayctl: on: too few arguments"},
    };
    for (const auto& c : cases) {
        const RunResult run = On(c.args);
        const std::string what = Describe(c.args, run);
        EXPECT_EQ(run.status, 2) << what;
        EXPECT_EQ(run.out, "") << what;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << what;
        EXPECT_NE(run.err.find("usage: relayctl"), std::string::npos) << what;
    }
    // Give a stray frame the time to arrive before calling the line silent.
    EXPECT_FALSE(m_chain->WaitForLog(1, 200ms)) << ::testing::PrintToString(HostFrames(*m_chain));
}

// The three output modes on one chain, in order: each run sees what the
// runs before it switched.
TEST_F(RelayctlOnChain, PrintsTheExchangeAsTextJsonOrResultsOnly) {
    struct Step {
        std::vector<std::string> args;
        std::string out;  // exactly; "%PORT%" stands for the line's path
    };
    const Step steps[] = {
        {{"set", "2", "0b101"},
         "sent      03 02 05 04    3   2   5   4\n"
         "received  FC 02 05 FB  252   2   5 251\n"},
        {{"status", "2"},
         "sent      02 02 00 00    2   2   0   0\n"
         "received  FD 02 05 FA  253   2   5 250\n"
         "card 2 status 0x05 (5)\n"
         "relay  8 7 6 5 4 3 2 1\n"
         "on     0 0 0 0 0 1 0 1\n"},
        {{"--json", "GET_PORT", "2"},
         "{\"command\":\"status\",\"port\":\"%PORT%\",\"highestAddress\":3,\"ok\":true,\"frames\":["
         "{\"direction\":\"sent\",\"hex\":\"02 02 00 00\",\"bytes\":[2,2,0,0],\"refused\":false},"
         "{\"direction\":\"received\",\"hex\":\"FD 02 05 FA\",\"bytes\":[253,2,5,250],\"refused\":false}],"
         "\"value\":5,\"bits\":\"00000101\",\"errors\":[],\"errorDetails\":[],\"warnings\":[]}\n"},
        {{"--quiet", "toggle", "0x0F"}, ""},
        {{"--quiet", "status", "2"}, "10\n"},
        // A composed frame leaves with its checksum completed.
        {{"send", "GET_PORT", "3", "0"},
         "sent      02 03 00 01    2   3   0   1\n"
         "received  FD 03 0F F1  253   3  15 241\n"},
        {{"--quiet", "set-options", "3", "3"}, ""},
        {{"options", "3"},
         "sent      04 03 00 07    4   3   0   7\n"
         "received  FB 03 03 FB  251   3   3 251\n"
         "card 3 options 0x03 (3)\n"
         "bit    8 7 6 5 4 3 2 1\n"
         "set    0 0 0 0 0 0 1 1\n"},
        {{"--quiet", "setup"}, "3\n"},
    };
    for (const auto& step : steps) {
        const RunResult run = On(step.args);
        std::string expected = step.out;
        if (const auto at = expected.find("%PORT%"); at != std::string::npos) {
            expected.replace(at, 6, m_chain->SlavePath());
        }
        const std::string what = Describe(step.args, run);
        EXPECT_EQ(run.status, 0) << what;
        EXPECT_EQ(run.out, expected) << what;
        EXPECT_EQ(run.err, "") << what;
    }
    // The broadcast toggle reached every card.
    const auto cards = m_chain->Cards();
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(int(cards[0].relays), 0x0F);
    EXPECT_EQ(int(cards[1].relays), 0x0A);
    EXPECT_EQ(int(cards[2].relays), 0x0F);
}

TEST_F(RelayctlOnChain, AddressAboveTheChainIsTheDriversReportAndSaysWhatTheChainHas) {
    struct Case {
        std::vector<std::string> args;
        const char* report;
    };
    const Case cases[] = {
        {{"status", "4"}, "CRelayCard::GetStatusByte : invalid card address"},
        // The write frame keeps the address it had (SETUP's 1) when the new
        // one is refused; sending it then would switch card 1.
        {{"send", "SET_PORT", "4", "0xFF"}, "CRelayCard::SetWriteAddress : invalid card address"},
    };
    for (const auto& c : cases) {
        m_chain->ClearLog();
        const RunResult run = On(c.args);
        const std::string what = Describe(c.args, run);
        EXPECT_EQ(run.status, 1) << what;
        EXPECT_EQ(run.out, "") << what;
        EXPECT_NE(run.err.find(c.report), std::string::npos) << what;
        // relayctl's own line comes after the driver's report.
        const auto hint = run.err.find("relayctl: card 4 is not on the chain on " + m_chain->SlavePath() +
                                       " (highest card address 3)\n");
        EXPECT_NE(hint, std::string::npos) << what;
        EXPECT_LT(run.err.find(c.report), hint) << what;
        EXPECT_EQ(HostFrames(*m_chain), std::vector<std::string>{"01 01 00 00"}) << what;
    }
    for (const auto& card : m_chain->Cards()) EXPECT_EQ(int(card.relays), 0) << "card " << int(card.address);
}

TEST_F(RelayctlOnChain, FailedExchangesExitOne) {
    struct Case {
        std::vector<std::string> args;
        FaultKind fault;
        std::string out;
        const char* err;
    };
    const Case cases[] = {
        // Without an answer the driver returns whatever byte it kept from
        // SETUP; that must not pass for the card's status.
        {{"status", "1"},
         FaultKind::NoAnswer,
         "sent      02 01 00 03    2   1   0   3\n",
         "relayctl: status: card 1 did not answer"},
        {{"--quiet", "options", "2"}, FaultKind::NoAnswer, "", "relayctl: options: card 2 did not answer"},
        {{"on", "1", "1"},
         FaultKind::BadChecksum,
         "sent      06 01 01 06    6   1   1   6\nreceived  F9 01 01 ",
         "CRelayCard::CheckResponse : Checksumerror"},
    };
    for (const auto& c : cases) {
        Fault fault;
        fault.kind = c.fault;
        fault.skip = 1;  // SETUP goes through
        ASSERT_TRUE(m_chain->SetFaults({fault})) << m_chain->Error();
        const RunResult run = On(c.args);
        const std::string what = Describe(c.args, run);
        EXPECT_EQ(run.status, 1) << what;
        EXPECT_EQ(run.out.substr(0, c.out.size()), c.out) << what;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << what;
        if (c.fault == FaultKind::BadChecksum) {
            EXPECT_EQ(run.out.size(), c.out.size() + 29) << what;
            EXPECT_EQ(run.out.substr(run.out.size() - 10), "  refused\n") << what;
        }
    }
}

TEST(Relayctl, SimulatedChainInProcess) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        const char* err;  // a part of standard error; "" for none at all
    };
    const Case cases[] = {
        {{"--simulate", "3", "setup"},
         0,
         "sent      01 01 00 00    1   1   0   0\n"
         "received  FE 01 10 EF  254   1  16 239\n"
         "received  FE 02 10 EC  254   2  16 236\n"
         "received  FE 03 10 ED  254   3  16 237\n"
         "received  01 04 00 05    1   4   0   5\n"
         "highest card address: 3\n",
         ""},
        {{"--simulate", "3", "status", "4"}, 1, "", "CRelayCard::GetStatusByte : invalid card address"},
        {{"--simulate", "2", "toggle", "0x0F"},
         0,
         "sent      08 00 0F 07    8   0  15   7\n"
         "received  08 00 0F 07    8   0  15   7\n",
         ""},
    };
    for (const auto& c : cases) {
        const RunResult run = Relayctl(c.args);
        const std::string what = Describe(c.args, run);
        EXPECT_EQ(run.status, c.status) << what;
        EXPECT_EQ(run.out, c.out) << what;
        if (*c.err == '\0') {
            EXPECT_EQ(run.err, "") << what;
        } else {
            EXPECT_NE(run.err.find(c.err), std::string::npos) << what;
        }
    }
}

TEST(Relayctl, PortThatCannotBeOpened) {
    const std::vector<std::string> args = {"--port", "/nonexistent/ttyRelay", "--json", "on", "1", "1"};
    const RunResult run = Relayctl(args);
    const std::string what = Describe(args, run);
    EXPECT_EQ(run.status, 1) << what;
    EXPECT_NE(run.err.find("CRelayCard::Init : CreateFile"), std::string::npos) << what;
    EXPECT_NE(run.out.find("\"ok\":false,\"frames\":[],\"value\":null"), std::string::npos) << what;
    // What happened and what there is instead, in both forms.
    const std::string hint = "no such device /nonexistent/ttyRelay; serial devices on this machine: ";
    EXPECT_NE(run.err.find("CRelayCard::Init : CreateFile.\n\rNo such file or directory\r\nrelayctl: " + hint),
              std::string::npos)
        << what;
    EXPECT_NE(run.out.find("{\"location\":\"CRelayCard::Init : CreateFile\",\"code\":2,\"text\":"), std::string::npos)
        << what;
    EXPECT_NE(run.out.find("{\"location\":\"relayctl\",\"code\":null,\"text\":\"" + hint), std::string::npos) << what;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << what;
}

// Every error of a --json run is also an object, usage errors included, so
// that `jq -e .ok` can judge any run; nothing reaches the line.
TEST_F(RelayctlOnChain, UsageErrorsAreJsonObjectsToo) {
    struct Case {
        std::vector<std::string> args;
        const char* command;  // the JSON's command, "null" when none is known
        const char* text;
    };
    const Case cases[] = {
        {{"--json", "on", "2", "9"}, "\"on\"", "on: RELAY '9' is out of range"},
        {{"--bogus", "--json", "setup"}, "null", "unknown option '--bogus'"},
        {{"-j", "frobnicate"}, "null", "unknown command 'frobnicate'"},
        {{"-j", "-q", "setup"}, "null", "--json and --quiet cannot be used together"},
    };
    for (const auto& c : cases) {
        const RunResult run = On(c.args);
        const std::string what = Describe(c.args, run);
        EXPECT_EQ(run.status, 2) << what;
        EXPECT_EQ(run.out.rfind(std::string("{\"command\":") + c.command + ",", 0), 0u) << what;
        EXPECT_NE(run.out.find("\"ok\":false,\"frames\":[],\"value\":null"), std::string::npos) << what;
        EXPECT_NE(run.out.find(std::string("\"errorDetails\":[{\"location\":\"relayctl\",\"code\":null,\"text\":\"") +
                               c.text),
                  std::string::npos)
            << what;
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << what;
        EXPECT_NE(run.err.find(std::string("relayctl: ") + c.text), std::string::npos) << what;
    }
    EXPECT_FALSE(m_chain->WaitForLog(1, 200ms)) << ::testing::PrintToString(HostFrames(*m_chain));
}

// The card's answer to a switching command carries its relays after the
// change; a broadcast comes back as it was sent and tells nobody's.
TEST_F(RelayctlOnChain, SwitchingCommandsGiveTheCardsRelaysAsTheValue) {
    struct Step {
        std::vector<std::string> args;
        const char* value;  // as the JSON gives it
        const char* bits;
    };
    const Step steps[] = {
        {{"set", "1", "0x05"}, "5", "\"00000101\""}, {{"on", "1", "8"}, "133", "\"10000101\""},
        {{"off", "1", "1"}, "132", "\"10000100\""},  {{"toggle", "1", "0x0F"}, "139", "\"10001011\""},
        {{"all-on", "2"}, "255", "\"11111111\""},    {{"all-off", "2"}, "0", "\"00000000\""},
        {{"toggle", "0x01"}, "null", "null"},        {{"on", "0", "2"}, "null", "null"},
    };
    for (const auto& step : steps) {
        std::vector<std::string> args = {"--json"};
        args.insert(args.end(), step.args.begin(), step.args.end());
        const RunResult run = On(args);
        const std::string what = Describe(args, run);
        EXPECT_EQ(run.status, 0) << what;
        EXPECT_NE(run.out.find(std::string("\"value\":") + step.value + ",\"bits\":" + step.bits + ","),
                  std::string::npos)
            << what;
    }
    EXPECT_EQ(int(m_chain->Cards()[0].relays), (0x8B ^ 0x01) | 0x02);
}

TEST_F(RelayctlOnChain, NoCardAnsweringSetupFailsAndNamesThePort) {
    Fault silent;
    silent.kind = FaultKind::NoAnswer;
    ASSERT_TRUE(m_chain->SetFaults({silent})) << m_chain->Error();
    const std::string message =
        "relayctl: no card answered on " + m_chain->SlavePath() + ": check power, cable and port\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;  // a part of it
        std::string err;  // a part of it
    };
    const Case cases[] = {
        {{"setup"}, "sent      01 01 00 00    1   1   0   0\n", message},
        {{"--quiet", "setup"}, "", message},
        {{"--json", "setup"}, "\"ok\":false,\"frames\":[{\"direction\":\"sent\"", message},
        {{"status", "1"},
         "",
         "relayctl: card 1 is not on the chain on " + m_chain->SlavePath() + " (highest card address 0)"},
    };
    for (const auto& c : cases) {
        const RunResult run = On(c.args);
        const std::string what = Describe(c.args, run);
        EXPECT_EQ(run.status, 1) << what;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << what;
        EXPECT_EQ(run.out.find("highest card address"), std::string::npos) << what;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << what;
        if (c.args[0] == "--quiet") {
            EXPECT_EQ(run.out, "") << what;
        }
    }
}

// One relayctl holds the port (a batch waiting for its next line); a second
// one is refused and says who has it: the holder a lock file names, or
// another program when none does.
TEST_F(RelayctlOnChain, APortInUseSaysWhoHoldsIt) {
    int input = -1;
    Child holder = testsupport::SpawnWithInput(RELAYCTL_PATH, {"--port", m_chain->SlavePath(), "-"}, input);
    ASSERT_GT(holder.pid, 0);
    ASSERT_TRUE(m_chain->WaitForLog(1, 5s));
    ASSERT_TRUE(m_chain->WaitIdle(5s));

    const RunResult anonymous = On({"status", "1"});
    EXPECT_EQ(anonymous.status, 1) << anonymous.err;
    EXPECT_NE(anonymous.err.find("CRelayCard::Init : CreateFile"), std::string::npos) << anonymous.err;
    EXPECT_NE(anonymous.err.find("relayctl: " + m_chain->SlavePath() + " is in use by another program"),
              std::string::npos)
        << anonymous.err;

    // A pseudo-terminal is locked by the name of the link it is reached
    // through (its own /dev/pts name is never locked).
    char dir[] = "/tmp/morvane-locks-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/relays";
    ASSERT_EQ(symlink(m_chain->SlavePath().c_str(), link.c_str()), 0);
    std::string lockName = link;
    std::replace(lockName.begin(), lockName.end(), '/', '_');
    const std::string lock = std::string(dir) + "/LCK.." + lockName;
    FILE* f = std::fopen(lock.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "%10d\n", static_cast<int>(holder.pid));
    std::fclose(f);
    setenv("MORVANE_LOCK_DIR", dir, 1);
    const RunResult named = Relayctl({"--port", link, "status", "1"});
    unsetenv("MORVANE_LOCK_DIR");
    unlink(lock.c_str());
    unlink(link.c_str());
    rmdir(dir);
    EXPECT_EQ(named.status, 1) << named.err;
    EXPECT_NE(named.err.find("relayctl: " + link + " is in use by relayctl (process " + std::to_string(holder.pid) +
                             "), which holds the lock file " + lock),
              std::string::npos)
        << named.err;

    close(input);
    const RunResult end = Finish(std::exchange(holder, Child{}), 5s);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(HostFrames(*m_chain), std::vector<std::string>{"01 01 00 00"}) << "the refused runs sent nothing";
}

// Exchanges end when the answers are in, unless --wait-quiet asks for the
// quiet read that shows what a faulty chain sends after them.
TEST_F(RelayctlOnChain, WaitQuietShowsWhatComesLateAndCostsTheQuietRead) {
    struct Case {
        std::vector<std::string> args;
        int received;
        long long atLeastMs;
        long long underMs;
    };
    // The quiet read first: the quick run leaves the late frame on the line.
    // The count of frames received shows which way each ended; the times,
    // which take in a process's start on a machine that may be busy, only
    // show that the quick run waited out neither quiet read.
    const Case cases[] = {
        {{"--wait-quiet", "status", "1"}, 2, 2 * 450, 5000},
        {{"status", "1"}, 1, 0, 2 * 450},
    };
    for (const auto& c : cases) {
        Fault extra;
        extra.kind = FaultKind::Extra;
        extra.frame = 1;
        extra.ms = 100;
        extra.skip = 1;  // SETUP goes through
        extra.exchanges = 1;
        ASSERT_TRUE(m_chain->SetFaults({extra})) << m_chain->Error();
        const auto t = std::chrono::steady_clock::now();
        const RunResult run = On(c.args);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
        const std::string what = Describe(c.args, run);
        EXPECT_EQ(run.status, 0) << what;
        std::size_t received = 0;
        for (auto at = run.out.find("received"); at != std::string::npos; at = run.out.find("received", at + 1))
            ++received;
        EXPECT_EQ(received, std::size_t(c.received)) << what;
        EXPECT_GE(ms, c.atLeastMs) << what;
        EXPECT_LT(ms, c.underMs) << what;
    }
}

TEST_F(RelayctlOnChain, ShortOptionsStandForTheLongOnes) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-p", m_chain->SlavePath(), "-q", "setup"}, "3\n"},
        {{"-p" + m_chain->SlavePath(), "-q", "status", "1"}, "0\n"},
        {{"-p", m_chain->SlavePath(), "-j", "setup"}, "{\"command\":\"setup\","},
    };
    for (const auto& [args, out] : cases) {
        const RunResult run = Relayctl(args);
        EXPECT_EQ(run.status, 0) << Describe(args, run);
        EXPECT_EQ(run.out.rfind(out, 0), 0u) << Describe(args, run);
    }
    const RunResult simulated = Relayctl({"-s", "2", "-q", "setup"});
    EXPECT_EQ(simulated.out, "2\n") << simulated.err;
}

// Reads relaysim's first line, the path of its line.
std::string LinePath(const Child& sim) {
    std::string path;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (path.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p = {sim.out, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        if (read(sim.out, &c, 1) != 1) break;
        path += c;
    }
    if (path.empty() || path.back() != '\n') return {};
    path.pop_back();
    return path;
}

// A host that left the line as it found it gets no answer: relaysim says so
// once, with the settings it saw, and again only after the line was right
// in between.
TEST(Relaysim, SaysOnceWhichLineSettingsMakeItIgnoreFrames) {
    Child sim = Spawn(RELAYSIM_PATH, {"--cards", "1"});
    ASSERT_GT(sim.pid, 0);
    const std::string path = LinePath(sim);
    ASSERT_FALSE(path.empty());
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios cooked{};
    ASSERT_EQ(tcgetattr(fd, &cooked), 0);
    cfsetispeed(&cooked, B9600);
    cfsetospeed(&cooked, B9600);
    cooked.c_lflag |= ICANON | ECHO;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &cooked), 0);
    termios raw = cooked;
    cfmakeraw(&raw);
    cfsetispeed(&raw, B19200);
    cfsetospeed(&raw, B19200);

    const unsigned char setup[4] = {1, 1, 0, 0};
    auto send = [&](int frames) {
        for (int i = 0; i < frames; ++i) ASSERT_EQ(write(fd, setup, 4), 4);
        std::this_thread::sleep_for(150ms);
    };
    send(3);  // ignored, one message
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &raw), 0);
    tcflush(fd, TCIFLUSH);
    send(1);  // answered
    unsigned char answers[8] = {};
    EXPECT_EQ(read(fd, answers, sizeof answers), 8) << "the chain answers a configured line";
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &cooked), 0);
    send(2);  // ignored again, a second message
    close(fd);

    kill(sim.pid, SIGTERM);
    const RunResult end = Finish(std::exchange(sim, Child{}), 5s);
    EXPECT_EQ(end.status, 0) << end.err;
    const std::string message =
        "relaysim: ignoring frames: the host's line is not 19200 8N1 raw; it is 9600 baud, "
        "8 data bits, no parity, 1 stop bit, canonical input, echo";
    std::size_t said = 0;
    for (auto at = end.err.find(message); at != std::string::npos; at = end.err.find(message, at + 1)) ++said;
    EXPECT_EQ(said, 2u) << end.err;
    EXPECT_EQ(std::count(end.err.begin(), end.err.end(), '\n'), 1 + 6 + 2 + 2) << end.err;
}

// The answer check does not look at who answered: a frame from another
// card where card 2's answer belongs must not pass for card 2's byte.
TEST(Relayctl, AQueryTakesItsByteOnlyFromTheAddressedCardsAnswer) {
    struct Case {
        const char* what;
        std::vector<unsigned char> answer;  // to GET_PORT for card 2
        int status;
        const char* out;  // a part of standard output
        const char* err;  // a part of standard error, "" for none
    };
    const Case cases[] = {
        {"card 2 answers", {253, 2, 0x55, 253 ^ 2 ^ 0x55}, 0, "\"value\":85,", ""},
        {"card 1 answers in its place",
         {253, 1, 0x55, 253 ^ 1 ^ 0x55},
         1,
         "\"value\":null,",
         "relayctl: status: no answer from card 2; the frame that came (FD 01 55 A9) is not its answer"},
        {"the frame comes back unchanged",
         {2, 2, 0, 0},
         1,
         "\"value\":null,",
         "CRelayCard::CheckResponse : ERROR - GET_PORT"},
    };
    for (const auto& c : cases) {
        int master = -1, slave = -1;
        char name[128] = {};
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        // The test plays a chain of three cards by hand.
        std::thread cards([&] {
            auto frame = [&] {
                std::vector<unsigned char> f;
                while (f.size() < 4) {
                    pollfd p{master, POLLIN, 0};
                    if (poll(&p, 1, 3000) <= 0) return f;
                    unsigned char b;
                    if (read(master, &b, 1) != 1) return f;
                    f.push_back(b);
                }
                return f;
            };
            if (frame().size() != 4) return;
            const unsigned char setup[] = {254, 1, 16, 239, 254, 2, 16, 236, 254, 3, 16, 237, 1, 4, 0, 5};
            if (write(master, setup, sizeof setup) != sizeof setup) return;
            if (frame().size() != 4) return;
            [[maybe_unused]] ssize_t n = write(master, c.answer.data(), c.answer.size());
        });
        const std::vector<std::string> args = {"--port", name, "--json", "status", "2"};
        const RunResult run = Relayctl(args);
        cards.join();
        close(master);
        close(slave);
        const std::string what = std::string(c.what) + "\n" + Describe(args, run);
        EXPECT_EQ(run.status, c.status) << what;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << what;
        if (*c.err != '\0') {
            EXPECT_NE(run.err.find(c.err), std::string::npos) << what;
        } else {
            EXPECT_EQ(run.err, "") << what;
        }
    }
}

TEST(Programs, TellTheProjectsVersion) {
    std::vector<std::pair<std::string, std::string>> programs = {{RELAYCTL_PATH, "relayctl"},
                                                                 {RELAYSIM_PATH, "relaysim"}};
#ifdef MORVANE_PATH
    programs.emplace_back(MORVANE_PATH, "morvane");
#endif
    for (const auto& [path, name] : programs) {
        const RunResult run = Finish(Spawn(path, {"--version"}), 15s);
        EXPECT_EQ(run.status, 0) << name << ": " << run.err;
        EXPECT_EQ(run.out, name + " " + MORVANE_VERSION + "\n");
        EXPECT_EQ(run.err, "") << name;
    }
}

// The tool against a separate relaysim process, as a test rig would use it.
TEST(Relayctl, SwitchesARelayOfRelaysimAndReadsItBack) {
    Child sim = Spawn(RELAYSIM_PATH, {"--cards", "3"});
    ASSERT_GT(sim.pid, 0);
    // Whatever fails below, relaysim does not outlive the test.
    struct Reaper {
        Child& child;
        ~Reaper() {
            if (child.pid > 0) Finish(std::exchange(child, Child{}), 0ms);
        }
    } reaper{sim};
    const std::string path = LinePath(sim);
    ASSERT_FALSE(path.empty()) << "relaysim printed no path";

    const RunResult on = Relayctl({"--port", path, "on", "2", "8"});
    EXPECT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(on.out,
              "sent      06 02 80 84    6   2 128 132\n"
              "received  F9 02 80 7B  249   2 128 123\n");
    const RunResult status = Relayctl({"--port", path, "status", "2"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("card 2 status 0x80 (128)\nrelay  8 7 6 5 4 3 2 1\non     1 0 0 0 0 0 0 0\n"),
              std::string::npos)
        << status.out;

    kill(sim.pid, SIGTERM);
    const RunResult end = Finish(std::exchange(sim, Child{}), 5s);
    EXPECT_EQ(end.status, 0) << end.err;
}

}  // namespace
