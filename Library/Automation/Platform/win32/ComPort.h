// A Win32 communications port: CreateFile on the device, and the system's
// own DCB, timeouts, ReadFile and WriteFile behind the backend's calls.
#pragma once

#include <memory>
#include <string>

#include "PortBackend.h"

namespace morvane {

// Opens `path` (already mapped by PortPath) for this process alone; null
// with the system's last error when it cannot.
std::unique_ptr<PortBackend> OpenComPort(const std::string& path);

}  // namespace morvane
