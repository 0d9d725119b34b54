// The write frame accessors and the card operations: their checks in order,
// the frames they send and what a refused call leaves alone.
#include <deque>
#include <functional>
#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

using Reports = std::vector<std::string>;

// A line that takes every write whole and answers from a queue; an empty
// queue is a quiet line. No waiting, so the tables run fast; the real line
// is the exchange tests' business.
class QuietLine : public RecordingPlatform {
public:
    // Holds one entry per WriteFile call, with the exact bytes the driver passed.
    std::vector<Bytes> written;
    // Each ReadFile takes the front answer whole. An empty queue reads zero bytes with success,
    // which the driver sees as a quiet line.
    std::deque<Bytes> answers;

    // Always takes all n bytes and succeeds, so no write error path is exercised here.
    BOOL WriteFile(HANDLE, const void* b, DWORD n, DWORD* w) override {
        auto* p = static_cast<const BYTE*>(b);
        written.emplace_back(p, p + n);
        *w = n;
        return 1;
    }
    BOOL ReadFile(HANDLE, void* b, DWORD n, DWORD* r) override {
        *r = 0;
        if (answers.empty()) return 1;
        Bytes a = answers.front();
        answers.pop_front();
        *r = static_cast<DWORD>(std::min<std::size_t>(a.size(), n));
        std::copy(a.begin(), a.begin() + *r, static_cast<BYTE*>(b));
        return 1;
    }
};

class CardOperations : public testing::Test {
protected:
    // The destructor's reports for the never-opened port are not these tests'.
    ~CardOperations() override { platform.events.clear(); }
    void TearDown() override { platform.events.clear(); }
    // Writes the highest address through the probe, so a test needs no SETUP exchange to set the
    // limit it checks against.
    void SetMax(BYTE max) { CRelayCardProbe::MaxAddress(card) = max; }

    // Declared before scope and card, so it is installed before the card is built and destroyed
    // only after it.
    QuietLine platform;
    morvane::ScopedPlatform scope{platform};
    CRelayCard card;
};

// A call that must succeed and send exactly one frame equal to frame, with the highest address set
// to max first.
struct SendCase {
    const char* name;
    BYTE max;
    // Queries are wrapped to BOOL by comparing with 0. On this fresh card with an empty answer
    // queue, the rows expect them to return 0.
    std::function<BOOL(CRelayCard&)> call;
    Bytes frame;
};

void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class Frames : public CardOperations, public testing::WithParamInterface<SendCase> {};

// Each row checks that the call succeeds with no report, that exactly one write went out, and that
// the write frame and the last log entry both equal the expected bytes.
TEST_P(Frames, AreSentAsTheTableSays) {
    const SendCase& c = GetParam();
    SetMax(c.max);
    EXPECT_EQ(c.call(card), 1);
    EXPECT_TRUE(platform.Reports().empty());
    ASSERT_EQ(platform.written.size(), 1u);
    // Compared as hex strings, so a mismatch prints readable bytes.
    EXPECT_EQ(Hex(platform.written[0]), Hex(c.frame));
    EXPECT_EQ(BytesOf(card.GetWriteFrame()), c.frame) << "the whole write frame is replaced";
    EXPECT_EQ(BytesOf(card.GetFrameLog()->Frame), c.frame);
}

// Relay n maps to bit n-1, and the checksum is the XOR of the first three bytes. RelayOn(1,8)
// sends command 6 with data 0x80 and checksum 06^01^80=87. RelayOff(0,3) sends 7 with mask 0x04
// and checksum 03. RelayCardOn and RelayCardOff send command 3 with data FF or 00. GetOptions(255)
// sends 04, FF, 00 with checksum 04^FF=FB.
INSTANTIATE_TEST_SUITE_P(
    Operations, Frames,
    testing::Values(
        SendCase{"RelayOnCard1Relay8", 1, [](CRelayCard& c) { return c.RelayOn(1, 8); }, {0x06, 0x01, 0x80, 0x87}},
        SendCase{"RelayOnRelay1", 1, [](CRelayCard& c) { return c.RelayOn(1, 1); }, {0x06, 0x01, 0x01, 0x06}},
        SendCase{"RelayOffRelay8", 2, [](CRelayCard& c) { return c.RelayOff(2, 8); }, {0x07, 0x02, 0x80, 0x85}},
        SendCase{
            "RelayOffRelay3Broadcast", 0, [](CRelayCard& c) { return c.RelayOff(0, 3); }, {0x07, 0x00, 0x04, 0x03}},
        SendCase{"RelayCardOn5", 5, [](CRelayCard& c) { return c.RelayCardOn(5); }, {0x03, 0x05, 0xFF, 0xF9}},
        SendCase{"RelayCardOnAll", 0, [](CRelayCard& c) { return c.RelayCardOn(); }, {0x03, 0x00, 0xFF, 0xFC}},
        SendCase{"RelayCardOffAll", 0, [](CRelayCard& c) { return c.RelayCardOff(); }, {0x03, 0x00, 0x00, 0x03}},
        SendCase{"RelayCardOff4", 4, [](CRelayCard& c) { return c.RelayCardOff(4); }, {0x03, 0x04, 0x00, 0x07}},
        SendCase{"ToggleAllMask0F", 0, [](CRelayCard& c) { return c.RelayCardToggle(0x0F); }, {0x08, 0x00, 0x0F, 0x07}},
        SendCase{"ToggleCard2", 2, [](CRelayCard& c) { return c.RelayCardToggle(2, 0xA5); }, {0x08, 0x02, 0xA5, 0xAF}},
        SendCase{"SetRelays", 3, [](CRelayCard& c) { return c.SetRelays(3, 0x5A); }, {0x03, 0x03, 0x5A, 0x5A}},
        SendCase{
            "GetStatusByte2", 2, [](CRelayCard& c) { return BOOL(c.GetStatusByte(2) == 0); }, {0x02, 0x02, 0x00, 0x00}},
        SendCase{"SetOptions1To3", 1, [](CRelayCard& c) { return c.SetOptions(1, 3); }, {0x05, 0x01, 0x03, 0x07}},
        SendCase{"SetOptionsBroadcast", 0, [](CRelayCard& c) { return c.SetOptions(0, 1); }, {0x05, 0x00, 0x01, 0x04}},
        SendCase{"GetOptions255",
                 255,
                 [](CRelayCard& c) { return BOOL(c.GetOptions(255) == 0); },
                 {0x04, 0xFF, 0x00, 0xFB}}),
    [](const auto& info) { return std::string(info.param.name); });

// A call that must return 0 and produce exactly report, with the highest address set to max first.
struct RejectCase {
    const char* name;
    BYTE max;
    std::function<int(CRelayCard&)> call;
    const char* report;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class Rejections : public CardOperations, public testing::WithParamInterface<RejectCase> {};

TEST_P(Rejections, ReportTheFirstFailedCheckAndChangeNothing) {
    const RejectCase& c = GetParam();
    SetMax(c.max);
    // A recognisable write frame (TOGGLE, data 0x42) is composed first, so the test can show that
    // a refused call leaves every byte of it in place.
    card.SetWriteCommand(TOGGLE);
    card.SetWriteData(0x42);
    const RelayFrame before = card.GetWriteFrame();
    // Drops anything recorded so far, so that only the refused call's report is compared.
    platform.events.clear();

    EXPECT_EQ(c.call(card), 0);
    EXPECT_EQ(platform.Reports(), (Reports{c.report}));
    EXPECT_TRUE(platform.written.empty()) << "nothing sent";
    EXPECT_EQ(card.GetWriteFrame(), before);
    // A refused call neither sends nor logs a frame.
    EXPECT_EQ(LogOf(card).size(), 1u);
}

#define RELAY(op) "CRelayCard::" op
// The address is checked before the relay number or options, so RelayOn(4,9) with a highest
// address of 3 reports the address. Addresses above the highest are refused, but 0 passes for
// setting commands even when the highest is 0. Relays run from 1 to 8 and options from 0 to 3.
// GetStatusByte and GetOptions refuse address 0 before the range check, even when the highest
// address is 0.
INSTANTIATE_TEST_SUITE_P(
    Checks, Rejections,
    testing::Values(RejectCase{"RelayOnAddressAboveMax", 3, [](CRelayCard& c) { return c.RelayOn(4, 1); },
                               RELAY("RelayOn : invalid card address")},
                    RejectCase{"RelayOnRelay0", 3, [](CRelayCard& c) { return c.RelayOn(3, 0); },
                               RELAY("RelayOn : invalid relay number")},
                    RejectCase{"RelayOnRelay9", 3, [](CRelayCard& c) { return c.RelayOn(3, 9); },
                               RELAY("RelayOn : invalid relay number")},
                    RejectCase{"RelayOnBothBadReportsAddress", 3, [](CRelayCard& c) { return c.RelayOn(4, 9); },
                               RELAY("RelayOn : invalid card address")},
                    RejectCase{"RelayOffAddressAboveMax", 0, [](CRelayCard& c) { return c.RelayOff(1, 1); },
                               RELAY("RelayOff : invalid card address")},
                    RejectCase{"RelayOffRelay0", 3, [](CRelayCard& c) { return c.RelayOff(1, 0); },
                               RELAY("RelayOff : invalid relay number")},
                    RejectCase{"RelayOffRelay9", 3, [](CRelayCard& c) { return c.RelayOff(1, 9); },
                               RELAY("RelayOff : invalid relay number")},
                    RejectCase{"RelayCardOn", 3, [](CRelayCard& c) { return c.RelayCardOn(4); },
                               RELAY("RelayCardOn : invalid card address")},
                    RejectCase{"RelayCardOff", 3, [](CRelayCard& c) { return c.RelayCardOff(200); },
                               RELAY("RelayCardOff : invalid card address")},
                    RejectCase{"RelayCardToggle", 3, [](CRelayCard& c) { return c.RelayCardToggle(4, 1); },
                               RELAY("RelayCardToggle : invalid card address")},
                    RejectCase{"SetRelays", 254, [](CRelayCard& c) { return c.SetRelays(255, 1); },
                               RELAY("SetRelays : invalid card address")},
                    RejectCase{"GetStatusByteBroadcast", 0, [](CRelayCard& c) { return int(c.GetStatusByte(0)); },
                               RELAY("GetStatusByte : no broadcast")},
                    RejectCase{"GetStatusByteAboveMax", 3, [](CRelayCard& c) { return int(c.GetStatusByte(4)); },
                               RELAY("GetStatusByte : invalid card address")},
                    RejectCase{"GetOptionsBroadcast", 3, [](CRelayCard& c) { return int(c.GetOptions(0)); },
                               RELAY("GetOptions : no broadcast")},
                    RejectCase{"GetOptionsAboveMax", 0, [](CRelayCard& c) { return int(c.GetOptions(1)); },
                               RELAY("GetOptions : invalid card address")},
                    RejectCase{"SetOptionsAboveMax", 3, [](CRelayCard& c) { return c.SetOptions(4, 1); },
                               RELAY("SetOptions : invalid card address")},
                    RejectCase{"SetOptions4", 3, [](CRelayCard& c) { return c.SetOptions(1, 4); },
                               RELAY("SetOptions : invalid options")},
                    RejectCase{"SetOptionsBothBadReportsAddress", 3, [](CRelayCard& c) { return c.SetOptions(9, 9); },
                               RELAY("SetOptions : invalid card address")}),
    [](const auto& info) { return std::string(info.param.name); });

// With 255 as the highest address, no byte can exceed it, so every address from 0 to 255 passes.
TEST_F(CardOperations, EveryAddressPassesWhenTheHighestIs255) {
    SetMax(255);
    for (int a : {0, 1, 128, 255}) EXPECT_EQ(card.RelayCardOn(static_cast<BYTE>(a)), 1) << a;
    EXPECT_TRUE(platform.Reports().empty());
}

TEST_F(CardOperations, QueriesReturnTheDataOfTheLastByteBearingReadWhateverTheExchangeGave) {
    SetMax(2);
    // 253 is GET_PORT's answer code, so this answer is accepted and its data byte 0x81 returned.
    platform.answers.push_back(BytesOf(Frame(253, 2, 0x81)));
    EXPECT_EQ(card.GetStatusByte(2), 0x81);
    // No answer: the byte kept from the previous exchange.
    EXPECT_EQ(card.GetStatusByte(1), 0x81);
    // A refused answer still lands in the read frame.
    platform.answers.push_back(BytesOf(Frame(252, 1, 0x03)));
    // 252 is SET_PORT's code, so the GET_OPTION check refuses the answer, yet its data 0x03 is
    // still returned.
    EXPECT_EQ(card.GetOptions(1), 0x03);
    EXPECT_EQ(platform.Reports(), (Reports{"CRelayCard::CheckResponse : ERROR - GET_OPTION"}));
}

TEST_F(CardOperations, TheWriteCommandSetterResetsABadCommandTheAddressSetterKeepsTheOldAddress) {
    SetMax(3);
    card.SetWriteCommand(8);
    EXPECT_EQ(card.GetWriteCommand(), 8);
    // Commands above 8 reset the write command to 0 and report, instead of keeping the previous 8.
    for (int bad : {9, 255}) {
        card.SetWriteCommand(8);
        card.SetWriteCommand(static_cast<BYTE>(bad));
        EXPECT_EQ(card.GetWriteCommand(), 0) << bad;
    }
    card.SetWriteAddress(3);
    // 4 exceeds the highest address of 3, so the old address 3 is kept and a report is made.
    card.SetWriteAddress(4);
    EXPECT_EQ(card.GetWriteAddress(), 3);
    EXPECT_EQ(platform.Reports(),
              (Reports{"CRelayCard::SetWriteCommand : invalid command", "CRelayCard::SetWriteCommand : invalid command",
                       "CRelayCard::SetWriteAddress : invalid card address"}));
    // Every byte value is taken as data unchanged.
    for (int d = 0; d < 256; ++d) {
        card.SetWriteData(static_cast<BYTE>(d));
        ASSERT_EQ(card.GetWriteData(), d);
    }
    EXPECT_EQ(card.GetWriteFrame().Checksum, 0) << "no setter touches the checksum";
    EXPECT_TRUE(platform.written.empty());
}

TEST_F(CardOperations, SendWriteFrameCompletesTheChecksumOrRefusesSilently) {
    SetMax(3);
    card.SetWriteCommand(SET_PORT);
    card.SetWriteAddress(1);
    card.SetWriteData(0xFF);
    // Sending computes the checksum: 03^01^FF is FD.
    EXPECT_EQ(card.SendWriteFrame(), 1);
    ASSERT_EQ(platform.written.size(), 1u);
    EXPECT_EQ(platform.written[0], (Bytes{0x03, 0x01, 0xFF, 0xFD}));

    // A later SETUP lowered the highest address below the composed one.
    card.SetWriteAddress(3);
    SetMax(2);
    // Address 3 now exceeds the highest address of 2, so the send is refused. Unlike the setters,
    // SendWriteFrame makes no report (checked below).
    EXPECT_EQ(card.SendWriteFrame(), 0);
    // A command no setter lets through.
    SetMax(3);
    // Set through the probe, since SetWriteCommand would reset a 9 to 0.
    CRelayCardProbe::WriteFrame(card).Command = 9;
    EXPECT_EQ(card.SendWriteFrame(), 0);

    EXPECT_TRUE(platform.Reports().empty());
    EXPECT_EQ(platform.written.size(), 1u) << "nothing more was sent";
    EXPECT_EQ(LogOf(card), (std::vector<RelayFrame>{Frame(3, 1, 0xFF, 0xFD)})) << "the previous exchange stays";
}

}  // namespace
