/*
 * Rewrites the list of frames one exchange sends back so that one fault shows on the line. Frames
 * can be dropped, corrupted, cut, split by a pause, delayed, copied, followed by a stream, or cut
 * off by a hang-up marker. A fault's `frame` picks an answer by its number from 1, and 0 picks
 * every answer. Copies added here carry answer 0, so no numbered fault picks them later. Timing is
 * only recorded on the entries, for the line schedule to honour.
 */
#include "FaultEffects.h"

#include <cstddef>

namespace morvane::sim::detail {
namespace {

// A negative ms asks for this default: 100 ms for a gap, 600 ms for a late answer, and no pause
// for the rest.
int DefaultMs(FaultKind kind) {
    switch (kind) {
    case FaultKind::Gap: return 100;
    case FaultKind::Late: return 600;
    default: return 0;
    }
}

// Only real frames can be hit; stream and drop markers never match.
bool Matches(const Fault& f, const Outgoing& o) {
    return o.type == Outgoing::Type::Frame && (f.frame == 0 || f.frame == o.answer);
}

// Position of the chain's answer `answer` in `outs`, or outs.size().
std::size_t FindAnswer(const std::vector<Outgoing>& outs, int answer) {
    for (std::size_t i = 0; i < outs.size(); ++i)
        if (outs[i].type == Outgoing::Type::Frame && outs[i].answer == answer) return i;
    return outs.size();
}

// These are the bytes a copy or stream repeats: the last non-empty frame, or the host's own frame
// when nothing is left to answer.
std::vector<std::uint8_t> LastFrameOr(const std::vector<Outgoing>& outs, const Frame& fallback) {
    for (auto it = outs.rbegin(); it != outs.rend(); ++it)
        if (it->type == Outgoing::Type::Frame && !it->bytes.empty()) return it->bytes;
    return {fallback.begin(), fallback.end()};
}

}  // namespace

void ApplyFault(const Fault& f, std::vector<Outgoing>& outs, const Frame& hostFrame) {
    const int ms = f.ms < 0 ? DefaultMs(f.kind) : f.ms;
    const auto delay = std::chrono::milliseconds(ms);
    switch (f.kind) {
    case FaultKind::NoAnswer: std::erase_if(outs, [&](const Outgoing& o) { return Matches(f, o); }); break;
    case FaultKind::BadChecksum:
        // Inverting the fourth byte always breaks the XOR checksum; frames already cut shorter are
        // left alone.
        for (auto& o : outs)
            if (Matches(f, o) && o.bytes.size() == 4) o.bytes[3] ^= 0xFF;
        break;
    case FaultKind::Truncate:
        for (auto& o : outs)
            if (Matches(f, o) && o.bytes.size() > static_cast<std::size_t>(f.bytes))
                o.bytes.resize(static_cast<std::size_t>(f.bytes));
        break;
    case FaultKind::Gap:
        // With bytes=1, a 4-byte frame sends one byte, waits `gap`, then sends the other three;
        // frames no longer than `bytes` get no gap.
        for (auto& o : outs)
            if (Matches(f, o) && o.bytes.size() > static_cast<std::size_t>(f.bytes)) {
                o.gapAfter = f.bytes;
                o.gap = delay;
            }
        break;
    case FaultKind::Late: {
        std::size_t at = 0;
        // With frame 0 the first entry is delayed; an answer number not present delays nothing.
        if (f.frame != 0) at = FindAnswer(outs, f.frame);
        if (at < outs.size()) outs[at].notBefore += delay;
        break;
    }
    case FaultKind::Extra: {
        std::size_t at = outs.size();
        Outgoing extra;
        // Copies go right after the copied answer; otherwise they are appended at the end,
        // repeating the last frame.
        if (f.frame != 0 && (at = FindAnswer(outs, f.frame)) < outs.size())
            extra.bytes = outs[at++].bytes;
        else
            extra.bytes = LastFrameOr(outs, hostFrame);
        std::vector<Outgoing> extras(static_cast<std::size_t>(f.count), extra);
        // CheckFault keeps count at 1 or more, so front() exists; only the first copy waits.
        extras.front().pauseBefore = delay;
        outs.insert(outs.begin() + static_cast<std::ptrdiff_t>(at), extras.begin(), extras.end());
        break;
    }
    case FaultKind::Stream: {
        Outgoing stream;
        stream.type = Outgoing::Type::Stream;
        stream.bytes = LastFrameOr(outs, hostFrame);
        stream.streamCount = f.count;
        outs.push_back(std::move(stream));
        break;
    }
    case FaultKind::DropLine: {
        // Frame 0 drops everything; an answer number not present keeps every frame and only
        // appends the hang-up.
        const std::size_t at = f.frame == 0 ? 0 : FindAnswer(outs, f.frame);
        outs.erase(outs.begin() + static_cast<std::ptrdiff_t>(at), outs.end());
        Outgoing drop;
        drop.type = Outgoing::Type::Drop;
        outs.push_back(std::move(drop));
        break;
    }
    }
}

}  // namespace morvane::sim::detail
