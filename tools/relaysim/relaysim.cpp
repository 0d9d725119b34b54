// relaysim: serves a simulated relay card chain on a pseudo-terminal until
// SIGINT or SIGTERM. The slave path is the first line of standard output; the
// frames go to standard error.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <variant>
#include <string>
#include <string_view>
#include <vector>

#include "ArgumentText.h"
#include "Arguments.h"
#include "CardChain.h"
#include "RelayProtocol.h"

namespace {

using morvane::Quote;
using morvane::sim::CardChain;
using relaysim::Options;
using relaysim::UsageError;

// Printed unchanged on standard output by --help; as a raw string it keeps its line breaks and
// quotes as written, and it ends with a newline, so fputs needs to add none.
constexpr const char* kHelp = R"(Usage: relaysim [--cards N] [--link PATH] [--delay MS] [--no-pace] [--fault SPEC]...
       relaysim --help | --version

Serves a simulated chain of 8-channel serial relay cards on a pseudo-terminal,
for trying the driver, relayctl or the Morvane dialog without a card.

  --cards N     cards in the chain, 1 to 255 (default 3)
  --link PATH   also make PATH a symbolic link to the line (removed on exit;
                an existing PATH is not replaced)
  --delay MS    each card's processing delay in milliseconds, 0 allowed
                (default 1)
  --no-pace     send bytes as fast as the host reads them instead of at the
                19200 baud line rate
  --fault SPEC  a fault on purpose, repeatable (see below)
  --help        this text
  --version     the version

Output: the slave path (for instance /dev/pts/4) as the first line of standard
output; then each frame received and sent on standard error, as
"<milliseconds since start> ms recv|sent <bytes in hexadecimal>". A partial
frame is logged with the bytes it had. relaysim serves until SIGINT or SIGTERM,
then closes the line and removes the link.

The chain. Frames are four bytes: command, address, data, checksum (the XOR of
the other three). The host talks to the first card, each card passes on to the
next, and what the last card passes on comes back to the host.
  - SETUP (1, a, 0, cs) reaches the first card: it takes address a, answers
    254, a, 0x10 (its version), cs and passes 1, a + 1, 0, cs on. Card k
    takes address a + k - 1 (within a byte), and 1, a + N, 0, cs comes back
    from the last card. Before its first SETUP a card answers nothing and
    passes every frame on unchanged.
  - A command 0 to 8 for card k: card k acts and answers 255 - command, k,
    data, cs, and the frame goes no further. The data is the relay byte for
    GET_PORT (2), SET_PORT (3), SET_SINGLE (6), DEL_SINGLE (7) and TOGGLE (8),
    after the change; the option byte for GET_OPTION (4) and SET_OPTION (5);
    0 for NO_OPERATION (0). Relay n is bit n - 1.
  - A frame for an address that no card has passes every card and comes back
    unchanged.
  - Broadcast (address 0): every card acts, without answering, and the frame
    comes back unchanged from the last card.
  - Options: bit 0 set, the card does not act on broadcasts (it passes them
    on); bit 1 set, it does not pass broadcasts on (they stop there and
    nothing comes back). SET_OPTION keeps bits 0 and 1 only; GET_OPTION
    reads them back.
  - A frame with a wrong checksum reaching a card with an address, or a
    command from 9 to 255 for a card (or a broadcast that the card acts on),
    is answered 255, address, 0, cs by that card; the frame goes no further.
  - Answers travel through the rest of the chain untouched.
  - Timing: a card takes the processing delay before it acts on or passes on
    a frame, so card k answers k delays after the host's frame arrived; the
    frames coming back leave one after another at 19200 baud, 8N1 (10 bit
    times a byte, about 2.08 ms a frame); each is handed to the line whole
    when its last byte would have arrived.
  - A partial frame from the host is forgotten after 50 ms without a byte.
  - Line settings: the chain answers only while the line is raw 19200 8N1
    (8 data bits, no parity, one stop bit, no canonical mode, echo, signals,
    input translation or output processing; flow control is not looked at).
    A host that did not configure the line gets no answers; its frames are
    still logged, and relaysim says once on standard error which settings
    it saw. (Linux keeps a pseudo-terminal at 8 data bits without
    parity whatever the host asks.)

Faults. SPEC is KIND[:KEY=VALUE[,KEY=VALUE]...]. An exchange is one complete
frame from the host; its frames are those the chain sends back for it,
counted from 1. The keys:
  frame=K      which frame of the exchange (0, the default: as the kind says)
  bytes=N      for truncate and gap, 1 to 3 (default 2)
  count=N      for extra (default 1) and stream (default 1; 0 without end)
  ms=N         for gap (default 100), late (default 600) and extra (default 0)
  exchanges=N  applies to N exchanges only (default 0: to every exchange)
  skip=N       lets N exchanges through untouched first (default 0)
The kinds:
  no-answer     frame K is not sent (K = 0: nothing is sent)
  bad-checksum  frame K (0: every frame) carries a wrong checksum
  truncate      only the first N bytes of frame K (0: of every frame) are sent
  gap           a pause of ms after byte N of frame K (0: of every frame)
  extra         count unsolicited copies of frame K, ms after it (K = 0: of
                the last frame, or of the host's frame when none is sent back)
  late          frame K (0: the first) and those behind it come ms later
                (more than 450 ms: after the host's quiet read)
  stream        after the answers the last frame is repeated back to back,
                count times, or without end with count=0, so that the line
                never falls quiet
  drop          the line is dropped in place of frame K (0: at once), as when
                an adapter is unplugged: the host sees a hang-up. Since a
                hang-up throws away what the host has not read, the frames
                before it are first left to be read (for at most a second).
                After it the chain no longer serves, and relaysim exits.
Examples:
  relaysim --cards 3 --link /tmp/relays
  relaysim --cards 2 --fault bad-checksum:frame=2,skip=1
  relaysim --cards 1 --fault late:exchanges=1,skip=1 --fault gap:ms=80

Exit status: 0 after a signal or a dropped line, 1 when the line cannot be
set up, 2 for bad options.
)";

// Turns one logged frame into a single text line; duration_cast truncates, so an entry 1234.7 ms
// after start reads "1234 ms", and a direction flag picks "recv" for host bytes and "sent" for
// chain bytes.
std::string FormatEntry(const morvane::sim::LogEntry& e, std::chrono::steady_clock::time_point start) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.time - start).count();
    std::string line = std::to_string(ms) + " ms " + (e.fromHost ? "recv" : "sent");
    // An entry without bytes gets no trailing space, giving for instance "12 ms recv" followed by
    // the newline.
    if (!e.bytes.empty()) line += " " + RelayBytesHex(e.bytes.data(), e.bytes.size());
    return line + "\n";
}

// Removes the link only while it still points at our line, so that a PATH
// replaced by someone else in the meantime is left alone.
void RemoveLink(const std::string& link, const std::string& target) {
    // readlink does not null-terminate, so its return value is used as the length; a target longer
    // than the buffer comes back cut short, fails the comparison and leaves the link in place.
    char buffer[4096];
    // For a missing PATH, or one that is not a symbolic link, readlink returns -1 and nothing is
    // unlinked.
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (n >= 0 && std::string_view(buffer, static_cast<std::size_t>(n)) == target) ::unlink(link.c_str());
}

}  // namespace

// Parses the options, sets up the chain and the optional link, prints the slave path, then waits
// for a signal or a dropped line before stopping the chain and removing the link; it returns 2 for
// bad options, 1 when the line or link cannot be set up, and 0 otherwise.
int main(int argc, char** argv) {
    auto parsed = relaysim::ParseArguments(argc, argv);
    if (const auto* error = std::get_if<UsageError>(&parsed)) {
        std::fprintf(stderr, "relaysim: %s\nTry 'relaysim --help'.\n", error->text.c_str());
        return 2;
    }
    // The variant holds Options here, since the UsageError case returned above, so std::get cannot
    // throw.
    Options& options = std::get<Options>(parsed);
    if (options.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    // Help is checked first, so giving both --help and --version prints only the help.
    if (options.version) {
        std::printf("relaysim %s\n", MORVANE_VERSION);
        return 0;
    }

    // Blocked before the chain's thread exists, so that it inherits the mask
    // and the signals reach sigtimedwait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // With both signals blocked their default action of ending the process never runs; the loop
    // below is the only place that reacts to them, which lets the link be removed on the way out.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A closed standard error must not kill us before the link is removed.
    ::signal(SIGPIPE, SIG_IGN);

    // Taken before the chain starts, so every logged time counts from just before the line was set
    // up.
    const auto start = std::chrono::steady_clock::now();
    options.config.keepLog = false;  // printed as it comes; a stream would pile it up
    // The whole line is built first and written with one fputs, so stdio's per-call locking keeps
    // concurrent entries from mixing inside a line.
    options.config.onLog = [start](const morvane::sim::LogEntry& e) {
        const std::string line = FormatEntry(e, start);
        std::fputs(line.c_str(), stderr);
    };
    options.config.onIgnoredLine = [](const std::string& settings) {
        std::fprintf(stderr, "relaysim: ignoring frames: the host's line is not 19200 8N1 raw; it is %s\n",
                     settings.c_str());
    };
    // The chain takes the configuration with both callbacks already filled in, since they are set
    // before it is built.
    CardChain chain(options.config);
    if (!chain.Start()) {
        std::fprintf(stderr, "relaysim: cannot set up the line: %s\n", chain.Error().c_str());
        return 1;
    }
    // symlink refuses an existing PATH, which is how an existing file is never replaced; on
    // failure the chain is stopped before returning 1, and nothing has yet been printed on
    // standard output.
    if (!options.link.empty() && ::symlink(chain.SlavePath().c_str(), options.link.c_str()) != 0) {
        std::fprintf(stderr, "relaysim: cannot make the link %s: %s\n", Quote(options.link).c_str(),
                     std::strerror(errno));
        chain.Stop();
        return 1;
    }
    // The flush matters when standard output is a pipe, where it is fully buffered: a script
    // reading the path would otherwise wait until relaysim exits.
    std::printf("%s\n", chain.SlavePath().c_str());
    std::fflush(stdout);
    // Status goes to standard error so standard output carries only the path; one card gives "1
    // card", three give "3 cards".
    std::fprintf(stderr, "relaysim: %d card%s on %s\n", options.config.cards, options.config.cards == 1 ? "" : "s",
                 chain.SlavePath().c_str());

    // A 100 ms timeout means a dropped line is noticed within about a tenth of a second even when
    // no signal arrives.
    const timespec tick{0, 100'000'000};
    for (;;) {
        // On timeout or interruption sigtimedwait returns -1, which matches neither signal and
        // falls through to the dropped-line check.
        const int sig = ::sigtimedwait(&signals, nullptr, &tick);
        if (sig == SIGINT || sig == SIGTERM) break;
        if (chain.LineDropped()) {
            std::fputs("relaysim: the line was dropped\n", stderr);
            break;
        }
    }
    // The path is copied before Stop, so RemoveLink compares against the value the chain reported
    // while it served.
    const std::string slave = chain.SlavePath();
    chain.Stop();
    // The link is removed after a dropped line as well as after a signal, and only if it still
    // points at this line; both cases exit with 0.
    if (!options.link.empty()) RemoveLink(options.link, slave);
    return 0;
}
