// A `cmd` request: one relayctl batch line run on a chain the service holds
// open, by relayctl's own session, answered with relayctl's --json object
// for that line.
#pragma once

#include <atomic>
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
    int status = 2;  // relayctl's exit status for the line: 0, 1, 2 or 130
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
    // Set, a pulse, cycle or sleep stops waiting (a pulse or cycle still
    // goes to its end state).
    const std::atomic<bool>* interrupt = nullptr;
};

// `card` is open and has run SETUP. The card's report observer is the
// session's while the line runs, and none afterwards: the caller puts its
// own back.
CommandResult RunCommand(CRelayCard& card, std::string_view line, const CommandContext& context);

// A driver report that says the line itself failed: the port refused a
// read or a write, or a frame came cut short.
bool IsLineFailure(std::string_view location);

// The answer to a command line that was not run (the chain is offline, its
// queue is full, the service is stopping): relayctl's JSON for a failed
// command, with `message` as the service's own error.
std::string RefusalJson(std::string_view line, const std::string& port, const std::string& message);

}  // namespace morvaned
