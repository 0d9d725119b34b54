// What the fuzz targets share: a platform that records every report and
// serial call instead of touching a port or the screen, a way into the
// driver's private state, and the checks that turn a broken promise into a
// finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ForwardingPlatform.h"
#include "RelayCard.h"
#include "RelayCardProbe.h"

// Stops the run: libFuzzer keeps the input that got here as the finding.
[[noreturn]] void Finding(const char* file, int line, const char* condition, const std::string& detail);
#define FUZZ_CHECK(condition, detail)                                        \
    do {                                                                     \
        if (!(condition)) Finding(__FILE__, __LINE__, #condition, (detail)); \
    } while (0)

class FuzzPlatform : public ForwardingPlatform {
public:
    struct Event {
        std::string kind;  // "debug" or "box"
        std::string text;
        std::string caption;
    };
    std::vector<Event> events;
    // Every serial call made, by name, in order.
    std::vector<std::string> serialCalls;
    // Blocks from LocalAlloc not yet given back.
    long outstandingBlocks = 0;
    // LocalAlloc grants this many blocks and then refuses every one (-1: all).
    int allocationsGranted = -1;

    // The port calls succeed without a port, so that a driver that was never
    // opened can still be destroyed quietly; ReadFile finds a quiet line.
    HANDLE CreateFileA(const char* portName) override;
    BOOL GetCommState(HANDLE h, DCB* dcb) override;
    BOOL SetCommState(HANDLE h, const DCB* dcb) override;
    BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts) override;
    BOOL SetCommTimeouts(HANDLE h, const COMMTIMEOUTS* timeouts) override;
    BOOL SetCommMask(HANDLE h, DWORD mask) override;
    BOOL ReadFile(HANDLE h, void* buffer, DWORD count, DWORD* read) override;
    BOOL WriteFile(HANDLE h, const void* buffer, DWORD count, DWORD* written) override;
    BOOL CloseHandle(HANDLE h) override;

    void* LocalAlloc(std::size_t bytes) override;
    void LocalFree(void* block) override;
    void OutputDebugStringA(const char* text) override;
    int MessageBoxA(const char* text, const char* caption) override;
};

// A report as the operator reads it, split back into its parts.
struct ParsedReport {
    long long code = 0;
    std::string location;
    std::string systemText;
};

// Splits "ERROR: <code>: <location>.\n\r<system text>\r\n", knowing the
// location it should carry (a location may itself hold ": " or a full stop).
// False, with the reason, when the text is not of that shape.
bool ParseReport(const std::string& text, const std::string& location, ParsedReport& out, std::string& why);

struct ExpectedReport {
    std::string location;
    DWORD code;
};

// Checks that the events are exactly these reports, in order: each one the
// debug output followed by the box captioned "MyErrorMessage" with the same
// text, carrying the location and the code as a signed number, with a system
// text whose lines are at most 80 characters (unless the description came from
// elsewhere than the system, `systemDescriptions` false).
void CheckReports(const std::vector<FuzzPlatform::Event>& events, const std::vector<ExpectedReport>& expected,
                  bool systemDescriptions = true);

// The object's bytes, to show that a call changed nothing it should not.
std::vector<unsigned char> BytesOf(const void* object, std::size_t size);

std::string Describe(const RelayFrame& f);
std::vector<RelayFrame> LogOf(CRelayCard& card);
