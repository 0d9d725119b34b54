// The driver's report text split back into its parts, as the operator reads
// it: "ERROR: <code>: <location>.\n\r<system text>\r\n".
#pragma once

#include <string>

struct ParsedReport {
    long long code = 0;
    std::string location;
    std::string systemText;
};

// Splits a report text. Knowing the location it should carry, the text must
// hold exactly that (a location may itself hold ": " or a full stop);
// without it, the location runs to the first full stop, line feed, carriage
// return. False, with the reason in `why`, when the text is not of that
// shape.
bool ParseReport(const std::string& text, const std::string& location, ParsedReport& out, std::string& why);
bool ParseReport(const std::string& text, ParsedReport& out, std::string& why);

// The location of a report text, or the whole text, marked, when it is no
// report: a list of locations then shows what came instead.
std::string LocationOf(const std::string& text);

// The text with every byte outside printable ASCII (and the backslash)
// written as \xNN, for messages that must show line ends and stray bytes.
std::string Printable(const std::string& s);
