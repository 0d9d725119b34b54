// The platform on POSIX systems: termios terminals and TCP ports, strerror
// texts, and standard error as the debug output.
#pragma once

#include "SystemPlatform.h"

namespace morvane {

class PosixPlatform : public SystemPlatform {
public:
    DWORD FormatMessageA(DWORD code, unsigned maxWidth, char** text) override;
    void* LocalAlloc(std::size_t bytes) override;
    void LocalFree(void* block) override;
    void OutputDebugStringA(const char* text) override;

protected:
    std::unique_ptr<PortBackend> OpenPort(const std::string& name) override;
    DWORD InvalidHandleCode() const override;
};

// Breaks at blanks so that no line is longer than `width`; a word longer
// than a line is cut. Lines are separated by CR LF, as the system's own
// messages are.
std::string WrapLines(const std::string& text, unsigned width);

}  // namespace morvane
