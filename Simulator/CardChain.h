// A simulated chain of 8-channel serial relay cards, served on a real
// pseudo-terminal so that a host reaches it exactly as it reaches a serial
// port: open SlavePath(), configure raw 19200 8N1, write frames, read answers.
//
// The model in short (relaysim --help tells it in full):
// - SETUP (1, a, 0, cs) reaches the first card, which takes address a,
//   answers 254, a, version, cs and passes 1, a + 1, 0, cs on; what the last
//   card passes on comes back to the host.
// - A command for card k is answered 255 - command, k, data, cs with the
//   relay byte (GET_PORT and the switching commands) or the option byte
//   (GET_OPTION, SET_OPTION); NO_OPERATION is answered with data 0.
// - A frame for no card's address, and a broadcast (address 0), come back
//   unchanged from the last card; on a broadcast every card acts unless its
//   option bit 0 is set, and passes it on unless its option bit 1 is set.
// - A wrong checksum, or a command from 9 to 255 for a card, is answered
//   255, address, 0, cs by the card that sees it; the frame goes no further.
// - Before its first SETUP a card answers nothing and passes every frame on.
// - Nothing is answered while the host's side of the line is not raw 19200
//   8N1; what arrives is still logged.
//
// Everything here is safe to call from any thread while the chain serves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::sim {

// What the chain does wrong on purpose. Each fault is matched against the
// frames that one exchange (one complete frame from the host) sends back.
enum class FaultKind {
    NoAnswer,     // drop frame `frame` of the exchange, or (0) every frame
    BadChecksum,  // spoil the checksum of frame `frame`, or (0) of every frame
    Truncate,     // send only the first `bytes` (1-3) of frame `frame` / (0) each
    Gap,          // pause `ms` (default 100) after byte `bytes` of frame `frame` / (0) each
    Extra,        // `count` unsolicited copies of frame `frame`, `ms` after it; with
                  // 0, of the last frame sent back (the host's frame when none is)
    Late,         // hold frame `frame` (0: the first) and all behind it `ms`
                  // (default 600) longer, beyond the host's 450 ms quiet read
    Stream,       // after the answers, repeat the last frame sent back without a
                  // pause: `count` frames, or (0) until the faults are set anew
    DropLine,     // close the line in place of frame `frame` (0: before any), once
                  // the host has read the frames before it (at most 1 s later);
                  // the chain serves no more afterwards
};

struct Fault {
    FaultKind kind = FaultKind::NoAnswer;
    int frame = 0;      // frame of the exchange, counted from 1; 0 as each kind says
    int bytes = 2;      // Truncate, Gap
    int count = 1;      // Extra, Stream
    int ms = -1;        // Gap, Late, Extra; -1 takes the kind's default
    int exchanges = 0;  // how many exchanges it applies to; 0: all until the faults change
    int skip = 0;       // exchanges let through untouched before it applies
};

// "no-answer", "bad-checksum", "truncate", "gap", "extra", "late", "stream", "drop".
const char* FaultKindName(FaultKind kind);
std::optional<FaultKind> ParseFaultKind(std::string_view name);
// Empty when the fault is sound, else why not.
std::string CheckFault(const Fault& fault);
// A fault from its text form KIND[:KEY=VALUE[,KEY=VALUE]...], the keys being
// frame, bytes, count, ms, exchanges and skip (relaysim --fault); nullopt,
// with the reason in *error, when it is not a sound fault.
std::optional<Fault> ParseFault(std::string_view spec, std::string* error);

struct LogEntry {
    std::chrono::steady_clock::time_point time;
    bool fromHost;                    // true: received from the host; false: sent by the chain
    std::vector<std::uint8_t> bytes;  // a frame (or the partial bytes of a cut frame)
};

struct ChainConfig {
    int cards = 3;                // 1 to 255
    int delayMs = 1;              // each card's processing delay, 0 allowed
    bool pace = true;             // bytes leave at the 19200 baud line rate (each frame
                                  // handed over whole when its last byte is due)
    std::uint8_t version = 0x10;  // the data byte of each SETUP answer
    std::vector<Fault> faults;    // in force from the start
    // Called on the serving thread for each entry as it is logged (relaysim
    // prints them); must not call back into the chain.
    std::function<void(const LogEntry&)> onLog;
    // Off, Log() stays empty: for a long run whose entries go to onLog.
    bool keepLog = true;
    // Called on the serving thread when frames start being ignored because
    // the host's line is not raw 19200 8N1, with the settings seen ("9600
    // baud, 7 data bits, ..."); again only after the line was right between.
    std::function<void(const std::string& settings)> onIgnoredLine = {};
};

struct CardState {
    bool addressed = false;  // a SETUP has reached it
    std::uint8_t address = 0;
    std::uint8_t relays = 0;   // bit n - 1 is relay n
    std::uint8_t options = 0;  // bits 0 and 1 only
};

class CardChain {
public:
    explicit CardChain(ChainConfig config = {});
    ~CardChain();  // stops cleanly
    CardChain(const CardChain&) = delete;
    CardChain& operator=(const CardChain&) = delete;

    // Creates the pseudo-terminal and starts serving on a thread; false (see
    // Error()) on a bad configuration or a refused system call. Once only.
    bool Start();
    // Idempotent; joins the thread and closes every descriptor. The slave
    // path disappears with the line.
    void Stop();

    const std::string& SlavePath() const;
    std::string Error() const;

    std::vector<LogEntry> Log() const;  // thread-safe copy
    void ClearLog();
    // Waits until the log holds at least `entries` entries; false on timeout.
    bool WaitForLog(std::size_t entries, std::chrono::milliseconds timeout) const;
    // Waits until every byte the chain has read is dealt with and everything
    // it had to send is out (a stream never is); false on timeout. Bytes the
    // host wrote but the chain has not yet read are not known to it: wait
    // for their log entry first.
    bool WaitIdle(std::chrono::milliseconds timeout) const;

    std::vector<CardState> Cards() const;

    // Replaces the faults in force (an empty list clears them) and ends any
    // stream; false (see Error()) when one is unsound, nothing changed.
    bool SetFaults(std::vector<Fault> faults);
    void ClearFaults() { SetFaults({}); }
    // Pulls the plug now, as the DropLine fault does mid-exchange.
    void DropLine();
    bool LineDropped() const;
    // Number of complete frames received while the line was configured.
    int Exchanges() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace morvane::sim
