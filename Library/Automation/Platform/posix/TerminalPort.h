// The local terminal: a serial device or a pseudo-terminal, on termios.
#pragma once

#include <memory>
#include <string>

#include "PolledPort.h"

namespace morvane {

// Opens the terminal `name` names for this process alone; null with the
// last error set when it cannot.
std::unique_ptr<PortBackend> OpenTerminal(const std::string& name);

}  // namespace morvane
