// relayctl against the line: open the port and learn the chain once, run one
// command or a batch of them, and keep what each did for the output.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Error.h"
#include "Outcome.h"
#include "Output.h"
#include "RelayCard.h"

namespace morvane::sim {
class CardChain;
}

namespace relayctl {

// An open port and a learned chain, for one command or a batch.
class Session {
public:
    // `options` gives the port, the simulation and the exchange end.
    explicit Session(const Invocation& options);
    // A session on a card that its caller opened (Init went through) and
    // keeps: it runs commands on it and neither opens nor closes it. The
    // port's name and the highest card address are what results show. Each
    // thread may run a session of its own. While the session lives the
    // card's report observer is the session's; it is cleared when the
    // session closes.
    Session(CRelayCard& card, std::string portName, Byte highestAddress, const Invocation& options = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Opens the port (after starting the simulated chain, if asked) and runs
    // SETUP. What goes wrong is told with the first command's result.
    void Open();
    // Runs one command (not a help request); `line` names its batch line in
    // relayctl's own messages. A relay name the chain does not know is a
    // usage error of the result, and nothing is sent.
    Outcome Run(const Invocation& command, int line = 0);
    // Gives the port back (unless the caller holds it) and stops the
    // chain; false when the driver
    // reported a failure in doing so. Its reports go to `into` if given.
    bool Close(Outcome* into = nullptr);
    // While `flag` is set, a pulse or cycle that waits stops waiting and goes
    // to its end state, and a sleep ends; null (the default) never stops.
    void SetInterruptFlag(const std::atomic<bool>* flag) { m_interrupt = flag; }
    // The configured chain on this session's port, for relay names; null
    // (the default) when the port is none.
    void SetChain(const morvane::config::Chain* chain) { m_namedChain = chain; }
    // A held card's SETUP exchange, which `setup` shows; its caller ran it.
    void SetSetupFrames(std::vector<LoggedFrame> frames) { m_setupFrames = std::move(frames); }
    // What relayctl writes on standard error, reports and its own messages
    // in the order they come, is appended to `sink` instead: a program that
    // runs lines for a client shows them as relayctl would. A session on a
    // held card writes nothing otherwise.
    void SetEchoTo(std::string* sink) {
        m_echoTo = sink;
        m_echo = sink != nullptr || !m_held;
    }
    // The port opened and SETUP went through.
    bool InitOk() const { return m_initOk; }
    const std::string& PortPath() const { return m_portPath; }
    Byte HighestAddress() const { return m_held ? m_setupAddress : m_card ? m_card->GetMaxAddress() : 0; }
    // Reports kept between commands; every result takes its own along.
    std::size_t KeptReports() const { return m_entries.size(); }

private:
    struct Entry {
        bool own = false;       // relayctl's message; else a report of the driver
        std::string message;    // relayctl's message, without "relayctl: "
        morvane::Error report;  // the driver's report
    };
    static ErrorDetail DetailOf(const Entry& entry);
    static std::string LineOf(const Entry& entry);
    static bool IsReport(const Entry& entry, const char* location);
    void Fail(const std::string& message, int line);
    void Echo(const std::string& text);
    void Listen(CRelayCard& card);
    bool Record(const CRelayCardReport& report);
    std::optional<int> CreateFileCode(std::size_t from) const;
    std::optional<std::chrono::steady_clock::duration> OpenWaitingWhileBusy(const std::string& port,
                                                                            std::size_t before);
    void Collect(std::size_t from, Outcome& out) const;
    bool RunCommand(const Invocation& inv, Outcome& out, int line);
    struct Dispatched {
        BOOL result = 1;
        std::optional<Byte> byte;  // what a query returned
    };
    Dispatched Dispatch(const Invocation& inv, int line);
    void MarkNoExchange();
    bool ExchangeRan() const;
    bool JudgeAnswer(const Invocation& inv, const Dispatched& d, Outcome& out, int line);
    bool RunTimed(const Invocation& inv, Outcome& out, int line);
    // False when interrupted before the time was up.
    bool Wait(std::chrono::microseconds duration) const;
    // A report other than a note of dropped frames since entry `start`.
    bool ReportedSince(std::size_t start) const;

    Invocation m_options;
    // Reports and relayctl's messages go to standard error as they come
    // (relayctl's own sessions; not one on a caller's card).
    bool m_echo = true;
    bool m_muted = false;             // reports are neither kept nor shown
    bool m_holdEcho = false;          // reports are kept, to be shown or dropped later
    std::string* m_echoTo = nullptr;  // instead of standard error
    std::string m_portPath;
    std::unique_ptr<morvane::sim::CardChain> m_chain;
    std::vector<Entry> m_entries;
    std::unique_ptr<CRelayCard> m_ownCard;
    CRelayCard* m_card = nullptr;  // m_ownCard's, or the caller's
    bool m_opened = false;
    bool m_initOk = false;
    bool m_held = false;  // the caller's card
    const std::atomic<bool>* m_interrupt = nullptr;
    const morvane::config::Chain* m_namedChain = nullptr;
    Byte m_setupAddress = 0;
    std::vector<LoggedFrame> m_setupFrames;
    // Entries of the open that a failed open repeats with every command.
    std::vector<Entry> m_openFailure;
};

// Runs `inv` (one command, not a help request) in a session of its own.
Outcome RunSession(const Invocation& inv, const std::atomic<bool>* interrupt = nullptr,
                   const morvane::config::Chain* chain = nullptr);

// A driver report as relayctl shows it in its errors and errorDetails.
std::string ReportLine(const morvane::Error& report);
ErrorDetail ReportDetail(const morvane::Error& report);

// The outcome of a line that could not be parsed: nothing was sent.
Outcome UsageOutcome(const std::string& message, int line);

}  // namespace relayctl
