/*
 * Builds relay frames and their four wire bytes, joins byte runs, formats bytes and frames as text
 * for failure messages, and copies a driver's frame log into a vector.
 */
#include "Frames.h"

#include <cstdio>

RelayFrame Frame(int c, int a, int d, int s) {
    return RelayFrame{static_cast<BYTE>(c), static_cast<BYTE>(a), static_cast<BYTE>(d), static_cast<BYTE>(s)};
}

// The checksum is the XOR of the three fields: Frame(1, 254, 10) gets 0x01 ^ 0xFE ^ 0x0A = 0xF5,
// that is 245.
RelayFrame Frame(int c, int a, int d) { return Frame(c, a, d, (c ^ a ^ d) & 0xFF); }

Bytes FrameBytes(int c, int a, int d) { return BytesOf(Frame(c, a, d)); }

Bytes BytesOf(const RelayFrame& f) { return {f.Command, f.Address, f.Data, f.Checksum}; }

Bytes BytesOf(const void* object, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(object);
    return Bytes(p, p + size);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes Concat(std::initializer_list<RelayFrame> frames) {
    Bytes all;
    for (const auto& f : frames) {
        const Bytes b = BytesOf(f);
        all.insert(all.end(), b.begin(), b.end());
    }
    return all;
}

std::string Hex(const Bytes& b) {
    std::string s;
    char buf[4];
    for (auto v : b) {
        // Each byte gives three characters plus the terminator, which fits buf exactly; the
        // trailing blank is removed below.
        std::snprintf(buf, sizeof buf, "%02X ", v);
        s += buf;
    }
    if (!s.empty()) s.pop_back();
    return s;
}

std::string Describe(const RelayFrame& f) {
    return "{" + std::to_string(f.Command) + ", " + std::to_string(f.Address) + ", " + std::to_string(f.Data) + ", " +
           std::to_string(f.Checksum) + "}";
}

std::vector<RelayFrame> LogOf(CRelayCard& card) {
    std::vector<RelayFrame> out;
    // The push is allowed while the size is still kLongestLog, so the vector holds at most
    // kLongestLog + 1 frames.
    for (FrameNode* n = card.GetFrameLog(); n != nullptr && out.size() <= kLongestLog; n = n->pNext)
        out.push_back(n->Frame);
    return out;
}
