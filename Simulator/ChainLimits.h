// Limits that both the chain's configuration and the fault language hold to.
#pragma once

namespace morvane::sim::detail {

// The longest pause anything in the chain takes: a card's processing delay
// or a fault's.
inline constexpr int kMaxDelayMs = 60'000;

}  // namespace morvane::sim::detail
