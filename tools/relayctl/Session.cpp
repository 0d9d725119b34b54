#include "Session.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <unistd.h>

#include "Platform.h"
#include "StandardError.h"
#include "PortDiagnosis.h"
#include "ReportLocations.h"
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

using morvane::WriteStandardError;

namespace {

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

// A driver report for standard error, as the driver writes it; a check
// that made no system call has no system error to show, only its place.
std::string ForTerminal(const morvane::Error& report) {
    const std::string head = "ERROR: " + std::to_string(report.code) + ": " + report.location + ".";
    if (report.code == 0) return head + "\n";
    return head + "\n\r" + report.text + "\r\n";
}

// The system's code for a port that another program has open.
bool IsBusy(int code) {
#if defined(_WIN32)
    return code == 5 || code == 32;  // ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION
#else
    return code == EBUSY;
#endif
}

std::string LinePrefix(int line) { return line > 0 ? "line " + std::to_string(line) + ": " : std::string(); }

}  // namespace

ErrorDetail ReportDetail(const morvane::Error& r) {
    // Code 0 is a check that made no system call: the "Success" the system
    // gives for it explains nothing.
    return {r.location, r.code, r.code == 0 ? std::string() : r.text};
}

// "ERROR: 2: CRelayCard::Init : CreateFile. No such file or directory".
std::string ReportLine(const morvane::Error& report) {
    const ErrorDetail d = ReportDetail(report);
    const std::string line = "ERROR: " + std::to_string(*d.code) + ": " + d.location + ".";
    return d.text.empty() ? line : line + " " + d.text;
}

ErrorDetail Session::DetailOf(const Entry& entry) {
    if (entry.own) return {"relayctl", std::nullopt, entry.message};
    return ReportDetail(entry.report);
}

// The driver's report, or relayctl's own message.
std::string Session::LineOf(const Entry& entry) {
    if (entry.own) return "relayctl: " + entry.message;
    return ReportLine(entry.report);
}

bool Session::IsReport(const Entry& entry, const char* location) {
    return !entry.own && entry.report.location == location;
}

// The byte queries return a byte whether or not the exchange failed, so the
// reports themselves are the only sure sign of a failure: each one the card
// makes is kept, in order, and nobody is ever waited for. The card's own
// observer brings them, so a session on each of several threads (a service
// with a chain a thread) hears its own card only; none of them goes on to
// the driver's debug output or box.
void Session::Listen(CRelayCard& card) {
    card.SetReportObserver([this](const CRelayCardReport& report) { return Record(report); });
}

bool Session::Record(const CRelayCardReport& report) {
    if (m_muted) return false;
    Entry entry;
    entry.report = morvane::ErrorFromReport(report.location, static_cast<int>(report.code),
                                            report.systemText != nullptr ? report.systemText : "");
    if (m_echo && !m_holdEcho) Echo(ForTerminal(entry.report));
    m_entries.push_back(std::move(entry));
    return false;
}
Session::Session(const Invocation& options) : m_options(options) {}

Session::Session(CRelayCard& card, std::string portName, Byte highestAddress, const Invocation& options)
    : m_options(options),
      m_echo(false),
      m_portPath(std::move(portName)),
      m_card(&card),
      m_opened(true),
      m_initOk(true),
      m_held(true),
      m_setupAddress(highestAddress) {
    Listen(card);
}

Session::~Session() { Close(); }

void Session::Echo(const std::string& text) {
    if (m_echoTo != nullptr)
        *m_echoTo += text;
    else
        WriteStandardError(text);
}

void Session::Fail(const std::string& message, int line) {
    if (m_echo) Echo("relayctl: " + LinePrefix(line) + Printable(message) + "\n");
    Entry entry;
    entry.own = true;
    entry.message = message;
    m_entries.push_back(std::move(entry));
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
    m_ownCard = std::make_unique<CRelayCard>();
    m_card = m_ownCard.get();
    Listen(*m_card);
    m_card->SetExchangeEnd(m_options.waitQuiet ? CRelayCard::ExchangeEnd::QuietLine
                                               : CRelayCard::ExchangeEnd::AnswersIn);
    // A port that refused to open or to be set up had no SETUP exchange to show.
    MarkNoExchange();
    const auto waited = OpenWaitingWhileBusy(port, before);
    m_setupAddress = m_card->GetMaxAddress();
    if (ExchangeRan()) m_setupFrames = CopyLog(*m_card);
    if (m_initOk) return;
    if (const auto code = CreateFileCode(before)) {
        std::string hint = DiagnoseOpenFailure(m_portPath, *code);
        if (waited && IsBusy(*code)) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(*waited).count());
            hint += (hint.empty() ? "the port stayed in use; waited " : "; waited ") + std::string(seconds) + " s";
        }
        if (!hint.empty()) Fail(hint, 0);
    }
    m_openFailure.assign(m_entries.begin() + static_cast<std::ptrdiff_t>(before), m_entries.end());
}

// The system's code of the driver's report that the port would not open,
// among the entries from `from`.
std::optional<int> Session::CreateFileCode(std::size_t from) const {
    for (std::size_t i = from; i < m_entries.size(); ++i) {
        if (IsReport(m_entries[i], morvane::where::kInitCreateFile)) return m_entries[i].report.code;
    }
    return std::nullopt;
}

// Init, and with --wait Init again while the port is in use, until it is
// free or the time is up. The tries in between are nobody's business: their
// reports are dropped, and only the last try's are shown. Each try waits a
// random few tens of milliseconds, so that of several programs waiting for
// one port none is always the one that comes too late. Never takes a port
// that another program holds. Returns how long it waited, if it did.
std::optional<std::chrono::steady_clock::duration> Session::OpenWaitingWhileBusy(const std::string& port,
                                                                                 std::size_t before) {
    using Clock = std::chrono::steady_clock;
    if (!m_options.wait) {
        m_initOk = m_card->Init(port.c_str()) != 0;
        return std::nullopt;
    }
    const auto start = Clock::now();
    const auto deadline = start + *m_options.wait;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pause(10, 50);
    m_holdEcho = true;
    while (true) {
        m_initOk = m_card->Init(port.c_str()) != 0;
        const auto code = CreateFileCode(before);
        if (m_initOk || !code || !IsBusy(*code) || Clock::now() >= deadline) break;
        m_entries.resize(before);
        std::this_thread::sleep_until(std::min(deadline, Clock::now() + std::chrono::milliseconds(pause(random))));
    }
    m_holdEcho = false;
    if (m_echo) {
        for (std::size_t i = before; i < m_entries.size(); ++i)
            if (!m_entries[i].own) Echo(ForTerminal(m_entries[i].report));
    }
    return Clock::now() - start;
}

void Session::Collect(std::size_t from, Outcome& out) const {
    for (std::size_t i = from; i < m_entries.size(); ++i) {
        const Entry& e = m_entries[i];
        // Frames that an earlier exchange left on the line were dropped: the
        // command itself went right, so this report does not fail it.
        if (IsReport(e, morvane::where::kUnreadFramesDiscarded)) {
            out.warnings.push_back(LineOf(e));
            continue;
        }
        out.errors.push_back(LineOf(e));
        out.details.push_back(DetailOf(e));
    }
}

Outcome Session::Run(const Invocation& given, int line) {
    if (!m_opened) Open();
    Invocation inv = given;
    if (const auto error = ResolveRelayName(inv, m_namedChain)) {
        if (m_echo) Echo("relayctl: " + LinePrefix(line) + Printable(error->message) + "\n");
        Outcome out = UsageOutcome(error->message, line);
        out.portPath = m_portPath;
        out.highestAddress = HighestAddress();
        return out;
    }
    Outcome out;
    out.line = line;
    out.portPath = m_portPath;
    out.initOk = m_initOk;
    out.relayName = inv.relayName;
    // A failed open explains every command it keeps from the line, not only
    // the first.
    if (!m_initOk && m_entries.empty()) {
        for (const auto& e : m_openFailure) {
            out.errors.push_back(LineOf(e));
            out.details.push_back(DetailOf(e));
        }
    }
    bool commandOk = false;
    if (inv.command->op == Operation::Sleep) {
        // A pause needs no port; it only holds the next line back.
        out.interrupted = !Wait(inv.duration);
        commandOk = !out.interrupted;
        if (out.interrupted) Fail("sleep: interrupted", line);
    } else if (inv.command->op == Operation::Setup) {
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
    out.status = out.interrupted ? 130 : out.ok ? 0 : 1;
    return out;
}

bool Session::ReportedSince(std::size_t start) const {
    for (std::size_t i = start; i < m_entries.size(); ++i) {
        if (!IsReport(m_entries[i], morvane::where::kUnreadFramesDiscarded)) return true;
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
    case Operation::Setup:
    case Operation::Pulse:
    case Operation::Cycle:
    case Operation::Sleep: break;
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

bool Session::Wait(std::chrono::microseconds duration) const {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + duration;
    // A request to end is looked at between slices. The last two
    // milliseconds are spun rather than slept: on a busy machine a thread
    // that wakes from sleep may wait its turn for longer than that.
    constexpr auto kSlice = std::chrono::milliseconds(10);
    constexpr auto kSpin = std::chrono::milliseconds(2);
    while (true) {
        if (m_interrupt != nullptr && m_interrupt->load()) return false;
        const auto now = Clock::now();
        if (now >= deadline) return true;
        if (deadline - now > kSpin)
            std::this_thread::sleep_for(std::min<Clock::duration>(kSlice, deadline - now - kSpin));
    }
}

// pulse: on, wait, off; cycle: off, wait, on. The wait runs from the end of
// the first exchange to the start of the second. Once the first frame has
// gone out the second always follows, interrupted or not, so that the relay
// is left in the end state the command promises.
bool Session::RunTimed(const Invocation& inv, Outcome& out, int line) {
    const bool pulse = inv.command->op == Operation::Pulse;
    Invocation first = inv;
    first.command = FindCommand(pulse ? "on" : "off");
    Invocation second = inv;
    second.command = FindCommand(pulse ? "off" : "on");

    if (m_interrupt != nullptr && m_interrupt->load()) {
        out.interrupted = true;
        Fail(std::string(inv.command->name) + ": interrupted before it began; nothing was sent", line);
        return false;
    }
    Outcome opening;
    const bool firstOk = RunCommand(first, opening, line);
    out.frames = opening.frames;
    if (opening.frames.empty()) return false;
    out.interrupted = !Wait(inv.duration);
    Outcome closing;
    const bool secondOk = RunCommand(second, closing, line);
    out.frames.insert(out.frames.end(), closing.frames.begin(), closing.frames.end());
    out.value = closing.value;
    if (out.interrupted) {
        Fail(std::string(inv.command->name) + ": interrupted while waiting; relay " + std::to_string(inv.value) +
                 (pulse ? " switched off" : " switched on") + (secondOk ? "" : " as far as the card answered"),
             line);
    }
    return firstOk && secondOk && !out.interrupted;
}

// Runs the command on a driver whose Init succeeded. Returns false for a
// failure; the driver's own reports are judged by the caller.
bool Session::RunCommand(const Invocation& inv, Outcome& out, int line) {
    if (inv.command->op == Operation::Pulse || inv.command->op == Operation::Cycle) return RunTimed(inv, out, line);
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
    // A card command to one card is done when that card says so. The answer
    // check does not look at who answered, and after a chain that answered
    // too late, the late frame stands where this card's answer should: then
    // neither the relays nor the byte are known to be this card's. A composed
    // frame shows whatever came, and a broadcast is answered by every card.
    const bool addressed = address != 0 && inv.command->op != Operation::Send;
    if (addressed && !HasAnswer(out.frames)) {
        // With no answer the driver hands back whatever the read buffer kept
        // from an earlier exchange: that byte says nothing about this card.
        Fail(std::string(inv.command->name) + ": card " + std::to_string(address) + " did not answer; " +
                 (d.byte ? "its byte is unknown" : "whether it did it is unknown"),
             line);
        return false;
    }
    if (addressed) {
        // The driver's byte is that of the last frame read; the relays of a
        // switched card are in its answer wherever that came.
        const LoggedFrame* own = nullptr;
        for (const auto& f : out.frames) {
            if (f.received && !f.refused && f.frame.Command == 255 - sentFrame.Command && f.frame.Address == address)
                own = &f;
        }
        const RelayFrame& last = out.frames.back().frame;
        if (own == nullptr || (d.byte && own != &out.frames.back())) {
            Fail(std::string(inv.command->name) + ": no answer from card " + std::to_string(address) +
                     "; the frame that came (" + RelayFrameHex(last) + ") is not its answer",
                 line);
            return false;
        }
        if (IsSwitching(inv.command->op)) out.value = own->frame.Data;
    }
    if (d.byte) out.value = d.byte;
    return true;
}

bool Session::Close(Outcome* into) {
    const std::size_t before = m_entries.size();
    // The caller's card outlives the session: it must not report here then.
    if (m_held && m_card != nullptr) m_card->SetReportObserver(nullptr);
    m_card = nullptr;
    // A card whose port never opened reports, as it goes, that it cannot
    // give that port back: nothing the failed open has not said already.
    m_muted = m_ownCard && m_ownCard->GetHandle() == INVALID_HANDLE_VALUE;
    m_ownCard.reset();
    m_muted = false;
    if (m_chain) m_chain->Stop();
    Outcome closing;
    Outcome& target = into != nullptr ? *into : closing;
    const std::size_t errors = target.errors.size();
    Collect(before, target);
    m_entries.clear();
    return target.errors.size() == errors;
}

Outcome RunSession(const Invocation& inv, const std::atomic<bool>* interrupt, const morvane::config::Chain* chain) {
    Session session(inv);
    session.SetInterruptFlag(interrupt);
    session.SetChain(chain);
    session.Open();
    Outcome out = session.Run(inv);
    // The reports of giving the port back belong to this one result.
    if (!session.Close(&out)) {
        out.ok = false;
        out.status = std::max(out.status, 1);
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
