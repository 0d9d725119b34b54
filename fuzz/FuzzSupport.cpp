/*
 * Reports fuzz failures and checks what the driver reported. Finding prints the failed condition
 * and aborts, so the fuzzer keeps the input. CheckReports expects one debug event and then one box
 * event per report, with equal texts; it parses each box and compares its code. CheckedLogOf
 * bounds the frame log by the longest exchange.
 */
#include "FuzzSupport.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

void Finding(const char* file, int line, const char* condition, const std::string& detail) {
    std::fprintf(stderr, "\n==== FINDING at %s:%d: %s\n     %s\n", file, line, condition, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

void CheckReports(const std::vector<RecordingPlatform::Event>& events, const std::vector<ExpectedReport>& expected,
                  bool systemDescriptions) {
    const auto seen = [&] {
        std::string s;
        for (const auto& e : events) s += "[" + e.kind + " " + Printable(e.caption) + ": " + Printable(e.text) + "] ";
        return s;
    };
    // Each report produces exactly two events, so any extra or missing event fails here, before
    // the pairs are examined.
    FUZZ_CHECK(events.size() == 2 * expected.size(),
               std::to_string(expected.size()) + " report(s) expected, events: " + seen());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& debug = events[2 * i];
        const auto& box = events[2 * i + 1];
        FUZZ_CHECK(debug.kind == "debug" && box.kind == "box", "the debug output must precede the box: " + seen());
        FUZZ_CHECK(box.caption == "MyErrorMessage", "box caption: " + seen());
        FUZZ_CHECK(debug.text == box.text, "debug output and box differ: " + seen());
        ParsedReport report;
        std::string why;
        FUZZ_CHECK(ParseReport(box.text, expected[i].location, report, why), why + ": " + seen());
        FUZZ_CHECK(report.code == static_cast<std::int32_t>(expected[i].code),
                   "code " + std::to_string(report.code) + ", expected " +
                       std::to_string(static_cast<std::int32_t>(expected[i].code)) + ": " + seen());
        std::size_t from = 0;
        // Splits the system text at CRLF and bounds each line: "abc\r\ndef" gives lines of 3 and
        // 3. The last line, without a trailing CRLF, is checked too before the loop stops.
        while (systemDescriptions) {
            const std::size_t end = report.systemText.find("\r\n", from);
            const std::size_t length = (end == std::string::npos ? report.systemText.size() : end) - from;
            FUZZ_CHECK(length <= 80, "a line of the system text is longer than 80 characters: " + seen());
            if (end == std::string::npos) break;
            from = end + 2;
        }
    }
}

std::vector<RelayFrame> CheckedLogOf(CRelayCard& card) {
    std::vector<RelayFrame> log = LogOf(card);
    FUZZ_CHECK(log.size() <= kLongestLog, "the frame log is longer than an exchange allows");
    return log;
}
