// relayctl reading its commands line by line, from standard input or a
// file, after one open and one SETUP: one result a line, printed as soon as
// its command is done, usage errors answered without sending, and the exit
// status the worst of the lines.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>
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

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at) + "<no newline>");
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// One line of the child's output, waited for at most `limit`.
std::optional<std::string> ReadLine(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char c;
        if (read(fd, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
    return std::nullopt;
}

class Batch : public testing::Test {
protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    void SetUp() override {
        ChainConfig config;
        config.cards = 3;
        m_chain = std::make_unique<CardChain>(std::move(config));
        ASSERT_TRUE(m_chain->Start()) << m_chain->Error();
    }

    // relayctl on the chain's line with `input` as its standard input.
    RunResult Run(std::vector<std::string> args, const std::string& input) {
        args.insert(args.begin(), {"--port", m_chain->SlavePath()});
        int in = -1;
        Child child = testsupport::SpawnWithInput(RELAYCTL_PATH, args, in);
        if (child.pid <= 0) return {};
        WriteAll(in, input);
        close(in);
        return Finish(child, 15s);
    }

    std::unique_ptr<CardChain> m_chain;
};

TEST_F(Batch, TwoJsonLinesAfterOneSetup) {
    const RunResult run = Run({"--json", "-"}, "set 1 5\nstatus 1\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines[0].rfind("{\"command\":\"set\",\"line\":1,", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("{\"command\":\"status\",\"line\":2,", 0), 0u) << lines[1];
    for (const auto& line : lines) {
        EXPECT_TRUE(Has(line, "\"ok\":true")) << line;
        EXPECT_TRUE(Has(line, "\"value\":5,\"bits\":\"00000101\"")) << line;
    }
    EXPECT_EQ(HostFrames(*m_chain), (std::vector<std::string>{"01 01 00 00", "03 01 05 07", "02 01 00 03"}));
}

// Driven as a coprocess: each result is out before the next line is
// written, and an exchange ends with its answers, not 450 ms later.
TEST_F(Batch, ACoprocessHasEachResultBeforeItWritesTheNextLine) {
    int in = -1;
    Child child = testsupport::SpawnWithInput(RELAYCTL_PATH, {"--port", m_chain->SlavePath(), "-j", "-"}, in);
    ASSERT_GT(child.pid, 0);
    const std::pair<std::string, std::string> steps[] = {
        {"on 2 3\n", "\"value\":4,"},   {"toggle 2 0x0F\n", "\"value\":11,"}, {"status 2\n", "\"value\":11,"},
        {"off 2 1\n", "\"value\":10,"}, {"set-options 3 1\n", "\"ok\":true"}, {"options 3\n", "\"value\":1,"},
    };
    int line = 0;
    for (const auto& [command, expected] : steps) {
        ++line;
        ASSERT_TRUE(WriteAll(in, command));
        const auto t = Clock::now();
        const auto result = ReadLine(child.out, 3s);
        ASSERT_TRUE(result.has_value()) << "no result for " << command;
        EXPECT_LT(Clock::now() - t, 300ms) << command;
        EXPECT_TRUE(Has(*result, "\"line\":" + std::to_string(line) + ",")) << *result;
        EXPECT_TRUE(Has(*result, expected)) << *result;
        EXPECT_TRUE(Has(*result, "\"ok\":true")) << *result;
    }
    close(in);
    const RunResult end = Finish(std::exchange(child, Child{}), 5s);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(end.out, "");
    const auto frames = HostFrames(*m_chain);
    ASSERT_EQ(frames.size(), 7u);
    EXPECT_EQ(frames[0], "01 01 00 00");
}

TEST_F(Batch, EachLineHasItsResultAndAUsageErrorSendsNothing) {
    const std::string input =
        "# switch card 1, then ask\n"
        "\n"
        "on 1 1\n"
        "on 2 9\n"
        "status 4\n"
        "   \t\n"
        "frobnicate\n"
        "status 1   # a comment after a command is no comment\n"
        "--json status 1\n"
        "status 1\n";
    const RunResult run = Run({"--json", "-"}, input);
    EXPECT_EQ(run.status, 2) << run.err;
    const auto lines = Lines(run.out);
    struct Expected {
        int line;
        const char* command;
        bool ok;
        const char* part;
    };
    const Expected expected[] = {
        {3, "\"on\"", true, "\"value\":1,"},
        {4, "\"on\"", false, "RELAY '9' is out of range"},
        {5, "\"status\"", false, "card 4 is not on the chain"},
        {7, "null", false, "unknown command 'frobnicate'"},
        {8, "\"status\"", false, "status: too many arguments"},
        {9, "null", false, "options go on relayctl's own command line"},
        {10, "\"status\"", true, "\"value\":1,"},
    };
    ASSERT_EQ(lines.size(), std::size(expected)) << run.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& e = expected[i];
        EXPECT_EQ(
            lines[i].rfind(std::string("{\"command\":") + e.command + ",\"line\":" + std::to_string(e.line) + ",", 0),
            0u)
            << lines[i];
        EXPECT_TRUE(Has(lines[i], e.ok ? "\"ok\":true" : "\"ok\":false")) << lines[i];
        EXPECT_TRUE(Has(lines[i], e.part)) << lines[i];
    }
    EXPECT_TRUE(Has(run.err, "relayctl: line 4: on: RELAY '9' is out of range")) << run.err;
    EXPECT_TRUE(Has(run.err, "relayctl: line 5: card 4 is not on the chain")) << run.err;
    EXPECT_EQ(HostFrames(*m_chain), (std::vector<std::string>{"01 01 00 00", "06 01 01 06", "02 01 00 03"}));
}

// A line that puts the same frame on the line as the one before is sent
// and answered like any other, whatever frame the driver kept.
TEST_F(Batch, ALineThatRepeatsTheFrameBeforeItIsSentAndJudgedOnItsOwn) {
    struct Case {
        const char* input;
        std::vector<std::string> values;  // each line's value
        std::vector<std::string> frames;  // what the chain heard after SETUP
    };
    const Case cases[] = {
        {"status 1\nstatus 1\n", {"0", "0"}, {"02 01 00 03", "02 01 00 03"}},
        {"on 1 1\non 1 1\n", {"1", "1"}, {"06 01 01 06", "06 01 01 06"}},
        // Another command, the same frame: all-on 1 is SET_PORT 1 255.
        {"set 1 255\nall-on 1\n", {"255", "255"}, {"03 01 FF FD", "03 01 FF FD"}},
        // A refused line between two equal ones changes nothing.
        {"off 2 1\non 2 9\noff 2 1\n", {"0", "null", "0"}, {"07 02 01 04", "07 02 01 04"}},
    };
    for (const auto& c : cases) {
        m_chain->ClearLog();
        const RunResult run = Run({"--json", "-"}, c.input);
        const auto lines = Lines(run.out);
        ASSERT_EQ(lines.size(), c.values.size()) << c.input << run.out;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const bool refused = c.values[i] == "null";
            EXPECT_TRUE(Has(lines[i], refused ? "\"ok\":false" : "\"ok\":true")) << c.input << lines[i];
            EXPECT_TRUE(Has(lines[i], "\"value\":" + c.values[i] + ",")) << c.input << lines[i];
            EXPECT_EQ(Has(lines[i], "\"frames\":[]"), refused) << c.input << lines[i];
        }
        auto heard = HostFrames(*m_chain);
        heard.erase(heard.begin());  // SETUP
        EXPECT_EQ(heard, c.frames) << c.input;
    }
}

TEST_F(Batch, TheExitStatusIsTheWorstOfTheLines) {
    const std::pair<const char*, int> cases[] = {
        {"", 0},
        {"# nothing to do\n\n", 0},
        {"status 1\n", 0},
        {"status 1\nstatus 4\nstatus 1\n", 1},
        {"status 4\non 1 9\nstatus 1\n", 2},
        {"on 1 9\nstatus 4\n", 2},
        {"status 1", 0},  // the last line needs no newline
    };
    for (const auto& [input, status] : cases) {
        const RunResult run = Run({"-q", "-"}, input);
        EXPECT_EQ(run.status, status) << '"' << input << "\"\n" << run.err;
    }
}

TEST_F(Batch, TextShowsEachLineBeforeItsExchange) {
    const RunResult run = Run({"-"}, "set 2 0b11\nstatus 2\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "> set 2 0b11\n"
              "sent      03 02 03 02    3   2   3   2\n"
              "received  FC 02 03 FD  252   2   3 253\n"
              "> status 2\n"
              "sent      02 02 00 00    2   2   0   0\n"
              "received  FD 02 03 FC  253   2   3 252\n"
              "card 2 status 0x03 (3)\n"
              "relay  8 7 6 5 4 3 2 1\n"
              "on     0 0 0 0 0 0 1 1\n");
}

TEST_F(Batch, ALineTooLongForTheReaderIsAUsageErrorAndTheNextOneStillRuns) {
    const std::string input = "status 1 " + std::string(5000, 'x') + "\nstatus 1\n";
    const RunResult run = Run({"-j", "-"}, input);
    EXPECT_EQ(run.status, 2) << run.err;
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_TRUE(Has(lines[0], "a line longer than 1024 characters; at most 1024 are read")) << lines[0];
    EXPECT_TRUE(Has(lines[1], "\"line\":2,")) << lines[1];
    EXPECT_TRUE(Has(lines[1], "\"ok\":true")) << lines[1];
    EXPECT_EQ(HostFrames(*m_chain), (std::vector<std::string>{"01 01 00 00", "02 01 00 03"}));
}

bool IsUtf8(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
        if (length == 0 || lead > 0xF4 || at + length > text.size()) return false;
        for (std::size_t i = 1; i < length; ++i) {
            if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return false;
        }
        at += length;
    }
    return true;
}

// Whatever bytes a line holds, --json prints UTF-8, and text mode shows the
// line with its control bytes escaped rather than sending them to the
// terminal.
TEST_F(Batch, LinesOfAnyBytesGiveUtf8JsonAndEscapedText) {
    std::string accents;
    for (int i = 0; i < 30; ++i) accents += "\xC3\xA9";
    const std::string input = "on 1 a" + accents + "\n" +  // cut at 40 bytes inside a character
                              "on 1 x" + std::string(33, 'y') + accents + "\n" +
                              "status \xFF\xFE\n" +       // no UTF-8 at all
                              "frob\x1B]0;title\x07\n" +  // a terminal's title
                              "status 1\n";
    const RunResult json = Run({"--json", "-"}, input);
    const auto lines = Lines(json.out);
    ASSERT_EQ(lines.size(), 5u) << json.out;
    for (const auto& line : lines) EXPECT_TRUE(IsUtf8(line)) << line;
    EXPECT_TRUE(Has(lines[0], "RELAY 'a" + accents + "'")) << lines[0];
    EXPECT_TRUE(Has(lines[2], "ADDR '\\\\xff\\\\xfe'")) << lines[2];

    const RunResult text = Run({"-"}, input);
    EXPECT_TRUE(Has(text.out, "> frob\\x1b]0;title\\x07\n")) << text.out;
    EXPECT_TRUE(Has(text.err, "relayctl: line 4: unknown command 'frob\\x1b]0;title\\x07'")) << text.err;
    EXPECT_TRUE(Has(text.out, "> status \\xff\\xfe\n")) << text.out;
    for (const auto& output : {text.out, text.err}) {
        EXPECT_EQ(output.find('\x1B'), std::string::npos) << output;
        EXPECT_TRUE(IsUtf8(output)) << output;
    }
}

TEST_F(Batch, CommandsFromAFileAsFromStandardInput) {
    char path[] = "/tmp/relayctl-batch-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, "set 3 0x81\n# and back\nstatus 3\n"));
    close(fd);
    const RunResult fromFile = Run({"--json", "--file", path}, "");
    unlink(path);
    EXPECT_EQ(fromFile.status, 0) << fromFile.err;
    const RunResult fromInput = Run({"--json", "-"}, "set 3 0x81\n# and back\nstatus 3\n");
    // The second run's line numbers and results are those of the first.
    EXPECT_EQ(fromFile.out, fromInput.out);
    EXPECT_EQ(Lines(fromFile.out).size(), 2u) << fromFile.out;
    EXPECT_TRUE(Has(fromFile.out, "\"line\":3,")) << fromFile.out;
}

TEST_F(Batch, AFileThatCannotBeReadSendsNothing) {
    const std::pair<const char*, const char*> cases[] = {
        {"/nonexistent/commands", "No such file or directory"},
        {"/tmp", "Is a directory"},
    };
    for (const auto& [file, why] : cases) {
        const RunResult run = Run({"--json", "--file", file}, "");
        EXPECT_EQ(run.status, 2) << file;
        EXPECT_TRUE(Has(run.err, std::string("relayctl: cannot read ") + file + ": " + why)) << run.err;
        EXPECT_TRUE(Has(run.out, "\"ok\":false")) << run.out;
        EXPECT_EQ(Lines(run.out).size(), 1u) << run.out;
    }
    EXPECT_FALSE(m_chain->WaitForLog(1, 200ms)) << "the port was opened";
}

// A line that never ends is answered as soon as it is too long, not when
// (never) its newline comes.
TEST_F(Batch, AnEndlessLineHasItsResultAtOnce) {
    Child child = testsupport::Spawn(RELAYCTL_PATH, {"--port", m_chain->SlavePath(), "-j", "--file", "/dev/zero"});
    ASSERT_GT(child.pid, 0);
    const auto first = ReadLine(child.out, 5s);
    kill(child.pid, SIGTERM);
    Finish(std::exchange(child, Child{}), 5s);
    ASSERT_TRUE(first.has_value()) << "no result for an endless line";
    EXPECT_TRUE(Has(*first, "\"line\":1,")) << *first;
    EXPECT_TRUE(Has(*first, "a line longer than 1024 characters")) << *first;
}

// A frame that the chain sends after the answer is dropped before the next
// command goes out: that command's result is its own, and the drop is told
// with it as a warning, not as a failure.
TEST_F(Batch, AFrameLeftOnTheLineIsAWarningOfTheNextResult) {
    Fault extra;
    extra.kind = FaultKind::Extra;
    extra.frame = 1;
    extra.skip = 1;  // SETUP goes through
    extra.exchanges = 1;
    ASSERT_TRUE(m_chain->SetFaults({extra})) << m_chain->Error();
    int in = -1;
    Child child = testsupport::SpawnWithInput(RELAYCTL_PATH, {"--port", m_chain->SlavePath(), "-j", "-"}, in);
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(WriteAll(in, "set 1 7\n"));
    const auto first = ReadLine(child.out, 3s);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(Has(*first, "\"warnings\":[]")) << *first;
    ASSERT_TRUE(m_chain->WaitIdle(2s));  // the copy is on the line
    ASSERT_TRUE(WriteAll(in, "status 2\n"));
    const auto second = ReadLine(child.out, 3s);
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(Has(*second, "\"ok\":true")) << *second;
    EXPECT_TRUE(Has(*second, "\"value\":0,")) << *second << ": card 1's copy taken for card 2's answer";
    EXPECT_TRUE(Has(*second, "\"warnings\":[\"ERROR: ")) << *second;
    EXPECT_TRUE(Has(*second, "CRelayCard::WriteCommand : unread frames discarded")) << *second;
    EXPECT_TRUE(Has(*second, "\"errors\":[]")) << *second;
    close(in);
    const RunResult end = Finish(std::exchange(child, Child{}), 5s);
    EXPECT_EQ(end.status, 0) << end.err;
}

// A chain that answers too late: the command it was for is not known to be
// done, and the late answer, which names its own card, is not taken for the
// answer of the next command, sent to another card.
TEST_F(Batch, AnAnswerIsTheAddressedCardsOrTheLineFails) {
    Fault late;
    late.kind = FaultKind::Late;
    // Past the 450 ms a read waits for an answer, and well inside the read
    // of the next line.
    late.ms = 700;
    late.skip = 1;  // SETUP goes through
    late.exchanges = 1;
    ASSERT_TRUE(m_chain->SetFaults({late})) << m_chain->Error();
    const RunResult r = Run({"--json", "-"}, "on 2 1\non 3 1\n");
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out << r.err;
    EXPECT_TRUE(Has(lines[0], "\"ok\":false")) << lines[0];
    EXPECT_TRUE(Has(lines[0], "card 2 did not answer")) << lines[0];
    EXPECT_TRUE(Has(lines[1], "\"ok\":false")) << lines[1];
    EXPECT_TRUE(Has(lines[1], "no answer from card 3; the frame that came (F9 02 01 FA) is not its answer"))
        << lines[1];
    EXPECT_EQ(r.status, 1) << r.err;
}

// A batch whose port does not open still answers every line, each with
// the reason, and sends nothing.
TEST(BatchWithoutAPort, EveryLineFailsWithTheReason) {
    std::signal(SIGPIPE, SIG_IGN);
    int in = -1;
    Child child = testsupport::SpawnWithInput(RELAYCTL_PATH, {"-p", "/dev/ttyMorvaneMissing", "-j", "-"}, in);
    ASSERT_GT(child.pid, 0);
    WriteAll(in, "on 1 1\nstatus 1\n");
    close(in);
    const RunResult run = Finish(child, 15s);
    EXPECT_EQ(run.status, 1) << run.err;
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    for (const auto& line : lines) {
        EXPECT_TRUE(Has(line, "\"ok\":false")) << line;
        EXPECT_TRUE(Has(line, "{\"location\":\"CRelayCard::Init : CreateFile\",\"code\":2,")) << line;
        EXPECT_TRUE(Has(line, "no such device /dev/ttyMorvaneMissing")) << line;
        EXPECT_TRUE(Has(line, "not sent, the port could not be opened and set up")) << line;
    }
}

}  // namespace
