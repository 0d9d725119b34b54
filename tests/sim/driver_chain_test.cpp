// The driver against the simulated chain, over the pseudo-terminal, as a
// program would use it: Init learns the chain, and switching is read back.
#include <gtest/gtest.h>

#include <functional>

#include "RelayCard.h"
#include "SimTestSupport.h"

using namespace simtest;
using morvane::sim::CardChain;
using morvane::sim::ChainConfig;

namespace {

class InitTest : public ::testing::TestWithParam<int> {};

TEST_P(InitTest, LearnsEveryCardOfTheChain) {
    const int n = GetParam();
    ChainConfig config;  // paced, 1 ms a card: as slow as the chain gets
    config.cards = n;
    CardChain chain(config);
    ASSERT_TRUE(chain.Start()) << chain.Error();

    RecordingPlatform platform;
    morvane::ScopedPlatform scoped(platform);
    CRelayCard card;
    EXPECT_EQ(card.Init(chain.SlavePath().c_str()), 1);
    EXPECT_EQ(card.GetMaxAddress(), n);
    EXPECT_EQ(platform.DebugTexts(), std::vector<std::string>{});

    const auto frames = LogOf(card);
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(n + 2));
    EXPECT_EQ(frames.front(), Frame(1, 1, 0));
    for (int k = 1; k <= n; ++k) ASSERT_EQ(frames[static_cast<std::size_t>(k)], Frame(254, k, 0x10));
    EXPECT_EQ(frames.back(), Frame(1, n + 1, 0));

    // The chain saw one frame and sent the same N + 1 back.
    const auto log = chain.Log();
    ASSERT_EQ(log.size(), static_cast<std::size_t>(n + 2));
    EXPECT_TRUE(log.front().fromHost);
    for (std::size_t i = 1; i < log.size(); ++i) ASSERT_EQ(Hex(log[i].bytes), Hex(BytesOf(frames[i])));
}

INSTANTIATE_TEST_SUITE_P(Chains, InitTest, ::testing::Values(1, 3, 255));

struct SwitchCase {
    const char* name;
    std::function<void(CRelayCard&)> operations;     // each must succeed
    std::vector<std::pair<BYTE, BYTE>> statusBytes;  // card address, relays read back
    std::vector<std::uint8_t> relays;                // every card's relays in the chain
};

std::ostream& operator<<(std::ostream& os, const SwitchCase& c) { return os << c.name; }

const SwitchCase kSwitchCases[] = {
    {"RelayOnSwitchesOneRelay", [](CRelayCard& c) { EXPECT_EQ(c.RelayOn(2, 5), 1); }, {{2, 0x10}}, {0, 0x10, 0}},
    {"RelayOffKeepsTheOthers",
     [](CRelayCard& c) {
         EXPECT_EQ(c.RelayCardOn(3), 1);
         EXPECT_EQ(c.RelayOff(3, 8), 1);
     },
     {{3, 0x7F}},
     {0, 0, 0x7F}},
    // 0xED on card 3 gives the status answer the checksum 0x13 (XOFF), and
    // 0x11 is XON: both must pass the line untouched.
    {"StatesThatLookLikeFlowControl",
     [](CRelayCard& c) {
         EXPECT_EQ(c.SetRelays(3, 0xED), 1);
         EXPECT_EQ(c.SetRelays(1, 0x11), 1);
     },
     {{3, 0xED}, {1, 0x11}},
     {0x11, 0, 0xED}},
    {"BroadcastToggle",
     [](CRelayCard& c) {
         EXPECT_EQ(c.SetRelays(2, 0x01), 1);
         EXPECT_EQ(c.RelayCardToggle(0x03), 1);
     },
     {{2, 0x02}},
     {0x03, 0x02, 0x03}},
    {"BroadcastHeldByTheOptionsOfCardTwo",
     [](CRelayCard& c) {
         EXPECT_EQ(c.SetOptions(2, 2), 1);
         EXPECT_EQ(c.RelayCardOn(), 1);
         EXPECT_EQ(c.GetOptions(2), 2);
     },
     {{3, 0x00}},
     {0xFF, 0xFF, 0x00}},
};

class SwitchTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(SwitchTest, GetPortReadsBackTheRelays) {
    ChainConfig config;
    config.cards = 3;
    CardChain chain(config);
    ASSERT_TRUE(chain.Start()) << chain.Error();
    RecordingPlatform platform;
    morvane::ScopedPlatform scoped(platform);
    CRelayCard card;
    ASSERT_EQ(card.Init(chain.SlavePath().c_str()), 1);
    ASSERT_EQ(card.GetMaxAddress(), 3);

    GetParam().operations(card);
    for (const auto& [address, relays] : GetParam().statusBytes)
        EXPECT_EQ(card.GetStatusByte(address), relays) << "card " << int(address);
    EXPECT_EQ(platform.DebugTexts(), std::vector<std::string>{});
    const auto cards = chain.Cards();
    for (std::size_t k = 0; k < cards.size(); ++k) EXPECT_EQ(cards[k].relays, GetParam().relays[k]) << "card " << k + 1;
}

INSTANTIATE_TEST_SUITE_P(Relays, SwitchTest, ::testing::ValuesIn(kSwitchCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
