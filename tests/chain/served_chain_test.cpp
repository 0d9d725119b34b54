// morvane::Chain on a chain that morvaned serves (mqtt://BROKER/CHAIN),
// against a real mosquitto and the service on simulated chains: every
// operation gives what the same operation gives on a local chain; no
// service, no broker, a malformed name; a card not on the chain; the line
// lost and back; the service gone.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Chain.h"
#include "ReportLocations.h"
#include "ServiceFixture.h"

namespace {

using namespace std::chrono_literals;
using morvane::Chain;
using morvane::ErrorKind;
using servicetest::Bench;
using servicetest::Clock;

std::string Hex(const morvane::Frame& f) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X %02X %02X %02X", f.command, f.address, f.data, f.checksum);
    return text;
}

std::string Shown(const morvane::Error& e) {
    std::string text = std::string("error ") + morvane::KindName(e.kind);
    if (!e.reason.empty()) text += " (" + e.reason + ")";
    return text;
}

// What a result says, in a form two chains' results compare by.
std::string Shown(const morvane::Result<void>& r) { return r ? "ok" : Shown(r.error()); }
std::string Shown(const morvane::Result<std::uint8_t>& r) {
    return r ? "byte " + std::to_string(*r) : Shown(r.error());
}
std::string Shown(const morvane::Result<morvane::Exchange>& r) {
    if (!r) return Shown(r.error());
    std::string text = "exchange";
    for (const auto& f : r->frames) text += " [" + Hex(f.frame) + " " + morvane::VerdictName(f.verdict) + "]";
    return text;
}

class ServedChain : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(bench.StartBroker(&error)) << error;
        ASSERT_TRUE(watcher.Connect(bench.GetBroker().Port(), &error)) << error;
        watcher.Subscribe("morvane/lab1/status");
        broker = "127.0.0.1:" + std::to_string(bench.GetBroker().Port());
        served = "mqtt://" + broker + "/lab1";
        if (!HasFailure() && ServesAtOnce()) Serve({});
    }

    virtual bool ServesAtOnce() const { return true; }

    // The service on lab1, a simulated chain of 3 cards with `simArgs`.
    void Serve(const std::vector<std::string>& simArgs) {
        std::string error;
        ASSERT_TRUE(bench.StartChain({"lab1", 3}, &error, simArgs)) << error;
        ASSERT_TRUE(
            bench.StartService({"--chain", "lab1=" + bench.LinkOf("lab1"), "--poll", "600", "--no-discovery"}, &error))
            << error;
        ASSERT_TRUE(watcher.WaitFor(0, "morvane/lab1/status", "online", 10s));
    }

    morvane::ChainOptions Sinking() {
        morvane::ChainOptions options;
        options.reportSink = [this](const morvane::Error& e) { reports.push_back(e); };
        return options;
    }

    Bench bench;
    servicetest::Client watcher{"watcher"};
    std::string broker;
    std::string served;
    std::vector<morvane::Error> reports;
};

TEST_F(ServedChain, EveryOperationGivesWhatTheLocalChainGives) {
    std::string error;
    ASSERT_TRUE(bench.StartChain({"local", 3}, &error)) << error;
    auto local = Chain::Open(bench.LinkOf("local"));
    ASSERT_TRUE(local) << local.error().Message();
    auto remote = Chain::Open(served);
    ASSERT_TRUE(remote) << remote.error().Message();
    EXPECT_EQ(remote->Cards(), local->Cards());
    EXPECT_EQ(remote->Port(), served);

    // In order, on both chains: each row sees the relays the rows before
    // it left.
    struct Row {
        const char* name;
        std::function<std::string(Chain&)> run;
    };
    const std::vector<Row> rows = {
        {"On", [](Chain& c) { return Shown(c.On(2, 8)); }},
        {"Status after On", [](Chain& c) { return Shown(c.Status(2)); }},
        {"Off", [](Chain& c) { return Shown(c.Off(2, 8)); }},
        {"AllOn one card", [](Chain& c) { return Shown(c.AllOn(1)); }},
        {"AllOff every card", [](Chain& c) { return Shown(c.AllOff(0)); }},
        {"Toggle every card", [](Chain& c) { return Shown(c.Toggle(0, 0b101)); }},
        {"Toggle one card", [](Chain& c) { return Shown(c.Toggle(3, 0x0F)); }},
        {"Status after toggles", [](Chain& c) { return Shown(c.Status(3)); }},
        {"Set", [](Chain& c) { return Shown(c.Set(2, 129)); }},
        {"Status after Set", [](Chain& c) { return Shown(c.Status(2)); }},
        {"SetOptions", [](Chain& c) { return Shown(c.SetOptions(1, 2)); }},
        {"Options", [](Chain& c) { return Shown(c.Options(1)); }},
        {"Send GET_PORT", [](Chain& c) { return Shown(c.Send(2, 2, 0)); }},
        {"Send SET_PORT broadcast", [](Chain& c) { return Shown(c.Send(3, 0, 0x42)); }},
        {"Send NO_OPERATION", [](Chain& c) { return Shown(c.Send(0, 1, 0)); }},
        {"Status of a card not on the chain", [](Chain& c) { return Shown(c.Status(4)); }},
        {"Status of every card", [](Chain& c) { return Shown(c.Status(0)); }},
        {"On with relay 9", [](Chain& c) { return Shown(c.On(2, 9)); }},
        {"SetOptions beyond the bits", [](Chain& c) { return Shown(c.SetOptions(1, 4)); }},
        {"Send an unknown command", [](Chain& c) { return Shown(c.Send(9, 1, 0)); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.run(*remote), row.run(*local));
    }
    EXPECT_TRUE(remote->Close());
    EXPECT_FALSE(remote->IsOpen());
    EXPECT_EQ(remote->Cards(), 3);
    EXPECT_FALSE(remote->On(1, 1));
}

// A faulty chain: the same error kind, and the same reason, as the local
// chain's. The service reads each card's relays after its SETUP, so its
// chain lets three more exchanges through before the fault.
struct Fault {
    const char* name;
    const char* spec;  // after skip=N
    std::function<std::string(Chain&)> run;
};

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

class ServedChainFault : public ServedChain, public ::testing::WithParamInterface<Fault> {
protected:
    bool ServesAtOnce() const override { return false; }
};

TEST_P(ServedChainFault, GivesWhatTheLocalChainGives) {
    const Fault& fault = GetParam();
    std::string error;
    ASSERT_TRUE(bench.StartChain({"local", 3}, &error, {"--fault", std::string(fault.spec) + ",skip=1"})) << error;
    Serve({"--fault", std::string(fault.spec) + ",skip=4"});
    auto local = Chain::Open(bench.LinkOf("local"));
    ASSERT_TRUE(local) << local.error().Message();
    auto remote = Chain::Open(served);
    ASSERT_TRUE(remote) << remote.error().Message();
    const std::string expected = fault.run(*local);
    EXPECT_NE(expected.rfind("error", 0), std::string::npos) << expected;
    EXPECT_EQ(fault.run(*remote), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ServedChainFault,
    ::testing::Values(Fault{"Silent", "no-answer:exchanges=1", [](Chain& c) { return Shown(c.Status(2)); }},
                      Fault{"SilentSwitch", "no-answer:exchanges=1", [](Chain& c) { return Shown(c.On(2, 1)); }},
                      Fault{"BadChecksum", "bad-checksum:exchanges=1", [](Chain& c) { return Shown(c.Status(2)); }},
                      Fault{"CutFrame", "truncate:exchanges=1", [](Chain& c) { return Shown(c.Options(1)); }},
                      Fault{"Dropped", "drop:frame=0", [](Chain& c) { return Shown(c.Set(1, 3)); }}),
    [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

TEST_F(ServedChain, NoServiceNoBrokerAndMalformedNamesFailAtOpen) {
    const std::string noBroker = "127.0.0.1:" + std::to_string(servicetest::FreePort());
    morvane::ChainOptions quiet;
    quiet.exchangeEnd = morvane::ExchangeEnd::QuietLine;
    struct Case {
        std::string port;
        morvane::ChainOptions options;
        ErrorKind kind;
        std::string text;  // a part of the error's text
    };
    const std::vector<Case> cases = {
        {"mqtt://" + broker + "/lab2", {}, ErrorKind::PortNotFound, "no service answers for chain lab2 on " + broker},
        {"mqtt://" + broker + "/other/lab1", {}, ErrorKind::PortNotFound, "no service answers for chain lab1"},
        {"mqtt://" + noBroker + "/lab1", {}, ErrorKind::PortNotFound, "cannot reach the broker " + noBroker},
        {"mqtt://" + broker, {}, ErrorKind::InvalidArgument, "no chain"},
        {"mqtt://" + broker + "/a+b", {}, ErrorKind::InvalidArgument, "a chain's name"},
        {"mqtt://127.0.0.1:0/lab1", {}, ErrorKind::InvalidArgument, "port number"},
        {"mqtt:///lab1", {}, ErrorKind::InvalidArgument, "no broker"},
        {served, quiet, ErrorKind::Unsupported, "when the answers are in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        const auto start = Clock::now();
        auto chain = Chain::Open(c.port, c.options);
        // A broker that finds no subscriber for the request says so at once.
        EXPECT_LT(Clock::now() - start, 2s);
        ASSERT_FALSE(chain);
        EXPECT_EQ(chain.error().kind, c.kind) << chain.error().Message();
        EXPECT_NE(chain.error().text.find(c.text), std::string::npos) << chain.error().Message();
    }
}

TEST_F(ServedChain, ABrokerThatRefusesTheClientIsPermissionDenied) {
    const int port = servicetest::FreePort();
    const std::string config = bench.Dir() + "/closed.conf";
    std::ofstream(config) << "listener " << port << " 127.0.0.1\nallow_anonymous false\npersistence false\n";
    servicetest::Process closed;
    ASSERT_TRUE(
        closed.Start("/usr/sbin/mosquitto", {"-c", config}, bench.Dir() + "/closed.out", bench.Dir() + "/closed.err"));
    std::optional<morvane::Result<Chain>> chain;
    // Until the broker listens, the connection is refused.
    for (const auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
        chain.emplace(Chain::Open("mqtt://127.0.0.1:" + std::to_string(port) + "/lab1"));
        if (*chain || chain->error().kind != ErrorKind::PortNotFound) break;
    }
    closed.Signal(SIGTERM);
    closed.Wait(5s);
    ASSERT_FALSE(*chain);
    EXPECT_EQ(chain->error().kind, ErrorKind::PermissionDenied) << chain->error().Message();
}

TEST_F(ServedChain, ACardNotOnTheChainIsRefusedBeforeAnythingIsSent) {
    auto chain = Chain::Open(served, Sinking());
    ASSERT_TRUE(chain) << chain.error().Message();
    const std::size_t before = servicetest::ReceivedFrames(bench.SimLog("lab1"));
    for (const auto& result : {chain->On(4, 1), chain->AllOff(4), chain->Set(255, 0)}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, ErrorKind::InvalidArgument) << result.error().Message();
    }
    EXPECT_EQ(reports.size(), 3u);
    // Give the line a moment: a frame sent would be logged by now.
    ASSERT_TRUE(chain->Status(1));
    EXPECT_EQ(servicetest::ReceivedFrames(bench.SimLog("lab1")), before + 1);
}

TEST_F(ServedChain, ALostLineIsLineLostUntilItIsBackWithFewerCards) {
    auto chain = Chain::Open(served, Sinking());
    ASSERT_TRUE(chain) << chain.error().Message();
    ASSERT_TRUE(chain->On(1, 1));

    bench.StopChain("lab1");
    // The exchange that finds the line gone: the driver's own report, read
    // by its location and code as a local chain reads it.
    auto lost = chain->On(1, 2);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind, ErrorKind::LineLost) << lost.error().Message();
    EXPECT_EQ(lost.error().location.rfind("CRelayCard::", 0), 0u) << lost.error().Message();
    // Then the service has taken the chain offline and refuses at once.
    auto offline = chain->Status(1);
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().kind, ErrorKind::LineLost) << offline.error().Message();
    EXPECT_EQ(offline.error().location, "morvaned");

    // Back under the same name with two cards: the service finds them; the
    // chain learns it from the first answer that tells.
    const std::size_t seen = watcher.Count();
    std::string error;
    ASSERT_TRUE(bench.StartChain({"lab1", 2}, &error)) << error;
    ASSERT_TRUE(watcher.WaitFor(seen, "morvane/lab1/status", "online", 20s));
    auto gone = chain->Status(3);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, ErrorKind::InvalidArgument) << gone.error().Message();
    EXPECT_EQ(chain->Cards(), 2);
    auto back = chain->Status(2);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, 0);
    // Every failure above reached the sink as it was made.
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.front().kind, ErrorKind::LineLost);
}

TEST_F(ServedChain, AServiceThatGoesAwayIsALostLine) {
    auto chain = Chain::Open(served);
    ASSERT_TRUE(chain) << chain.error().Message();
    ASSERT_TRUE(chain->On(3, 3));
    bench.ServiceProcess().Signal(SIGTERM);
    ASSERT_TRUE(bench.ServiceProcess().Wait(10s).has_value());
    const auto start = Clock::now();
    auto result = chain->Status(3);
    EXPECT_LT(Clock::now() - start, 2s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::LineLost) << result.error().Message();
    EXPECT_EQ(result.error().location, morvane::where::kChainService);
    EXPECT_EQ(result.error().text, "no service answers for chain lab1 on " + broker);
}

// A broker that restarts loses the chain only while it is away.
TEST_F(ServedChain, ABrokerThatRestartsIsALostLineUntilItIsBack) {
    auto chain = Chain::Open(served);
    ASSERT_TRUE(chain) << chain.error().Message();
    ASSERT_TRUE(chain->On(2, 2));
    bench.GetBroker().Stop();
    auto away = chain->Status(2);
    ASSERT_FALSE(away);
    EXPECT_EQ(away.error().kind, ErrorKind::LineLost) << away.error().Message();
    std::string error;
    ASSERT_TRUE(bench.GetBroker().Start(&error)) << error;
    // The service reconnects on its own schedule; until then nobody answers.
    morvane::Result<std::uint8_t> back = away.error();
    for (int i = 0; i < 60 && !back; ++i) {
        back = chain->Status(2);
        if (!back) std::this_thread::sleep_for(250ms);
    }
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, 0x02);
}

}  // namespace
