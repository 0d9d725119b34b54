#include "OsPlatform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "NetPortName.h"
#include "NetPorts.h"
#include "PortLocks.h"
#include "StandardError.h"
#include "TerminalPort.h"

namespace morvane {

namespace {

// glibc answers an unknown code with "Unknown error N"; that is no
// description, and the report must then carry an empty system text.
bool HasDescription(DWORD code, std::string& text) {
    char buffer[256];
    const char* s = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
    if (s == nullptr || *s == '\0' || std::strncmp(s, "Unknown error", 13) == 0) return false;
    text = s;
    return true;
}

}  // namespace

void WriteStandardError(std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

namespace {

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

// A port still open when the process ends is given back, as on a signal:
// its settings as found and its lock files. The handles stay valid, so a
// card destroyed after this (one kept in a global) still closes its own.
void GiveBackAtExit() {
    RestoreOpenPorts();
    RemoveHeldLocks();
}

}  // namespace

// Never destroyed: a card kept in a global or a function's static is
// destroyed after main returns, in an order nobody controls, and it still
// needs the platform to give its port back.
Platform& NativePlatform() {
    static auto* instance = [] {
        std::atexit(GiveBackAtExit);
        return new OsPlatform;
    }();
    return *instance;
}

std::unique_ptr<PortBackend> OsPlatform::OpenPort(const std::string& name) {
    const ParsedPortName parsed = ParsePortName(name);
    switch (parsed.kind) {
    case ParsedPortName::Kind::Network: return OpenNetPort(parsed.endpoint);
    case ParsedPortName::Kind::Malformed: SetLastError(EINVAL); return nullptr;
    case ParsedPortName::Kind::Local: break;
    }
    return OpenTerminal(name);
}

DWORD OsPlatform::InvalidHandleCode() const { return EBADF; }

DWORD OsPlatform::FormatMessageA(DWORD code, unsigned maxWidth, char** text) {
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

void* OsPlatform::LocalAlloc(std::size_t bytes) { return std::calloc(bytes ? bytes : 1, 1); }

void OsPlatform::LocalFree(void* block) { std::free(block); }

void OsPlatform::OutputDebugStringA(const char* text) { WriteStandardError(text); }

}  // namespace morvane
