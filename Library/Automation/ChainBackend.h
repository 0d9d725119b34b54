// A chain that this process does not hold on a port of its own: a chain
// that a service shares (mqtt://BROKER/CHAIN). The driver stays free of the
// service's client library: that library installs an opener here, and
// Chain::Open hands such names to it. A program that does not link it gets
// Unsupported for them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Chain.h"

namespace morvane {

// The operations of a Chain on the far side. The Chain has checked the
// arguments against Cards() and holds its mutex around each call.
class ChainBackend {
public:
    virtual ~ChainBackend() = default;
    // The highest card address the far side's last SETUP found.
    virtual int Cards() const = 0;
    virtual Result<void> On(int card, int relay) = 0;
    virtual Result<void> Off(int card, int relay) = 0;
    virtual Result<void> AllOn(int card) = 0;
    virtual Result<void> AllOff(int card) = 0;
    virtual Result<void> Toggle(int card, int mask) = 0;
    virtual Result<void> Set(int card, int relays) = 0;
    virtual Result<std::uint8_t> Status(int card) = 0;
    virtual Result<std::uint8_t> Options(int card) = 0;
    virtual Result<void> SetOptions(int card, int options) = 0;
    virtual Result<Exchange> Send(int command, int card, int data) = 0;
    // Lets go of the far side. Nothing to give back there, so it cannot fail.
    virtual void Close() = 0;
};

// Each report the backend makes goes through `report`, which honours the
// chain's sink and echo; the opener reports its own failure there too.
using ChainBackendOpener = Result<std::unique_ptr<ChainBackend>> (*)(const std::string& port,
                                                                     const ChainOptions& options,
                                                                     const ReportSink& report);

// Chain::Open hands the names IsServedChainName (NetPortName.h) takes to the
// opener.
// Null takes the opener away again.
void InstallServedChainOpener(ChainBackendOpener opener);

}  // namespace morvane
