// relayctl: switches the relays of a serial relay card chain from a shell
// script or a CI job: one card operation per run, or a batch of them read
// line by line after a single open and SETUP.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sys/stat.h>
#if defined(_WIN32)
#include <windows.h>
#endif

#include "CommandLine.h"
#include "MorvaneConfig.h"
#include "NetPortName.h"
#include "Platform.h"
#include "Session.h"
#if defined(RELAYCTL_MQTT)
#include "MqttLink.h"
#endif

#ifndef MORVANE_VERSION
#error "MORVANE_VERSION comes from the project's version in CMake"
#endif

namespace {

using namespace relayctl;

// False when the output is gone (a reader that closed the pipe).
bool Print(std::FILE* stream, const std::string& text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    return std::fflush(stream) == 0 && written;
}

// Set when the program is asked to end while a pulse, cycle or sleep runs.
std::atomic<bool> g_interrupted{false};

bool Waits(const Invocation& inv) {
    return inv.command != nullptr && (inv.command->op == Operation::Pulse || inv.command->op == Operation::Cycle ||
                                      inv.command->op == Operation::Sleep);
}

// While this lives, SIGINT and SIGTERM (Ctrl+C and Ctrl+Break on Windows)
// do not end the program at once, with the port given back, as they do
// otherwise: they set g_interrupted, and a pulse or cycle then goes to its
// end state before the program ends. A signal that was ignored stays so.
class DeferredInterrupts {
public:
#if defined(_WIN32)
    DeferredInterrupts() { SetConsoleCtrlHandler(&OnControl, TRUE); }
    ~DeferredInterrupts() { SetConsoleCtrlHandler(&OnControl, FALSE); }

private:
    static BOOL WINAPI OnControl(DWORD event) {
        if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
        g_interrupted = true;
        return TRUE;
    }
#else
    DeferredInterrupts() {
        struct sigaction action {};
        action.sa_handler = &OnSignal;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kSignals); ++i) {
            sigaction(kSignals[i], nullptr, &m_previous[i]);
            m_installed[i] = m_previous[i].sa_handler != SIG_IGN && sigaction(kSignals[i], &action, nullptr) == 0;
        }
    }
    ~DeferredInterrupts() {
        for (std::size_t i = 0; i < std::size(kSignals); ++i) {
            if (m_installed[i]) sigaction(kSignals[i], &m_previous[i], nullptr);
        }
    }

private:
    static void OnSignal(int) { g_interrupted = true; }
    static constexpr int kSignals[] = {SIGINT, SIGTERM};
    struct sigaction m_previous[2]{};
    bool m_installed[2] = {};
#endif
};

bool PrintResult(const Invocation& inv, const Outcome& outcome) {
    switch (inv.output) {
    case OutputMode::Text: return Print(stdout, FormatText(inv, outcome));
    case OutputMode::Quiet: return Print(stdout, FormatQuiet(inv, outcome));
    case OutputMode::Json: return Print(stdout, FormatJson(inv, outcome));
    }
    return false;
}

// The batch's lines, one at a time, without their newlines. A line longer
// than kMaxBatchLine is given as soon as it is known to be too long, with
// only its first kMaxBatchLine characters, and the rest of it is passed over
// on the way to the next one: no input can make us hold more, or keep a
// result waiting for a newline that may never come.
class LineReader {
public:
    explicit LineReader(std::FILE* in) : m_in(in) {}

    // False at the end of the input.
    bool Next(std::string& text, bool& tooLong) {
        text.clear();
        tooLong = false;
        int c;
        if (m_skipping) {
            while ((c = std::getc(m_in)) != EOF && c != '\n') {
            }
            m_skipping = false;
            if (c == EOF) return false;
        }
        bool any = false;
        while ((c = std::getc(m_in)) != EOF) {
            any = true;
            if (c == '\n') return true;
            if (text.size() == kMaxBatchLine) {
                tooLong = true;
                m_skipping = true;
                return true;
            }
            text += static_cast<char>(c);
        }
        return any;
    }

private:
    std::FILE* m_in;
    bool m_skipping = false;
};

std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// relayctl --list: the configured chains, their ports and named relays.
int List(const Invocation& inv, const morvane::config::Configuration& config) {
    std::string text;
    if (inv.output == OutputMode::Json) {
        text = "{\"file\":" + (config.file.empty() ? std::string("null") : JsonString(config.file)) + ",\"chains\":[";
        for (std::size_t c = 0; c < config.chains.size(); ++c) {
            const auto& chain = config.chains[c];
            text += std::string(c ? "," : "") + "{\"name\":" + JsonString(chain.name) +
                    ",\"port\":" + JsonString(chain.port) + ",\"relays\":[";
            for (std::size_t r = 0; r < chain.relays.size(); ++r) {
                const auto& relay = chain.relays[r];
                text += std::string(r ? "," : "") + "{\"name\":" + JsonString(relay.name) +
                        ",\"card\":" + std::to_string(relay.ref.card) +
                        ",\"relay\":" + std::to_string(relay.ref.relay) + "}";
            }
            text += "]}";
        }
        text += "]}\n";
    } else if (config.file.empty()) {
        text = "no configuration file (looked for " + Printable(morvane::config::DefaultConfigFile()) + ")\n";
    } else {
        text = "chains in " + Printable(config.file) + ":\n";
        for (const auto& chain : config.chains) {
            text += Printable(chain.name) + "  " + Printable(chain.port) + "\n";
            for (const auto& relay : chain.relays) {
                text += "  " + std::to_string(relay.ref.card) + "." + std::to_string(relay.ref.relay) + "  " +
                        Printable(relay.name) + "\n";
            }
        }
    }
    return Print(stdout, text) ? 0 : 1;
}

// A usage error found after the command line was parsed: said on standard
// error, and as a JSON object when JSON was asked for.
int UsageFailure(const Invocation& inv, const std::string& message) {
    Print(stderr, "relayctl: " + Printable(message) + "\n");
    if (inv.output == OutputMode::Json) {
        Invocation shown;
        shown.command = inv.command;
        Print(stdout, FormatJson(shown, UsageOutcome(message, 0)));
    }
    return 2;
}

int RunBatch(const Invocation& options, const morvane::config::Chain* chain) {
    std::FILE* in = stdin;
    if (options.source == CommandSource::File) {
        // Judged before the port is opened: a file that cannot give us
        // commands must not cost the chain a SETUP.
        in = std::fopen(options.file.c_str(), "r");
        struct stat st {};
        int error = errno;
        if (in != nullptr && fstat(fileno(in), &st) == 0 && S_ISDIR(st.st_mode)) {
            error = EISDIR;
            std::fclose(in);
            in = nullptr;
        }
        if (in == nullptr) {
            const std::string message = "cannot read " + options.file + ": " + std::strerror(error);
            Print(stderr, "relayctl: " + Printable(message) + "\n");
            if (options.output == OutputMode::Json) Print(stdout, FormatJson(Invocation{}, UsageOutcome(message, 0)));
            return 2;
        }
    }

    Session session(options);
    session.SetInterruptFlag(&g_interrupted);
    session.SetChain(chain);
    session.Open();
    int worst = session.InitOk() ? 0 : 1;
    LineReader reader(in);
    std::string text;
    bool tooLong = false;
    for (int number = 1; reader.Next(text, tooLong); ++number) {
        if (!tooLong && IsBlankOrComment(text)) continue;
        Invocation inv = options;
        Outcome outcome;
        const ParseResult parsed =
            tooLong ? ParseResult(UsageError{"a line longer than " + std::to_string(kMaxBatchLine) +
                                             " characters; at most " + std::to_string(kMaxBatchLine) + " are read"})
                    : ParseBatchLine(options, text);
        if (const auto* error = std::get_if<UsageError>(&parsed)) {
            Print(stderr, "relayctl: line " + std::to_string(number) + ": " + error->message + "\n");
            inv.command = error->command;
            outcome = UsageOutcome(error->message, number);
            outcome.portPath = session.PortPath();
            outcome.highestAddress = session.HighestAddress();
        } else {
            inv = std::get<Invocation>(parsed);
            std::optional<DeferredInterrupts> deferred;
            if (Waits(inv)) deferred.emplace();
            outcome = session.Run(inv, number);
        }
        worst = std::max(worst, outcome.status);
        bool written = true;
        if (options.output == OutputMode::Text) written = Print(stdout, "> " + Printable(Trimmed(text)) + "\n");
        if (!written || !PrintResult(inv, outcome)) {
            // Nobody reads the results any more: stop sending.
            worst = std::max(worst, 1);
            break;
        }
        if (outcome.interrupted) break;
    }
    if (std::ferror(in)) {
        Print(stderr, std::string("relayctl: cannot read the commands: ") + std::strerror(errno) + "\n");
        worst = std::max(worst, 1);
    }
    if (in != stdin) std::fclose(in);
    if (!session.Close()) worst = std::max(worst, 1);
    return worst;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const ParseResult parsed = ParseCommandLine(args);

    if (const auto* error = std::get_if<UsageError>(&parsed)) {
        Print(stderr,
              "relayctl: " + error->message + "\n" + UsageLine(error->command) + "Run 'relayctl --help' for more.\n");
        if (AsksForJson(args)) {
            Invocation inv;
            inv.command = error->command;
            Print(stdout, FormatJson(inv, UsageOutcome(error->message, 0)));
        }
        return 2;
    }
    const auto& inv = std::get<Invocation>(parsed);
#if defined(_WIN32)
    // The simulated chain serves on a pseudo-terminal, which Windows has
    // not: nothing could ever be sent.
    if (inv.simulateCards && !inv.help && !inv.version) {
        Invocation shown;
        shown.command = inv.command;
        shown.output = inv.output;
        return UsageFailure(shown, "--simulate is not available on Windows; run relaysim on Linux and use its line");
    }
#endif
    if (inv.version) {
        Print(stdout, std::string("relayctl ") + MORVANE_VERSION + "\n");
        return 0;
    }
    if (inv.help) {
        Print(stdout, inv.command != nullptr ? CommandHelp(*inv.command) : ToolHelp());
        return 0;
    }

    // A configuration that is wrong stops everything before a port is opened.
    const auto loaded = morvane::config::LoadConfiguration(inv.configFile);
    if (const auto* error = std::get_if<morvane::config::Error>(&loaded)) return UsageFailure(inv, error->Message());
    const auto& config = std::get<morvane::config::Configuration>(loaded);
    if (inv.list) return List(inv, config);
    // A port that is a configured chain's name opens that chain's port.
    Invocation run = inv;
    const morvane::config::Chain* chain = run.simulateCards ? nullptr : config.FindChain(run.port);
    if (chain != nullptr) {
        const morvane::ParsedPortName parsed = morvane::ParsePortName(chain->port);
        if (parsed.kind == morvane::ParsedPortName::Kind::Malformed)
            return UsageFailure(
                inv, config.file + ": chain " + chain->name + ": port '" + chain->port + "': " + parsed.problem);
        run.port = chain->port;
    }
    if (run.source == CommandSource::Arguments) {
        if (const auto error = ResolveRelayName(run, chain)) {
            Print(stderr, "relayctl: " + Printable(error->message) + "\n" + UsageLine(error->command));
            if (run.output == OutputMode::Json) {
                Invocation shown;
                shown.command = error->command;
                Print(stdout, FormatJson(shown, UsageOutcome(error->message, 0)));
            }
            return 2;
        }
    }

    // Interrupted mid-exchange, the port still goes back as it was found;
    // a reader that goes away ends the batch through a failed write rather
    // than a signal that would not give the port back.
    morvane::RestorePortsOnSignals();
#if defined(SIGPIPE)
    std::signal(SIGPIPE, SIG_IGN);
#endif
#if defined(RELAYCTL_MQTT)
    if (morvane::IsServedChainName(run.port)) return RunOnService(run);
#endif
    if (run.source != CommandSource::Arguments) return RunBatch(run, chain);

    std::optional<DeferredInterrupts> deferred;
    if (Waits(run)) deferred.emplace();
    const Outcome outcome = RunSession(run, &g_interrupted, chain);
    PrintResult(run, outcome);
    return outcome.status;
}
