// How a program shows text it was given (an argument, a line it read) in a
// message for a terminal: control characters and bytes that are no UTF-8 as
// \xNN, so that input cannot drive the terminal, and a long argument cut
// short. relayctl, relaysim and the dialog's command line share it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace morvane {

// The length of the UTF-8 sequence at `at`, or 0 when it is none (cut
// short, overlong, a surrogate, above U+10FFFF).
inline std::size_t Utf8Length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

// `text` for a terminal: UTF-8 characters as they are, control characters
// (C0, DEL and C1) and bytes that are no UTF-8 as \xNN.
inline std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = Utf8Length(text, at);
        const auto lead = static_cast<unsigned char>(text[at]);
        // U+0080 to U+009F are C2 80 to C2 9F: terminals take some of them
        // (CSI, OSC) for escape sequences as they take ESC.
        const bool control = length == 1
                                 ? lead < 0x20 || lead == 0x7F
                                 : length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
        if (length == 0 || control) {
            for (std::size_t i = 0; i < std::max<std::size_t>(length, 1); ++i) {
                static constexpr char kDigits[] = "0123456789abcdef";
                const auto b = static_cast<unsigned char>(text[at + i]);
                out += "\\x";
                out += kDigits[b >> 4];
                out += kDigits[b & 15];
            }
            at += std::max<std::size_t>(length, 1);
            continue;
        }
        out.append(text.substr(at, length));
        at += length;
    }
    return out;
}

// An argument echoed in a message: quoted, made printable, and cut after
// 40 characters (never inside one).
inline std::string Quote(std::string_view text) {
    constexpr std::size_t kShown = 40;
    std::size_t end = 0;
    std::size_t characters = 0;
    for (; end < text.size() && characters < kShown; ++characters)
        end += std::max<std::size_t>(Utf8Length(text, end), 1);
    if (end == text.size()) return "'" + Printable(text) + "'";
    return "'" + Printable(text.substr(0, end)) + "...' (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace morvane
