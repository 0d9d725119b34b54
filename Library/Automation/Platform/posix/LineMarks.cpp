/*
 * Turns a PARMRK-marked stream back into data and line errors, taking from the front of `raw` and
 * stopping at the first error, so a read can fail after the bytes before it.
 */
#include "LineMarks.h"

namespace morvane {

MarkedDecode DecodeMarked(std::deque<std::uint8_t>& raw, std::uint8_t* out, std::size_t room) {
    MarkedDecode r;
    while (r.delivered < room && !raw.empty()) {
        if (raw[0] != 0xFF) {
            out[r.delivered++] = raw.front();
            raw.pop_front();
        } else if (raw.size() >= 2 && raw[1] == 0xFF) {
            out[r.delivered++] = 0xFF;
            raw.erase(raw.begin(), raw.begin() + 2);
        } else if (raw.size() >= 3 && raw[1] == 0x00) {
            raw.erase(raw.begin(), raw.begin() + 3);
            r.lineError = true;
            break;
        } else if (raw.size() >= 2 && raw[1] != 0x00) {
            out[r.delivered++] = raw.front();  // a lone FF cannot come from the line discipline
            raw.pop_front();
        } else {
            // A lone FF or FF 00 at the end stays in `raw` until the rest arrives.
            break;
        }
    }
    return r;
}

}  // namespace morvane
