// The operating system's platform: the handle table with the system's own
// ports, message texts, memory and debug output. Each system defines it in
// its own folder (posix/PosixPlatform.cpp: termios terminals and TCP ports,
// strerror texts, standard error; win32/Win32Platform.cpp: the system's
// serial calls, message texts, local memory and debugger output).
#pragma once

#include "HandleTablePlatform.h"

namespace morvane {

class OsPlatform : public HandleTablePlatform {
public:
    DWORD FormatMessageA(DWORD code, unsigned maxWidth, char** text) override;
    void* LocalAlloc(std::size_t bytes) override;
    void LocalFree(void* block) override;
    void OutputDebugStringA(const char* text) override;

protected:
    std::unique_ptr<PortBackend> OpenPort(const std::string& name) override;
    DWORD InvalidHandleCode() const override;
};

}  // namespace morvane
