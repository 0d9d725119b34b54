// One relayctl run against the line: open the port, learn the chain, run the
// command, and keep what happened for the output.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "RelayCard.h"

namespace relayctl {

struct LoggedFrame {
    RelayFrame frame;
    bool received = false;  // false: the frame sent
    bool refused = false;   // the answer check refused it
};

struct Outcome {
    std::string portPath;              // the device actually opened
    bool initOk = false;
    Byte highestAddress = 0;
    std::vector<LoggedFrame> frames;   // the exchange of the command (of SETUP for setup)
    std::optional<Byte> value;         // status or option byte, or setup's highest address
    std::vector<std::string> errors;   // the driver's reports, then relayctl's own
    bool ok = false;
};

// Runs `inv` (not a help request) and returns what it did. The driver's
// reports reach standard error as it makes them; relayctl's own failures are
// written there too, so the caller only prints the outcome.
Outcome RunSession(const Invocation& inv);

std::string FormatText(const Invocation& inv, const Outcome& outcome);
std::string FormatQuiet(const Invocation& inv, const Outcome& outcome);
std::string FormatJson(const Invocation& inv, const Outcome& outcome);

}  // namespace relayctl
