// The driver's error reporter.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "RelayCard.h"

#include "Platform.h"

using morvane::CurrentPlatform;

namespace {

// The observers live beside the objects rather than in them, so that the
// class keeps the size and layout programs were built against. Never
// destroyed: a card kept in a global is destroyed after main has returned,
// and its destructor still looks here.
struct Observers {
    std::mutex mutex;
    std::map<const CRelayCard*, std::shared_ptr<const CRelayCard::ReportObserver>> byCard;
};
Observers& TheObservers() {
    static auto* observers = new Observers;
    return *observers;
}

std::shared_ptr<const CRelayCard::ReportObserver> ObserverOf(const CRelayCard* card) {
    Observers& observers = TheObservers();
    std::lock_guard lock(observers.mutex);
    const auto it = observers.byCard.find(card);
    return it == observers.byCard.end() ? nullptr : it->second;
}

// The system's text as one line: the wrapping that suits the box does not
// suit a program that shows the text itself.
std::string OneLine(const char* text, std::size_t length) {
    std::string line;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            if (!line.empty() && line.back() != ' ') line += ' ';
        } else {
            line += c;
        }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

}  // namespace

void CRelayCard::SetReportObserver(ReportObserver observer) {
    Observers& observers = TheObservers();
    std::lock_guard lock(observers.mutex);
    if (observer)
        observers.byCard[this] = std::make_shared<const ReportObserver>(std::move(observer));
    else
        observers.byCard.erase(this);
}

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

    if (const auto observer = ObserverOf(this)) {
        const std::string line = OneLine(shownText, systemLength);
        const bool passOn = (*observer)(CRelayCardReport{location, code, line.c_str()});
        if (!passOn) {
            if (systemText != nullptr) platform.LocalFree(systemText);
            return 0;
        }
    }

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
