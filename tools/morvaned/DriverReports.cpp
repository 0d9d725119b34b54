#include "DriverReports.h"

#include "Platform.h"

namespace morvaned {

namespace {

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
    void OutputDebugStringA(const char*) override {}
    int MessageBoxA(const char* text, const char* caption) override { return Native().MessageBoxA(text, caption); }

private:
    static morvane::Platform& Native() { return morvane::NativePlatform(); }
};

}  // namespace

void InstallDriverReportHook() {
    static QuietPlatform platform;
    morvane::InstallPlatform(&platform);
    morvane::SetMessageBoxHook([](const char* text, const char*) {
        if (t_collector != nullptr) t_collector->Add(text);
        return 1;
    });
}

ReportCollector::ReportCollector() : m_previous(t_collector) { t_collector = this; }

ReportCollector::~ReportCollector() { t_collector = m_previous; }

}  // namespace morvaned
