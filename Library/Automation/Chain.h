// morvane::Chain: a chain of relay cards on one port, for programs. Every
// operation says what went wrong as an Error with a kind, reports go to the
// caller's sink and not to standard error, and the port is given back when
// the object goes.
//
//   auto chain = morvane::Chain::Open("/dev/ttyUSB0");
//   if (!chain) { std::cerr << chain.error().Message() << "\n"; return 1; }
//   if (auto on = chain->On(2, 8); !on) ...
//
// Thread rule: the operations of one Chain are serialised inside it, so
// threads may share one; each waits for the exchange before it. Moving or
// destroying a Chain while another thread uses it is not allowed.
// Standard C++17.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Error.h"
#include "Result.h"

namespace morvane {

// When an exchange is over: as soon as the answers the chain owes are in
// (what a program wants), or once the line has been quiet for 450 ms (every
// late frame seen too, as the dialog shows them).
enum class ExchangeEnd { AnswersIn, QuietLine };

struct Frame {
    std::uint8_t command = 0;
    std::uint8_t address = 0;
    std::uint8_t data = 0;
    std::uint8_t checksum = 0;
};

enum class Verdict { Sent, Accepted, Refused };
// "sent", "accepted", "refused".
const char* VerdictName(Verdict verdict);

struct ExchangeFrame {
    Frame frame;
    Verdict verdict = Verdict::Sent;
    std::string reason;  // Refused: why
};

// One exchange: the frame sent, then every frame that came back, in order.
// The answer check ends the exchange at a refused frame.
struct Exchange {
    std::vector<ExchangeFrame> frames;
};

// Receives each report once, as it is made, on the thread of the operation:
// the driver's reports (frames dropped before an exchange included) and the
// chain's own findings (no answer, an argument out of range).
using ReportSink = std::function<void(const Error& report)>;

struct ChainOptions {
    ExchangeEnd exchangeEnd = ExchangeEnd::AnswersIn;
    ReportSink reportSink;
    // Also write each report as one line on standard error. Off, a Chain
    // writes nothing there, and never reaches the process's message-box hook.
    bool echoReports = false;
    // A port that another process holds is tried again for up to this many
    // seconds, at random intervals, before Open gives up with PortBusy.
    double waitSeconds = 0;
};

class Chain {
public:
    // Opens the port, sets the line up and sends SETUP, which gives each card
    // its address. Fails with NoAnswer when no card answers.
    // mqtt://BROKER[:PORT]/CHAIN (or mqtts://) is a chain that morvaned
    // serves: each operation goes to the service, which holds the line. A
    // program opens it only when it links the MQTT client (morvane_served);
    // without it the name is Unsupported.
    static Result<Chain> Open(std::string port, ChainOptions options = {});

    Chain(Chain&& other) noexcept;
    Chain& operator=(Chain&& other) noexcept;
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;
    // Gives the port back, as Close does.
    ~Chain();

    // Card 0 is every card at once (a broadcast) where a command allows it;
    // cards count from 1 to Cards(), relays from 1 to 8. An argument out of
    // range is an InvalidArgument error, and nothing is sent.
    Result<void> On(int card, int relay);
    Result<void> Off(int card, int relay);
    Result<void> AllOn(int card);
    Result<void> AllOff(int card);
    Result<void> Toggle(int card, int mask);
    Result<void> Set(int card, int relays);
    // The card's relays, bit n - 1 for relay n. Cards 1 to Cards() only.
    Result<std::uint8_t> Status(int card);
    // The card's option byte. Cards 1 to Cards() only.
    Result<std::uint8_t> Options(int card);
    Result<void> SetOptions(int card, int options);
    // Any command (0 to 8) as it is: the exchange with each frame's verdict,
    // refused answers and silence included. An error only when the exchange
    // could not be made (line lost, argument out of range).
    Result<Exchange> Send(int command, int card, int data);

    // The highest card address the last SETUP found.
    int Cards() const;
    const std::string& Port() const;
    bool IsOpen() const;
    // Gives the port back: its settings as they were found, its lock files
    // removed. Every operation after it fails. An error when the settings
    // could not be restored, unless an operation already found the line
    // lost; the port is let go all the same.
    Result<void> Close();

private:
    struct Impl;
    explicit Chain(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace morvane
