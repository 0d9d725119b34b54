#include "Session.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "Platform.h"
#include "PortDiagnosis.h"
#if defined(_WIN32)
// The simulated chain serves on a pseudo-terminal, which Windows has not:
// --simulate is refused there, and no chain is ever made.
namespace morvane::sim {
class CardChain {
public:
    void Stop() {}
};
}  // namespace morvane::sim
#else
#include "CardChain.h"
#endif

namespace relayctl {

namespace {

// Frames that an earlier exchange left on the line were dropped: the
// command itself went right, so this report does not fail it.
constexpr const char* kDiscarded = "CRelayCard::WriteCommand : unread frames discarded";
constexpr const char* kCreateFile = "CRelayCard::Init : CreateFile";

void WriteStandardError(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Put at the head of the driver's log before an operation: see ExchangeRan.
constexpr RelayFrame kNoExchange{0xFF, 0, 0, 0};

std::vector<LoggedFrame> CopyLog(CRelayCard& card) {
    std::vector<LoggedFrame> frames;
    for (const FrameNode* node = card.GetFrameLog(); node != nullptr; node = node->pNext) {
        const bool received = node != card.GetFrameLog();
        frames.push_back({node->Frame, received, received && node->pNext == nullptr && card.LastFrameRefused()});
    }
    return frames;
}

bool HasAnswer(const std::vector<LoggedFrame>& frames) {
    for (const auto& f : frames) {
        if (f.received) return true;
    }
    return false;
}

// A card answers SETUP with 254; the SETUP frame that comes back alone is
// the line looped back, or the end of a chain with no card on it.
bool CardAnsweredSetup(const std::vector<LoggedFrame>& frames) {
    for (const auto& f : frames) {
        if (f.received && !f.refused && f.frame.Command == 255 - SETUP) return true;
    }
    return false;
}

bool IsSwitching(Operation op) {
    switch (op) {
    case Operation::On:
    case Operation::Off:
    case Operation::AllOn:
    case Operation::AllOff:
    case Operation::Toggle:
    case Operation::Set: return true;
    default: return false;
    }
}

std::string LinePrefix(int line) { return line > 0 ? "line " + std::to_string(line) + ": " : std::string(); }

}  // namespace

ErrorDetail DetailOf(const std::string& text, bool own) {
    constexpr std::string_view kOwn = "relayctl: ";
    if (own) return {"relayctl", std::nullopt, text.rfind(kOwn, 0) == 0 ? text.substr(kOwn.size()) : text};
    // "ERROR: %d: %s.\n\r%s\r\n"
    constexpr std::string_view kError = "ERROR: ";
    const auto codeEnd = text.find(": ", kError.size());
    const auto locationEnd = text.find(".\n\r", codeEnd == std::string::npos ? 0 : codeEnd);
    if (text.rfind(kError, 0) != 0 || codeEnd == std::string::npos || locationEnd == std::string::npos) {
        return {"", std::nullopt, text};
    }
    ErrorDetail d;
    char* end = nullptr;
    const std::string code = text.substr(kError.size(), codeEnd - kError.size());
    const long long value = std::strtoll(code.c_str(), &end, 10);
    if (end != nullptr && *end == '\0' && !code.empty()) d.code = value;
    d.location = text.substr(codeEnd + 2, locationEnd - codeEnd - 2);
    // The system's text, its line breaks made blanks.
    std::string system = text.substr(locationEnd + 3);
    for (char& c : system) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    const auto last = system.find_last_not_of(' ');
    d.text = last == std::string::npos ? std::string() : system.substr(0, last + 1);
    return d;
}

// The byte queries return a byte whether or not the exchange failed, so the
// reports themselves are the only sure sign of a failure: each one is kept,
// in order, and nobody is ever waited for. Reports reach programs through
// one hook for the whole process, while a program may run sessions on
// several threads at once (a service with a chain a thread): the hook gives
// a report to the session that runs on the thread it was made on, and any
// other to the hook that was there before.
struct Session::Recorder {
    Recorder() {
        std::lock_guard lock(mutex);
        if (users++ > 0) return;
        before = morvane::SetMessageBoxHook([](const char* text, const char* caption) {
            if (sink == nullptr) {
                morvane::MessageBoxHook previous;
                {
                    std::lock_guard lock(mutex);
                    previous = before;
                }
                if (previous) return previous(text, caption);
            }
            // The normal report is already on standard error through the
            // debug output; the fallback box writes none, so it goes there
            // here, as it would without a hook.
            if (std::strcmp(caption, "MyErrorMessage") != 0) {
                WriteStandardError(std::string(caption) + ": " + text + "\n");
            }
            if (sink != nullptr) sink->push_back({text, false});
            return 1;
        });
    }
    ~Recorder() {
        std::lock_guard lock(mutex);
        if (--users == 0) morvane::SetMessageBoxHook(std::move(before));
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    static inline std::mutex mutex;
    static inline int users = 0;
    static inline morvane::MessageBoxHook before;
    static inline thread_local std::vector<Entry>* sink = nullptr;
};

// The driver's reports made while this lives go to `entries`.
struct Session::Listening {
    explicit Listening(std::vector<Entry>& entries) : saved(Recorder::sink) { Recorder::sink = &entries; }
    ~Listening() { Recorder::sink = saved; }
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;
    std::vector<Entry>* saved;
};

Session::Session(const Invocation& options) : m_options(options), m_recorder(std::make_unique<Recorder>()) {}

Session::Session(CRelayCard& card, std::string portName, Byte highestAddress, const Invocation& options)
    : m_options(options),
      m_portPath(std::move(portName)),
      m_recorder(std::make_unique<Recorder>()),
      m_card(&card),
      m_opened(true),
      m_initOk(true),
      m_held(true),
      m_setupAddress(highestAddress) {}

Session::~Session() { Close(); }

void Session::Fail(const std::string& message, int line) {
    WriteStandardError("relayctl: " + LinePrefix(line) + Printable(message) + "\n");
    m_entries.push_back({"relayctl: " + message, true});
}

void Session::Open() {
    m_opened = true;
    std::string port = m_options.port;
    if (m_options.simulateCards) {
#if defined(_WIN32)
        Fail("--simulate is not available on Windows; run relaysim on Linux and use its line", 0);
        m_openFailure = m_entries;
        return;
#else
        morvane::sim::ChainConfig config;
        config.cards = *m_options.simulateCards;
        m_chain = std::make_unique<morvane::sim::CardChain>(std::move(config));
        if (!m_chain->Start()) {
            Fail("cannot start the simulated chain: " + m_chain->Error(), 0);
            m_openFailure = m_entries;
            return;
        }
        port = m_chain->SlavePath();
#endif
    }
    m_portPath = morvane::PortPath(port);

    const std::size_t before = m_entries.size();
    const Listening listening(m_entries);
    m_ownCard = std::make_unique<CRelayCard>();
    m_card = m_ownCard.get();
    m_card->SetExchangeEnd(m_options.waitQuiet ? CRelayCard::ExchangeEnd::QuietLine
                                               : CRelayCard::ExchangeEnd::AnswersIn);
    // A port that refused to open or to be set up had no SETUP exchange to show.
    MarkNoExchange();
    m_initOk = m_card->Init(port.c_str()) != 0;
    m_setupAddress = m_card->GetMaxAddress();
    if (ExchangeRan()) m_setupFrames = CopyLog(*m_card);
    if (m_initOk) return;
    for (std::size_t i = before; i < m_entries.size(); ++i) {
        if (m_entries[i].own) continue;
        const ErrorDetail d = DetailOf(m_entries[i].text, false);
        if (d.location != kCreateFile || !d.code) continue;
        const std::string hint = DiagnoseOpenFailure(m_portPath, static_cast<int>(*d.code));
        if (!hint.empty()) Fail(hint, 0);
        break;
    }
    m_openFailure.assign(m_entries.begin() + static_cast<std::ptrdiff_t>(before), m_entries.end());
}

void Session::Collect(std::size_t from, Outcome& out) const {
    for (std::size_t i = from; i < m_entries.size(); ++i) {
        const Entry& e = m_entries[i];
        const ErrorDetail d = DetailOf(e.text, e.own);
        if (!e.own && d.location == kDiscarded) {
            out.warnings.push_back(e.text);
            continue;
        }
        out.errors.push_back(e.text);
        out.details.push_back(d);
    }
}

Outcome Session::Run(const Invocation& inv, int line) {
    if (!m_opened) Open();
    const Listening listening(m_entries);
    Outcome out;
    out.line = line;
    out.portPath = m_portPath;
    out.initOk = m_initOk;
    // A failed open explains every command it keeps from the line, not only
    // the first.
    if (!m_initOk && m_entries.empty()) {
        for (const auto& e : m_openFailure) {
            out.errors.push_back(e.text);
            out.details.push_back(DetailOf(e.text, e.own));
        }
    }
    bool commandOk = false;
    if (inv.command->op == Operation::Setup) {
        out.frames = m_setupFrames;
        // A held card's SETUP was its caller's: the address it learned is
        // all there is to show.
        if (m_initOk && (m_held ? m_setupAddress > 0 : CardAnsweredSetup(m_setupFrames))) {
            out.value = m_setupAddress;
            commandOk = true;
        } else if (m_initOk) {
            Fail("no card answered on " + m_portPath + ": check power, cable and port", line);
        }
    } else if (!m_initOk) {
        Fail(std::string(inv.command->name) + ": not sent, the port could not be opened and set up", line);
    } else {
        commandOk = RunCommand(inv, out, line);
    }
    out.highestAddress = HighestAddress();
    Collect(0, out);
    // The result holds them now; a long batch must not pile them up.
    m_entries.clear();
    out.ok = commandOk && out.errors.empty();
    out.status = out.ok ? 0 : 1;
    return out;
}

bool Session::ReportedSince(std::size_t start) const {
    for (std::size_t i = start; i < m_entries.size(); ++i) {
        if (m_entries[i].own || DetailOf(m_entries[i].text, false).location != kDiscarded) return true;
    }
    return false;
}

// Hands the command to the driver. The driver's checks refuse with a report
// and send nothing; what the exchange itself did is judged afterwards.
Session::Dispatched Session::Dispatch(const Invocation& inv, int line) {
    CRelayCard& card = *m_card;
    const std::size_t start = m_entries.size();
    const Byte address = inv.address.value_or(0);
    Dispatched d;
    switch (inv.command->op) {
    case Operation::Setup: break;
    case Operation::On: d.result = card.RelayOn(address, inv.value); break;
    case Operation::Off: d.result = card.RelayOff(address, inv.value); break;
    case Operation::AllOn: d.result = inv.address ? card.RelayCardOn(address) : card.RelayCardOn(); break;
    case Operation::AllOff: d.result = inv.address ? card.RelayCardOff(address) : card.RelayCardOff(); break;
    case Operation::Toggle:
        d.result = inv.address ? card.RelayCardToggle(address, inv.value) : card.RelayCardToggle(inv.value);
        break;
    case Operation::Set: d.result = card.SetRelays(address, inv.value); break;
    case Operation::SetOptions: d.result = card.SetOptions(address, inv.value); break;
    case Operation::Status: d.byte = card.GetStatusByte(address); break;
    case Operation::Options: d.byte = card.GetOptions(address); break;
    case Operation::Send:
        card.SetWriteCommand(inv.frameCommand);
        card.SetWriteData(inv.value);
        card.SetWriteAddress(address);
        // A refused address is reported but leaves the previous one in the
        // write frame: sending now would reach another card.
        if (ReportedSince(start)) {
            d.result = 0;
            break;
        }
        d.result = card.SendWriteFrame();
        if (!d.result && !ReportedSince(start)) Fail("send: the driver refused the frame; nothing was sent", line);
        break;
    }
    return d;
}

// Every exchange begins by putting the frame it sends at the head of the
// log, and no exchange sends a command above TOGGLE: a head that still holds
// this frame had no exchange since it was put there.
void Session::MarkNoExchange() { m_card->GetFrameLog()->Frame = kNoExchange; }
bool Session::ExchangeRan() const { return !(m_card->GetFrameLog()->Frame == kNoExchange); }

// Runs the command on a driver whose Init succeeded. Returns false for a
// failure; the driver's own reports are judged by the caller.
bool Session::RunCommand(const Invocation& inv, Outcome& out, int line) {
    const std::size_t start = m_entries.size();
    const Byte address = inv.address.value_or(0);
    const Byte highest = HighestAddress();
    MarkNoExchange();
    const Dispatched d = Dispatch(inv, line);
    if (ExchangeRan()) out.frames = CopyLog(*m_card);
    if (address > highest && ReportedSince(start)) {
        Fail("card " + std::to_string(address) + " is not on the chain on " + m_portPath + " (highest card address " +
                 std::to_string(highest) + ")",
             line);
    }
    if (!d.result || ReportedSince(start)) return false;
    return JudgeAnswer(inv, d, out, line);
}

// What the answers say, for an exchange the driver found no fault in.
bool Session::JudgeAnswer(const Invocation& inv, const Dispatched& d, Outcome& out, int line) {
    const Byte address = inv.address.value_or(0);
    const RelayFrame& sentFrame = m_card->GetWriteFrame();
    if (d.byte) {
        // With no answer the driver hands back whatever the read buffer kept
        // from an earlier exchange: that byte says nothing about this card.
        if (!HasAnswer(out.frames)) {
            Fail(std::string(inv.command->name) + ": card " + std::to_string(address) +
                     " did not answer; its byte is unknown",
                 line);
            return false;
        }
        // The answer check does not look at who answered, and a frame that
        // came late from an earlier command can stand where this card's
        // answer should: the byte is only this card's when its answer is.
        const RelayFrame& last = out.frames.back().frame;
        if (last.Command != 255 - sentFrame.Command || last.Address != address) {
            Fail(std::string(inv.command->name) + ": no answer from card " + std::to_string(address) +
                     "; the frame that came (" + HexFrame(last) + ") is not its answer",
                 line);
            return false;
        }
        out.value = d.byte;
    }
    // The card's answer carries its relays after the change; a broadcast
    // comes back as it was sent and tells no card's relays.
    if (IsSwitching(inv.command->op) && address != 0) {
        for (const auto& f : out.frames) {
            if (f.received && !f.refused && f.frame.Command == 255 - sentFrame.Command && f.frame.Address == address)
                out.value = f.frame.Data;
        }
    }
    return true;
}

bool Session::Close(Outcome* into) {
    const Listening listening(m_entries);
    const std::size_t before = m_entries.size();
    m_card = nullptr;
    m_ownCard.reset();
    if (m_chain) m_chain->Stop();
    Outcome closing;
    Outcome& target = into != nullptr ? *into : closing;
    const std::size_t errors = target.errors.size();
    Collect(before, target);
    m_entries.clear();
    return target.errors.size() == errors;
}

Outcome RunSession(const Invocation& inv) {
    Session session(inv);
    session.Open();
    Outcome out = session.Run(inv);
    // The reports of giving the port back belong to this one result.
    if (!session.Close(&out)) {
        out.ok = false;
        out.status = 1;
    }
    return out;
}

Outcome UsageOutcome(const std::string& message, int line) {
    Outcome out;
    out.line = line;
    out.errors.push_back("relayctl: " + message);
    out.details.push_back({"relayctl", std::nullopt, message});
    out.status = 2;
    return out;
}

}  // namespace relayctl
