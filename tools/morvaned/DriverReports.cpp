/*
 * Routes the driver's failure reports to per-thread collectors and takes their text apart.
 * QuietPlatform passes every platform call to the native platform, except debug output, which it
 * drops. InstallDriverReportHook installs that platform and a message-box hook; the hook adds the
 * text to the calling thread's collector and shows no box. DetailOf splits "ERROR: code:
 * location.\n\r system text" into its parts, and ReportLine and ReportForTerminal rebuild a
 * one-line form and a terminal form from them. ReportCollector's constructor and destructor push
 * and pop a thread-local chain, so that an inner collector restores the outer one.
 */
#include "DriverReports.h"

#include <cstdlib>
#include <string_view>

#include "Platform.h"

namespace morvaned {

namespace {

// The innermost live collector of this thread, or null, in which case the hook drops the report.
thread_local ReportCollector* t_collector = nullptr;

// The native platform in all but the debug output, which the native one
// writes to standard error.
class QuietPlatform final : public morvane::Platform {
public:
    HANDLE CreateFileA(const char* portName) override { return Native().CreateFileA(portName); }
    BOOL GetCommState(HANDLE h, DCB* dcb) override { return Native().GetCommState(h, dcb); }
    BOOL SetCommState(HANDLE h, const DCB* dcb) override { return Native().SetCommState(h, dcb); }
    BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* t) override { return Native().GetCommTimeouts(h, t); }
    BOOL SetCommTimeouts(HANDLE h, const COMMTIMEOUTS* t) override { return Native().SetCommTimeouts(h, t); }
    BOOL SetCommMask(HANDLE h, DWORD mask) override { return Native().SetCommMask(h, mask); }
    BOOL ReadFile(HANDLE h, void* buffer, DWORD count, DWORD* read) override {
        return Native().ReadFile(h, buffer, count, read);
    }
    BOOL WriteFile(HANDLE h, const void* buffer, DWORD count, DWORD* written) override {
        return Native().WriteFile(h, buffer, count, written);
    }
    BOOL PurgeComm(HANDLE h, DWORD flags) override { return Native().PurgeComm(h, flags); }
    BOOL CloseHandle(HANDLE h) override { return Native().CloseHandle(h); }
    DWORD FormatMessageA(DWORD code, unsigned maxWidth, char** text) override {
        return Native().FormatMessageA(code, maxWidth, text);
    }
    void* LocalAlloc(std::size_t bytes) override { return Native().LocalAlloc(bytes); }
    void LocalFree(void* block) override { Native().LocalFree(block); }
    // Dropped, so the driver's debug output never reaches standard error.
    void OutputDebugStringA(const char*) override {}
    int MessageBoxA(const char* text, const char* caption) override { return Native().MessageBoxA(text, caption); }

private:
    static morvane::Platform& Native() { return morvane::NativePlatform(); }
};

}  // namespace

void InstallDriverReportHook() {
    // Static, so the object handed over by address lives for the rest of the process.
    static QuietPlatform platform;
    morvane::InstallPlatform(&platform);
    // The hook runs on the thread whose driver failed, so t_collector is that thread's collector.
    // The 1 it returns stands in for the answer of a box that is never shown.
    morvane::SetMessageBoxHook([](const char* text, const char*) {
        if (t_collector != nullptr) t_collector->Add(text);
        return 1;
    });
}

relayctl::ErrorDetail DetailOf(const std::string& text, bool own) {
    constexpr std::string_view kOwn = "relayctl: ";
    // The "relayctl: " prefix is stripped only when it leads the text; the detail has no code.
    if (own) return {"relayctl", std::nullopt, text.rfind(kOwn, 0) == 0 ? text.substr(kOwn.size()) : text};
    // "ERROR: %d: %s.\n\r%s\r\n"
    constexpr std::string_view kError = "ERROR: ";
    // Example: "ERROR: 2: CRelayCard::Init : CreateFile.\n\rNo such file\r\n". The search starts
    // after "ERROR: ", so it finds the ": " after "2", not the one inside the location.
    const auto codeEnd = text.find(": ", kError.size());
    const auto locationEnd = text.find(".\n\r", codeEnd == std::string::npos ? 0 : codeEnd);
    // Any text of another shape keeps no source and no code, and is returned whole as its text.
    if (text.rfind(kError, 0) != 0 || codeEnd == std::string::npos || locationEnd == std::string::npos) {
        return {"", std::nullopt, text};
    }
    relayctl::ErrorDetail d;
    char* end = nullptr;
    const std::string code = text.substr(kError.size(), codeEnd - kError.size());
    const long long value = std::strtoll(code.c_str(), &end, 10);
    // A code is kept only if the whole field parses as a number; for "x" it stays empty, and
    // ReportLine then writes "?".
    if (end != nullptr && *end == '\0' && !code.empty()) d.code = value;
    d.location = text.substr(codeEnd + 2, locationEnd - codeEnd - 2);
    // The system's text, its line breaks made blanks.
    std::string system = text.substr(locationEnd + 3);
    for (char& c : system) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    // Trims the blanks left by "\r\n", so "No such file\r\n" becomes "No such file"; text made
    // only of line breaks becomes empty.
    const auto last = system.find_last_not_of(' ');
    d.text = last == std::string::npos ? std::string() : system.substr(0, last + 1);
    // Code 0 is a check that made no system call: the "Success" the system
    // gives for it explains nothing.
    if (d.code && *d.code == 0) d.text.clear();
    return d;
}

std::string ReportForTerminal(const std::string& text) {
    const relayctl::ErrorDetail d = DetailOf(text);
    // Only a code-0 report with a location is shortened to its place. Every other report is
    // returned unchanged.
    if (d.code && *d.code == 0 && !d.location.empty()) return "ERROR: 0: " + d.location + ".\n";
    return text;
}

std::string ReportLine(const std::string& text, bool own) {
    if (own) return text;
    const relayctl::ErrorDetail d = DetailOf(text);
    // No location means the text was not in the driver's shape. It is flattened to one line and
    // its trailing blanks are trimmed.
    if (d.location.empty()) {
        std::string line = text;
        for (char& c : line) {
            if (c == '\r' || c == '\n') c = ' ';
        }
        const auto last = line.find_last_not_of(' ');
        return last == std::string::npos ? std::string() : line.substr(0, last + 1);
    }
    // Example: code 2, location "CRelayCard::Init : CreateFile" gives "ERROR: 2: CRelayCard::Init
    // : CreateFile."; then " No such file" is appended.
    std::string line = "ERROR: " + (d.code ? std::to_string(*d.code) : std::string("?")) + ": " + d.location + ".";
    return d.text.empty() ? line : line + " " + d.text;
}

// Collectors on one thread must be destroyed in the reverse order of their construction. Otherwise
// t_collector is left pointing at a destroyed collector.
ReportCollector::ReportCollector() : m_previous(t_collector) { t_collector = this; }

ReportCollector::~ReportCollector() { t_collector = m_previous; }

}  // namespace morvaned
