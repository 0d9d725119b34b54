// The driver's error reporter.
#include <cstdio>
#include <cstring>

#include "RelayCard.h"

#include "Platform.h"

using morvane::CurrentPlatform;

int CRelayCard::MyErrorMessage(const char* location) {
    // First, before any other call can replace it.
    const DWORD code = morvane::GetLastError();
    morvane::Platform& platform = CurrentPlatform();

    char* systemText = nullptr;
    DWORD systemLength = platform.FormatMessageA(code, 80, &systemText);
    if (systemLength == 0 || systemText == nullptr) {
        if (systemText != nullptr) platform.LocalFree(systemText);
        systemLength = 0;
        systemText = static_cast<char*>(platform.LocalAlloc(1));
    }
    const char* shownText = systemText ? systemText : "";

    // 14 characters of the format, 11 for the code with its sign, 1 for the
    // terminating zero.
    const std::size_t size = std::strlen(location) + systemLength + 30;
    auto* report = static_cast<char*>(platform.LocalAlloc(size));
    if (report == nullptr) {
        platform.MessageBoxA("Cannot properly report error.", "Fatal Error");
    } else {
        std::snprintf(report, size, "ERROR: %d: %s.\n\r%s\r\n", static_cast<int>(code), location, shownText);
        platform.OutputDebugStringA(report);
        platform.MessageBoxA(report, "MyErrorMessage");
        platform.LocalFree(report);
    }
    if (systemText != nullptr) platform.LocalFree(systemText);
    return 0;
}
