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
#include <optional>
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

// The driver's reports as relayctl shows them: a check that made no system
// call without the system's text for "no error", JSON strings on one line,
// and nothing more from a port that never opened than that it did not.
TEST(Relayctl, ShowsEachReportOnceAndOnlyWhatItSays) {
    struct Case {
        std::vector<std::string> args;
        std::string err;               // exactly; "" to skip
        std::vector<std::string> out;  // parts of standard output
    };
    const Case cases[] = {
        {{"--simulate", "3", "status", "4"},
         "ERROR: 0: CRelayCard::GetStatusByte : invalid card address.\n"
         "relayctl: card 4 is not on the chain on %PORT% (highest card address 3)\n",
         {}},
        {{"--simulate", "3", "--json", "status", "4"},
         "",
         {"\"errors\":[\"ERROR: 0: CRelayCard::GetStatusByte : invalid card address.\",",
          "\"errorDetails\":[{\"location\":\"CRelayCard::GetStatusByte : invalid card "
          "address\",\"code\":0,\"text\":\"\"},"}},
        {{"--port", "/nonexistent/ttyRelay", "on", "1", "1"},
         "ERROR: 2: CRelayCard::Init : CreateFile.\n\rNo such file or directory\r\n"
         "relayctl: no such device /nonexistent/ttyRelay; serial devices on this machine: %DEVICES%\n"
         "relayctl: on: not sent, the port could not be opened and set up\n",
         {}},
        {{"--port", "/nonexistent/ttyRelay", "--json", "status", "1"},
         "",
         {"\"errors\":[\"ERROR: 2: CRelayCard::Init : CreateFile. No such file or directory\","}},
    };
    for (const auto& c : cases) {
        const RunResult run = Relayctl(c.args);
        const std::string what = Describe(c.args, run);
        EXPECT_EQ(run.status, 1) << what;
        EXPECT_EQ(run.err.find("Success"), std::string::npos) << what;
        EXPECT_EQ(run.err.find("~CRelayCard"), std::string::npos) << what;
        EXPECT_EQ(run.out.find("~CRelayCard"), std::string::npos) << what;
        EXPECT_EQ(run.out.find("\\r"), std::string::npos) << what;
        EXPECT_EQ(run.out.find("\\n"), std::string::npos) << what;
        for (const auto& part : c.out) EXPECT_NE(run.out.find(part), std::string::npos) << part << "\n" << what;
        if (c.err.empty()) continue;
        // The parts that depend on the machine, taken from what was said.
        std::string expected = c.err;
        const auto at = [&](const std::string& key, const std::string& from, char end) {
            const auto p = expected.find(key);
            if (p == std::string::npos) return;
            const auto q = run.err.find(from);
            const std::string value =
                q == std::string::npos
                    ? "?"
                    : run.err.substr(q + from.size(), run.err.find(end, q + from.size()) - q - from.size());
            expected.replace(p, key.size(), value);
        };
        at("%PORT%", "not on the chain on ", ' ');
        at("%DEVICES%", "serial devices on this machine: ", '\n');
        EXPECT_EQ(run.err, expected) << what;
    }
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

// The time from the chain's answer to the first frame of a pulse, cycle or
// sleep to the next frame the host sent, as the chain saw them on the line.
struct TimedFrames {
    std::vector<std::string> frames;  // host frames after SETUP
    std::chrono::microseconds gap{-1};
};

TimedFrames GapAfterFirstExchange(const CardChain& chain) {
    TimedFrames timed;
    const auto log = chain.Log();
    std::optional<std::chrono::steady_clock::time_point> answered;
    int host = 0;
    for (const auto& entry : log) {
        if (entry.fromHost) {
            if (++host == 1) continue;  // SETUP
            if (host == 3 && answered)
                timed.gap = std::chrono::duration_cast<std::chrono::microseconds>(entry.time - *answered);
            std::string hex;
            for (auto b : entry.bytes) {
                char text[4];
                std::snprintf(text, sizeof text, hex.empty() ? "%02X" : " %02X", b);
                hex += text;
            }
            timed.frames.push_back(hex);
        } else if (host == 2) {
            answered = entry.time;
        }
    }
    return timed;
}

// The wait runs from the end of the first exchange to the start of the
// second, and the other relays stay as they were. Measured on the line, the
// gap also holds the time that relayctl and the chain take to be scheduled
// after each frame, which on a busy machine can add milliseconds to any one
// run: the wait is never shorter than asked in any run, and, over a few
// runs, at most 2 ms longer in the best one (scheduling only ever adds;
// beside other builds on both cores, about half the runs were more than
// 2 ms over, by up to 25 ms).
TEST_F(RelayctlOnChain, PulseCycleAndSleepWaitTheirDurationBetweenTwoExchanges) {
    struct Case {
        std::vector<std::string> args;
        std::string input;  // for a batch
        std::chrono::milliseconds duration;
        std::vector<std::string> frames;
        int card;
    };
    const Case cases[] = {
        {{"pulse", "1", "1", "200ms"}, "", 200ms, {"06 01 01 06", "07 01 01 07"}, 1},
        {{"cycle", "2", "8", "0.15s"}, "", 150ms, {"07 02 80 85", "06 02 80 84"}, 2},
        {{"-"}, "on 3 2\nsleep 120ms\noff 3 2\n", 120ms, {"06 03 02 07", "07 03 02 06"}, 3},
    };
    constexpr int kRuns = 10;
    for (const auto& c : cases) {
        std::vector<std::chrono::microseconds> gaps;
        for (int run = 0; run < kRuns && (gaps.empty() || gaps.back() > c.duration + 2ms); ++run) {
            ASSERT_EQ(On({"--quiet", "set", std::to_string(c.card), "0xA0"}).status, 0);
            m_chain->ClearLog();
            std::vector<std::string> args = c.args;
            args.insert(args.begin(), {"--port", m_chain->SlavePath()});
            int in = -1;
            Child child = testsupport::SpawnWithInput(RELAYCTL_PATH, args, in);
            ASSERT_GT(child.pid, 0);
            if (!c.input.empty()) {
                ASSERT_EQ(write(in, c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
            }
            close(in);
            const RunResult result = Finish(child, 15s);
            const std::string what = Describe(c.args, result);
            ASSERT_EQ(result.status, 0) << what;
            const TimedFrames timed = GapAfterFirstExchange(*m_chain);
            EXPECT_EQ(timed.frames, c.frames) << what;
            EXPECT_GE(timed.gap, c.duration) << what;
            EXPECT_EQ(int(m_chain->Cards()[c.card - 1].relays), 0xA0) << what;
            gaps.push_back(timed.gap);
        }
        std::string shown;
        for (auto g : gaps) shown += std::to_string(g.count()) + " us ";
        EXPECT_LE(*std::min_element(gaps.begin(), gaps.end()), c.duration + 2ms) << c.args[0] << ": " << shown;
    }
}

// Asked to end while it waits, a pulse still switches its relay off and a
// cycle on, and relayctl exits with 130; a batch ends at its sleep.
TEST_F(RelayctlOnChain, AnInterruptedWaitStillEndsInTheEndState) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int signal;
        int relays;              // card 1's relays at the end; 0x10 before
        std::size_t hostFrames;  // SETUP included
    };
    const Case cases[] = {
        {{"pulse", "1", "1", "10s"}, "", SIGINT, 0x10, 3},
        {{"cycle", "1", "1", "10s"}, "", SIGTERM, 0x11, 3},
        {{"--json", "-"}, "on 1 2\nsleep 10s\noff 1 2\n", SIGINT, 0x12, 2},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(On({"--quiet", "set", "1", "0x10"}).status, 0);
        m_chain->ClearLog();
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"--port", m_chain->SlavePath()});
        int in = -1;
        Child child = testsupport::SpawnWithInput(RELAYCTL_PATH, args, in);
        ASSERT_GT(child.pid, 0);
        if (!c.input.empty()) {
            ASSERT_EQ(write(in, c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
        }
        // The signal comes once the first exchange is over (SETUP is five
        // frames on the line, the exchange two), well into the wait.
        ASSERT_TRUE(m_chain->WaitForLog(7, 5s));
        ASSERT_TRUE(m_chain->WaitIdle(5s));
        std::this_thread::sleep_for(300ms);
        const auto sent = std::chrono::steady_clock::now();
        kill(child.pid, c.signal);
        const RunResult run = Finish(std::exchange(child, Child{}), 15s);
        close(in);
        const std::string what = Describe(c.args, run);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s) << what;
        EXPECT_EQ(run.status, 130) << what;
        EXPECT_NE(run.err.find("interrupted"), std::string::npos) << what;
        EXPECT_EQ(int(m_chain->Cards()[0].relays), c.relays) << what;
        EXPECT_EQ(HostFrames(*m_chain).size(), c.hostFrames) << what;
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

// A port reached through a link outside /dev/pts is locked under the link's
// name, in a lock directory of the test's own.
class LockedLink {
public:
    explicit LockedLink(const std::string& target) {
        if (mkdtemp(m_dir) == nullptr) return;
        m_link = std::string(m_dir) + "/relays";
        if (symlink(target.c_str(), m_link.c_str()) != 0) m_link.clear();
        setenv("MORVANE_LOCK_DIR", m_dir, 1);
    }
    ~LockedLink() {
        unsetenv("MORVANE_LOCK_DIR");
        if (!m_link.empty()) unlink(m_link.c_str());
        rmdir(m_dir);
    }
    const std::string& Path() const { return m_link; }

private:
    char m_dir[32] = "/tmp/morvane-wait-XXXXXX";
    std::string m_link;
};

// --wait tries again while another program holds the port, and every one
// of several that wait at once gets its turn.
TEST_F(RelayctlOnChain, WaitingProgramsAllGetThePortInTurn) {
    const LockedLink link(m_chain->SlavePath());
    ASSERT_FALSE(link.Path().empty());
    constexpr int kPrograms = 8;
    std::vector<Child> children;
    for (int i = 0; i < kPrograms; ++i)
        children.push_back(
            Spawn(RELAYCTL_PATH, {"--port", link.Path(), "--wait", "--json", "on", "1", std::to_string(i + 1)}));
    int succeeded = 0;
    for (auto& child : children) {
        const RunResult run = Finish(std::exchange(child, Child{}), 30s);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("\"ok\":true"), std::string::npos) << run.out;
        succeeded += run.status == 0 ? 1 : 0;
    }
    EXPECT_EQ(succeeded, kPrograms);
    EXPECT_EQ(int(m_chain->Cards()[0].relays), 0xFF) << "each program switched its own relay on";
}

// The time given is all it waits; then it says who holds the port and how
// long it waited. Nothing is taken from the holder.
TEST_F(RelayctlOnChain, WaitingEndsWhenItsTimeIsUp) {
    const LockedLink link(m_chain->SlavePath());
    ASSERT_FALSE(link.Path().empty());
    int input = -1;
    Child holder = testsupport::SpawnWithInput(RELAYCTL_PATH, {"--port", link.Path(), "-"}, input);
    ASSERT_GT(holder.pid, 0);
    ASSERT_TRUE(m_chain->WaitForLog(5, 5s));
    struct Case {
        std::vector<std::string> args;
        std::chrono::milliseconds atLeast, below;
        const char* waited;  // in the message; null: no word of waiting
    };
    const Case cases[] = {
        {{"status", "1"}, 0ms, 1s, nullptr},
        {{"--wait=1.5", "status", "1"}, 1500ms, 3500ms, "; waited 1.5 s"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"--port", link.Path()});
        const auto start = std::chrono::steady_clock::now();
        const RunResult run = Relayctl(args);
        const auto took = std::chrono::steady_clock::now() - start;
        const std::string what = Describe(args, run);
        EXPECT_EQ(run.status, 1) << what;
        EXPECT_GE(took, c.atLeast) << what;
        EXPECT_LT(took, c.below) << what;
        EXPECT_NE(run.err.find("is in use by relayctl (process " + std::to_string(holder.pid) + ")"), std::string::npos)
            << what;
        EXPECT_EQ(run.err.find("waited") != std::string::npos, c.waited != nullptr) << what;
        if (c.waited != nullptr) {
            EXPECT_NE(run.err.find(c.waited), std::string::npos) << what;
        }
        // One try's report, not one a try.
        EXPECT_EQ(run.err.find("CreateFile"), run.err.rfind("CreateFile")) << what;
    }
    close(input);
    const RunResult end = Finish(std::exchange(holder, Child{}), 5s);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(HostFrames(*m_chain), std::vector<std::string>{"01 01 00 00"}) << "the waiting runs sent nothing";
}

// A configuration file of the test's own, removed with it.
class ConfigFile {
public:
    explicit ConfigFile(const std::string& text) {
        const int fd = mkstemps(m_path, 5);
        if (fd < 0) return;
        if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) m_path[0] = '\0';
        close(fd);
    }
    ~ConfigFile() { unlink(m_path); }
    std::string Path() const { return m_path; }

private:
    char m_path[40] = "/tmp/morvane-config-XXXXXX.toml";
};

// A chain and its relays by name: -p takes the chain's name, a relay's name
// stands for ADDR RELAY, and results carry the name.
TEST_F(RelayctlOnChain, ChainsAndRelaysByNameFromTheConfigurationFile) {
    const ConfigFile config("[chains.rack3]\nport = \"" + m_chain->SlavePath() +
                            "\"\n[chains.rack3.relays]\n\"DUT power\" = \"2.8\"\n\"Lamp\" = \"1.1\"\n");
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::vector<std::string> parts;   // of standard output
        std::vector<std::string> frames;  // the chain heard, SETUP left out
    };
    const Case cases[] = {
        {{"-p", "rack3", "--json", "on", "DUT power"},
         "",
         0,
         {"\"relay_name\":\"DUT power\"", "\"value\":128,"},
         {"06 02 80 84"}},
        {{"-p", "rack3", "--json", "off", "2", "8"},
         "",
         0,
         {"\"relay_name\":\"DUT power\"", "\"value\":0,"},
         {"07 02 80 85"}},
        {{"-p", "rack3", "--json", "on", "2", "7"}, "", 0, {"\"value\":64,"}, {"06 02 40 44"}},
        {{"-p", "rack3", "cycle", "Lamp", "10ms"},
         "",
         0,
         {"sent      07 01 01 07", "sent      06 01 01 06"},
         {"07 01 01 07", "06 01 01 06"}},
        {{"-p", "rack3", "--json", "-"},
         "pulse \"DUT power\" 10ms\non Fan\n",
         2,
         {"\"line\":1,\"port\":\"" + m_chain->SlavePath() + "\",\"highestAddress\":3,\"relay_name\":\"DUT power\"",
          "chain rack3 has no relay named 'Fan'"},
         {"06 02 80 84", "07 02 80 85"}},
        // Refused before anything is opened.
        {{"-p", "rack3", "--json", "on", "Fan"}, "", 2, {"chain rack3 has no relay named 'Fan'"}, {}},
        {{"-p", m_chain->SlavePath(), "on", "Lamp"}, "", 2, {}, {}},
    };
    for (const auto& c : cases) {
        m_chain->ClearLog();
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"--config", config.Path()});
        int in = -1;
        Child child = testsupport::SpawnWithInput(RELAYCTL_PATH, args, in);
        ASSERT_GT(child.pid, 0);
        if (!c.input.empty()) {
            ASSERT_EQ(write(in, c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
        }
        close(in);
        const RunResult run = Finish(child, 15s);
        const std::string what = Describe(args, run);
        EXPECT_EQ(run.status, c.status) << what;
        for (const auto& part : c.parts) EXPECT_NE(run.out.find(part), std::string::npos) << part << "\n" << what;
        EXPECT_EQ(run.out.find("\"relay_name\":\"Fan\""), std::string::npos) << "a name that names nothing\n" << what;
        auto heard = HostFrames(*m_chain);
        if (!heard.empty()) heard.erase(heard.begin());
        EXPECT_EQ(heard, c.frames) << what;
    }
}

TEST(Relayctl, ListsTheConfiguredChainsAndRefusesAFaultyFile) {
    const ConfigFile good(
        "[chains.rack3]\nport = \"/dev/ttyUSB7\"\n[chains.rack3.relays]\n\"DUT power\" = \"2.8\"\n"
        "[chains.bench]\nport = \"socket://lab:7000\"\n");
    const ConfigFile faulty("[chains.rack3]\nport = \"/dev/ttyUSB7\"\n[chains.rack3.relays]\nLamp = \"1.9\"\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // exactly, or a part when it ends in "..."
        std::string err;  // a part
    };
    const Case cases[] = {
        {{"--config", good.Path(), "--list"},
         0,
         "chains in " + good.Path() + ":\nrack3  /dev/ttyUSB7\n  2.8  DUT power\nbench  socket://lab:7000\n",
         ""},
        {{"--config", good.Path(), "--list", "--json"},
         0,
         "{\"file\":\"" + good.Path() +
             "\",\"chains\":[{\"name\":\"rack3\",\"port\":\"/dev/ttyUSB7\",\"relays\":[{\"name\":\"DUT power\","
             "\"card\":2,\"relay\":8}]},{\"name\":\"bench\",\"port\":\"socket://lab:7000\",\"relays\":[]}]}\n",
         ""},
        {{"--config", faulty.Path(), "-p", "rack3", "status", "1"}, 2, "", faulty.Path() + ":4: "},
        {{"--config", faulty.Path(), "--json", "--list"}, 2, "{\"command\":null,...", faulty.Path() + ":4: "},
        {{"--config", "/nonexistent/morvane.toml", "-p", "/dev/ttyUSB7", "status", "1"},
         2,
         "",
         "/nonexistent/morvane.toml"},
        {{"--list", "status", "1"}, 2, "", "give no command as well"},
    };
    for (const auto& c : cases) {
        const RunResult run = Relayctl(c.args);
        const std::string what = Describe(c.args, run);
        EXPECT_EQ(run.status, c.status) << what;
        if (c.out.ends_with("...")) {
            EXPECT_EQ(run.out.rfind(c.out.substr(0, c.out.size() - 3), 0), 0u) << what;
        } else {
            EXPECT_EQ(run.out, c.out) << what;
        }
        EXPECT_NE(run.err.find(c.err), std::string::npos) << what;
        EXPECT_EQ(run.err.find("CreateFile"), std::string::npos) << what << ": a port was opened";
    }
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
