// Reporting services and the platform registry on POSIX.
#include "Platform.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

namespace morvane {

namespace {

thread_local DWORD t_lastError = 0;

Platform& PosixPlatform() {
    static Platform instance;
    return instance;
}

std::atomic<Platform*> g_platform{nullptr};

std::mutex g_hookMutex;
MessageBoxHook g_hook;

// glibc answers an unknown code with "Unknown error N"; that is no
// description, and the report must then carry an empty system text.
bool HasDescription(DWORD code, std::string& text) {
    char buffer[256];
    const char* s = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
    if (s == nullptr || *s == '\0' || std::strncmp(s, "Unknown error", 13) == 0) return false;
    text = s;
    return true;
}

// Breaks at blanks so that no line is longer than `width`; a word longer
// than a line is cut. Lines are separated by CR LF, as the system's own
// messages are.
std::string WrapLines(const std::string& text, unsigned width) {
    if (width == 0 || text.size() <= width) return text;
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t rest = text.size() - pos;
        if (rest <= width) {
            out.append(text, pos, rest);
            break;
        }
        std::size_t cut = text.rfind(' ', pos + width);
        if (cut == std::string::npos || cut <= pos) {
            out.append(text, pos, width);
            pos += width;
        } else {
            out.append(text, pos, cut - pos);
            pos = cut + 1;
        }
        out += "\r\n";
    }
    return out;
}

void WriteStandardError(const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(STDERR_FILENO, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

std::string PortPath(const std::string& name) {
    if (name.size() > 3 && name.size() <= 6 && std::toupper(static_cast<unsigned char>(name[0])) == 'C' &&
        std::toupper(static_cast<unsigned char>(name[1])) == 'O' &&
        std::toupper(static_cast<unsigned char>(name[2])) == 'M') {
        unsigned n = 0;
        bool digits = true;
        for (std::size_t i = 3; i < name.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(name[i]))) {
                digits = false;
                break;
            }
            n = n * 10 + static_cast<unsigned>(name[i] - '0');
        }
        if (digits && n >= 1 && name[3] != '0') return "/dev/ttyS" + std::to_string(n - 1);
    }
    return name;
}

Platform& CurrentPlatform() {
    Platform* p = g_platform.load(std::memory_order_acquire);
    return p ? *p : PosixPlatform();
}

Platform* InstallPlatform(Platform* p) { return g_platform.exchange(p, std::memory_order_acq_rel); }

MessageBoxHook SetMessageBoxHook(MessageBoxHook hook) {
    std::lock_guard lock(g_hookMutex);
    std::swap(g_hook, hook);
    return hook;
}

DWORD Platform::FormatMessageA(DWORD code, unsigned maxWidth, char** text) {
    *text = nullptr;
    std::string description;
    if (!HasDescription(code, description)) return 0;
    description = WrapLines(description, maxWidth);
    auto* block = static_cast<char*>(LocalAlloc(description.size() + 1));
    if (block == nullptr) return 0;
    std::memcpy(block, description.data(), description.size());
    *text = block;
    return static_cast<DWORD>(description.size());
}

void* Platform::LocalAlloc(std::size_t bytes) { return std::calloc(bytes ? bytes : 1, 1); }

void Platform::LocalFree(void* block) { std::free(block); }

void Platform::OutputDebugStringA(const char* text) { WriteStandardError(text); }

int Platform::MessageBoxA(const char* text, const char* caption) {
    MessageBoxHook hook;
    {
        std::lock_guard lock(g_hookMutex);
        hook = g_hook;
    }
    if (hook) return hook(text, caption);
    // Without a box the operator reads standard error. The normal report is
    // already there through the debug output; only the fallback, which
    // writes no debug output, has to go there itself.
    if (std::strcmp(caption, "MyErrorMessage") != 0) {
        WriteStandardError(std::string(caption) + ": " + text + "\n");
    }
    return 1;
}

}  // namespace morvane
