/*
 * Judges an answer frame in three steps: the checksum comes first, then whether the sent command
 * falls within the table, then the table row for that command. An answer is accepted when its
 * command byte is 255 minus the sent command, or when the row's condition holds and one of its
 * alternatives matches. An accepted SETUP answer also sets the highest card address.
 * CheckOracleOnKnownAnswers runs fixed cases through JudgeAnswer and reports a finding on any
 * disagreement.
 */
#include "AnswerOracle.h"

#include "FuzzSupport.h"

namespace {

// Whose address opens the second way of being accepted.
enum class Condition {
    BroadcastSent,        // the frame was sent to address 0
    ReceivedAddressZero,  // the answer carries address 0
    Always,
};

// "received byte `byte` equals `value`"
struct Alternative {
    // Index into the received bytes in the order of `r` in JudgeAnswer: 0 command, 1 address, 2
    // data, 3 checksum.
    int byte;
    BYTE value;
};

// `count` says how many entries of `alternatives` apply; rows with one leave the second zeroed and
// unread.
struct Row {
    const char* refusal;
    Condition condition;
    Alternative alternatives[2];
    int count;
    bool setsHighest;
};

// Every command accepts its answer code, 255 minus the command; each row adds
// the alternatives accepted under its condition.
const Row kTable[] = {
    {"CRelayCard::CheckResponse : ERROR - NO_OPERATION", Condition::BroadcastSent, {{0, 0}}, 1, false},
    {"CRelayCard::CheckResponse : ERROR - SETUP", Condition::Always, {{0, 1}}, 1, true},
    {"CRelayCard::CheckResponse : ERROR - GET_PORT", Condition::BroadcastSent, {{0, 2}, {0, 0}}, 2, false},
    {"CRelayCard::CheckResponse : ERROR - SET_PORT", Condition::BroadcastSent, {{0, 3}, {0, 0}}, 2, false},
    {"CRelayCard::CheckResponse : ERROR - GET_OPTION", Condition::BroadcastSent, {{0, 4}, {3, 0}}, 2, false},
    {"CRelayCard::CheckResponse : ERROR - SET_OPTION", Condition::BroadcastSent, {{0, 5}, {0, 0}}, 2, false},
    {"CRelayCard::CheckResponse : ERROR - SET_SINGLE", Condition::BroadcastSent, {{0, 6}, {0, 0}}, 2, false},
    {"CRelayCard::CheckResponse : ERROR - DEL_SINGLE", Condition::BroadcastSent, {{0, 7}, {0, 0}}, 2, false},
    {"CRelayCard::CheckResponse : ERROR - TOGGLE", Condition::ReceivedAddressZero, {{0, 8}, {0, 0}}, 2, false},
};
// Nine rows, and row i serves sent command i, so the order of the table must follow the command
// numbers.
constexpr int kCommands = sizeof kTable / sizeof kTable[0];

AnswerVerdict Refused(const char* text) {
    AnswerVerdict v;
    v.refusal = text;
    return v;
}

}  // namespace

AnswerVerdict JudgeAnswer(const RelayFrame& sent, const RelayFrame& received) {
    const BYTE r[4] = {received.Command, received.Address, received.Data, received.Checksum};
    // The checksum is the XOR of the first three bytes: {254,5,0,251} passes because 254^5^0 is
    // 251. The checksum is checked before the command byte, so {247,1,0,0} after command 8 is
    // refused for its checksum even though 247 is 255−8.
    if ((r[0] ^ r[1] ^ r[2]) != r[3]) return Refused("CRelayCard::CheckResponse : Checksumerror");
    // Any command from 9 upward has no row and is refused with the undefined-command text.
    if (sent.Command >= kCommands) return Refused("CRelayCard::CheckResponse : ERROR - undefined command");

    const Row& row = kTable[sent.Command];
    bool accepted = r[0] == 255 - sent.Command;
    // BroadcastSent looks at the sent address and ReceivedAddressZero at the answer's. For
    // example, TOGGLE sent to address 3 and answered with {8,0,5,13} carries address 0, and byte 0
    // equals 8, so it is accepted.
    const bool conditionHolds = row.condition == Condition::Always ||
                                (row.condition == Condition::BroadcastSent && sent.Address == 0) ||
                                (row.condition == Condition::ReceivedAddressZero && r[1] == 0);
    if (conditionHolds) {
        // Alternatives only add acceptance and never remove it. GET_OPTION's {3,0} tests the
        // checksum byte, so {7,0,7,0} after a broadcast is accepted.
        for (int i = 0; i < row.count; ++i)
            accepted = accepted || r[row.alternatives[i].byte] == row.alternatives[i].value;
    }
    if (!accepted) return Refused(row.refusal);

    AnswerVerdict v;
    v.accepted = true;
    if (row.setsHighest) {
        v.setsHighest = true;
        // Adding 255 modulo 256 gives the address minus one: 5 gives 4, and 0 wraps to 255.
        v.highest = static_cast<BYTE>(r[1] + 255);  // minus one, within a byte
    }
    return v;
}

void CheckOracleOnKnownAnswers() {
    struct Known {
        RelayFrame sent;
        RelayFrame received;
        const char* refusal;  // null: accepted
        int highest;          // -1: not set
    };
    const Known known[] = {
        {{1, 1, 0, 0}, {254, 5, 0, 251}, nullptr, 4},
        {{1, 1, 0, 0}, {1, 0, 0, 1}, nullptr, 255},
        {{1, 0, 0, 1}, {0, 0, 0, 0}, "CRelayCard::CheckResponse : ERROR - SETUP", -1},
        {{1, 0, 0, 1}, {1, 4, 0, 5}, nullptr, 3},
        {{1, 1, 0, 0}, {254, 5, 0, 250}, "CRelayCard::CheckResponse : Checksumerror", -1},
        {{8, 1, 0, 9}, {247, 1, 0, 0}, "CRelayCard::CheckResponse : Checksumerror", -1},
        {{3, 2, 0, 1}, {252, 2, 0, 254}, nullptr, -1},
        {{3, 0, 0, 3}, {0, 0, 0, 0}, nullptr, -1},
        {{3, 2, 0, 1}, {0, 0, 0, 0}, "CRelayCard::CheckResponse : ERROR - SET_PORT", -1},
        {{2, 0, 0, 2}, {0, 1, 0, 1}, nullptr, -1},
        {{4, 0, 0, 4}, {0, 1, 0, 1}, "CRelayCard::CheckResponse : ERROR - GET_OPTION", -1},
        {{4, 0, 0, 4}, {7, 0, 7, 0}, nullptr, -1},
        {{8, 3, 0, 11}, {8, 0, 5, 13}, nullptr, -1},
        {{6, 3, 0, 5}, {6, 0, 5, 3}, "CRelayCard::CheckResponse : ERROR - SET_SINGLE", -1},
        {{8, 0, 0, 8}, {8, 1, 5, 12}, "CRelayCard::CheckResponse : ERROR - TOGGLE", -1},
        {{0, 1, 0, 1}, {0, 0, 0, 0}, "CRelayCard::CheckResponse : ERROR - NO_OPERATION", -1},
        {{0, 0, 0, 0}, {0, 0, 0, 0}, nullptr, -1},
        {{9, 0, 0, 9}, {246, 0, 0, 246}, "CRelayCard::CheckResponse : ERROR - undefined command", -1},
        {{5, 7, 1, 3}, {250, 9, 3, 240}, nullptr, -1},
    };
    // On acceptance the expected refusal is the empty string, matching the default in
    // AnswerVerdict.
    for (const Known& k : known) {
        const AnswerVerdict v = JudgeAnswer(k.sent, k.received);
        const std::string what = "oracle on sent " + Describe(k.sent) + ", received " + Describe(k.received);
        FUZZ_CHECK(v.accepted == (k.refusal == nullptr), what);
        FUZZ_CHECK(v.refusal == (k.refusal ? k.refusal : ""), what + ": " + v.refusal);
        FUZZ_CHECK(v.setsHighest == (k.highest >= 0), what);
        if (k.highest >= 0) FUZZ_CHECK(v.highest == k.highest, what + ": highest " + std::to_string(v.highest));
    }
}
