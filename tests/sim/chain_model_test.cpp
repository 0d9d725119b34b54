// What the simulated chain answers to each kind of frame, seen from the host's
// side of the line, and what it leaves in the cards and in its log.
#include <gtest/gtest.h>

#include <thread>

#include "SimTestSupport.h"

using namespace simtest;
using morvane::sim::CardChain;

namespace {

// The setup frame starting at address 1: each card answers with command 254, its new address and
// 0x10, and the last passes command 1 on with the next free address, so one card answers
// 254,1,0x10 and then 1,2,0.
const Bytes kSetup = FrameBytes(1, 1, 0);

// One frame sent to a freshly started chain, and every byte the host must read back in answer to
// it.
struct ModelCase {
    const char* name;
    int cards;
    std::vector<Bytes> before;  // frames sent first, answers not looked at
    Bytes frame;
    Bytes answer;
    // Only as many cards as the vector holds are checked, so an empty vector checks nothing.
    std::vector<std::uint8_t> relays = {};   // every card's relay byte afterwards, when given
    std::vector<std::uint8_t> options = {};  // every card's option byte afterwards, when given
};

// Lets the test kit print a failing case by its name rather than by its bytes.
std::ostream& operator<<(std::ostream& os, const ModelCase& c) { return os << c.name; }

// A card answers a frame for its address with the command subtracted from 255 and its relay byte,
// e.g. SetPort 3 on card 2 comes back as 252 with 0xA5. Broadcasts (address 0) and frames for an
// address no card holds leave the chain unchanged, and an empty answer means the chain sent
// nothing back.
const ModelCase kCases[] = {
    {"SetupOneCard", 1, {}, kSetup, Concat({FrameBytes(254, 1, 0x10), FrameBytes(1, 2, 0)})},
    {"SetupThreeCards",
     3,
     {},
     kSetup,
     Concat({FrameBytes(254, 1, 0x10), FrameBytes(254, 2, 0x10), FrameBytes(254, 3, 0x10), FrameBytes(1, 4, 0)})},
    {"SetupFromAddressFive",
     2,
     {},
     FrameBytes(1, 5, 0),
     Concat({FrameBytes(254, 5, 0x10), FrameBytes(254, 6, 0x10), FrameBytes(1, 7, 0)})},
    {"SetupAddressesWrapWithinAByte",
     2,
     {},
     FrameBytes(1, 255, 0),
     Concat({FrameBytes(254, 255, 0x10), FrameBytes(254, 0, 0x10), FrameBytes(1, 1, 0)})},
    {"BeforeSetupEveryFramePasses", 3, {}, FrameBytes(2, 1, 0), FrameBytes(2, 1, 0)},
    {"SecondSetupReaddresses", 2, {kSetup, FrameBytes(1, 10, 0)}, FrameBytes(2, 1, 0), FrameBytes(2, 1, 0)},
    {"GetPortOfAFreshCard", 3, {kSetup}, FrameBytes(2, 2, 0), FrameBytes(253, 2, 0), {0, 0, 0}},
    {"SetPort", 3, {kSetup}, FrameBytes(3, 2, 0xA5), FrameBytes(252, 2, 0xA5), {0, 0xA5, 0}},
    {"SetSingleKeepsTheOthers",
     3,
     {kSetup, FrameBytes(3, 2, 0x01)},
     FrameBytes(6, 2, 0x80),
     FrameBytes(249, 2, 0x81),
     {0, 0x81, 0}},
    {"DelSingleKeepsTheOthers",
     3,
     {kSetup, FrameBytes(3, 2, 0xFF)},
     FrameBytes(7, 2, 0x0F),
     FrameBytes(248, 2, 0xF0),
     {0, 0xF0, 0}},
    {"Toggle", 3, {kSetup, FrameBytes(3, 2, 0x0F)}, FrameBytes(8, 2, 0xFF), FrameBytes(247, 2, 0xF0), {0, 0xF0, 0}},
    {"GetPortAfterSwitching",
     3,
     {kSetup, FrameBytes(3, 3, 0x30), FrameBytes(6, 3, 0x01)},
     FrameBytes(2, 3, 0),
     FrameBytes(253, 3, 0x31),
     {0, 0, 0x31}},
    {"GetOptionOfAFreshCard", 3, {kSetup}, FrameBytes(4, 3, 0), FrameBytes(251, 3, 0)},
    {"SetOptionKeepsTheTwoKnownBits", 3, {kSetup}, FrameBytes(5, 3, 0xFF), FrameBytes(250, 3, 3), {}, {0, 0, 3}},
    {"GetOptionAfterSetOption",
     3,
     {kSetup, FrameBytes(5, 1, 2)},
     FrameBytes(4, 1, 0),
     FrameBytes(251, 1, 2),
     {},
     {2, 0, 0}},
    {"NoOperation", 3, {kSetup, FrameBytes(3, 2, 0x0F)}, FrameBytes(0, 2, 0), FrameBytes(255, 2, 0), {0, 0x0F, 0}},
    {"AddressOfNoCardComesBack", 3, {kSetup}, FrameBytes(3, 9, 0xFF), FrameBytes(3, 9, 0xFF), {0, 0, 0}},
    {"BroadcastReachesEveryCard", 3, {kSetup}, FrameBytes(3, 0, 0x55), FrameBytes(3, 0, 0x55), {0x55, 0x55, 0x55}},
    {"BroadcastToggle",
     3,
     {kSetup, FrameBytes(3, 2, 0x01)},
     FrameBytes(8, 0, 0x03),
     FrameBytes(8, 0, 0x03),
     {0x03, 0x02, 0x03}},
    {"OptionBitZeroIgnoresBroadcasts",
     3,
     {kSetup, FrameBytes(5, 2, 1)},
     FrameBytes(3, 0, 0x55),
     FrameBytes(3, 0, 0x55),
     {0x55, 0, 0x55}},
    {"OptionBitOneHoldsBroadcasts", 3, {kSetup, FrameBytes(5, 2, 2)}, FrameBytes(3, 0, 0x55), {}, {0x55, 0x55, 0}},
    {"BothOptionBits", 3, {kSetup, FrameBytes(5, 2, 3)}, FrameBytes(3, 0, 0x55), {}, {0x55, 0, 0}},
    {"WrongChecksumIsAnsweredByTheFirstCard", 3, {kSetup}, Bytes{3, 2, 0xFF, 0xAA}, FrameBytes(255, 1, 0), {0, 0, 0}},
    {"UnknownCommandForACard", 3, {kSetup}, FrameBytes(9, 2, 0), FrameBytes(255, 2, 0)},
    {"UnknownCommandBroadcast", 3, {kSetup}, FrameBytes(200, 0, 0), FrameBytes(255, 1, 0)},
    {"LastOfTheLongestChain",
     255,
     {kSetup, FrameBytes(3, 255, 0x42)},
     FrameBytes(2, 255, 0),
     FrameBytes(253, 255, 0x42)},
};

class ChainModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ChainModelTest, AnswersAsTheCardsWould) {
    const ModelCase& c = GetParam();
    // A new chain for each case, so every card starts unaddressed with relays and options at 0 and
    // nothing from another case carries over.
    CardChain chain(FastConfig(c.cards));
    ASSERT_TRUE(chain.Start()) << chain.Error();
    RawHost host(chain.SlavePath());
    // Exchange reads each earlier answer whole, so none of its bytes can be taken for the answer
    // to the frame under test.
    for (const Bytes& f : c.before) Exchange(chain, host, f);

    // The log still holds the earlier frames, so this frame's entries begin here.
    const std::size_t logBefore = chain.Log().size();
    EXPECT_EQ(Hex(Exchange(chain, host, c.frame)), Hex(c.answer));

    // The log holds the frame received, then each frame sent, whole.
    const auto log = chain.Log();
    ASSERT_GE(log.size(), logBefore + 1);
    EXPECT_TRUE(log[logBefore].fromHost);
    EXPECT_EQ(Hex(log[logBefore].bytes), Hex(c.frame));
    // Exchange reads as many bytes as the log says were sent, so matching the read bytes alone
    // would not show that each sent entry was one whole four-byte frame.
    Bytes logged;
    for (std::size_t i = logBefore + 1; i < log.size(); ++i) {
        EXPECT_FALSE(log[i].fromHost);
        EXPECT_EQ(log[i].bytes.size(), 4u);
        logged.insert(logged.end(), log[i].bytes.begin(), log[i].bytes.end());
    }
    EXPECT_EQ(Hex(logged), Hex(c.answer));

    const auto cards = chain.Cards();
    // Asserted before indexing, since the loops below index the cards by the length of the
    // expected vectors.
    ASSERT_EQ(cards.size(), static_cast<std::size_t>(c.cards));
    for (std::size_t k = 0; k < c.relays.size(); ++k) EXPECT_EQ(cards[k].relays, c.relays[k]) << "card " << k + 1;
    for (std::size_t k = 0; k < c.options.size(); ++k) EXPECT_EQ(cards[k].options, c.options[k]) << "card " << k + 1;
}

// The case name becomes the test's name, so it must stay a valid identifier.
INSTANTIATE_TEST_SUITE_P(Frames, ChainModelTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChainModel, SetupGivesEachCardItsAddress) {
    CardChain chain(FastConfig(4));
    ASSERT_TRUE(chain.Start()) << chain.Error();
    // Before any setup frame, no card has an address.
    for (const auto& card : chain.Cards()) EXPECT_FALSE(card.addressed);
    RawHost host(chain.SlavePath());
    Exchange(chain, host, FrameBytes(1, 7, 0));
    const auto cards = chain.Cards();
    for (std::size_t k = 0; k < cards.size(); ++k) {
        EXPECT_TRUE(cards[k].addressed);
        // Setup from 7 over four cards gives them 7, 8, 9 and 10.
        EXPECT_EQ(cards[k].address, 7 + k);
    }
}

// The host's bytes arrive as the pseudo-terminal hands them over; a frame
// split over several writes is still one frame, and a stray byte followed by
// silence does not shift the frames after it.
TEST(ChainModel, FramesAreAssembledAcrossWritesAndAStrayByteIsForgotten) {
    CardChain chain(FastConfig(1));
    ASSERT_TRUE(chain.Start()) << chain.Error();
    RawHost host(chain.SlavePath());
    Exchange(chain, host, kSetup);

    // Cleared so that the indices checked below count from this point.
    chain.ClearLog();
    // Half a frame: the other half, sent by Exchange, makes up the get-port frame for card 1,
    // answered with 253.
    host.Write({2, 1});
    EXPECT_EQ(Hex(Exchange(chain, host, {0, 3})), Hex(FrameBytes(253, 1, 0)));

    chain.ClearLog();
    // A lone byte that no frame completes before the pause.
    host.Write({0x42});
    // Without this silence the stray byte would be taken as the first byte of the next frame.
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(Hex(Exchange(chain, host, FrameBytes(2, 1, 0))), Hex(FrameBytes(253, 1, 0)));
    const auto log = chain.Log();
    // The stray byte gets its own log entry before the whole frame that follows it.
    ASSERT_GE(log.size(), 2u);
    EXPECT_TRUE(log[0].fromHost);
    EXPECT_EQ(Hex(log[0].bytes), Hex({0x42})) << "the stray byte is logged as a partial frame";
    EXPECT_EQ(Hex(log[1].bytes), Hex(FrameBytes(2, 1, 0)));
}

}  // namespace
