// relayctl: switches the relays of a serial relay card chain from a shell
// script or a CI job: one card operation per run, or a batch of them read
// line by line after a single open and SETUP.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sys/stat.h>

#include "CommandLine.h"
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

int RunBatch(const Invocation& options) {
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
    if (inv.version) {
        Print(stdout, std::string("relayctl ") + MORVANE_VERSION + "\n");
        return 0;
    }
    if (inv.help) {
        Print(stdout, inv.command != nullptr ? CommandHelp(*inv.command) : ToolHelp());
        return 0;
    }

    // Interrupted mid-exchange, the port still goes back as it was found;
    // a reader that goes away ends the batch through a failed write rather
    // than a signal that would not give the port back.
    morvane::RestorePortsOnSignals();
#if defined(SIGPIPE)
    std::signal(SIGPIPE, SIG_IGN);
#endif
#if defined(RELAYCTL_MQTT)
    if (IsMqttPort(inv.port)) return RunOnService(inv);
#endif
    if (inv.source != CommandSource::Arguments) return RunBatch(inv);

    const Outcome outcome = RunSession(inv);
    PrintResult(inv, outcome);
    return outcome.status;
}
