// Every fault the simulated chain can inject, against every command, end
// to end through a real pseudo-terminal: what the driver returns, reports
// and logs, and that it neither hangs nor spins.
#include <chrono>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <tuple>

#include "CardChain.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using morvane::sim::CardChain;
using morvane::sim::ChainConfig;
using morvane::sim::Fault;
using morvane::sim::FaultKind;
using Reports = std::vector<std::string>;

const char* const kPartial = "CRelayCard::ReadResponse : ReadFile : read more or less as 4 bytes";

constexpr int kCards = 3;

// The fault strikes the last answer of the exchange: one answer for a card
// command, every card's and the passed-on frame for SETUP.
int SpoiledFrame(int command) { return command == SETUP ? kCards + 1 : 1; }

// What the driver must make of the exchange a fault spoils. `logged` counts
// the answers of the exchange that reach the log, in the order the chain
// sent them; -1 is all of them.
struct Outcome {
    BOOL result;
    Reports reports;
    int logged;
};

Outcome Expected(FaultKind kind, int spoiled) {
    switch (kind) {
    case FaultKind::NoAnswer: return {1, {}, 0};
    case FaultKind::BadChecksum: return {0, {"CRelayCard::CheckResponse : Checksumerror"}, spoiled};
    case FaultKind::Truncate: return {0, {kPartial}, spoiled - 1};
    case FaultKind::Gap: return {0, {kPartial}, spoiled - 1};
    case FaultKind::Extra: return {1, {}, -1};
    case FaultKind::Late: return {1, {}, spoiled - 1};
    case FaultKind::Stream:
        return {0, {"CRelayCard::ReadResponse : too many frames"}, CRelayCard::MaxFramesPerExchange};
    case FaultKind::DropLine: return {0, {"CRelayCard::ReadResponse : ReadFile"}, spoiled - 1};
    }
    return {};
}

Fault FaultOf(FaultKind kind, int spoiled) {
    Fault f;
    f.kind = kind;
    f.frame = (kind == FaultKind::NoAnswer || kind == FaultKind::Stream) ? 0 : spoiled;
    f.count = kind == FaultKind::Stream ? 0 : 1;
    f.exchanges = 1;
    // A gap well past the 50 ms interval and short of the 450 ms total: a
    // reader that a busy machine wakes late still finds the line quiet in it.
    if (kind == FaultKind::Gap) f.ms = 250;
    return f;
}

class FaultMatrix : public testing::TestWithParam<std::tuple<FaultKind, int>> {};

TEST_P(FaultMatrix, TheDriverReportsReturnsAndLogsWhatTheFaultCallsFor) {
    const auto [kind, command] = GetParam();
    RecordingPlatform platform;
    morvane::ScopedPlatform scope(platform);
    CardChain chain(ChainConfig{.cards = kCards,
                                .delayMs = 1,
                                // A stream at the line rate takes seconds, and a busy machine can stall
                                // it mid-frame past the 50 ms interval; unpaced it is both quick and whole.
                                .pace = kind != FaultKind::Stream,
                                .version = 0x10,
                                .faults = {},
                                .onLog = {}});
    ASSERT_TRUE(chain.Start()) << chain.Error();
    {
        CRelayCard card;
        ASSERT_EQ(card.Init(chain.SlavePath().c_str()), 1);
        // The opening is not under test: a machine busy enough to keep the
        // chain from answering SETUP within the read gets another try.
        for (int i = 0; i < 3 && card.GetMaxAddress() != kCards; ++i) {
            card.Release();
            ASSERT_TRUE(chain.WaitIdle(1s));
            ASSERT_EQ(card.Init(chain.SlavePath().c_str()), 1);
        }
        ASSERT_EQ(card.GetMaxAddress(), kCards);
        ASSERT_TRUE(chain.WaitIdle(1s));
        chain.ClearLog();
        const int spoiled = SpoiledFrame(command);
        ASSERT_TRUE(chain.SetFaults({FaultOf(kind, spoiled)})) << chain.Error();

        // SETUP goes to address 1 so that the chain keeps its addresses.
        card.SetWriteCommand(static_cast<BYTE>(command));
        card.SetWriteAddress(command == SETUP ? 1 : 2);
        card.SetWriteData(command == SET_OPTION ? 0x02 : 0x81);
        rusage before{}, after{};
        getrusage(RUSAGE_THREAD, &before);
        const auto start = std::chrono::steady_clock::now();
        const BOOL result = card.SendWriteFrame();
        const auto took = std::chrono::steady_clock::now() - start;
        getrusage(RUSAGE_THREAD, &after);

        const Outcome want = Expected(kind, spoiled);
        EXPECT_EQ(result, want.result);
        EXPECT_EQ(platform.Reports(), want.reports);

        // The log: the frame sent, then what came back, complete frames only.
        std::vector<RelayFrame> log = LogOf(card);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log[0], card.GetWriteFrame());
        std::size_t logged = want.logged < 0 ? 0 : std::size_t(want.logged);
        // The chain logs a frame once its last byte is out, which may be
        // just after the driver has read it.
        chain.WaitForLog(1 + logged, 1s);
        std::vector<RelayFrame> answers;
        for (const auto& e : chain.Log())
            if (!e.fromHost && e.bytes.size() == 4)
                answers.push_back(Frame(e.bytes[0], e.bytes[1], e.bytes[2], e.bytes[3]));
        if (want.logged < 0) logged = answers.size();
        std::string seen;
        for (const auto& e : chain.Log()) seen += (e.fromHost ? "host " : "chain ") + Hex(e.bytes) + "\n";
        ASSERT_GE(answers.size(), logged) << seen;
        EXPECT_EQ(std::vector<RelayFrame>(log.begin() + 1, log.end()),
                  std::vector<RelayFrame>(answers.begin(), answers.begin() + logged))
            << seen;

        // Bounded: the frame limit at the line rate is the longest case.
        EXPECT_LT(took, 5s);
        // No spinning while waiting: this thread's CPU time well below the
        // wall time. A stream keeps it busy by design, so it is left out.
        auto cpu = [](const rusage& r) {
            return std::chrono::microseconds(r.ru_utime.tv_sec * 1000000LL + r.ru_utime.tv_usec +
                                             r.ru_stime.tv_sec * 1000000LL + r.ru_stime.tv_usec);
        };
        if (kind != FaultKind::Stream) {
            EXPECT_LT(cpu(after) - cpu(before), std::chrono::duration_cast<std::chrono::microseconds>(took) / 2 + 50ms);
        }

        chain.ClearFaults();
        platform.events.clear();
        if (kind == FaultKind::DropLine) {
            // Unplugged: every later send fails at the write, reported once.
            EXPECT_EQ(card.SendWriteFrame(), 0);
            EXPECT_EQ(platform.Reports(), (Reports{"CRelayCard::WriteCommand : WriteFile"}));
            platform.events.clear();
        }
    }
    // The port is given back; only a device that has gone refuses its settings.
    EXPECT_EQ(platform.Reports(),
              kind == FaultKind::DropLine ? Reports{"CRelayCard::~CRelayCard : SetCommState"} : Reports{});
    chain.Stop();
}

INSTANTIATE_TEST_SUITE_P(AllFaultsAllCommands, FaultMatrix,
                         testing::Combine(testing::Values(FaultKind::NoAnswer, FaultKind::BadChecksum,
                                                          FaultKind::Truncate, FaultKind::Gap, FaultKind::Extra,
                                                          FaultKind::Late, FaultKind::Stream, FaultKind::DropLine),
                                          testing::Range(0, 9)),
                         [](const auto& info) {
                             std::string name = morvane::sim::FaultKindName(std::get<0>(info.param));
                             for (auto& ch : name)
                                 if (ch == '-') ch = '_';
                             return name + "_command" + std::to_string(std::get<1>(info.param));
                         });

}  // namespace
