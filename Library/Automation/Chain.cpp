/*
 * Gives a program one relay chain, run either by a CRelayCard driver on a local port or by a
 * ChainBackend that an installed opener supplies for served names. Open picks the path by name
 * and, for a port, retries OpenOnce on PortBusy with a jittered backoff until waitSeconds is
 * spent. Each public operation holds Impl's mutex through the guard macro, checks its arguments,
 * then either forwards to the backend or runs the driver call through Run. Run gathers the reports
 * the driver's observer turns into Errors and checks the frame log for the addressed card's
 * answer. Reports reach the echo and the sink through Deliver, and are kept back while an open is
 * being retried.
 */
#include "Chain.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "ChainBackend.h"
#include "NetPortName.h"
#include "Platform.h"
#include "RelayCard.h"
#include "ReportLocations.h"

namespace morvane {

namespace {

// Constant-initialised, so that an opener installed while another
// library's statics are made is not undone.
std::atomic<ChainBackendOpener> g_servedOpener{nullptr};

// Builds an Error without reporting it; Found is the form that also reports.
Error ChainError(ErrorKind kind, const char* location, std::string text) {
    Error error;
    error.kind = kind;
    error.location = location;
    error.text = std::move(text);
    return error;
}

// Range("card", 9, 1, 4) gives "card 9 is not 1 to 4".
std::string Range(const char* what, int value, int low, int high) {
    return std::string(what) + " " + std::to_string(value) + " is not " + std::to_string(low) + " to " +
           std::to_string(high);
}

// The echo is written and flushed before the sink sees the report.
void Deliver(const ChainOptions& options, const Error& error) {
    if (options.echoReports) {
        const std::string line = "morvane: " + error.Message() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    // A sink that throws must not unwind through the driver.
    if (options.reportSink) try {
            options.reportSink(error);
        } catch (...) {
        }
}

}  // namespace

// Open loads the opener each time it meets a served name, so an install takes effect for later
// opens.
void InstallServedChainOpener(ChainBackendOpener opener) { g_servedOpener.store(opener); }

const char* VerdictName(Verdict verdict) {
    switch (verdict) {
    case Verdict::Sent: return "sent";
    case Verdict::Accepted: return "accepted";
    case Verdict::Refused: return "refused";
    }
    // Reached only for a value outside the three enumerators.
    return "sent";
}

struct Chain::Impl {
    // Taken by every operation through the guard macro and by Cards, IsOpen and Close. Port reads
    // the name without it.
    std::mutex mutex;
    std::string port;
    ChainOptions options;
    bool open = false;
    // An operation found the line gone: giving it back can only fail the
    // same way, and is no news.
    bool lineLost = false;
    // Failures reported during the running operation, first one first.
    std::vector<Error> failures;
    // While an open is retried on a busy port, its reports are kept back:
    // only the attempt that decides is reported.
    bool holdReports = false;
    // Reports of open attempts made while holdReports is set. They are discarded when the attempt
    // is retried, and delivered in order when it decides.
    std::vector<Error> held;
    // Set when the driver's last words are noise (the destructor of a port
    // that never opened).
    bool mute = false;
    // Last, so that it goes first: its destructor's reports still find
    // everything above. Let go early only by Forget.
    std::optional<CRelayCard> driver{std::in_place};
    // What Cards reports once Forget has destroyed the driver.
    int cardsAtClose = 0;
    // A served chain: every operation goes to it, and the driver stays idle.
    std::unique_ptr<ChainBackend> served;

    // Valid only while driver holds a value, that is until Forget.
    CRelayCard& card() { return *driver; }

    // Lets go of a port that Release could not give back: the driver's
    // destructor tries once more, and closes it.
    void Forget() {
        // The count is saved before the driver goes. mute is set around the reset, so its
        // destructor's reports are dropped, and cleared afterwards so later reports flow again.
        cardsAtClose = card().GetMaxAddress();
        mute = true;
        driver.reset();
        mute = false;
    }

    Impl(std::string name, ChainOptions chosen) : port(std::move(name)), options(std::move(chosen)) {
        card().SetExchangeEnd(options.exchangeEnd == ExchangeEnd::QuietLine ? CRelayCard::ExchangeEnd::QuietLine
                                                                            : CRelayCard::ExchangeEnd::AnswersIn);
        // Each driver report becomes an Error and is reported. Discarded unread frames are
        // reported but not counted as a failure, so they never fail the running operation.
        card().SetReportObserver([this](const CRelayCardReport& report) {
            if (mute) return false;
            Error error = ErrorFromReport(report.location, static_cast<int>(report.code), report.systemText);
            if (error.location != where::kUnreadFramesDiscarded) failures.push_back(error);
            Report(std::move(error));
            return false;
        });
    }

    // A served chain is closed; a local port is released only if open and the line was not lost.
    // mute is set here because the driver member is destroyed after this body, and its reports
    // would only repeat the failures above.
    ~Impl() {
        if (served) served->Close();
        if (open && !lineLost && !served) card().Release();
        // A port that never opened, a lost line, or a port that Release
        // could not give back: the driver's destructor would only report its
        // failed calls again.
        mute = true;
    }

    // While an open is retried, reports are kept in held instead of reaching the echo and the
    // sink.
    void Report(Error error) {
        if (holdReports) {
            held.push_back(std::move(error));
            return;
        }
        Deliver(error);
    }

    void Deliver(const Error& error) { morvane::Deliver(options, error); }

    void ReleaseHeld() {
        // holdReports is cleared first, so any report made after this point is delivered at once.
        holdReports = false;
        for (const Error& error : held) Deliver(error);
        held.clear();
    }

    // Reports the error and returns the same one, so the caller's result and the sink agree.
    Error Found(ErrorKind kind, const char* location, std::string text) {
        Error error = ChainError(kind, location, std::move(text));
        Report(error);
        return error;
    }

    // The log's head is the frame that was sent; any node after it is a frame that came back.
    bool Answered() { return card().GetFrameLog()->pNext != nullptr; }

    // What an operation on one card takes as done.
    enum class Answer {
        FromTheCard,      // the addressed card's answer, among what came
        LastFromTheCard,  // ... as the last frame: the driver's byte is that one's
        Whatever          // a composed frame shows whatever came
    };

    // The answer check does not look at who answered: after a chain that
    // answered too late, the late frame can stand where the addressed card's
    // answer should. A broadcast is answered by every card.
    const FrameNode* CardsAnswer(Answer expect) {
        const RelayFrame& sent = card().GetWriteFrame();
        const FrameNode* own = nullptr;
        const FrameNode* last = nullptr;
        for (const FrameNode* node = card().GetFrameLog()->pNext; node != nullptr; node = node->pNext) {
            last = node;
            // An answer carries 255 minus the sent command and the same address: sent command 1 is
            // answered with command 254. When several match, the last one is kept.
            if (node->Frame.Command == 255 - sent.Command && node->Frame.Address == sent.Address) own = node;
        }
        if (sent.Address == 0 || expect == Answer::Whatever) return last;
        // For LastFromTheCard, a matching answer that is not the log's last frame counts as no
        // answer, since the driver's read byte comes from the last frame.
        return expect == Answer::LastFromTheCard && own != last ? nullptr : own;
    }

    // Runs one driver operation: the first failure it reported, or NoAnswer
    // when its frame went out and nothing, or not the addressed card's
    // answer, came back.
    template <class Operation>
    Result<void> Run(Operation operation, Answer expect = Answer::FromTheCard) {
        // Cleared so that only this operation's reports count; the first one decides the result. A
        // LineLost failure marks lineLost, so Close and the destructor do not try to release the
        // port.
        failures.clear();
        const BOOL ok = operation();
        if (!failures.empty()) {
            if (failures.front().kind == ErrorKind::LineLost) lineLost = true;
            return failures.front();
        }
        // The driver returned false without reporting, as SendWriteFrame does when it refuses.
        if (!ok) return Found(ErrorKind::Other, where::kChainOpen, "the driver refused the operation");
        if (!Answered()) {
            const RelayFrame& sent = card().GetWriteFrame();
            const char* name = RelayCommandName(sent.Command);
            return Found(ErrorKind::NoAnswer, where::kChainNoAnswer,
                         std::string("nothing came back for ") + (name ? name : "?") + " to card " +
                             std::to_string(sent.Address) + " on " + port);
        }
        if (CardsAnswer(expect) == nullptr) {
            const RelayFrame& sent = card().GetWriteFrame();
            return Found(ErrorKind::NoAnswer, where::kChainNoAnswer,
                         "no answer from card " + std::to_string(sent.Address) + " on " + port +
                             "; the frame that came (" + RelayFrameHex(card().GetReadFrame()) + ") is not its answer");
        }
        return {};
    }

    Result<void> Usable() const {
        // Becomes false after Close or a failed open, and every guarded operation then fails with
        // kChainClosed.
        if (open) return {};
        return ChainError(ErrorKind::Other, where::kChainClosed, "the chain's port has been given back");
    }

    // The served side's count when served, otherwise the count the driver's last SETUP found.
    int Highest() { return served ? served->Cards() : card().GetMaxAddress(); }

    Result<void> CheckCard(int card, bool broadcast) {
        // Only broadcast-capable commands accept 0: with three cards, Status(0) fails as "card 0
        // is not 1 to 3".
        const int low = broadcast ? 0 : 1;
        if (card < low || card > Highest())
            return Found(ErrorKind::InvalidArgument, where::kChainArgument, Range("card", card, low, Highest()));
        return {};
    }

    // A byte read from one card (Status, Options) on a served chain.
    Result<std::uint8_t> ServedByte(int card, Result<std::uint8_t> (ChainBackend::*read)(int)) {
        if (auto ok = CheckCard(card, false); !ok) return std::move(ok).error();
        // Calls Status or Options on the backend through the member pointer, once the card has
        // passed CheckCard.
        return (served.get()->*read)(card);
    }

    Result<void> CheckValue(const char* what, int value, int low, int high) {
        if (value < low || value > high)
            return Found(ErrorKind::InvalidArgument, where::kChainArgument, Range(what, value, low, high));
        return {};
    }

    // One attempt at opening the port and finding the cards.
    Result<void> OpenOnce() {
        failures.clear();
        // After a successful Init, open stays true even when no SETUP answer is found, so that
        // Open's GiveBack releases the port.
        if (card().Init(port.c_str())) {
            open = true;
            for (const FrameNode* node = card().GetFrameLog()->pNext; node != nullptr; node = node->pNext)
                if (node->Frame.Command == 255 - SETUP) return {};
            return Found(ErrorKind::NoAnswer, where::kChainNoAnswer,
                         "no card answered SETUP on " + port + ": check power, cable and port");
        }
        // Init gave up after CreateFile: the port is open and set, and goes
        // back as it was found.
        open = card().GetHandle() != INVALID_HANDLE_VALUE;
        Error error =
            failures.empty() ? ChainError(ErrorKind::Other, where::kChainOpen, "the driver refused") : failures.front();
        if (error.kind == ErrorKind::PortBusy) {
            // A PortBusy error also carries the process ID of the lock's owner when one can be
            // found.
            if (const auto owner = FindPortLockOwner(port)) error.holderPid = owner->pid;
        }
        return error;
    }

    void GiveBack() {
        // Does nothing when no handle was obtained.
        if (!open) return;
        card().Release();
        open = false;
    }
};

// These are defined here, where Impl is a complete type that unique_ptr can destroy.
Chain::Chain(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Chain::Chain(Chain&& other) noexcept = default;
Chain& Chain::operator=(Chain&& other) noexcept = default;
Chain::~Chain() = default;

Result<Chain> Chain::Open(std::string port, ChainOptions options) {
    if (IsServedChainName(port)) {
        const ChainBackendOpener opener = g_servedOpener.load();
        if (opener == nullptr) {
            Error error = ChainError(ErrorKind::Unsupported, where::kChainOpen,
                                     "a chain served over MQTT (" + port +
                                         ") cannot be opened by this program: it is built without the MQTT client");
            // No Impl exists yet on this path, so the report goes out through the free Deliver
            // with the caller's options.
            Deliver(options, error);
            return error;
        }
        auto impl = std::make_unique<Impl>(std::move(port), std::move(options));
        Impl* self = impl.get();
        // The raw self pointer remains valid after the move into Chain, because Impl stays where
        // it was allocated and owns the backend that holds the callback. A failed opener has
        // already reported through this callback.
        auto backend = opener(impl->port, impl->options, [self](const Error& report) { self->Deliver(report); });
        if (!backend) return std::move(backend).error();
        impl->served = std::move(*backend);
        impl->open = true;
        return Chain(std::move(impl));
    }
    auto impl = std::make_unique<Impl>(std::move(port), std::move(options));
    // A waitSeconds of zero or below puts the deadline at now, so a busy port gets exactly one
    // attempt.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(
                              impl->options.waitSeconds > 0 ? impl->options.waitSeconds : 0.0));
    // Several waiters for one port must not retry in step.
    std::minstd_rand random{std::random_device{}()};
    auto backoff = std::chrono::milliseconds(25);
    for (;;) {
        impl->holdReports = impl->options.waitSeconds > 0;
        Result<void> opened = impl->OpenOnce();
        const auto now = std::chrono::steady_clock::now();
        // The loop stops on success, on any failure other than PortBusy, or at the deadline; only
        // that deciding attempt's held reports are delivered.
        if (opened || opened.error().kind != ErrorKind::PortBusy || now >= deadline) {
            impl->ReleaseHeld();
            if (opened) return Chain(std::move(impl));
            impl->GiveBack();
            return std::move(opened).error();
        }
        // This busy attempt's reports are dropped because another attempt follows.
        impl->held.clear();
        // The pause is drawn between half the backoff and the whole of it: 12 to 25 ms first, then
        // 25 to 50 ms, doubling up to a cap of 200 to 400 ms. It never runs past the deadline.
        std::uniform_int_distribution<long> spread(backoff.count() / 2, backoff.count());
        const auto pause =
            std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(spread(random)), deadline - now);
        std::this_thread::sleep_for(pause);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(400));
    }
}

int Chain::Cards() const {
    if (!m_impl) return 0;
    std::lock_guard lock(m_impl->mutex);
    if (m_impl->served) return m_impl->served->Cards();
    // After Forget has destroyed the driver, the count saved at that moment is returned.
    return m_impl->driver ? m_impl->card().GetMaxAddress() : m_impl->cardsAtClose;
}

const std::string& Chain::Port() const {
    static const std::string none;
    // A moved-from Chain returns a static empty name.
    return m_impl ? m_impl->port : none;
}

bool Chain::IsOpen() const {
    if (!m_impl) return false;
    std::lock_guard lock(m_impl->mutex);
    return m_impl->open;
}

// Closing a moved-from or already closed Chain succeeds without doing anything. failures is
// cleared so that only Release's own reports count. A failed Release lets the driver go through
// Forget, and returns an error only when the line was not already lost.
Result<void> Chain::Close() {
    if (!m_impl) return {};
    std::lock_guard lock(m_impl->mutex);
    if (!m_impl->open) return {};
    if (m_impl->served) {
        m_impl->served->Close();
        m_impl->open = false;
        return {};
    }
    m_impl->failures.clear();
    const BOOL released = m_impl->card().Release();
    m_impl->open = false;
    if (!released) m_impl->Forget();
    if (!released && !m_impl->failures.empty() && !m_impl->lineLost) return m_impl->failures.front();
    return {};
}

// The lock is held until the operation returns. A moved-from Chain and a closed one each fail with
// their own text.
#define MORVANE_CHAIN_GUARD()                                                                          \
    if (!m_impl) return ChainError(ErrorKind::Other, where::kChainClosed, "the chain was moved away"); \
    std::lock_guard lock(m_impl->mutex);                                                               \
    if (auto usable = m_impl->Usable(); !usable) return std::move(usable).error()

Result<void> Chain::On(int card, int relay) {
    MORVANE_CHAIN_GUARD();
    // Arguments are checked before the backend branch, so both paths reject the same ranges
    // without sending anything.
    if (auto ok = m_impl->CheckCard(card, true); !ok) return ok;
    if (auto ok = m_impl->CheckValue("relay", relay, 1, 8); !ok) return ok;
    if (m_impl->served) return m_impl->served->On(card, relay);
    return m_impl->Run([&] { return m_impl->card().RelayOn(static_cast<BYTE>(card), static_cast<BYTE>(relay)); });
}

Result<void> Chain::Off(int card, int relay) {
    MORVANE_CHAIN_GUARD();
    if (auto ok = m_impl->CheckCard(card, true); !ok) return ok;
    if (auto ok = m_impl->CheckValue("relay", relay, 1, 8); !ok) return ok;
    if (m_impl->served) return m_impl->served->Off(card, relay);
    return m_impl->Run([&] { return m_impl->card().RelayOff(static_cast<BYTE>(card), static_cast<BYTE>(relay)); });
}

Result<void> Chain::AllOn(int card) {
    MORVANE_CHAIN_GUARD();
    if (auto ok = m_impl->CheckCard(card, true); !ok) return ok;
    if (m_impl->served) return m_impl->served->AllOn(card);
    return m_impl->Run([&] { return m_impl->card().RelayCardOn(static_cast<BYTE>(card)); });
}

Result<void> Chain::AllOff(int card) {
    MORVANE_CHAIN_GUARD();
    if (auto ok = m_impl->CheckCard(card, true); !ok) return ok;
    if (m_impl->served) return m_impl->served->AllOff(card);
    return m_impl->Run([&] { return m_impl->card().RelayCardOff(static_cast<BYTE>(card)); });
}

Result<void> Chain::Toggle(int card, int mask) {
    MORVANE_CHAIN_GUARD();
    if (auto ok = m_impl->CheckCard(card, true); !ok) return ok;
    if (auto ok = m_impl->CheckValue("mask", mask, 0, 255); !ok) return ok;
    if (m_impl->served) return m_impl->served->Toggle(card, mask);
    return m_impl->Run(
        [&] { return m_impl->card().RelayCardToggle(static_cast<BYTE>(card), static_cast<BYTE>(mask)); });
}

Result<void> Chain::Set(int card, int relays) {
    MORVANE_CHAIN_GUARD();
    if (auto ok = m_impl->CheckCard(card, true); !ok) return ok;
    if (auto ok = m_impl->CheckValue("relay byte", relays, 0, 255); !ok) return ok;
    if (m_impl->served) return m_impl->served->Set(card, relays);
    return m_impl->Run([&] { return m_impl->card().SetRelays(static_cast<BYTE>(card), static_cast<BYTE>(relays)); });
}

Result<std::uint8_t> Chain::Status(int card) {
    MORVANE_CHAIN_GUARD();
    // On a served chain, the card check happens inside ServedByte.
    if (m_impl->served) return m_impl->ServedByte(card, &ChainBackend::Status);
    if (auto ok = m_impl->CheckCard(card, false); !ok) return std::move(ok).error();
    if (auto ran = m_impl->Run(
            [&] {
                m_impl->card().GetStatusByte(static_cast<BYTE>(card));
                // GetStatusByte's return value is the byte itself, not a success flag, so the
                // lambda reports success and Run's log checks decide.
                return BOOL{1};
            },
            Impl::Answer::LastFromTheCard);
        !ran)
        return std::move(ran).error();
    // After the LastFromTheCard check, the read frame is the addressed card's answer.
    return m_impl->card().GetReadFrame().Data;
}

Result<std::uint8_t> Chain::Options(int card) {
    MORVANE_CHAIN_GUARD();
    if (m_impl->served) return m_impl->ServedByte(card, &ChainBackend::Options);
    if (auto ok = m_impl->CheckCard(card, false); !ok) return std::move(ok).error();
    if (auto ran = m_impl->Run(
            [&] {
                // Same pattern as Status: the byte returned is ignored, and the read frame is
                // checked and used instead.
                m_impl->card().GetOptions(static_cast<BYTE>(card));
                return BOOL{1};
            },
            Impl::Answer::LastFromTheCard);
        !ran)
        return std::move(ran).error();
    return m_impl->card().GetReadFrame().Data;
}

Result<void> Chain::SetOptions(int card, int options) {
    MORVANE_CHAIN_GUARD();
    if (auto ok = m_impl->CheckCard(card, true); !ok) return ok;
    if (auto ok = m_impl->CheckValue("option byte", options, 0, 3); !ok) return ok;
    if (m_impl->served) return m_impl->served->SetOptions(card, options);
    return m_impl->Run([&] { return m_impl->card().SetOptions(static_cast<BYTE>(card), static_cast<BYTE>(options)); });
}

Result<Exchange> Chain::Send(int command, int card, int data) {
    MORVANE_CHAIN_GUARD();
    // Only commands 0 to TOGGLE can be sent. The card may be 0, and the data byte may be any value
    // from 0 to 255.
    if (auto ok = m_impl->CheckValue("command", command, 0, TOGGLE); !ok) return std::move(ok).error();
    if (auto ok = m_impl->CheckCard(card, true); !ok) return std::move(ok).error();
    if (auto ok = m_impl->CheckValue("data byte", data, 0, 255); !ok) return std::move(ok).error();
    if (m_impl->served) return m_impl->served->Send(command, card, data);
    CRelayCard& driver = m_impl->card();
    const Result<void> ran = m_impl->Run(
        [&] {
            driver.SetWriteCommand(static_cast<BYTE>(command));
            driver.SetWriteAddress(static_cast<BYTE>(card));
            driver.SetWriteData(static_cast<BYTE>(data));
            return driver.SendWriteFrame();
        },
        Impl::Answer::Whatever);
    // A refused answer or silence still yields an exchange; only other failures, such as a lost
    // line, are returned as errors.
    if (!ran && ran.error().kind != ErrorKind::AnswerRefused && ran.error().kind != ErrorKind::NoAnswer)
        return ran.error();

    Exchange exchange;
    const FrameNode* head = driver.GetFrameLog();
    for (const FrameNode* node = head; node != nullptr; node = node->pNext) {
        ExchangeFrame f;
        f.frame = Frame{node->Frame.Command, node->Frame.Address, node->Frame.Data, node->Frame.Checksum};
        // The head is the frame that was sent and keeps the verdict Sent. Every frame after it is
        // Accepted, except that the last one is Refused when the driver says the last frame was
        // refused.
        if (node != head) {
            const bool refused = node->pNext == nullptr && driver.LastFrameRefused();
            f.verdict = refused ? Verdict::Refused : Verdict::Accepted;
            // The reason is copied from the error that Run returned, so a refused frame gets one
            // only when Run failed.
            if (refused && !ran) f.reason = ran.error().reason;
        }
        exchange.frames.push_back(std::move(f));
    }
    return exchange;
}

#undef MORVANE_CHAIN_GUARD

}  // namespace morvane
