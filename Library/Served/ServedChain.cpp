// morvane::Chain on a chain that morvaned serves. Each operation is a
// relayctl batch line to the service; its JSON answer becomes the Result a
// local chain gives for the same thing, with the same error kinds: the
// driver's reports in the answer are read as the driver's reports are, by
// location and code.
#include <mqtt_protocol.h>

#include <algorithm>
#include <string>

#include "AnswerJson.h"
#include "ChainBackend.h"
#include "RelayProtocol.h"
#include "ReportLocations.h"
#include "ServiceLink.h"

// Linking the library names this symbol as undefined (see CMakeLists.txt),
// so that a static link keeps this object, and with it the opener it
// installs, though nothing calls into it by name.
extern "C" {
[[maybe_unused]] extern const int morvane_served_chains;
const int morvane_served_chains = 1;
}

namespace morvane::served {

namespace {

// Where relayctl and the service name themselves in errorDetails.
constexpr std::string_view kRelayctl = "relayctl";
constexpr std::string_view kService = "morvaned";

Error Made(ErrorKind kind, const char* location, std::string text) {
    Error error;
    error.kind = kind;
    error.location = location;
    error.text = std::move(text);
    return error;
}

// The service refuses a line it does not run with a message of its own and
// nothing else to tell the cases apart. A chain that is offline or a
// service that stops is a line gone, as a local chain reports an unplugged
// port; a full queue asks the caller to come back later, as a busy port
// does.
ErrorKind RefusalKind(const std::string& text) {
    if (text.find(" is offline") != std::string::npos || text == "the service is stopping") return ErrorKind::LineLost;
    if (text.find(" requests waiting") != std::string::npos) return ErrorKind::PortBusy;
    return ErrorKind::Other;
}

class ServedChain final : public ChainBackend {
public:
    ServedChain(MqttPort port, std::string name, ReportSink report)
        : m_link(std::move(port)), m_name(std::move(name)), m_report(std::move(report)) {}

    Result<void> Connect() {
        std::string why;
        if (!m_link.Connect(&why)) {
            const int reason = m_link.ConnectReason();
            const bool refused = reason == MQTT_RC_NOT_AUTHORIZED || reason == MQTT_RC_BAD_USERNAME_OR_PASSWORD;
            return Report(Made(refused ? ErrorKind::PermissionDenied : ErrorKind::PortNotFound, where::kChainOpen,
                               "cannot reach the broker " + m_link.Port().broker + ": " + why));
        }
        // The service ran SETUP when it opened the line; the line `setup`
        // tells what it found, and that a service answers at all.
        auto answer = Ask("setup", true);
        if (!answer) return std::move(answer).error();
        if (auto failed = Judge(*answer, "SETUP", 0); !failed) return failed;
        m_cards = answer->value.value_or(answer->highestAddress);
        if (m_cards == 0)
            return Report(Made(ErrorKind::NoAnswer, where::kChainNoAnswer,
                               "no card answered SETUP on " + m_name + ": check power, cable and port"));
        return {};
    }

    int Cards() const override { return m_cards; }

    Result<void> On(int card, int relay) override { return Plain("on", card, relay); }
    Result<void> Off(int card, int relay) override { return Plain("off", card, relay); }
    Result<void> AllOn(int card) override { return Plain("all-on", card); }
    Result<void> AllOff(int card) override { return Plain("all-off", card); }
    Result<void> Toggle(int card, int mask) override { return Plain("toggle", card, mask); }
    Result<void> Set(int card, int relays) override { return Plain("set", card, relays); }
    Result<void> SetOptions(int card, int options) override { return Plain("set-options", card, options); }
    Result<std::uint8_t> Status(int card) override { return Byte("status", card); }
    Result<std::uint8_t> Options(int card) override { return Byte("options", card); }

    Result<Exchange> Send(int command, int card, int data) override {
        auto answer = Ask("send " + std::to_string(command) + " " + std::to_string(card) + " " + std::to_string(data));
        if (!answer) return std::move(answer).error();
        const Result<void> judged = Judge(*answer, RelayCommandName(static_cast<std::uint8_t>(command)), card);
        // As on a local chain: a refused answer or silence is part of the
        // exchange; anything else kept it from being made.
        if (!judged && judged.error().kind != ErrorKind::AnswerRefused && judged.error().kind != ErrorKind::NoAnswer)
            return judged.error();
        if (answer->frames.empty()) return judged.error();
        Exchange exchange;
        for (const AnswerFrame& f : answer->frames) {
            ExchangeFrame frame;
            frame.frame = Frame{f.bytes[0], f.bytes[1], f.bytes[2], f.bytes[3]};
            frame.verdict = !f.received ? Verdict::Sent : f.refused ? Verdict::Refused : Verdict::Accepted;
            if (f.refused && !judged) frame.reason = judged.error().reason;
            exchange.frames.push_back(std::move(frame));
        }
        return exchange;
    }

    void Close() override { m_link.Close(); }

private:
    Error Report(Error error) {
        if (m_report) m_report(error);
        return error;
    }

    // One line to the service and its answer, read. `opening`: no service
    // is a chain not found, as a missing port is; later it is a chain lost.
    Result<ParsedAnswer> Ask(const std::string& line, bool opening = false) {
        std::string why;
        // A broker that went (restarted, say) is looked for again: the chain
        // is lost while it stays away, not for good.
        if (!opening && !m_link.Connected() && !m_link.Connect(&why))
            return Report(Made(ErrorKind::LineLost, where::kChainService,
                               "cannot reach the broker " + m_link.Port().broker + ": " + why));
        const auto answer = m_link.Ask(line, {}, 0, &why);
        if (!answer) {
            std::string text = NoServiceMessage(m_link.Port());
            if (!why.empty()) text += " (" + why + ")";
            return Report(Made(opening ? ErrorKind::PortNotFound : ErrorKind::LineLost, where::kChainService, text));
        }
        auto parsed = ParseAnswer(answer->json);
        if (!parsed)
            return Report(Made(ErrorKind::Other, where::kChainService,
                               "the answer from " + m_link.Port().broker + " for chain " + m_link.Port().chain +
                                   " is not relayctl's JSON"));
        if (parsed->highestAddress > 0) m_cards = parsed->highestAddress;
        return std::move(*parsed);
    }

    // The answer as a local chain's result: its reports go to the sink,
    // and the first failure decides.
    Result<void> Judge(const ParsedAnswer& answer, const char* command, int card) {
        std::optional<Error> first;
        for (const AnswerDetail& detail : answer.details) {
            Error error;
            if (detail.location == kRelayctl) {
                // relayctl's own finding on an exchange that the driver
                // passed: silence, or a frame that is not the card's answer.
                // A local chain takes either as the card's silence.
                const bool received = std::any_of(answer.frames.begin(), answer.frames.end(),
                                                  [](const AnswerFrame& f) { return f.received; });
                error =
                    received ? Made(ErrorKind::NoAnswer, where::kChainNoAnswer, detail.text) : NoAnswer(command, card);
            } else if (detail.location == kService) {
                error = Made(RefusalKind(detail.text), "morvaned", detail.text);
            } else {
                error = ErrorFromReport(detail.location, static_cast<int>(detail.code), detail.text);
            }
            Report(error);
            if (!first) first = std::move(error);
        }
        for (const std::string& warning : answer.warnings)
            if (warning.find(where::kUnreadFramesDiscarded) != std::string::npos)
                Report(Made(ErrorKind::Other, where::kUnreadFramesDiscarded, {}));
        if (first) return *first;
        if (!answer.ok)
            return Report(Made(ErrorKind::Other, where::kChainService, "the service's answer says it failed"));
        // The driver takes silence for a quiet line; a chain does not.
        const bool received =
            std::any_of(answer.frames.begin(), answer.frames.end(), [](const AnswerFrame& f) { return f.received; });
        if (!answer.frames.empty() && !received) return Report(NoAnswer(command, card));
        return {};
    }

    Error NoAnswer(const char* command, int card) const {
        return Made(ErrorKind::NoAnswer, where::kChainNoAnswer,
                    std::string("nothing came back for ") + (command ? command : "?") + " to card " +
                        std::to_string(card) + " on " + m_name);
    }

    Result<void> Plain(const char* verb, int card, std::optional<int> argument = std::nullopt) {
        std::string line = std::string(verb) + " " + std::to_string(card);
        if (argument) line += " " + std::to_string(*argument);
        auto answer = Ask(line);
        if (!answer) return std::move(answer).error();
        return Judge(*answer, CommandOf(verb), card);
    }

    Result<std::uint8_t> Byte(const char* verb, int card) {
        auto answer = Ask(std::string(verb) + " " + std::to_string(card));
        if (!answer) return std::move(answer).error();
        if (auto judged = Judge(*answer, CommandOf(verb), card); !judged) return std::move(judged).error();
        if (!answer->value)
            return Report(Made(ErrorKind::Other, where::kChainService, "the service's answer holds no byte"));
        return static_cast<std::uint8_t>(*answer->value);
    }

    // The command a line sends, for the message about its silence.
    static const char* CommandOf(std::string_view verb) {
        if (verb == "on") return RelayCommandName(SET_SINGLE);
        if (verb == "off") return RelayCommandName(DEL_SINGLE);
        if (verb == "all-on" || verb == "all-off" || verb == "set") return RelayCommandName(SET_PORT);
        if (verb == "toggle") return RelayCommandName(TOGGLE);
        if (verb == "status") return RelayCommandName(GET_PORT);
        if (verb == "options") return RelayCommandName(GET_OPTION);
        if (verb == "set-options") return RelayCommandName(SET_OPTION);
        return "?";
    }

    ServiceLink m_link;
    std::string m_name;
    ReportSink m_report;
    int m_cards = 0;
};

Result<std::unique_ptr<ChainBackend>> Open(const std::string& name, const ChainOptions& options,
                                           const ReportSink& report) {
    auto fail = [&](ErrorKind kind, std::string text) -> Result<std::unique_ptr<ChainBackend>> {
        Error error = Made(kind, where::kChainOpen, std::move(text));
        if (report) report(error);
        return error;
    };
    std::string why;
    auto port = ParseMqttPort(name, &why);
    if (!port) return fail(ErrorKind::InvalidArgument, name + ": " + why);
    // The service reads its line as it chooses, to the answers and no
    // further; a program that must see late frames opens the line itself.
    if (options.exchangeEnd == ExchangeEnd::QuietLine)
        return fail(ErrorKind::Unsupported, name + ": a served chain ends each exchange when the answers are in");
    auto chain = std::make_unique<ServedChain>(std::move(*port), name, report);
    if (auto connected = chain->Connect(); !connected) return std::move(connected).error();
    return std::unique_ptr<ChainBackend>(std::move(chain));
}

const bool g_installed = (InstallServedChainOpener(&Open), true);

}  // namespace

}  // namespace morvane::served
