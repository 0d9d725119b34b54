// The Win32 rule for when a read or a write on a port gives up, as a pure
// function of the port's timeouts, so that every kind of port keeps time the
// same way.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "CommTypes.h"

namespace morvane {

using PortClock = std::chrono::steady_clock;

struct ReadRule {
    // MAXDWORD, 0, 0: take what has already arrived and return at once.
    bool immediate = false;
    // Measured from the start of the read; none: no total limit.
    std::optional<std::chrono::milliseconds> total;
    // Measured from the last byte, once one has come; none: no gap limit.
    std::optional<std::chrono::milliseconds> interval;
};

ReadRule ReadRuleOf(const COMMTIMEOUTS& timeouts, DWORD count);

// When a read that began at `start`, and whose last byte (if any) came at
// `lastByte`, gives up; none: it waits for ever. An immediate read's
// deadline is its start.
std::optional<PortClock::time_point> ReadDeadline(const ReadRule& rule, PortClock::time_point start,
                                                  std::optional<PortClock::time_point> lastByte);

// An immediate read takes what has arrived, but a peer that keeps sending
// bytes that are no data (Telnet commands) would keep it taking for ever:
// it ends after this much of the wire, or this long, whichever comes first.
inline constexpr std::size_t kImmediateWireBytes = 4096;
inline constexpr std::chrono::milliseconds kImmediateTime{10};

// How long a write of `count` bytes may take; none: no limit.
std::optional<std::chrono::milliseconds> WriteLimit(const COMMTIMEOUTS& timeouts, DWORD count);

}  // namespace morvane
