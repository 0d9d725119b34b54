/*
 * Runs one relayctl batch line against an open card through relayctl's own Session, and turns the
 * outcome into a CommandResult. That result holds relayctl's JSON, text and quiet renderings, the
 * exit status, and the relay byte the caller can track. A line that does not parse, or that asks
 * for help, is answered without touching the card. RefusalJson builds the same JSON shape for a
 * line the service declined to run. Every JSON string has its last character popped, so the object
 * comes without the line break the header describes.
 */
#include "RunCommandLine.h"

#include "ReportLocations.h"

namespace morvaned {

namespace {

using relayctl::Operation;

// The card's relays are in its answer to these.
bool Switches(Operation op) {
    // Status is not listed: RunCommand takes its relay byte at any address. Setup, Sleep and any
    // other operation fall to default and return false.
    switch (op) {
    case Operation::On:
    case Operation::Off:
    case Operation::AllOn:
    case Operation::AllOff:
    case Operation::Toggle:
    case Operation::Set:
    case Operation::Pulse:
    case Operation::Cycle: return true;
    default: return false;
    }
}

}  // namespace

bool IsLineFailure(std::string_view location) {
    namespace where = morvane::where;
    return location == where::kReadFile || location == where::kReadShort || location == where::kWriteFile ||
           location == where::kWriteShort;
}

CommandResult RunCommand(CRelayCard& card, std::string_view line, const CommandContext& context) {
    const std::string& port = context.port;
    const std::string prefix = "relayctl: " + (context.line > 0 ? "line " + std::to_string(context.line) + ": " : "");
    CommandResult result;
    relayctl::Invocation options;
    options.port = port;
    const auto parsed = relayctl::ParseBatchLine(options, line);
    if (const auto* error = std::get_if<relayctl::UsageError>(&parsed)) {
        // The usage outcome still names the port and the card's highest address, as relayctl's own
        // JSON would. The fresh Invocation carries only the command the parser recognised, which
        // may be none.
        auto out = relayctl::UsageOutcome(error->message, 0);
        out.portPath = port;
        out.highestAddress = card.GetMaxAddress();
        relayctl::Invocation inv;
        inv.command = error->command;
        result.json = relayctl::FormatJson(inv, out);
        result.json.pop_back();
        result.errorText = prefix + error->message + "\n";
        return result;
    }
    const auto& inv = std::get<relayctl::Invocation>(parsed);
    // A help request, or a line with no command, gets a usage-style answer and never reaches the
    // card.
    if (inv.help || inv.command == nullptr) {
        auto out = relayctl::UsageOutcome("help is not a command the service runs", 0);
        out.portPath = port;
        result.json = relayctl::FormatJson(inv, out);
        result.json.pop_back();
        result.errorText = prefix + "help is not a command the service runs\n";
        return result;
    }

    relayctl::Outcome out;
    {
        // The session exists only for this block, so the card's report observer is the session's
        // just while the line runs. Its echo goes to errorText.
        relayctl::Session session(card, port, card.GetMaxAddress());
        session.SetSetupFrames(context.setupFrames);
        session.SetEchoTo(&result.errorText);
        session.SetInterruptFlag(context.interrupt);
        out = session.Run(inv, context.line);
    }
    // The client puts its own line number where relayctl does.
    out.line = 0;

    const Operation op = inv.command->op;
    result.op = op;
    result.address = inv.address.value_or(0);
    // False for Setup and Sleep even when frames were logged, and false whenever no frame was
    // exchanged.
    result.sent = op != Operation::Setup && op != Operation::Sleep && !out.frames.empty();
    // Any detail at a read or write location marks the line failed, and the header says the chain
    // is then taken offline.
    for (const auto& d : out.details) {
        if (IsLineFailure(d.location)) result.lineFailed = true;
    }
    // The relay byte is kept only from a successful line that returned a value: Status at any
    // address, or a switching operation sent to one card. A broadcast switch (address 0) leaves
    // relays empty.
    if (out.ok && out.value && (op == Operation::Status || (Switches(op) && result.address != 0)))
        result.relays = out.value;
    result.ok = out.ok;
    result.status = out.status;
    result.json = relayctl::FormatJson(inv, out);
    result.json.pop_back();
    result.text = relayctl::FormatText(inv, out);
    result.quiet = relayctl::FormatQuiet(inv, out);
    return result;
}

// The line is parsed only to echo its command in the JSON. An unparsable line uses an empty
// Invocation, and the status is always 1.
std::string RefusalJson(std::string_view line, const std::string& port, const std::string& message) {
    relayctl::Invocation options;
    options.port = port;
    const auto parsed = relayctl::ParseBatchLine(options, line);
    const auto* inv = std::get_if<relayctl::Invocation>(&parsed);
    relayctl::Outcome out;
    out.portPath = port;
    out.errors.push_back("morvaned: " + message);
    out.details.push_back({"morvaned", std::nullopt, message});
    out.status = 1;
    std::string json = relayctl::FormatJson(inv != nullptr ? *inv : relayctl::Invocation{}, out);
    json.pop_back();
    return json;
}

}  // namespace morvaned
