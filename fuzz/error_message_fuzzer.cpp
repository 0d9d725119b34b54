// The error reporter over any location text and any error code, with the
// system's own description, with none, with a description of any length
// and content, and with memory running out.
//
// Input: a mode byte, the error code (4 bytes, little endian), then the
// location text up to the first zero byte; in the mode that supplies its own
// description, the bytes after that zero up to the next one are it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FuzzSupport.h"

namespace {

enum Mode {
    kSystemText,      // the system's description of the code
    kNoText,          // the lookup yields nothing
    kGivenText,       // the lookup yields the text in the input
    kNoMemory,        // not one block can be had
    kNoReportBuffer,  // the first block is granted, none after it
    kModes
};

class ReportPlatform : public RecordingPlatform {
public:
    ReportPlatform() { fakePorts = true; }
    Mode mode = kSystemText;
    std::string givenText;
    int lookups = 0;

    DWORD FormatMessageA(DWORD code, unsigned maxWidth, char** text) override {
        ++lookups;
        FUZZ_CHECK(maxWidth == 80, "the description was asked for in lines of " + std::to_string(maxWidth));
        FUZZ_CHECK(events.empty(), "the description was looked up after the report was shown");
        if (mode == kNoText) {
            *text = nullptr;
            return 0;
        }
        if (mode == kGivenText) {
            *text = nullptr;
            if (givenText.empty()) return 0;
            auto* block = static_cast<char*>(LocalAlloc(givenText.size() + 1));
            if (block == nullptr) return 0;
            std::memcpy(block, givenText.data(), givenText.size());
            *text = block;
            return static_cast<DWORD>(givenText.size());
        }
        return RecordingPlatform::FormatMessageA(code, maxWidth, text);
    }
};

// The system's description of `code` as the C library gives it; empty for a
// code it does not know.
std::string Description(DWORD code) {
    const char* s = std::strerror(static_cast<int>(code));
    if (s == nullptr || std::strncmp(s, "Unknown error", 13) == 0) return "";
    return s;
}

// The system text without its line breaks, each break taken as the blank it
// replaced or as a cut inside a word too long for a line.
bool SameTextUnbroken(const std::string& broken, const std::string& plain) {
    std::string withBlanks, cut;
    for (std::size_t i = 0; i < broken.size(); ++i) {
        if (broken.compare(i, 2, "\r\n") == 0) {
            withBlanks += ' ';
            ++i;
            continue;
        }
        withBlanks += broken[i];
        cut += broken[i];
    }
    return withBlanks == plain || cut == plain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    const Mode mode = static_cast<Mode>(data[0] % kModes);
    const DWORD code = static_cast<DWORD>(data[1]) | static_cast<DWORD>(data[2]) << 8 |
                       static_cast<DWORD>(data[3]) << 16 | static_cast<DWORD>(data[4]) << 24;
    const char* rest = reinterpret_cast<const char*>(data + 5);
    const char* end = reinterpret_cast<const char*>(data + size);
    const char* zero = std::find(rest, end, '\0');
    const std::string location(rest, zero);
    std::string given;
    if (zero != end) given.assign(zero + 1, std::find(zero + 1, end, '\0'));

    ReportPlatform platform;
    platform.mode = mode;
    platform.givenText = given;
    if (mode == kNoMemory) platform.allocationsGranted = 0;
    if (mode == kNoReportBuffer) platform.allocationsGranted = 1;
    morvane::ScopedPlatform installed(platform);
    {
        CRelayCard card;
        const std::vector<unsigned char> before = BytesOf(&card, sizeof card);
        const auto what = [&] { return "mode " + std::to_string(mode) + ", code " + std::to_string(code) + ": "; };
        morvane::SetLastError(code);

        const int result = card.MyErrorMessage(location.c_str());

        FUZZ_CHECK(result == 0, what() + "result " + std::to_string(result));
        FUZZ_CHECK(platform.lookups == 1, what() + std::to_string(platform.lookups) + " lookups of the description");
        FUZZ_CHECK(platform.outstandingBlocks == 0, what() + "a block was not given back");
        FUZZ_CHECK(BytesOf(&card, sizeof card) == before, what() + "the reporter changed the driver");
        FUZZ_CHECK(platform.serialCalls.empty(), what() + "the reporter touched the port");

        if (mode == kNoMemory || mode == kNoReportBuffer) {
            // Without a report buffer the operator still learns that something
            // failed, and nothing half-built goes to the debug output.
            FUZZ_CHECK(platform.events.size() == 1 && platform.events[0].kind == "box" &&
                           platform.events[0].text == "Cannot properly report error." &&
                           platform.events[0].caption == "Fatal Error",
                       what() + "no fallback box alone");
            return 0;
        }

        CheckReports(platform.events, {{location, code}}, mode != kGivenText);
        ParsedReport report;
        std::string why;
        ParseReport(platform.events[1].text, location, report, why);
        switch (mode) {
        case kSystemText: {
            const std::string description = Description(code);
            FUZZ_CHECK(SameTextUnbroken(report.systemText, description),
                       what() + "system text \"" + report.systemText + "\", description \"" + description + "\"");
            break;
        }
        case kNoText: FUZZ_CHECK(report.systemText.empty(), what() + "a system text where the lookup gave none"); break;
        case kGivenText:
            // Carried as it stands: insert markers and all.
            FUZZ_CHECK(report.systemText == given, what() + "the description was not carried unchanged");
            break;
        default: break;
        }
    }
    return 0;
}
