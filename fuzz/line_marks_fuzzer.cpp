// The decoder of a PARMRK-marked stream, fed as the line delivers it: in
// pieces of any size, drained into buffers of any size. Whatever the pieces
// and the buffers, the data bytes and line errors that come out must be those
// of the whole stream decoded at once, in the same order; no call may write
// past its buffer, and a decoder that has room left stops only at a line
// error or at a mark whose rest has not arrived.
//
// Input: a byte that sets the largest piece (1 to 16 bytes), a byte that
// seeds the sizes of the pieces and buffers (0 to 8 bytes: an empty buffer
// is asked too), then the marked stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "LineMarks.h"

namespace {

constexpr int kLineError = -1;

// The stream decoded at once: each data byte, and kLineError for each line
// error, in the order they stand; `pending` is the tail that is the start of
// a mark still waiting for the rest.
struct WholeDecode {
    std::vector<int> events;
    std::vector<std::uint8_t> pending;
};

WholeDecode DecodeAtOnce(const std::uint8_t* s, std::size_t n) {
    WholeDecode d;
    std::size_t i = 0;
    while (i < n) {
        const std::size_t left = n - i;
        if (s[i] != 0xFF) {
            d.events.push_back(s[i]);
            i += 1;
        } else if (left == 1 || (left == 2 && s[i + 1] == 0x00)) {
            d.pending.assign(s + i, s + n);
            break;
        } else if (s[i + 1] == 0xFF) {
            d.events.push_back(0xFF);  // a doubled FF is one data byte
            i += 2;
        } else if (s[i + 1] == 0x00) {
            d.events.push_back(kLineError);  // FF 00 x: x is the line's, not data
            i += 3;
        } else {
            d.events.push_back(0xFF);  // FF y: the FF is data, y starts afresh
            i += 1;
        }
    }
    return d;
}

std::string Shown(const std::vector<int>& events) {
    std::string s;
    for (int e : events) s += e == kLineError ? std::string(" ERR") : " " + std::to_string(e);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t largestPiece = data[0] % 16 + 1;
    std::uint32_t state = data[1] * 2654435761u + 1;
    const auto next = [&](std::uint32_t range) {
        state = state * 1664525u + 1013904223u;
        return (state >> 16) % range;
    };
    const std::uint8_t* stream = data + 2;
    const std::size_t length = size - 2;

    std::deque<std::uint8_t> raw;
    std::vector<int> events;
    std::size_t fed = 0;
    while (fed < length) {
        const std::size_t piece = std::min<std::size_t>(next(largestPiece) + 1, length - fed);
        raw.insert(raw.end(), stream + fed, stream + fed + piece);
        fed += piece;
        while (true) {
            const std::size_t room = next(9);
            if (room == 0) {
                const std::deque<std::uint8_t> before = raw;
                const morvane::MarkedDecode r = morvane::DecodeMarked(raw, nullptr, 0);
                FUZZ_CHECK(r.delivered == 0 && !r.lineError && raw == before,
                           "a call without room took bytes from the stream");
                continue;
            }
            // Exactly `room` bytes, so that AddressSanitizer sees a write past it.
            std::vector<std::uint8_t> out(room);
            const morvane::MarkedDecode r = morvane::DecodeMarked(raw, out.data(), room);
            FUZZ_CHECK(r.delivered <= room,
                       std::to_string(r.delivered) + " bytes into a buffer of " + std::to_string(room));
            events.insert(events.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(r.delivered));
            if (r.lineError) events.push_back(kLineError);
            if (r.delivered == 0 && !r.lineError) break;
        }
        // With room left, what stays behind can only be a mark's beginning.
        const bool partialMark =
            raw.empty() || (raw.size() == 1 && raw[0] == 0xFF) || (raw.size() == 2 && raw[0] == 0xFF && raw[1] == 0x00);
        FUZZ_CHECK(partialMark, std::to_string(raw.size()) + " bytes left undecoded with room to spare");
    }

    const WholeDecode whole = DecodeAtOnce(stream, length);
    FUZZ_CHECK(events == whole.events,
               "decoded in pieces:" + Shown(events) + "\n     decoded at once:" + Shown(whole.events));
    FUZZ_CHECK(std::vector<std::uint8_t>(raw.begin(), raw.end()) == whole.pending,
               "the decoder kept " + std::to_string(raw.size()) + " bytes, a partial mark is " +
                   std::to_string(whole.pending.size()));
    return 0;
}
