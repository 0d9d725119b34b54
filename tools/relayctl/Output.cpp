/*
 * Turns one Outcome into what relayctl prints, in one of three forms. The text form lists each
 * logged frame in hex and decimal, then explains a learned byte. The quiet form prints the bare
 * number alone. The JSON form writes one object that holds every field. Hex, BitsHighFirst,
 * HexFrame and JsonString are shared by the three forms. Text and quiet output show a value only
 * for setup, status and options, while JSON shows any value there is.
 */
#include "Output.h"

#include <cstdio>

namespace relayctl {

namespace {

// The buffer holds two digits and the terminator, and a Byte never needs more; 10 gives "0A".
std::string Hex(Byte b) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", b);
    return text;
}

// Bit 8 first, as the relays are counted on the card's label.
std::string BitsHighFirst(Byte b, const char* separator) {
    std::string text;
    // Walks from bit 7 down to bit 0, so 5 with " " gives "0 0 0 0 0 1 0 1", and with "" gives
    // "00000101".
    for (int bit = 7; bit >= 0; --bit) {
        if (bit != 7) text += separator;
        text += (b >> bit) & 1 ? '1' : '0';
    }
    return text;
}

// A missing command is never a query.
bool IsQuery(const Invocation& inv) {
    return inv.command != nullptr && (inv.command->op == Operation::Status || inv.command->op == Operation::Options);
}

}  // namespace

std::string HexFrame(const RelayFrame& f) {
    // Command 3 and address 1 begin the text as "03 01 ".
    return Hex(f.Command) + " " + Hex(f.Address) + " " + Hex(f.Data) + " " + Hex(f.Checksum);
}

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    // `at` moves by whole sequences, so a multi-byte character is copied unchanged and only single
    // bytes are looked at.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = Utf8Length(text, at);
        // A length of 0 is taken as a byte that starts no sequence, and only that one byte is
        // skipped.
        if (length == 0) {
            // JSON is UTF-8 and has no way to carry a stray byte.
            out += "\\ufffd";
            ++at;
            continue;
        }
        if (length > 1) {
            out.append(text.substr(at, length));
            at += length;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[at++]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string FormatText(const Invocation& inv, const Outcome& out) {
    std::string text;
    for (const auto& f : out.frames) {
        char decimal[32];
        std::snprintf(decimal, sizeof decimal, "%3d %3d %3d %3d", f.frame.Command, f.frame.Address, f.frame.Data,
                      f.frame.Checksum);
        // Each direction word is padded to ten columns, and the decimal bytes are right-aligned
        // three wide, so the frames line up.
        text += f.received ? "received  " : "sent      ";
        text += HexFrame(f.frame) + "  " + decimal;
        if (f.refused) text += "  refused";
        text += "\n";
    }
    // With no value or no command only the frames are shown; the relay byte of a switching command
    // never appears in text.
    if (!out.value || inv.command == nullptr) return text;
    if (inv.command->op == Operation::Setup) {
        text += "highest card address: " + std::to_string(*out.value) + "\n";
    } else if (IsQuery(inv)) {
        const bool status = inv.command->op == Operation::Status;
        // Without an address the card prints as 0. Status 5 on card 1 prints "card 1 status 0x05
        // (5)", then an "on" row ending "0 1 0 1", meaning relays 1 and 3 are on.
        text += std::string("card ") + std::to_string(inv.address.value_or(0)) + (status ? " status" : " options") +
                " 0x" + Hex(*out.value) + " (" + std::to_string(*out.value) + ")\n";
        text += status ? "relay  8 7 6 5 4 3 2 1\n" : "bit    8 7 6 5 4 3 2 1\n";
        text += (status ? "on     " : "set    ") + BitsHighFirst(*out.value, " ") + "\n";
    }
    return text;
}

std::string FormatQuiet(const Invocation& inv, const Outcome& out) {
    if (!out.value || inv.command == nullptr) return {};
    // Only setup, status and options print anything here, and what they print is the number in
    // decimal.
    if (inv.command->op != Operation::Setup && !IsQuery(inv)) return {};
    return std::to_string(*out.value) + "\n";
}

std::string FormatJson(const Invocation& inv, const Outcome& out) {
    std::string json = "{\"command\":";
    json += inv.command != nullptr ? JsonString(inv.command->name) : "null";
    // The line field appears only for a batch line.
    if (out.line > 0) json += ",\"line\":" + std::to_string(out.line);
    json += ",\"port\":";
    // An empty port path becomes null.
    json += out.portPath.empty() ? "null" : JsonString(out.portPath);
    json += ",\"highestAddress\":" + std::to_string(out.highestAddress);
    json += ",\"ok\":";
    json += out.ok ? "true" : "false";
    json += ",\"frames\":[";
    for (std::size_t i = 0; i < out.frames.size(); ++i) {
        const auto& f = out.frames[i];
        if (i != 0) json += ",";
        json += "{\"direction\":";
        json += f.received ? "\"received\"" : "\"sent\"";
        json += ",\"hex\":" + JsonString(HexFrame(f.frame));
        json += ",\"bytes\":[" + std::to_string(f.frame.Command) + "," + std::to_string(f.frame.Address) + "," +
                std::to_string(f.frame.Data) + "," + std::to_string(f.frame.Checksum) + "]";
        json += ",\"refused\":";
        json += f.refused ? "true" : "false";
        json += "}";
    }
    json += "],\"value\":";
    json += out.value ? std::to_string(*out.value) : "null";
    // A byte of relay states or option bits, bit 8 first.
    const bool bits = out.value && inv.command != nullptr && inv.command->op != Operation::Setup;
    json += ",\"bits\":";
    json += bits ? JsonString(BitsHighFirst(*out.value, "")) : "null";
    json += ",\"errors\":[";
    for (std::size_t i = 0; i < out.errors.size(); ++i) {
        if (i != 0) json += ",";
        json += JsonString(out.errors[i]);
    }
    json += "],\"errorDetails\":[";
    // This list runs one for one with "errors"; a missing code becomes null.
    for (std::size_t i = 0; i < out.details.size(); ++i) {
        const auto& d = out.details[i];
        if (i != 0) json += ",";
        json += "{\"location\":" + JsonString(d.location) + ",\"code\":";
        json += d.code ? std::to_string(*d.code) : "null";
        json += ",\"text\":" + JsonString(d.text) + "}";
    }
    json += "],\"warnings\":[";
    for (std::size_t i = 0; i < out.warnings.size(); ++i) {
        if (i != 0) json += ",";
        json += JsonString(out.warnings[i]);
    }
    // The closing newline leaves each result on a line of its own.
    return json + "]}\n";
}

}  // namespace relayctl
