// The fault language: the names of the faults, what makes one sound, and the
// text form relaysim takes on its command line.
#include <charconv>
#include <string>

#include "ArgumentText.h"
#include "CardChain.h"
#include "ChainLimits.h"

namespace morvane::sim {
namespace {

using detail::kMaxDelayMs;

// This is the upper bound for an answer number and for the extra and stream counts.
constexpr int kMaxFrameCount = 100'000;

}  // namespace

const char* FaultKindName(FaultKind kind) {
    switch (kind) {
    case FaultKind::NoAnswer: return "no-answer";
    case FaultKind::BadChecksum: return "bad-checksum";
    case FaultKind::Truncate: return "truncate";
    case FaultKind::Gap: return "gap";
    case FaultKind::Extra: return "extra";
    case FaultKind::Late: return "late";
    case FaultKind::Stream: return "stream";
    case FaultKind::DropLine: return "drop";
    }
    // Reached only for a value outside the listed kinds.
    return "?";
}

// It matches against the same names FaultKindName prints, so the two cannot disagree; the match is
// exact and case-sensitive.
std::optional<FaultKind> ParseFaultKind(std::string_view name) {
    for (FaultKind k : {FaultKind::NoAnswer, FaultKind::BadChecksum, FaultKind::Truncate, FaultKind::Gap,
                        FaultKind::Extra, FaultKind::Late, FaultKind::Stream, FaultKind::DropLine})
        if (name == FaultKindName(k)) return k;
    return std::nullopt;
}

std::string CheckFault(const Fault& f) {
    const std::string kind = FaultKindName(f.kind);
    // The kind is read back through its own name, which rejects any value that FaultKindName
    // prints as "?".
    if (!ParseFaultKind(kind)) return "unknown fault kind";
    if (f.frame < 0 || f.frame > kMaxFrameCount) return kind + ": frame must be 0 to " + std::to_string(kMaxFrameCount);
    if ((f.kind == FaultKind::Truncate || f.kind == FaultKind::Gap) && (f.bytes < 1 || f.bytes > 3))
        return kind + ": bytes must be 1 to 3";
    if (f.kind == FaultKind::Extra && (f.count < 1 || f.count > kMaxFrameCount))
        return kind + ": count must be 1 to " + std::to_string(kMaxFrameCount);
    if (f.kind == FaultKind::Stream && (f.count < 0 || f.count > kMaxFrameCount))
        return kind + ": count must be 0 (without end) to " + std::to_string(kMaxFrameCount);
    // -1 is the sentinel for the kind's default delay, so it passes here; any other negative is
    // rejected.
    if (f.ms != -1 && (f.ms < 0 || f.ms > kMaxDelayMs))
        return kind + ": ms must be 0 to " + std::to_string(kMaxDelayMs);
    // Gap and late need a real pause: an explicit 0 is refused, while -1 still picks 100 or 600
    // ms.
    if ((f.kind == FaultKind::Gap || f.kind == FaultKind::Late) && f.ms == 0) return kind + ": ms must be at least 1";
    if (f.exchanges < 0) return kind + ": exchanges must not be negative";
    if (f.skip < 0) return kind + ": skip must not be negative";
    return {};
}

// The format is KIND or KIND:KEY=VALUE,..., so "truncate:frame=2,bytes=1" cuts the chain's second
// answer to its first byte. Keys not given keep Fault's own values, and a repeated key takes its
// last value.
std::optional<Fault> ParseFault(std::string_view spec, std::string* error) {
    auto fail = [&](std::string why) -> std::optional<Fault> {
        // `error` may be null when only success matters.
        if (error) *error = "fault " + morvane::Quote(spec) + ": " + why;
        return std::nullopt;
    };
    const auto colon = spec.find(':');
    const std::string_view kindName = spec.substr(0, colon);
    const auto kind = ParseFaultKind(kindName);
    if (!kind)
        return fail("unknown fault " + morvane::Quote(kindName) +
                    " (no-answer, bad-checksum, truncate, gap, extra, late, stream, drop)");
    Fault f;
    f.kind = *kind;
    // Without a colon, the whole spec is the kind name.
    std::string_view rest = colon == std::string_view::npos ? std::string_view{} : spec.substr(colon + 1);
    if (colon != std::string_view::npos && rest.empty()) return fail("nothing after ':'");
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        // A trailing comma leaves `rest` empty and ends the loop, so "gap:bytes=2," is accepted;
        // an empty item between commas fails below for lacking '='.
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) return fail(morvane::Quote(item) + " is not KEY=VALUE");
        const std::string_view key = item.substr(0, eq);
        const std::string_view text = item.substr(eq + 1);
        int value = 0;
        // from_chars accepts a leading '-' but not '+' or spaces; a value beyond int's range sets
        // ec and is refused.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // end must reach the end of the text, so "3x" is not read as 3.
        if (text.empty() || ec != std::errc() || end != text.data() + text.size())
            return fail(morvane::Quote(text) + " is not a number");
        if (key == "frame")
            f.frame = value;
        else if (key == "bytes")
            f.bytes = value;
        else if (key == "count")
            f.count = value;
        else if (key == "ms")
            f.ms = value;
        else if (key == "exchanges")
            f.exchanges = value;
        else if (key == "skip")
            f.skip = value;
        else
            return fail("unknown key " + morvane::Quote(key));
    }
    // Range checks come last, after every key is read.
    if (std::string why = CheckFault(f); !why.empty()) return fail(why);
    return f;
}

}  // namespace morvane::sim
