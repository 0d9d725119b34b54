// What one command did, as relayctl's outputs show it: the frames of its
// exchange, the byte it learned, and every report it met.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "RelayProtocol.h"

namespace relayctl {

struct LoggedFrame {
    RelayFrame frame;
    bool received = false;  // false: the frame sent
    bool refused = false;   // the answer check refused it
};

// One error as a program reads it: the driver's location text and the
// system's error code and text, or relayctl's own message (location
// "relayctl", no code).
struct ErrorDetail {
    std::string location;
    std::optional<long long> code;
    std::string text;
};

struct Outcome {
    std::string portPath;  // the device actually opened
    bool initOk = false;
    Byte highestAddress = 0;
    std::vector<LoggedFrame> frames;  // the exchange of the command (of SETUP for setup)
    // The status or option byte, setup's highest address, or the relay byte
    // that the card reported after on, off, set, toggle, all-on or all-off.
    std::optional<Byte> value;
    std::vector<std::string> errors;   // the driver's reports, then relayctl's own
    std::vector<ErrorDetail> details;  // the same, one for one
    // Reports that do not fail the command: frames that an earlier exchange
    // left on the line and that were dropped before this one.
    std::vector<std::string> warnings;
    bool ok = false;
    int status = 1;  // the exit status this result stands for: 0, 1 or 2
    int line = 0;    // the batch line it came from; 0 outside a batch
};

}  // namespace relayctl
