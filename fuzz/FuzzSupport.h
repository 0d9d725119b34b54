// What the fuzz targets share beyond the test kit (whose recording platform
// they run the driver on, with fake ports): the checks that turn a broken
// promise into a finding.
#pragma once

#include <string>
#include <vector>

#include "Frames.h"
#include "RecordingPlatform.h"
#include "RelayCard.h"
#include "RelayCardProbe.h"
#include "Reports.h"

// Stops the run: libFuzzer keeps the input that got here as the finding.
[[noreturn]] void Finding(const char* file, int line, const char* condition, const std::string& detail);
#define FUZZ_CHECK(condition, detail)                                        \
    do {                                                                     \
        if (!(condition)) Finding(__FILE__, __LINE__, #condition, (detail)); \
    } while (0)

struct ExpectedReport {
    std::string location;
    DWORD code;
};

// Checks that the events are exactly these reports, in order: each one the
// debug output followed by the box captioned "MyErrorMessage" with the same
// text, carrying the location and the code as a signed number, with a system
// text whose lines are at most 80 characters (unless the description came from
// elsewhere than the system, `systemDescriptions` false).
void CheckReports(const std::vector<RecordingPlatform::Event>& events, const std::vector<ExpectedReport>& expected,
                  bool systemDescriptions = true);

// The frame log; one longer than an exchange allows (or one that loops) is a
// finding, not a hang.
std::vector<RelayFrame> CheckedLogOf(CRelayCard& card);
