// Serial lines on another machine, behind a TCP server such as ser2net:
// raw TCP (socket://) and Telnet with Com Port Control (rfc2217://). Reads
// and writes keep the local line's timeouts; only connecting and the
// server's answers to settings have bounds of their own.
#pragma once

#include <chrono>
#include <memory>

#include "NetPortName.h"
#include "PortBackend.h"

namespace morvane {

// Resolving the host and connecting, together.
inline constexpr std::chrono::milliseconds kConnectLimit{3000};
// Waiting for the server's answers: to the option negotiation after
// connecting, and to each change or query of the line's settings.
inline constexpr std::chrono::milliseconds kAnswerLimit{2000};
// socket://: before the first frame, what arrives is dropped until nothing
// has come for kSettleQuiet, and for kSettleLimit at most.
inline constexpr std::chrono::milliseconds kSettleQuiet{100};
inline constexpr std::chrono::milliseconds kSettleLimit{1000};

// Connects to `endpoint`; null with the last error set when it cannot:
// the system's code for a refused or timed-out connection, and for a host
// that the resolver does not know (ENXIO; WSAHOST_NOT_FOUND), a resolver
// that could not be asked (EAGAIN; WSATRY_AGAIN), an rfc2217:// server that
// does not take Com Port Control (EPROTONOSUPPORT; WSAEPROTONOSUPPORT).
std::unique_ptr<PortBackend> OpenNetPort(const NetEndpoint& endpoint);

}  // namespace morvane
