#include "RunCommandLine.h"

#include <algorithm>
#include <cstdio>

#include "DriverReports.h"
#include "Session.h"

namespace morvaned {

namespace {

using relayctl::Byte;
using relayctl::Operation;

constexpr std::string_view kDiscarded = "CRelayCard::WriteCommand : unread frames discarded";

bool SameFrame(const RelayFrame& a, const RelayFrame& b) {
    return a.Command == b.Command && a.Address == b.Address && a.Data == b.Data && a.Checksum == b.Checksum;
}

}  // namespace

std::vector<relayctl::LoggedFrame> FrameLogOf(CRelayCard& card) {
    std::vector<relayctl::LoggedFrame> frames;
    for (const FrameNode* node = card.GetFrameLog(); node != nullptr; node = node->pNext) {
        const bool received = node != card.GetFrameLog();
        frames.push_back({node->Frame, received, received && node->pNext == nullptr && card.LastFrameRefused()});
    }
    return frames;
}

namespace {

bool Switches(Operation op) {
    return op == Operation::On || op == Operation::Off || op == Operation::AllOn || op == Operation::AllOff ||
           op == Operation::Toggle || op == Operation::Set;
}

std::string Hex(const RelayFrame& f) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X %02X %02X %02X", f.Command, f.Address, f.Data, f.Checksum);
    return text;
}

}  // namespace

bool IsLineFailure(const std::string& report) {
    const auto detail = DetailOf(report, false);
    return detail.location.find("ReadFile") != std::string::npos ||
           detail.location.find("WriteFile") != std::string::npos;
}

CommandResult RunCommand(CRelayCard& card, std::string_view line, const CommandContext& context) {
    const std::string& port = context.port;
    const std::string prefix = "relayctl: " + (context.line > 0 ? "line " + std::to_string(context.line) + ": " : "");
    CommandResult result;
    relayctl::Invocation options;
    options.port = port;
    const auto parsed = relayctl::ParseBatchLine(options, line);
    if (const auto* error = std::get_if<relayctl::UsageError>(&parsed)) {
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
    if (inv.help || inv.command == nullptr) {
        auto out = relayctl::UsageOutcome("help is not a command the service runs", 0);
        out.portPath = port;
        result.json = relayctl::FormatJson(inv, out);
        result.json.pop_back();
        result.errorText = prefix + "help is not a command the service runs\n";
        return result;
    }

    relayctl::Outcome out;
    out.portPath = port;
    out.initOk = true;
    std::vector<std::pair<std::string, bool>> entries;  // text, own
    auto fail = [&](const std::string& message) { entries.emplace_back("relayctl: " + message, true); };

    const Operation op = inv.command->op;
    const Byte address = inv.address.value_or(0);
    const Byte highest = card.GetMaxAddress();
    result.op = op;
    result.address = address;
    bool commandOk = true;
    std::optional<Byte> byte;

    ReportCollector reports;
    auto driverReported = [&] {
        for (const auto& r : reports.Reports()) {
            if (DetailOf(r, false).location != kDiscarded) return true;
        }
        return false;
    };
    // Whether the operation went to the line shows in the write frame, which
    // a card operation replaces once its checks pass. The service has sent
    // other frames since SETUP, maybe this very one (a poll's GET_PORT), so
    // the frame is first set to SETUP, which no card operation sends.
    card.SetWriteCommand(SETUP);
    card.SetWriteAddress(0);
    card.SetWriteData(0);
    const RelayFrame before = card.GetWriteFrame();
    BOOL ok = 1;
    bool sent = true;
    switch (op) {
    case Operation::Setup:
        // SETUP ran when the service opened the line; as in a relayctl
        // batch, the line tells the chain that SETUP found.
        sent = false;
        out.frames = context.setupFrames;
        out.value = highest;
        break;
    case Operation::On: ok = card.RelayOn(address, inv.value); break;
    case Operation::Off: ok = card.RelayOff(address, inv.value); break;
    case Operation::AllOn: ok = inv.address ? card.RelayCardOn(address) : card.RelayCardOn(); break;
    case Operation::AllOff: ok = inv.address ? card.RelayCardOff(address) : card.RelayCardOff(); break;
    case Operation::Toggle:
        ok = inv.address ? card.RelayCardToggle(address, inv.value) : card.RelayCardToggle(inv.value);
        break;
    case Operation::Set: ok = card.SetRelays(address, inv.value); break;
    case Operation::SetOptions: ok = card.SetOptions(address, inv.value); break;
    case Operation::Status: byte = card.GetStatusByte(address); break;
    case Operation::Options: byte = card.GetOptions(address); break;
    case Operation::Send:
        card.SetWriteCommand(inv.frameCommand);
        card.SetWriteData(inv.value);
        card.SetWriteAddress(address);
        // A refused address leaves the previous one in the write frame:
        // sending now would reach another card.
        if (driverReported()) {
            sent = false;
            ok = 0;
            break;
        }
        ok = card.SendWriteFrame();
        break;
    }
    if (op != Operation::Send && op != Operation::Setup) sent = !SameFrame(card.GetWriteFrame(), before);
    result.sent = sent;
    if (sent) out.frames = FrameLogOf(card);
    for (const auto& r : reports.Reports()) {
        if (IsLineFailure(r)) result.lineFailed = true;
    }
    if (address > highest && driverReported()) {
        fail("card " + std::to_string(address) + " is not on the chain on " + port + " (highest card address " +
             std::to_string(highest) + ")");
    }
    if (!ok || driverReported()) commandOk = false;

    const bool answered = std::any_of(out.frames.begin(), out.frames.end(), [](const auto& f) { return f.received; });
    if (commandOk && byte) {
        if (!answered) {
            fail(std::string(inv.command->name) + ": card " + std::to_string(address) +
                 " did not answer; its byte is unknown");
            commandOk = false;
        } else {
            const RelayFrame& last = out.frames.back().frame;
            if (last.Command != 255 - card.GetWriteFrame().Command || last.Address != address) {
                fail(std::string(inv.command->name) + ": no answer from card " + std::to_string(address) +
                     "; the frame that came (" + Hex(last) + ") is not its answer");
                commandOk = false;
            } else {
                out.value = byte;
                if (op == Operation::Status) result.relays = byte;
            }
        }
    }
    if (commandOk && Switches(op) && address != 0) {
        const RelayFrame& sentFrame = card.GetWriteFrame();
        for (const auto& f : out.frames) {
            if (f.received && !f.refused && f.frame.Command == 255 - sentFrame.Command && f.frame.Address == address) {
                out.value = f.frame.Data;
                result.relays = f.frame.Data;
            }
        }
    }

    // The driver's reports first, then the service's own, as relayctl
    // orders them.
    for (const auto& r : reports.Reports()) {
        if (DetailOf(r, false).location == kDiscarded) {
            out.warnings.push_back(ReportLine(r, false));
        } else {
            out.errors.push_back(ReportLine(r, false));
            out.details.push_back(DetailOf(r, false));
        }
    }
    for (const auto& [text, own] : entries) {
        out.errors.push_back(text);
        out.details.push_back(DetailOf(text, own));
    }
    out.highestAddress = highest;
    out.ok = commandOk && out.errors.empty();
    out.status = out.ok ? 0 : 1;
    result.ok = out.ok;
    result.status = out.status;
    result.json = relayctl::FormatJson(inv, out);
    result.json.pop_back();
    result.text = relayctl::FormatText(inv, out);
    result.quiet = relayctl::FormatQuiet(inv, out);
    // Standard error as relayctl writes it: warnings first, then the reports.
    for (const auto& r : reports.Reports()) {
        if (DetailOf(r, false).location == kDiscarded) result.errorText += ReportForTerminal(r);
    }
    for (const auto& r : reports.Reports()) {
        if (DetailOf(r, false).location != kDiscarded) result.errorText += ReportForTerminal(r);
    }
    for (const auto& [text, own] : entries) result.errorText += prefix + text.substr(10) + "\n";
    return result;
}

}  // namespace morvaned

namespace morvaned {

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
