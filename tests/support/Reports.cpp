/*
 * Checks and splits report text with one parser that walks the text left to right by a single
 * position: the head, an optional minus, a decimal code of at most twelve digits, ": ", the
 * location, the three bytes that end the location, and then whatever comes before the closing
 * carriage return and line feed, which is taken as the system text. The two ParseReport overloads
 * differ only in whether the location must match a given one exactly or is found by searching for
 * its end. LocationOf and every failure message pass text through Printable so that line ends stay
 * visible.
 */
#include "Reports.h"

#include <cstdio>

namespace {

const std::string kHead = "ERROR: ";
const std::string kLocationEnd = ".\n\r";
const std::string kTextEnd = "\r\n";

bool Parse(const std::string& text, const std::string* location, ParsedReport& out, std::string& why) {
    if (text.compare(0, kHead.size(), kHead) != 0) {
        why = "does not begin with \"ERROR: \"";
        return false;
    }
    std::size_t pos = kHead.size();
    bool negative = false;
    if (pos < text.size() && text[pos] == '-') {
        negative = true;
        ++pos;
    }
    const std::size_t digitsFrom = pos;
    long long value = 0;
    // Twelve digits keep value far inside long long. A thirteenth digit stays in place and then
    // fails the ": " check.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - digitsFrom < 12) {
        value = value * 10 + (text[pos] - '0');
        ++pos;
    }
    // Rejects an empty number and a leading zero: "ERROR: 0: " and "ERROR: -0: " pass, while
    // "ERROR: 007: " and "ERROR: -: " do not.
    if (pos == digitsFrom || (pos - digitsFrom > 1 && text[digitsFrom] == '0')) {
        why = "no plain decimal code";
        return false;
    }
    out.code = negative ? -value : value;
    if (text.compare(pos, 2, ": ") != 0) {
        why = "no \": \" after the code";
        return false;
    }
    pos += 2;
    if (location != nullptr) {
        if (text.compare(pos, location->size(), *location) != 0) {
            why = "the location is not \"" + Printable(*location) + "\"";
            return false;
        }
        out.location = *location;
    } else {
        // The first ".\n\r" ends the location, so in this case the check below always holds.
        const std::size_t end = text.find(kLocationEnd, pos);
        if (end == std::string::npos) {
            why = "no full stop, line feed, carriage return after the location";
            return false;
        }
        out.location = text.substr(pos, end - pos);
    }
    pos += out.location.size();
    if (text.compare(pos, kLocationEnd.size(), kLocationEnd) != 0) {
        why = "no full stop, line feed, carriage return after the location";
        return false;
    }
    pos += kLocationEnd.size();
    // The size test stops the closing "\r\n" from overlapping the location end. "X.\n\r\n" fails,
    // while "X.\n\r\r\n" passes with empty system text.
    if (text.size() < pos + kTextEnd.size() ||
        text.compare(text.size() - kTextEnd.size(), kTextEnd.size(), kTextEnd) != 0) {
        why = "does not end with carriage return, line feed";
        return false;
    }
    out.systemText = text.substr(pos, text.size() - kTextEnd.size() - pos);
    return true;
}

}  // namespace

bool ParseReport(const std::string& text, const std::string& location, ParsedReport& out, std::string& why) {
    return Parse(text, &location, out, why);
}

bool ParseReport(const std::string& text, ParsedReport& out, std::string& why) {
    return Parse(text, nullptr, out, why);
}

std::string LocationOf(const std::string& text) {
    ParsedReport report;
    std::string why;
    if (ParseReport(text, report, why)) return report.location;
    return "<no report (" + why + "): " + Printable(text) + ">";
}

std::string Printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        // The backslash is escaped as well, so a literal "\x0a" in the text cannot look like an
        // escaped byte.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}
