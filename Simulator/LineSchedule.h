// When the chain's answers leave on the line: the frames of each exchange, as
// the faults left them, become runs of bytes that follow one another at the
// line rate. The schedule touches no descriptor; the chain asks it what is
// due, writes that, and tells it what went out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "FaultEffects.h"

namespace morvane::sim::detail {

// What actually goes to the line: a run of bytes sent at the line rate.
struct Chunk {
    std::vector<std::uint8_t> bytes;
    Clock::time_point notBefore{};
    Clock::duration pauseBefore{};
    bool endsFrame = true;
    bool drop = false;
    bool stream = false;
    int streamLeft = 0;  // copies still to follow; -1 without end
    unsigned generation = 0;
};

class LineSchedule {
public:
    // Without `pace` every run goes out as soon as it may start.
    explicit LineSchedule(bool pace) : m_pace(pace) {}

    // `generation` is that of the faults the exchange was given: a stream ends
    // as soon as they are replaced.
    void Enqueue(std::vector<Outgoing> outs, unsigned generation);

    bool Empty() const { return m_queue.empty(); }
    // Only while not Empty().
    const Chunk& Front() const { return m_queue.front(); }
    // Bytes of Front() already written.
    std::size_t Sent() const { return m_sent; }
    // When Front() next needs the chain: its run handed over, or its drop
    // looked at again.
    Clock::time_point NextDue(Clock::time_point now) const;

    // For a drop at the front: whether the line may go now. `hostReadAll`
    // tells whether the host has read everything sent before it.
    bool DropDue(Clock::time_point now, bool hostReadAll);
    // For a run at the front: when it is handed over to the line. Its start
    // is fixed at the first call and holds until the run is out.
    Clock::time_point HandOver();
    // `n` more bytes of the front run went out at `now`, the run having been
    // due at `handOver`. True when the whole run is out and off the queue
    // (with a stream's next copy queued behind it).
    bool Written(std::size_t n, Clock::time_point handOver, Clock::time_point now);
    // Takes the front chunk off the queue unsent.
    void Discard();
    // Forgets everything queued; the line stays busy as long as it was.
    void Clear();

private:
    // When the last byte of a run starting at `start` has crossed the line.
    // The run is handed over whole then: a host never sees half a frame
    // unless a fault cuts it, even when the chain's thread is held up
    // mid-frame.
    Clock::time_point Arrival(Clock::time_point start, const Chunk& c) const;

    bool m_pace;
    std::deque<Chunk> m_queue;
    std::size_t m_sent = 0;  // bytes of m_queue.front() already written
    bool m_started = false;
    Clock::time_point m_start{};
    Clock::time_point m_lineFree{};
};

}  // namespace morvane::sim::detail
