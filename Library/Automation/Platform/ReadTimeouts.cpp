/*
 * Turns a port's COMMTIMEOUTS into the limits that PolledPort's read and write loops keep. A read
 * calls ReadRuleOf once at its start, then calls ReadDeadline on every pass with the time its last
 * byte came. A write asks WriteLimit once for its whole budget.
 */
#include "ReadTimeouts.h"

#include <cstdint>

namespace morvane {

ReadRule ReadRuleOf(const COMMTIMEOUTS& t, DWORD count) {
    ReadRule rule;
    // Only MAXDWORD, 0, 0 is immediate; MAXDWORD with constant 500 gets a 500 ms total and, below,
    // no gap limit.
    if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0) {
        rule.immediate = true;
        return rule;
    }
    // The product is taken in 64 bits: a large multiplier times a large
    // count must not wrap round to a short wait.
    const std::uint64_t total = std::uint64_t(t.ReadTotalTimeoutMultiplier) * count + t.ReadTotalTimeoutConstant;
    // A total of 0 means no total limit: multiplier 0, constant 0 waits for ever.
    if (total != 0) rule.total = std::chrono::milliseconds(total);
    if (t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != MAXDWORD)
        rule.interval = std::chrono::milliseconds(t.ReadIntervalTimeout);
    return rule;
}

std::optional<PortClock::time_point> ReadDeadline(const ReadRule& rule, PortClock::time_point start,
                                                  std::optional<PortClock::time_point> lastByte) {
    if (rule.immediate) return start;
    std::optional<PortClock::time_point> deadline;
    if (rule.total) deadline = start + *rule.total;
    // The earlier limit wins: total 1000 ms, interval 50 ms and a last byte at 300 ms give a
    // deadline at 350 ms.
    if (rule.interval && lastByte) {
        const auto gap = *lastByte + *rule.interval;
        if (!deadline || gap < *deadline) deadline = gap;
    }
    return deadline;
}

std::optional<std::chrono::milliseconds> WriteLimit(const COMMTIMEOUTS& t, DWORD count) {
    const std::uint64_t total = std::uint64_t(t.WriteTotalTimeoutMultiplier) * count + t.WriteTotalTimeoutConstant;
    // With no limit, the write waits for room for as long as it takes.
    if (total == 0) return std::nullopt;
    return std::chrono::milliseconds(total);
}

}  // namespace morvane
