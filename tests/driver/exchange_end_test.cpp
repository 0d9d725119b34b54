// An exchange that ends when the chain's answers are in: which frames each
// command is owed, that nothing more is read for it, that what comes after
// the owed answers never passes for the next command's answer, and that the
// quiet read stays the default.
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "CardChain.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Reports = std::vector<std::string>;
using Frames = std::vector<RelayFrame>;
using End = CRelayCard::ExchangeEnd;

const char* const kDiscarded = "CRelayCard::WriteCommand : unread frames discarded";

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

Bytes Concat(const Frames& frames) {
    Bytes out;
    for (const auto& f : frames) {
        Bytes b = BytesOf(f);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// The SETUP of Init on a chain of two cards, answered at once.
const Frames kSetupAnswers = {Frame(254, 1, 0x10), Frame(254, 2, 0x10), Frame(1, 3, 0)};

class AnswersIn : public testing::Test {
protected:
    // A driver in AnswersIn whose Init learned a chain of two cards.
    void Open(CRelayCard& card) {
        card.SetExchangeEnd(End::AnswersIn);
        CardPlayer player(line, [](const Bytes&) { return Concat(kSetupAnswers); });
        ASSERT_EQ(card.Init(line.Path().c_str()), 1);
        ASSERT_EQ(card.GetMaxAddress(), 2);
    }

    RecordingPlatform platform;
    morvane::ScopedPlatform scope{platform};
    PtyLine line;
};

TEST(ExchangeEnd, TheQuietReadIsTheDefault) {
    CRelayCard card;
    EXPECT_EQ(card.GetExchangeEnd(), End::QuietLine);
    card.SetExchangeEnd(End::AnswersIn);
    EXPECT_EQ(card.GetExchangeEnd(), End::AnswersIn);
    card.SetExchangeEnd(End::QuietLine);
    EXPECT_EQ(card.GetExchangeEnd(), End::QuietLine);
}

struct OwedCase {
    const char* what;
    BYTE command;
    BYTE address;
    Frames owed;                    // what the exchange must end with
    RelayFrame late;                // a good answer that comes after them
    const char* refusal = nullptr;  // the report when the last owed frame is refused
};

void PrintTo(const OwedCase& c, std::ostream* os) { *os << c.what; }

// The chain sends the owed frames at once and, 150 ms later, one more frame
// that the answer check would accept as well: the exchange must have ended
// before it, with exactly the owed frames logged. A frame sent to a card
// that is not there comes back unchanged, and the answer check refuses it:
// that too is the end.
const OwedCase kOwed[] = {
    {"SETUP: every card's answer and the SETUP frame behind them",
     SETUP,
     1,
     {Frame(254, 1, 0x10), Frame(254, 2, 0x10), Frame(254, 3, 0x10), Frame(1, 4, 0)},
     Frame(1, 5, 0)},
    {"SETUP through a chain of none: the frame itself", SETUP, 1, {Frame(1, 1, 0)}, Frame(254, 1, 0)},
    {"NO_OPERATION to a card", NO_OPERATION, 1, {Frame(255, 1, 0)}, Frame(255, 1, 0)},
    {"GET_PORT to a card", GET_PORT, 2, {Frame(253, 2, 0x05)}, Frame(253, 2, 0x06)},
    {"SET_PORT to a card", SET_PORT, 1, {Frame(252, 1, 0xFF)}, Frame(252, 1, 0xFF)},
    {"SET_PORT broadcast: the frame back from the end", SET_PORT, 0, {Frame(3, 0, 0xFF)}, Frame(3, 0, 0xFF)},
    {"GET_OPTION to a card", GET_OPTION, 2, {Frame(251, 2, 0x01)}, Frame(251, 2, 0x01)},
    {"SET_OPTION broadcast", SET_OPTION, 0, {Frame(5, 0, 0x03)}, Frame(250, 1, 0x03)},
    {"SET_SINGLE to a card", SET_SINGLE, 2, {Frame(249, 2, 0x80)}, Frame(249, 2, 0x80)},
    {"DEL_SINGLE to a card", DEL_SINGLE, 1, {Frame(248, 1, 0x00)}, Frame(248, 1, 0x00)},
    {"TOGGLE broadcast", TOGGLE, 0, {Frame(8, 0, 0x0F)}, Frame(8, 0, 0x0F)},
    {"TOGGLE to an address the chain does not have: the frame back, refused",
     TOGGLE,
     9,
     {Frame(8, 9, 0x0F)},
     Frame(247, 9, 0x0F),
     "CRelayCard::CheckResponse : ERROR - TOGGLE"},
    {"GET_PORT to an address the chain does not have: the frame back, refused",
     GET_PORT,
     9,
     {Frame(2, 9, 0)},
     Frame(253, 9, 0),
     "CRelayCard::CheckResponse : ERROR - GET_PORT"},
};

class OwedAnswers : public AnswersIn, public testing::WithParamInterface<OwedCase> {};

TEST_P(OwedAnswers, EndTheExchange) {
    const OwedCase& c = GetParam();
    CRelayCard card;
    Open(card);
    CRelayCardProbe::MaxAddress(card) = 255;  // so that address 9 may be sent
    card.SetWriteCommand(c.command);
    card.SetWriteAddress(c.address);
    card.SetWriteData(c.command == GET_PORT || c.command == GET_OPTION ? 0 : c.owed.back().Data);
    const RelayFrame sent = Frame(c.command, c.address, card.GetWriteData());
    // Timed from the owed answers, which a busy machine may send late; read
    // once the player is done, since the driver may have them before the
    // player has noted the time.
    Clock::time_point owedAt, ended;
    {
        CardPlayer player(line, [&](const Bytes&) {
            line.Write(Concat(c.owed));
            owedAt = Clock::now();
            std::this_thread::sleep_for(150ms);
            return BytesOf(c.late);
        });
        EXPECT_EQ(card.SendWriteFrame(), c.refusal ? 0 : 1);
        ended = Clock::now();
        EXPECT_EQ(player.Received(), std::vector<Bytes>{BytesOf(sent)});
    }
    EXPECT_LT(ended - owedAt, 300ms) << "ended on a quiet line (450 ms after the late frame)";
    Frames expected = {sent};
    expected.insert(expected.end(), c.owed.begin(), c.owed.end());
    EXPECT_EQ(LogOf(card), expected);
    EXPECT_EQ(platform.Reports(), c.refusal ? Reports{c.refusal} : Reports{});
    if (c.command == SETUP) {
        EXPECT_EQ(card.GetMaxAddress(), c.owed.back().Address - 1);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, OwedAnswers, testing::ValuesIn(kOwed));

TEST_F(AnswersIn, AChainThatDoesNotAnswerStillCostsOneQuietRead) {
    CRelayCard card;
    Open(card);
    card.SetWriteCommand(GET_PORT);
    card.SetWriteAddress(1);
    const auto t = Clock::now();
    EXPECT_EQ(card.SendWriteFrame(), 1);
    const auto ms = MsSince(t);
    EXPECT_GE(ms, 450);
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(line.Read(4, 100ms), BytesOf(Frame(2, 1, 0)));
    EXPECT_EQ(LogOf(card), Frames{Frame(2, 1, 0)});
    EXPECT_TRUE(platform.Reports().empty());
}

TEST_F(AnswersIn, ASetupThatNoCardAnswersCostsOneQuietReadAndLearnsNothing) {
    CRelayCard card;
    card.SetExchangeEnd(End::AnswersIn);
    const auto t = Clock::now();
    EXPECT_EQ(card.Init(line.Path().c_str()), 1);
    EXPECT_GE(MsSince(t), 450);
    EXPECT_EQ(card.GetMaxAddress(), 0);
    EXPECT_EQ(LogOf(card), Frames{Frame(1, 1, 0, 0)});
    EXPECT_TRUE(platform.Reports().empty());
}

// A card's SETUP answer is no SETUP frame: a chain whose passed-on frame
// does not come leaves the exchange to the quiet read, with every answer.
TEST_F(AnswersIn, ASetupWithoutItsFrameBackEndsOnTheQuietLine) {
    CRelayCard card;
    card.SetExchangeEnd(End::AnswersIn);
    const Frames answers = {Frame(254, 1, 0x10), Frame(254, 2, 0x10)};
    {
        CardPlayer player(line, [&](const Bytes&) { return Concat(answers); });
        const auto t = Clock::now();
        EXPECT_EQ(card.Init(line.Path().c_str()), 1);
        EXPECT_GE(MsSince(t), 450);
    }
    Frames expected = {Frame(1, 1, 0, 0)};
    expected.insert(expected.end(), answers.begin(), answers.end());
    EXPECT_EQ(LogOf(card), expected);
    EXPECT_EQ(card.GetMaxAddress(), 1);
    EXPECT_TRUE(platform.Reports().empty());
}

TEST_F(AnswersIn, ARefusedAnswerEndsTheExchangeAndWhatFollowsItIsDiscardedNotRead) {
    CRelayCard card;
    Open(card);
    const RelayFrame refused = Frame(253, 2, 0x05, 0x00), behind = Frame(253, 2, 0x05);
    card.SetWriteCommand(GET_PORT);
    card.SetWriteAddress(2);
    {
        CardPlayer player(line, [&](const Bytes&) { return Concat({refused, behind}); });
        EXPECT_EQ(card.SendWriteFrame(), 0);
    }
    EXPECT_EQ(LogOf(card), (Frames{Frame(2, 2, 0), refused}));
    EXPECT_TRUE(card.LastFrameRefused());
    EXPECT_EQ(platform.Reports(), Reports{"CRelayCard::CheckResponse : Checksumerror"});
    platform.events.clear();

    // The frame behind the refused one is no answer to the next command.
    const RelayFrame answer = Frame(253, 2, 0x07);
    {
        CardPlayer player(line, [&](const Bytes&) { return BytesOf(answer); });
        EXPECT_EQ(card.SendWriteFrame(), 1);
    }
    EXPECT_EQ(LogOf(card), (Frames{Frame(2, 2, 0), answer}));
    EXPECT_EQ(platform.Reports(), Reports{kDiscarded});
    EXPECT_EQ(card.GetReadFrame().Data, 0x07);
}

TEST_F(AnswersIn, AStrayFrameIsReportedOnceAtTheNextExchangeWhoseAnswerStaysRight) {
    CRelayCard card;
    Open(card);
    // The card answers twice, the second time a moment after the first.
    const RelayFrame first = Frame(253, 1, 0x01), echo = Frame(253, 1, 0x01);
    {
        CardPlayer player(line, [&](const Bytes&) {
            line.Write(BytesOf(first));
            std::this_thread::sleep_for(20ms);
            return Concat({echo, echo});
        });
        EXPECT_EQ(card.GetStatusByte(1), 0x01);
    }
    EXPECT_EQ(LogOf(card), (Frames{Frame(2, 1, 0), first}));
    EXPECT_TRUE(platform.Reports().empty()) << "nothing is reported before it is found";

    // The answer comes a little late, so that only a read with the
    // exchange's own timeouts finds it: those are back after the discard.
    const RelayFrame next = Frame(253, 1, 0x42);
    {
        CardPlayer player(line, [&](const Bytes&) {
            std::this_thread::sleep_for(10ms);
            return BytesOf(next);
        });
        EXPECT_EQ(card.GetStatusByte(1), 0x42);
    }
    EXPECT_EQ(LogOf(card), (Frames{Frame(2, 1, 0), next}));
    EXPECT_EQ(platform.Reports(), Reports{kDiscarded});
    platform.events.clear();

    // Nothing left over: the exchange after that reports nothing.
    {
        CardPlayer player(line, [&](const Bytes&) { return BytesOf(Frame(253, 1, 0x43)); });
        EXPECT_EQ(card.GetStatusByte(1), 0x43);
    }
    EXPECT_TRUE(platform.Reports().empty()) << testing::PrintToString(platform.Reports());
}

TEST_F(AnswersIn, AHalfFrameLeftOnTheLineIsDiscardedWithTheRest) {
    CRelayCard card;
    Open(card);
    card.SetWriteCommand(GET_PORT);
    card.SetWriteAddress(1);
    {
        CardPlayer player(line, [&](const Bytes&) {
            Bytes b = BytesOf(Frame(253, 1, 0x11));
            b.push_back(0xFD);  // a frame that starts and never ends
            return b;
        });
        EXPECT_EQ(card.SendWriteFrame(), 1);
    }
    std::this_thread::sleep_for(20ms);
    const RelayFrame next = Frame(253, 1, 0x12);
    {
        CardPlayer player(line, [&](const Bytes&) { return BytesOf(next); });
        EXPECT_EQ(card.SendWriteFrame(), 1);
    }
    EXPECT_EQ(LogOf(card), (Frames{Frame(2, 1, 0), next})) << "the stray byte shifted the frames";
    EXPECT_EQ(platform.Reports(), Reports{kDiscarded});
}

TEST_F(AnswersIn, TheQuietReadReadsWhatIsWaitingAsBeforeAndReportsNothing) {
    CRelayCard card;
    Open(card);
    card.SetExchangeEnd(End::QuietLine);
    const RelayFrame waiting = Frame(253, 1, 0x01);
    ASSERT_TRUE(line.Write(BytesOf(waiting)));
    std::this_thread::sleep_for(20ms);
    const RelayFrame answer = Frame(253, 1, 0x02);
    {
        CardPlayer player(line, [&](const Bytes&) { return BytesOf(answer); });
        card.SetWriteCommand(GET_PORT);
        card.SetWriteAddress(1);
        EXPECT_EQ(card.SendWriteFrame(), 1);
    }
    EXPECT_EQ(LogOf(card), (Frames{Frame(2, 1, 0), waiting, answer}));
    EXPECT_TRUE(platform.Reports().empty());
}

// The exchange's timeouts cannot be put back after the discard: reported,
// nothing sent, and a later exchange reads with the timeouts Init applied,
// not with the immediate rule that was left on the port.
TEST_F(AnswersIn, TimeoutsThatCannotBePutBackFailTheExchangeAndLeaveNoImmediateRead) {
    CRelayCard card;
    Open(card);
    card.SetWriteCommand(GET_PORT);
    card.SetWriteAddress(1);
    {
        RecordingPlatform refusing;
        morvane::ScopedPlatform inner(refusing);
        refusing.Refuse("SetCommTimeouts", EIO, 1);  // the immediate rule goes on, the restore fails
        EXPECT_EQ(card.SendWriteFrame(), 0);
        EXPECT_EQ(refusing.Reports(), Reports{"CRelayCard::WriteCommand : SetCommTimeouts"});
    }
    EXPECT_TRUE(line.Read(4, 50ms).empty()) << "a frame was sent";
    EXPECT_EQ(LogOf(card), Frames{Frame(2, 1, 0)});

    const RelayFrame answer = Frame(253, 1, 0x33);
    {
        CardPlayer player(line, [&](const Bytes&) {
            std::this_thread::sleep_for(10ms);
            return BytesOf(answer);
        });
        EXPECT_EQ(card.SendWriteFrame(), 1);
    }
    EXPECT_EQ(LogOf(card), (Frames{Frame(2, 1, 0), answer}));
    EXPECT_TRUE(platform.Reports().empty()) << testing::PrintToString(platform.Reports());
}

// The same commands on two simulated chains of three cards, one driver
// reading each exchange to the quiet line and one ending it when the
// answers are in: every log, result and byte alike, and the second far
// quicker.
TEST(ExchangeEndOnTheChain, TheLogIsTheQuietReadsAndOnlyTheWaitGoes) {
    RecordingPlatform platform;
    morvane::ScopedPlatform scope(platform);
    struct Step {
        const char* what;
        std::function<int(CRelayCard&)> run;
    };
    const Step steps[] = {
        {"set card 2", [](CRelayCard& c) { return c.SetRelays(2, 0x05); }},
        {"status of card 2", [](CRelayCard& c) { return int(c.GetStatusByte(2)); }},
        {"toggle every card", [](CRelayCard& c) { return c.RelayCardToggle(0x0F); }},
        {"relay 8 of card 3 on", [](CRelayCard& c) { return c.RelayOn(3, 8); }},
        {"options of card 1", [](CRelayCard& c) { return int(c.GetOptions(1)); }},
        {"SETUP again",
         [](CRelayCard& c) {
             c.SetWriteCommand(SETUP);
             c.SetWriteAddress(1);
             return c.SendWriteFrame();
         }},
        {"status of card 3", [](CRelayCard& c) { return int(c.GetStatusByte(3)); }},
    };
    struct Run {
        std::vector<Frames> logs;
        std::vector<int> results;
        std::vector<morvane::sim::CardState> cards;
        long long ms = 0;
    };
    auto runOn = [&](End end) {
        Run r;
        morvane::sim::ChainConfig config;
        config.cards = 3;
        morvane::sim::CardChain chain(config);
        if (!chain.Start()) {
            ADD_FAILURE() << chain.Error();
            return r;
        }
        CRelayCard card;
        card.SetExchangeEnd(end);
        const auto t = Clock::now();
        r.results.push_back(card.Init(chain.SlavePath().c_str()));
        r.logs.push_back(LogOf(card));
        for (const auto& step : steps) {
            r.results.push_back(step.run(card));
            r.logs.push_back(LogOf(card));
        }
        r.ms = MsSince(t);
        r.cards = chain.Cards();
        return r;
    };
    const Run quiet = runOn(End::QuietLine);
    const Run quick = runOn(End::AnswersIn);
    ASSERT_EQ(quiet.logs.size(), quick.logs.size());
    for (std::size_t i = 0; i < quiet.logs.size(); ++i) {
        const char* what = i == 0 ? "Init" : steps[i - 1].what;
        EXPECT_EQ(quick.logs[i], quiet.logs[i]) << what;
        EXPECT_EQ(quick.results[i], quiet.results[i]) << what;
        EXPECT_GE(quiet.logs[i].size(), 2u) << what << ": every step is answered";
    }
    ASSERT_EQ(quick.cards.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(int(quick.cards[k].relays), int(quiet.cards[k].relays)) << k;
    EXPECT_TRUE(platform.Reports().empty()) << testing::PrintToString(platform.Reports());
    EXPECT_GE(quiet.ms, 8 * 450);
    EXPECT_LT(quick.ms, 8 * 450 / 2) << "eight exchanges together took less than half of what their quiet reads cost";
}

}  // namespace
