// The answer check, case by case from its acceptance table.
#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

// One row of the acceptance table: the command and address of the frame the card sent, the four
// answer bytes, the report expected on refusal (null when the answer is accepted), and the highest
// address expected afterwards (-1 when it must not change).
struct CheckCase {
    const char* name;
    int s0, s1;           // the frame sent: command and address
    int r0, r1, r2, r3;   // the answer
    const char* refusal;  // null: accepted
    int maxAddressAfter;  // -1: unchanged
};

// Lets gtest name a failing row by its name instead of dumping the struct's bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// Differs from every highest address the table expects (4, 255, 3), so a row marked -1 catches any
// change the check makes.
constexpr BYTE kStartMax = 200;

class AnswerCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(AnswerCheck, AcceptsOrRefusesAsTheTableSays) {
    const CheckCase& c = GetParam();
    RecordingPlatform platform;
    morvane::ScopedPlatform scope(platform);
    CRelayCard card;
    // The probes set the card's state directly. The answer's checksum byte is given explicitly, so
    // a row can carry a wrong one.
    CRelayCardProbe::MaxAddress(card) = kStartMax;
    CRelayCardProbe::WriteFrame(card) = Frame(c.s0, c.s1, 0);
    CRelayCardProbe::ReadFrame(card) = Frame(c.r0, c.r1, c.r2, c.r3);

    // CheckResponse returns 1 on acceptance and 0 on refusal. A refusal must produce exactly one
    // report with the row's text, and an acceptance none.
    EXPECT_EQ(card.CheckResponse(), c.refusal ? 0 : 1);
    std::vector<std::string> expectedReports;
    if (c.refusal) expectedReports.push_back(c.refusal);
    EXPECT_EQ(platform.Reports(), expectedReports);
    EXPECT_EQ(card.GetMaxAddress(), c.maxAddressAfter < 0 ? kStartMax : c.maxAddressAfter);
    EXPECT_EQ(card.GetReadFrame(), Frame(c.r0, c.r1, c.r2, c.r3)) << "the check changes nothing else";
    EXPECT_EQ(card.GetWriteFrame(), Frame(c.s0, c.s1, 0));
    // Cleared before the card goes out of scope, so whatever its destructor records stays out of
    // this test's events.
    platform.events.clear();
}

// Builds the refusal text by string-literal concatenation, so REFUSED("SETUP") ends in "ERROR -
// SETUP".
#define REFUSED(cmd) "CRelayCard::CheckResponse : ERROR - " cmd
// Reported when the first three answer bytes XORed differ from the fourth: 254^5^0 is 251, so the
// row with 250 is refused and keeps the highest address.
const char* const kChecksum = "CRelayCard::CheckResponse : Checksumerror";

// An answer code is 255 minus the command (SETUP 1 gives 254, TOGGLE 8 gives 247). In
// SetupAnswerSetsMax the answer from address 5 sets the highest address to 5-1=4. An answer from
// address 0 wraps to 255 in a byte. In ChecksumBeforeToggleRule, 247^1^0 is 246, not 0, so the
// checksum report wins over the TOGGLE rule.
INSTANTIATE_TEST_SUITE_P(
    Table, AnswerCheck,
    testing::Values(
        // SETUP: answer code or the command itself, from any address; sets the highest address.
        CheckCase{"SetupAnswerSetsMax", 1, 1, 254, 5, 0, 251, nullptr, 4},
        CheckCase{"SetupPassedOnAddressZeroGives255", 1, 1, 1, 0, 0, 1, nullptr, 255},
        CheckCase{"SetupToBroadcastRefusesZero", 1, 0, 0, 0, 0, 0, REFUSED("SETUP"), -1},
        CheckCase{"SetupToBroadcastAcceptsCommandCode", 1, 0, 1, 4, 0, 5, nullptr, 3},
        CheckCase{"SetupBadChecksumKeepsMax", 1, 1, 254, 5, 0, 250, kChecksum, -1},
        // Checksum is tested before the command's own rule.
        CheckCase{"ChecksumBeforeToggleRule", 8, 1, 247, 1, 0, 0, kChecksum, -1},
        // The ordinary pattern.
        CheckCase{"SetPortAnswerCode", 3, 2, 252, 2, 0, 254, nullptr, -1},
        CheckCase{"SetPortZeroAfterBroadcast", 3, 0, 0, 0, 0, 0, nullptr, -1},
        CheckCase{"SetPortZeroToOneCard", 3, 2, 0, 0, 0, 0, REFUSED("SET_PORT"), -1},
        CheckCase{"GetPortZeroAfterBroadcast", 2, 0, 0, 1, 0, 1, nullptr, -1},
        CheckCase{"GetPortOwnCodeAfterBroadcast", 2, 0, 2, 7, 0, 5, nullptr, -1},
        CheckCase{"GetPortOwnCodeToOneCard", 2, 1, 2, 1, 0, 3, REFUSED("GET_PORT"), -1},
        CheckCase{"SetOptionAnswerCode", 5, 1, 250, 1, 3, 248, nullptr, -1},
        CheckCase{"SetOptionWrongCode", 5, 1, 251, 1, 3, 249, REFUSED("SET_OPTION"), -1},
        CheckCase{"SetSingleZeroAddressAnswerToOneCard", 6, 3, 6, 0, 5, 3, REFUSED("SET_SINGLE"), -1},
        CheckCase{"DelSingleAnswerCode", 7, 1, 248, 1, 1, 248, nullptr, -1},
        CheckCase{"DelSingleOwnCodeAfterBroadcast", 7, 0, 7, 0, 1, 6, nullptr, -1},
        CheckCase{"DelSingleOtherCode", 7, 0, 9, 0, 1, 8, REFUSED("DEL_SINGLE"), -1},
        // GET_OPTION after a broadcast tests the received checksum byte.
        CheckCase{"GetOptionZeroCodeRefused", 4, 0, 0, 1, 0, 1, REFUSED("GET_OPTION"), -1},
        CheckCase{"GetOptionChecksumZeroAccepted", 4, 0, 7, 0, 7, 0, nullptr, -1},
        CheckCase{"GetOptionAnswerCode", 4, 2, 251, 2, 3, 250, nullptr, -1},
        // TOGGLE tests the received address.
        CheckCase{"ToggleToCardAcceptsAnswerWithAddressZero", 8, 3, 8, 0, 5, 13, nullptr, -1},
        CheckCase{"BroadcastToggleRefusesAnswerWithAddress", 8, 0, 8, 1, 5, 12, REFUSED("TOGGLE"), -1},
        CheckCase{"ToggleAnswerCode", 8, 2, 247, 2, 1, 244, nullptr, -1},
        // NO_OPERATION.
        CheckCase{"NopZeroToOneCard", 0, 1, 0, 0, 0, 0, REFUSED("NO_OPERATION"), -1},
        CheckCase{"NopZeroAfterBroadcast", 0, 0, 0, 0, 0, 0, nullptr, -1},
        CheckCase{"NopAnswerCode", 0, 7, 255, 7, 0, 248, nullptr, -1},
        // No command above 8 has an answer; the checksum still comes first.
        CheckCase{"UndefinedCommand", 9, 0, 246, 0, 0, 246, "CRelayCard::CheckResponse : ERROR - undefined command",
                  -1},
        CheckCase{"UndefinedCommand255", 255, 1, 0, 1, 0, 1, "CRelayCard::CheckResponse : ERROR - undefined command",
                  -1},
        CheckCase{"UndefinedCommandBadChecksum", 9, 0, 246, 0, 0, 0, kChecksum, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// Through a real exchange: each accepted answer sets the highest address in turn.
TEST(AnswerCheck, TwoSetupAnswersLeaveTheLastOnesAddress) {
    // A real line opened by path, so Init performs its whole SETUP exchange rather than having its
    // state set by probes.
    PtyLine line;
    RecordingPlatform platform;
    morvane::ScopedPlatform scope(platform);
    CRelayCard card;
    {
        // The player answers the card's frame with two SETUP answers back to back, from addresses
        // 3 and 5. It lives in an inner scope so it has finished before the checks run.
        CardPlayer player(line, [](const Bytes&) {
            Bytes b = BytesOf(Frame(254, 3, 0));
            Bytes c = BytesOf(Frame(254, 5, 0));
            b.insert(b.end(), c.begin(), c.end());
            return b;
        });
        EXPECT_EQ(card.Init(line.Path().c_str()), 1);
    }
    // The second answer (address 5) overrides the 2 set by the first one.
    EXPECT_EQ(card.GetMaxAddress(), 4);
    EXPECT_TRUE(platform.Reports().empty());
    // Three frames: the SETUP that was sent and both answers.
    EXPECT_EQ(LogOf(card).size(), 3u);
}

}  // namespace
