// The platform on Windows: the system's own serial calls, message texts,
// local memory and debugger output.
#pragma once

#include "SystemPlatform.h"

namespace morvane {

class Win32Platform : public SystemPlatform {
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
