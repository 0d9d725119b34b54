// The rules every kind of port shares, as pure functions: when a read or a
// write gives up, and how a line marked for errors turns back into bytes.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "LineMarks.h"
#include "ReadTimeouts.h"

namespace {

using namespace std::chrono_literals;
using morvane::PortClock;
using Ms = std::chrono::milliseconds;

// Each case lists the five COMMTIMEOUTS fields in Win32 order and the byte count asked for; for
// the driver's timeouts, a read of 4 bytes gives a total of 50 × 4 + 250 = 450 ms and a 50 ms gap
// limit.
TEST(ReadRule, FollowsTheWin32TimeoutTable) {
    constexpr DWORD M = MAXDWORD;
    struct Case {
        const char* what;
        COMMTIMEOUTS timeouts;
        DWORD count;
        bool immediate;
        // An empty optional means no limit of that kind, so the read may wait for ever on that
        // count.
        std::optional<Ms> total;
        std::optional<Ms> interval;
    } cases[] = {
        {"the driver's timeouts, one frame", {50, 50, 250, 50, 250}, 4, false, 450ms, 50ms},
        {"total only", {0, 10, 5, 0, 0}, 3, false, 35ms, std::nullopt},
        {"constant only", {0, 0, 7, 0, 0}, 100, false, 7ms, std::nullopt},
        {"interval only: waits for the first byte for ever", {20, 0, 0, 0, 0}, 4, false, std::nullopt, 20ms},
        {"nothing set: waits for ever", {0, 0, 0, 0, 0}, 4, false, std::nullopt, std::nullopt},
        {"MAXDWORD, 0, 0: returns at once", {M, 0, 0, 0, 0}, 4, true, std::nullopt, std::nullopt},
        {"MAXDWORD interval with a total: no gap limit", {M, 0, 30, 0, 0}, 4, false, 30ms, std::nullopt},
        {"a huge product does not wrap", {0, M, M, 0, 0}, M, false, Ms(std::uint64_t(M) * M + M), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The count is passed because the total multiplier scales with the bytes requested, as the
        // "total only" case shows: 10 × 3 + 5 = 35 ms.
        const auto rule = morvane::ReadRuleOf(c.timeouts, c.count);
        EXPECT_EQ(rule.immediate, c.immediate);
        EXPECT_EQ(rule.total, c.total);
        EXPECT_EQ(rule.interval, c.interval);
    }
}

// With a byte at t0 + 100 ms, the gap deadline is 100 + 50 = 150 ms, earlier than the 450 ms
// total; with one at t0 + 420 ms, the gap would end at 470 ms, so the total wins.
TEST(ReadDeadline, IsTheEarlierOfTotalAndGapOnceAByteHasCome) {
    const auto t0 = PortClock::time_point{} + 1000s;
    const morvane::ReadRule both{false, 450ms, 50ms};
    EXPECT_EQ(morvane::ReadDeadline(both, t0, std::nullopt), t0 + 450ms) << "no byte yet: the gap does not run";
    EXPECT_EQ(morvane::ReadDeadline(both, t0, t0 + 100ms), t0 + 150ms);
    EXPECT_EQ(morvane::ReadDeadline(both, t0, t0 + 420ms), t0 + 450ms) << "the total still bounds a late byte";

    const morvane::ReadRule gapOnly{false, std::nullopt, 20ms};
    EXPECT_EQ(morvane::ReadDeadline(gapOnly, t0, std::nullopt), std::nullopt);
    EXPECT_EQ(morvane::ReadDeadline(gapOnly, t0, t0 + 5ms), t0 + 25ms);

    // An immediate rule yields the start time itself, whatever has arrived, so the read ends
    // without waiting.
    const morvane::ReadRule immediate{true, std::nullopt, std::nullopt};
    EXPECT_EQ(morvane::ReadDeadline(immediate, t0, t0 + 5ms), t0);
}

// Write timeouts have no gap rule, only multiplier × count + constant; with both zero there is no
// limit at all.
TEST(WriteLimit, IsMultiplierTimesCountPlusConstantOrNone) {
    EXPECT_EQ(morvane::WriteLimit({0, 0, 0, 50, 250}, 4), Ms(450));
    EXPECT_EQ(morvane::WriteLimit({0, 0, 0, 0, 0}, 4), std::nullopt);
    // MAXDWORD × 2 only fits in 64 bits, so this checks that the product is not computed in a
    // DWORD.
    EXPECT_EQ(morvane::WriteLimit({0, 0, 0, MAXDWORD, 0}, 2), Ms(2 * std::uint64_t(MAXDWORD)));
}

// Raw bytes come from a line that marks errors: FF FF stands for one data byte, and FF 00 x for a
// line error in place of x.
TEST(MarkedLine, DecodesDataBytesAndLineErrors) {
    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        const char* what;
        Bytes raw;
        std::size_t room;
        Bytes delivered;
        bool lineError;
        Bytes left;
    } cases[] = {
        {"plain bytes", {1, 2, 3}, 8, {1, 2, 3}, false, {}},
        {"a doubled FF is one data byte", {0xFF, 0xFF, 7}, 8, {0xFF, 7}, false, {}},
        {"FF 00 x is a line error, the bytes before it delivered", {5, 0xFF, 0x00, 0x41, 6}, 8, {5}, true, {6}},
        {"an incomplete mark waits", {9, 0xFF}, 8, {9}, false, {0xFF}},
        {"an incomplete error mark waits", {0xFF, 0x00}, 8, {}, false, {0xFF, 0x00}},
        {"a lone FF before another byte is data", {0xFF, 0x12}, 8, {0xFF, 0x12}, false, {}},
        {"no more than the room", {1, 2, 3, 4, 5}, 4, {1, 2, 3, 4}, false, {5}},
        {"a doubled FF is not split by the room", {1, 0xFF, 0xFF}, 2, {1, 0xFF}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::deque<std::uint8_t> raw(c.raw.begin(), c.raw.end());
        Bytes out(c.room, 0xEE);
        // DecodeMarked consumes from the front of the deque and leaves whatever it could not yet
        // decode or had no room for.
        const auto r = morvane::DecodeMarked(raw, out.data(), c.room);
        out.resize(r.delivered);
        EXPECT_EQ(out, c.delivered);
        EXPECT_EQ(r.lineError, c.lineError);
        // In the error case, {5, FF, 00, 41, 6} delivers 5, drops the three-byte mark, and leaves
        // 6 for the next call.
        EXPECT_EQ(Bytes(raw.begin(), raw.end()), c.left);
    }
}

}  // namespace
