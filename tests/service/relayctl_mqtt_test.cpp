// relayctl --port mqtt://BROKER/CHAIN against relayctl on a local line: the
// same output, the same exit status, for every command and mode; no
// service: a bounded, clear failure; a port the service holds: the way to
// reach it named.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ServiceFixture.h"

using namespace std::chrono_literals;
using servicetest::Bench;
using servicetest::Clock;

namespace {

// What one relayctl run left behind: its exit status and all it wrote to stdout and stderr,
// compared field by field between a local run and a served one.
struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// Every occurrence is replaced, and the next search starts after the text just put in, so a
// replacement that itself contains `what` is not seen again: replacing "ab" by "abab" in "xab"
// gives "xabab" and stops there.
std::string Replaced(std::string text, const std::string& what, const std::string& with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

class RelayctlOverMqtt : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(bench.StartBroker(&error)) << error;
        ASSERT_TRUE(bench.StartChain({"lab1", 3}, &error)) << error;
        ASSERT_TRUE(bench.StartChain({"local", 3}, &error)) << error;
        servicetest::Client watcher("watcher");
        ASSERT_TRUE(watcher.Connect(bench.GetBroker().Port(), &error)) << error;
        watcher.Subscribe("morvane/lab1/status");
        ASSERT_TRUE(bench.StartService({"--chain", "lab1=" + bench.LinkOf("lab1"), "--poll", "600"}, &error)) << error;
        ASSERT_TRUE(watcher.WaitFor(0, "morvane/lab1/status", "online", 10s));
        served = "mqtt://127.0.0.1:" + std::to_string(bench.GetBroker().Port()) + "/lab1";
    }

    // Runs relayctl through bash so MORVANE_LOCK_DIR is set for it alone: $0 is RELAYCTL_PATH, $1
    // the lock directory and "${@:2}" the caller's arguments, and exec makes relayctl's own exit
    // status the result. The input is written whole and the pipe then closed, so a batch read from
    // "-" sees its end; with no input the pipe is closed at once. Finish waits at most 20 s.
    Ran Relayctl(std::vector<std::string> args, const std::string& input = {}) {
        // The lock directory of the bench, where the service holds its lock.
        args.insert(args.begin(),
                    {"-c", "MORVANE_LOCK_DIR=\"$1\" exec \"$0\" \"${@:2}\"", RELAYCTL_PATH, bench.LockDir()});
        int in = -1;
        testsupport::Child child = testsupport::SpawnWithInput("/bin/bash", args, in);
        if (in >= 0) {
            // The `(void)!` quiets the warning on write's unused result; a short write is not
            // retried.
            if (!input.empty()) (void)!::write(in, input.data(), input.size());
            ::close(in);
        }
        const auto result = testsupport::Finish(child, 20s);
        return {result.status, result.out, result.err};
    }

    // The local run's text with the port's name made the served one's.
    std::string AsServed(const std::string& text) {
        // Only the port's path differs between the two runs, so turning the local link's path into
        // lab1's leaves every other difference visible.
        return Replaced(text, bench.LinkOf("local"), bench.LinkOf("lab1"));
    }

    Bench bench;
    std::string served;
};

// Each command runs in each of three modes against the local line and against the service, and
// status, stdout and stderr must match. The list also holds refused commands (card 9, relay 9, the
// leading zero of "010"), so error paths are compared as well as successes.
TEST_F(RelayctlOverMqtt, EveryCommandPrintsWhatALocalRunPrints) {
    const std::vector<std::vector<std::string>> commands = {
        {"status", "2"},
        {"on", "2", "8"},
        {"off", "2", "8"},
        {"all-on", "1"},
        {"all-off"},
        {"toggle", "0b101"},
        {"toggle", "3", "0x0F"},
        {"set", "2", "129"},
        {"options", "1"},
        {"set-options", "1", "2"},
        {"send", "GET_PORT", "2", "0"},
        {"send", "9", "1", "0"},
        {"status", "9"},
        {"on", "2", "9"},
        {"status", "2", "010"},
        {"setup"},
        {"pulse", "2", "8", "20ms"},
        {"cycle", "1", "1", "1.5ms"},
    };
    for (const auto& command : commands) {
        for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"--json"}, {"--quiet"}}) {
            std::vector<std::string> args = mode;
            args.insert(args.end(), command.begin(), command.end());
            std::string shown;
            for (const auto& a : args) shown += a + " ";
            SCOPED_TRACE(shown);
            // The port comes first, then the mode, then the command, the same for both runs.
            std::vector<std::string> local = {"-p", bench.LinkOf("local")};
            std::vector<std::string> remote = {"-p", served};
            local.insert(local.end(), args.begin(), args.end());
            remote.insert(remote.end(), args.begin(), args.end());
            const Ran l = Relayctl(local);
            const Ran r = Relayctl(remote);
            EXPECT_EQ(r.status, l.status) << r.err;
            // A usage error is judged before any port is named in the output.
            EXPECT_EQ(r.out, AsServed(l.out));
            EXPECT_EQ(r.err, AsServed(l.err));
        }
    }
}

// One input carries a comment, a blank line, an unknown command and a missing card, so both runs
// must also skip and fail lines the same way. The exit status is pinned at 2 as well as required
// to be equal.
TEST_F(RelayctlOverMqtt, BatchPrintsWhatALocalBatchPrints) {
    const std::string input =
        "status 1\n# a comment\n\non 1 3\nfrobnicate\nstatus 9\ntoggle 1 0b11\nstatus 1\npulse 2 8 20ms\ncycle 3 1 "
        "20ms\nsleep 5ms\nstatus 2\n";
    for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"--json"}, {"--quiet"}}) {
        std::vector<std::string> local = {"-p", bench.LinkOf("local")};
        std::vector<std::string> remote = {"-p", served};
        local.insert(local.end(), mode.begin(), mode.end());
        remote.insert(remote.end(), mode.begin(), mode.end());
        // "-" makes relayctl read its commands from stdin.
        local.push_back("-");
        remote.push_back("-");
        const Ran l = Relayctl(local, input);
        const Ran r = Relayctl(remote, input);
        EXPECT_EQ(r.status, l.status);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, AsServed(l.out));
        EXPECT_EQ(r.err, AsServed(l.err));
    }
}

// A batch outlives a broker that restarts: the lines it could not carry
// fail on their own, and the later ones reach the service again.
TEST_F(RelayctlOverMqtt, ABatchGoesOnAfterTheBrokerRestarts) {
    // relayctl runs directly here, without the bash wrapper, and its stdin stays open across the
    // broker's restart.
    int in = -1;
    testsupport::Child child = testsupport::SpawnWithInput(RELAYCTL_PATH, {"-p", served, "--json", "-"}, in);
    ASSERT_GT(child.pid, 0);
    std::string pending;
    // One result line, waited for at most `limit`.
    auto result = [&](std::chrono::milliseconds limit) -> std::optional<std::string> {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            if (const auto end = pending.find('\n'); end != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                return line;
            }
            pollfd p{child.out, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(child.out, buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            pending.append(buffer, static_cast<std::size_t>(n));
        }
        return std::nullopt;
    };
    // Each line written is expected to bring exactly one result line in --json mode.
    auto ask = [&](const std::string& line) {
        (void)!::write(in, line.data(), line.size());
        return result(20s);
    };
    const auto before = ask("status 1\n");
    ASSERT_TRUE(before.has_value());
    EXPECT_NE(before->find("\"ok\":true"), std::string::npos) << *before;

    // With the broker gone, the batch must answer the line with ok false and a message naming the
    // broker, rather than end.
    bench.GetBroker().Stop();
    const auto during = ask("status 1\n");
    ASSERT_TRUE(during.has_value()) << "the batch ended with the broker";
    EXPECT_NE(during->find("\"ok\":false"), std::string::npos) << *during;
    EXPECT_NE(during->find("broker"), std::string::npos) << *during;

    std::string error;
    ASSERT_TRUE(bench.GetBroker().Start(&error)) << error;
    // The service comes back on its own schedule; until then a line finds
    // nobody to answer it, and says so.
    bool answered = false;
    // Up to 60 tries 250 ms apart, plus the time each answer takes.
    for (int i = 0; i < 60 && !answered; ++i) {
        const auto after = ask("status 1\n");
        ASSERT_TRUE(after.has_value()) << "the batch ended after the broker came back";
        answered = after->find("\"ok\":true") != std::string::npos;
        if (!answered) std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(answered) << "no line reached the service again";
    ::close(in);
    // Closing stdin ends the batch. Some lines failed on the way, so the status is 1.
    const auto end = testsupport::Finish(child, 20s);
    EXPECT_EQ(end.status, 1) << end.err;
}

// No service serves lab2, so relayctl must give up within 2 s with exactly this message.
TEST_F(RelayctlOverMqtt, NoServiceForTheChainFailsAtOnceAndSaysSo) {
    const auto start = Clock::now();
    const std::string broker = "127.0.0.1:" + std::to_string(bench.GetBroker().Port());
    const Ran r = Relayctl({"-p", "mqtt://" + broker + "/lab2", "status", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "relayctl: no service answers for chain lab2 on " + broker + "\n");
    EXPECT_LT(Clock::now() - start, 2s);
    // A broker that is not there.
    const Ran none =
        Relayctl({"-p", "mqtt://127.0.0.1:" + std::to_string(servicetest::FreePort()) + "/lab1", "status", "1"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("cannot reach the broker"), std::string::npos) << none.err;
    // A name that is not of the form is a usage error.
    for (const char* bad : {"mqtt://host", "mqtt://host/", "mqtt://host/a+b", "mqtt://host:0/lab1", "mqtt:///lab1"}) {
        const Ran usage = Relayctl({"-p", bad, "status", "1"});
        EXPECT_EQ(usage.status, 2) << bad << ": " << usage.err;
    }
}

TEST_F(RelayctlOverMqtt, LocalRunOnAServedPortNamesTheMqttForm) {
    const Ran r = Relayctl({"-p", bench.LinkOf("lab1"), "status", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("served by morvaned"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--port mqtt://"), std::string::npos) << r.err;
}

}  // namespace
