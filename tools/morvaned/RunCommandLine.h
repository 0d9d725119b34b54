// A `cmd` request: one relayctl batch line run on a chain the service holds
// open, answered with relayctl's --json object for that line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CommandLine.h"
#include "RelayCard.h"
#include "Session.h"

namespace morvaned {

struct CommandResult {
    std::string json;  // relayctl's --json object, without the line break
    bool ok = false;
    int status = 2;  // relayctl's exit status for the line: 0, 1 or 2
    // The line failed under the exchange (a read or write refused): the
    // chain is to be taken offline.
    bool lineFailed = false;
    // What the line asked for, so that the caller can learn the relays it
    // changed: the command, its address (0 the broadcast), and the relay
    // byte the card answered with, when it did.
    std::optional<relayctl::Operation> op;
    std::uint8_t address = 0;
    std::optional<std::uint8_t> relays;
    bool sent = false;  // a frame went to the line
    // What relayctl prints for the line in its other modes, and on standard
    // error: for a client that shows the answer as a local relayctl would.
    std::string text;
    std::string quiet;
    std::string errorText;
};

struct CommandContext {
    std::string port;  // the name the chain was opened under, for "port"
    int line = 0;      // the client's batch line, for its messages
    // The exchange of the SETUP that opened the chain, which `setup` shows.
    std::vector<relayctl::LoggedFrame> setupFrames;
};

// `card` is open and has run SETUP.
CommandResult RunCommand(CRelayCard& card, std::string_view line, const CommandContext& context);

inline std::string RunCommandLine(CRelayCard& card, std::string_view line, const std::string& port) {
    return RunCommand(card, line, CommandContext{port, 0, {}}).json;
}

// The frames of the card's last exchange, as relayctl shows them.
std::vector<relayctl::LoggedFrame> FrameLogOf(CRelayCard& card);

// A driver report as a line failure: the port refused a read or a write.
bool IsLineFailure(const std::string& report);

}  // namespace morvaned

namespace morvaned {

// The answer to a command line that was not run (the chain is offline, its
// queue is full, the service is stopping): relayctl's JSON for a failed
// command, with `message` as the service's own error.
std::string RefusalJson(std::string_view line, const std::string& port, const std::string& message);

}  // namespace morvaned
