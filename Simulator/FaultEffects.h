// What the faults do to the frames that one exchange sends back, before
// they are put on the line.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "CardChain.h"
#include "ChainModel.h"

namespace morvane::sim::detail {

using Clock = std::chrono::steady_clock;

// One frame (or marker) of an exchange on its way to the line.
struct Outgoing {
    enum class Type { Frame, Drop, Stream };
    Type type = Type::Frame;
    std::vector<std::uint8_t> bytes;
    int answer = 0;  // the chain's answer it came from, counted from 1; 0 for added ones
    Clock::time_point notBefore{};
    Clock::duration pauseBefore{};
    int gapAfter = 0;  // bytes sent before the gap; 0 for none
    Clock::duration gap{};
    int streamCount = 0;
};

// `outs` are the frames the exchange sends back so far, in order, answering
// the host's `hostFrame`.
void ApplyFault(const Fault& f, std::vector<Outgoing>& outs, const Frame& hostFrame);

}  // namespace morvane::sim::detail
