#include "Session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "Platform.h"
#if !defined(_WIN32)
#include "CardChain.h"
#endif

namespace relayctl {

namespace {

void WriteStandardError(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void Fail(Outcome& out, const std::string& message) {
    WriteStandardError("relayctl: " + message + "\n");
    out.errors.push_back("relayctl: " + message);
}

// The byte queries return a byte whether or not the exchange failed, so the
// reports themselves are the only sure sign of a failure: this hook keeps
// each one, in order, and never waits for anyone.
class ReportRecorder {
public:
    explicit ReportRecorder(std::vector<std::string>& into)
        : m_previous(morvane::SetMessageBoxHook([&into](const char* text, const char* caption) {
              // The normal report is already on standard error through the
              // debug output; the fallback box writes none, so it goes there
              // here, as it would without a hook.
              if (std::strcmp(caption, "MyErrorMessage") != 0) {
                  WriteStandardError(std::string(caption) + ": " + text + "\n");
              }
              into.emplace_back(text);
              return 1;
          })) {}
    ~ReportRecorder() { morvane::SetMessageBoxHook(std::move(m_previous)); }
    ReportRecorder(const ReportRecorder&) = delete;
    ReportRecorder& operator=(const ReportRecorder&) = delete;

private:
    morvane::MessageBoxHook m_previous;
};

bool SameFrame(const RelayFrame& a, const RelayFrame& b) {
    return a.Command == b.Command && a.Address == b.Address && a.Data == b.Data && a.Checksum == b.Checksum;
}

void CopyLog(CRelayCard& card, Outcome& out) {
    out.frames.clear();
    for (const FrameNode* node = card.GetFrameLog(); node != nullptr; node = node->pNext) {
        const bool received = node != card.GetFrameLog();
        out.frames.push_back({node->Frame, received, received && node->pNext == nullptr && card.LastFrameRefused()});
    }
}

bool HasAnswer(const Outcome& out) {
    for (const auto& f : out.frames) {
        if (f.received) return true;
    }
    return false;
}

// Runs the command on a driver whose Init succeeded. Returns false for a
// failure; the driver's own reports are counted by the caller.
bool RunCommand(CRelayCard& card, const Invocation& inv, Outcome& out) {
    const std::size_t reportsBefore = out.errors.size();
    auto reported = [&] { return out.errors.size() != reportsBefore; };
    // Init leaves its SETUP frame in the write frame, and no card operation
    // sends SETUP: a changed write frame is the sign that the operation passed
    // its checks and went to the line, a rejected one leaves it as it was.
    const RelayFrame before = card.GetWriteFrame();
    const Byte address = inv.address.value_or(0);
    BOOL result = 1;
    std::optional<Byte> byte;
    bool sent = true;

    switch (inv.command->op) {
    case Operation::Setup: break;
    case Operation::On: result = card.RelayOn(address, inv.value); break;
    case Operation::Off: result = card.RelayOff(address, inv.value); break;
    case Operation::AllOn: result = inv.address ? card.RelayCardOn(address) : card.RelayCardOn(); break;
    case Operation::AllOff: result = inv.address ? card.RelayCardOff(address) : card.RelayCardOff(); break;
    case Operation::Toggle:
        result = inv.address ? card.RelayCardToggle(address, inv.value) : card.RelayCardToggle(inv.value);
        break;
    case Operation::Set: result = card.SetRelays(address, inv.value); break;
    case Operation::SetOptions: result = card.SetOptions(address, inv.value); break;
    case Operation::Status: byte = card.GetStatusByte(address); break;
    case Operation::Options: byte = card.GetOptions(address); break;
    case Operation::Send:
        card.SetWriteCommand(inv.frameCommand);
        card.SetWriteData(inv.value);
        card.SetWriteAddress(address);
        // A refused address is reported but leaves the previous one (that of
        // SETUP) in the write frame: sending now would reach another card.
        if (reported()) return false;
        result = card.SendWriteFrame();
        if (!result && !reported()) {
            Fail(out, "send: the driver refused the frame; nothing was sent");
            return false;
        }
        break;
    }
    if (inv.command->op != Operation::Send) sent = !SameFrame(card.GetWriteFrame(), before);
    if (sent) CopyLog(card, out);
    if (!result || reported()) return false;

    if (byte) {
        // With no answer the driver hands back whatever the read buffer kept
        // from an earlier exchange: that byte says nothing about this card.
        if (!HasAnswer(out)) {
            Fail(out, std::string(inv.command->name) + ": card " + std::to_string(address) +
                          " did not answer; its byte is unknown");
            return false;
        }
        out.value = byte;
    }
    return true;
}

std::string Hex(Byte b) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", b);
    return text;
}

std::string HexFrame(const RelayFrame& f) {
    return Hex(f.Command) + " " + Hex(f.Address) + " " + Hex(f.Data) + " " + Hex(f.Checksum);
}

// Bit 8 first, as the relays are counted on the card's label.
std::string BitsHighFirst(Byte b, const char* separator) {
    std::string text;
    for (int bit = 7; bit >= 0; --bit) {
        if (bit != 7) text += separator;
        text += (b >> bit) & 1 ? '1' : '0';
    }
    return text;
}

bool IsQuery(const Invocation& inv) {
    return inv.command->op == Operation::Status || inv.command->op == Operation::Options;
}

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

}  // namespace

Outcome RunSession(const Invocation& inv) {
    Outcome out;
    std::string port = inv.port;
#if defined(_WIN32)
    if (inv.simulateCards) {
        Fail(out, "--simulate is not available on Windows; run relaysim on Linux and use its line");
        return out;
    }
#else
    std::optional<morvane::sim::CardChain> chain;
    if (inv.simulateCards) {
        morvane::sim::ChainConfig config;
        config.cards = *inv.simulateCards;
        chain.emplace(std::move(config));
        if (!chain->Start()) {
            Fail(out, "cannot start the simulated chain: " + chain->Error());
            return out;
        }
        port = chain->SlavePath();
    }
#endif
    out.portPath = morvane::PortPath(port);

    bool commandOk = false;
    {
        ReportRecorder recorder(out.errors);
        // Declared after the recorder, the driver is destroyed first: the
        // reports of its destructor (restoring and closing the port) count.
        CRelayCard card;
        out.initOk = card.Init(port.c_str()) != 0;
        out.highestAddress = card.GetMaxAddress();
        if (inv.command->op == Operation::Setup) {
            // The head holds the SETUP frame once WriteCommand ran; before
            // that (the port refused) there was no exchange to show.
            if (SameFrame(card.GetFrameLog()->Frame, RelayFrame{SETUP, 1, 0, 0})) CopyLog(card, out);
            if (out.initOk) out.value = out.highestAddress;
            commandOk = out.initOk;
        } else if (!out.initOk) {
            Fail(out, std::string(inv.command->name) + ": not sent, the port could not be opened and set up");
        } else {
            commandOk = RunCommand(card, inv, out);
        }
    }
#if !defined(_WIN32)
    if (chain) chain->Stop();
#endif
    out.ok = commandOk && out.errors.empty();
    return out;
}

std::string FormatText(const Invocation& inv, const Outcome& out) {
    std::string text;
    for (const auto& f : out.frames) {
        char decimal[32];
        std::snprintf(decimal, sizeof decimal, "%3d %3d %3d %3d", f.frame.Command, f.frame.Address, f.frame.Data,
                      f.frame.Checksum);
        text += f.received ? "received  " : "sent      ";
        text += HexFrame(f.frame) + "  " + decimal;
        if (f.refused) text += "  refused";
        text += "\n";
    }
    if (!out.value) return text;
    if (inv.command->op == Operation::Setup) {
        text += "highest card address: " + std::to_string(*out.value) + "\n";
    } else if (IsQuery(inv)) {
        const bool status = inv.command->op == Operation::Status;
        text += std::string("card ") + std::to_string(inv.address.value_or(0)) + (status ? " status" : " options") +
                " 0x" + Hex(*out.value) + " (" + std::to_string(*out.value) + ")\n";
        text += status ? "relay  8 7 6 5 4 3 2 1\n" : "bit    8 7 6 5 4 3 2 1\n";
        text += (status ? "on     " : "set    ") + BitsHighFirst(*out.value, " ") + "\n";
    }
    return text;
}

std::string FormatQuiet(const Invocation&, const Outcome& out) {
    return out.value ? std::to_string(*out.value) + "\n" : std::string();
}

std::string FormatJson(const Invocation& inv, const Outcome& out) {
    std::string json = "{\"command\":" + JsonString(inv.command->name);
    json += ",\"port\":" + JsonString(out.portPath);
    json += ",\"highestAddress\":" + std::to_string(out.highestAddress);
    json += ",\"ok\":";
    json += out.ok ? "true" : "false";
    json += ",\"frames\":[";
    for (std::size_t i = 0; i < out.frames.size(); ++i) {
        const auto& f = out.frames[i];
        if (i != 0) json += ",";
        json += "{\"direction\":";
        json += f.received ? "\"received\"" : "\"sent\"";
        json += ",\"hex\":" + JsonString(HexFrame(f.frame));
        json += ",\"bytes\":[" + std::to_string(f.frame.Command) + "," + std::to_string(f.frame.Address) + "," +
                std::to_string(f.frame.Data) + "," + std::to_string(f.frame.Checksum) + "]";
        json += ",\"refused\":";
        json += f.refused ? "true" : "false";
        json += "}";
    }
    json += "],\"value\":";
    json += out.value ? std::to_string(*out.value) : "null";
    // The byte of a query as relay states, relay (or bit) 8 first.
    json += ",\"bits\":";
    json += out.value && IsQuery(inv) ? JsonString(BitsHighFirst(*out.value, "")) : "null";
    json += ",\"errors\":[";
    for (std::size_t i = 0; i < out.errors.size(); ++i) {
        if (i != 0) json += ",";
        json += JsonString(out.errors[i]);
    }
    return json + "]}\n";
}

}  // namespace relayctl
