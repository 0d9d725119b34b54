// The platform services that belong to no operating system: which platform
// is installed, the thread's last error, and the message-box hook.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "Platform.h"

namespace morvane {

namespace {

#if !defined(_WIN32)
thread_local DWORD t_lastError = 0;
#endif

std::atomic<Platform*> g_platform{nullptr};

// Never destroyed: a card kept in a global reports from its destructor
// after main has returned.
struct HookState {
    std::mutex mutex;
    MessageBoxHook hook;
};
HookState& Hook() {
    static auto* state = new HookState;
    return *state;
}

}  // namespace

#if defined(_WIN32)
// The system keeps the thread's last error: a code left by any Win32 call,
// the driver's or its caller's, is the one a report shows.
DWORD GetLastError() { return ::GetLastError(); }
void SetLastError(DWORD code) { ::SetLastError(code); }
#else
DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }
#endif

Platform& CurrentPlatform() {
    Platform* p = g_platform.load(std::memory_order_acquire);
    return p ? *p : NativePlatform();
}

Platform* InstallPlatform(Platform* p) { return g_platform.exchange(p, std::memory_order_acq_rel); }

MessageBoxHook SetMessageBoxHook(MessageBoxHook hook) {
    HookState& state = Hook();
    std::lock_guard lock(state.mutex);
    std::swap(state.hook, hook);
    return hook;
}

int ShowMessageBox(const char* text, const char* caption) {
    MessageBoxHook hook;
    {
        HookState& state = Hook();
        std::lock_guard lock(state.mutex);
        hook = state.hook;
    }
    if (hook) return hook(text, caption);
    // Without a box the operator reads standard error. The normal report is
    // already there through the debug output; only the fallback, which
    // writes no debug output, has to go there itself.
    if (std::strcmp(caption, "MyErrorMessage") != 0) {
        const std::string line = std::string(caption) + ": " + text + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    return 1;
}

}  // namespace morvane
