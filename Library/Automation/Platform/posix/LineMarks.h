// With PARMRK on, the line discipline marks a line error (framing, parity,
// overrun, break) as FF 00 x and doubles a real FF. This turns such a
// marked stream back into data bytes and line errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace morvane {

struct MarkedDecode {
    std::size_t delivered = 0;  // bytes written to `out`
    bool lineError = false;     // stopped at a line error, which was taken out
};

// Takes whole bytes from the front of `raw` into `out` (at most `room`),
// stopping after a line error. An incomplete mark stays in `raw` until the
// rest of it arrives.
MarkedDecode DecodeMarked(std::deque<std::uint8_t>& raw, std::uint8_t* out, std::size_t room);

}  // namespace morvane
