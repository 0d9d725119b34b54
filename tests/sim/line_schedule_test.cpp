// The line schedule without a line: asked what is due and told what went out,
// as the chain's thread does, so that the times it gives can be checked
// exactly rather than raced against.
#include <gtest/gtest.h>

#include "LineSchedule.h"

using morvane::sim::detail::Clock;
using morvane::sim::detail::LineSchedule;
using morvane::sim::detail::Outgoing;
using namespace std::chrono_literals;

namespace {

Outgoing Stream(std::vector<std::uint8_t> bytes) {
    Outgoing o;
    o.type = Outgoing::Type::Stream;
    o.bytes = std::move(bytes);
    return o;
}

// Milliseconds from `from` to `t`, for a readable failure.
long long MsAfter(Clock::time_point t, Clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - from).count();
}

Outgoing Answer(std::vector<std::uint8_t> bytes, Clock::time_point notBefore) {
    Outgoing o;
    o.bytes = std::move(bytes);
    o.answer = 1;
    o.notBefore = notBefore;
    return o;
}

// A stream whose faults are replaced is dropped from the line before its next
// copy goes out. The answer queued behind it was held for the cards'
// processing delay, and must still be: the start the stream's copy had been
// given is not the answer's.
TEST(LineSchedule, ARunBehindADroppedStreamKeepsItsOwnStart) {
    for (const bool pace : {true, false}) {
        SCOPED_TRACE(pace ? "paced" : "unpaced");
        LineSchedule schedule(pace);
        const auto received = Clock::now();
        schedule.Enqueue({Stream({0x02, 0x01, 0x00, 0x03})}, 1);
        // The chain looks at the copy and finds it not yet due when the host's
        // next frame comes in.
        schedule.HandOver();
        const Outgoing answer = Answer({0xFD, 0x01, 0x00, 0xFC}, received + 300ms);
        schedule.Enqueue({answer}, 1);
        schedule.Discard();

        ASSERT_FALSE(schedule.Empty());
        EXPECT_EQ(schedule.Front().bytes, answer.bytes);
        EXPECT_GE(MsAfter(schedule.NextDue(Clock::now()), received), 300);
        EXPECT_GE(MsAfter(schedule.HandOver(), received), 300);
    }
}

}  // namespace
