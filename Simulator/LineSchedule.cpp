#include "LineSchedule.h"

#include <algorithm>
#include <utility>

namespace morvane::sim::detail {
namespace {

using namespace std::chrono_literals;

// 19200 baud with a start bit, 8 data bits and a stop bit: 10 bit times a byte.
constexpr std::chrono::nanoseconds kByteTime{10'000'000'000LL / 19200};
// A hang-up throws away whatever the host has not read yet, so the line is
// dropped only once the frames before it have been read, or after this long.
constexpr auto kDropWaitLimit = 1s;
// Bytes written to the master reach the slave's input queue a moment later,
// through a kernel worker that a busy machine runs late: until then the
// queue looks empty although the host has not had them.
constexpr auto kDropSettle = 100ms;

}  // namespace

void LineSchedule::Enqueue(std::vector<Outgoing> outs, unsigned generation) {
    for (auto& o : outs) {
        Chunk c;
        c.notBefore = o.notBefore;
        c.pauseBefore = o.pauseBefore;
        if (o.type == Outgoing::Type::Drop) {
            c.drop = true;
            m_queue.push_back(std::move(c));
            continue;
        }
        if (o.type == Outgoing::Type::Stream) {
            c.bytes = std::move(o.bytes);
            c.stream = true;
            c.streamLeft = o.streamCount == 0 ? -1 : o.streamCount - 1;
            c.generation = generation;
            m_queue.push_back(std::move(c));
            continue;
        }
        if (o.bytes.empty()) continue;
        if (o.gapAfter > 0) {
            const auto split = o.bytes.begin() + o.gapAfter;
            Chunk tail;
            tail.bytes.assign(split, o.bytes.end());
            tail.pauseBefore = o.gap;
            c.bytes.assign(o.bytes.begin(), split);
            c.endsFrame = false;
            m_queue.push_back(std::move(c));
            m_queue.push_back(std::move(tail));
            continue;
        }
        c.bytes = std::move(o.bytes);
        m_queue.push_back(std::move(c));
    }
}

Clock::time_point LineSchedule::NextDue(Clock::time_point now) const {
    const Chunk& c = m_queue.front();
    if (c.drop) return std::max(m_lineFree + kDropSettle, now + 2ms);
    return Arrival(m_started ? m_start : std::max(c.notBefore, m_lineFree + c.pauseBefore), c);
}

bool LineSchedule::DropDue(Clock::time_point now, bool hostReadAll) {
    if (!m_started) {
        m_start = std::max(m_lineFree, now);
        m_started = true;
    }
    return (now >= m_lineFree + kDropSettle && hostReadAll) || now >= m_start + kDropWaitLimit;
}

Clock::time_point LineSchedule::HandOver() {
    const Chunk& c = m_queue.front();
    if (!m_started) {
        m_start = std::max(c.notBefore, m_lineFree + c.pauseBefore);
        m_started = true;
    }
    return Arrival(m_start, c);
}

bool LineSchedule::Written(std::size_t n, Clock::time_point handOver, Clock::time_point now) {
    m_sent += n;
    // The line's own schedule, not the moment the thread woke: a late
    // wake-up must not push every later frame back too.
    m_lineFree = m_pace ? handOver : now;
    if (m_sent < m_queue.front().bytes.size()) return false;

    Chunk done = std::move(m_queue.front());
    m_queue.pop_front();
    m_sent = 0;
    m_started = false;
    if (done.stream && done.streamLeft != 0) {
        Chunk next;
        next.bytes = std::move(done.bytes);
        next.stream = true;
        next.streamLeft = done.streamLeft < 0 ? -1 : done.streamLeft - 1;
        next.generation = done.generation;
        m_queue.push_back(std::move(next));
    }
    return true;
}

void LineSchedule::Discard() {
    m_queue.pop_front();
    // The start fixed for the discarded chunk is not that of the one behind
    // it, which would otherwise skip its cards' delay and its pauses.
    m_sent = 0;
    m_started = false;
}

void LineSchedule::Clear() {
    m_queue.clear();
    m_sent = 0;
    m_started = false;
}

Clock::time_point LineSchedule::Arrival(Clock::time_point start, const Chunk& c) const {
    return m_pace ? start + kByteTime * static_cast<long>(c.bytes.size()) : start;
}

}  // namespace morvane::sim::detail
