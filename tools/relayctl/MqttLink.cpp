/*
 * Runs relayctl's commands against a chain that a service reaches through an MQTT broker instead
 * of a local port. RunOnService reads the port text as an MQTT port, connects one ServiceLink and
 * sends the service command lines. Those lines are either the single command rebuilt from the
 * Invocation by LineOf, or each line of a batch from standard input or a file. Each answer's
 * output, error text and status are printed as a local run would print them, and the run returns
 * the worst status seen.
 */
#include "MqttLink.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Session.h"

namespace relayctl {

namespace {

using morvane::served::Answer;
using morvane::served::ServiceLink;

// Flushes after every write so that stdout and stderr lines keep their order when both go to one
// terminal.
void Write(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// The mode's name as it is handed to the service with each command line.
const char* OutputName(OutputMode mode) {
    return mode == OutputMode::Text ? "text" : mode == OutputMode::Quiet ? "quiet" : "json";
}

// The command of an invocation as a batch line.
std::string LineOf(const Invocation& inv) {
    // Rebuilds the command from the command's argument table: an absent address is left out, which
    // selects the overload without address, and every kind other than address, command and
    // duration prints `value`. For example, on with address 3 and value 5 gives "on 3 5".
    std::string line = inv.command->name;
    for (const ArgSpec& arg : inv.command->args) {
        switch (arg.kind) {
        case ArgKind::Address:
        case ArgKind::CardAddress:
            if (!inv.address) continue;
            line += " " + std::to_string(*inv.address);
            break;
        case ArgKind::Command: line += " " + std::to_string(inv.frameCommand); break;
        case ArgKind::Duration: line += " " + DurationText(inv.duration); break;
        default: line += " " + std::to_string(inv.value); break;
        }
    }
    return line;
}

// The service's JSON with the batch line's number, where relayctl puts it.
std::string WithLine(std::string json, int line) {
    const auto at = json.find(",\"port\":");
    if (line > 0 && at != std::string::npos) json.insert(at, ",\"line\":" + std::to_string(line));
    return json;
}

// Strips blanks, tabs and CR at both ends; an all-blank text gives "".
std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

int RunOnService(const Invocation& options) {
    std::string why;
    const auto port = morvane::served::ParseMqttPort(options.port, &why);
    auto usage = [&](const std::string& message) {
        Write(stderr, "relayctl: " + message + "\n");
        if (options.output == OutputMode::Json) Write(stdout, FormatJson(options, UsageOutcome(message, 0)));
        return 2;
    };
    if (!port) return usage("--port '" + options.port + "': " + why);
    if (options.waitQuiet) return usage("--wait-quiet does not apply to a chain served by morvaned");

    // A failure exits with 1 and carries the port, prefixed with the batch line number when there
    // is one.
    auto fail = [&](const std::string& message, int line) {
        Write(stderr,
              "relayctl: " + std::string(line > 0 ? "line " + std::to_string(line) + ": " : "") + message + "\n");
        Outcome out = UsageOutcome(message, line);
        out.status = 1;
        out.portPath = options.port;
        if (options.output == OutputMode::Json) Write(stdout, FormatJson(options, out));
        return 1;
    };
    const std::string noService = morvane::served::NoServiceMessage(*port);
    ServiceLink link(*port);
    // The first connection is made before any line is read, so an unreachable broker ends the run
    // at once.
    if (!link.Connect(&why)) return fail("cannot reach the broker " + port->broker + ": " + why, 0);

    // What an answer prints, as the local run would.
    auto show = [&](const Answer& a, int line) {
        if (!a.err.empty()) Write(stderr, a.err);
        if (options.output == OutputMode::Json) {
            Write(stdout, WithLine(a.json, line) + "\n");
        } else {
            Write(stdout, a.out);
        }
        return a.status;
    };

    if (options.source == CommandSource::Arguments) {
        const auto answer = link.Ask(LineOf(options), OutputName(options.output), 0);
        if (!answer) return fail(noService, 0);
        return show(*answer, 0);
    }

    std::FILE* in = stdin;
    if (options.source == CommandSource::File) {
        in = std::fopen(options.file.c_str(), "r");
        if (in == nullptr) return usage("cannot read " + options.file + ": " + std::strerror(errno));
    }
    int worst = 0;
    char* buffer = nullptr;
    std::size_t capacity = 0;
    ssize_t length = 0;
    // The number counts every line, blank and comment lines included, so messages name the line as
    // it stands in the input.
    for (int number = 1; (length = ::getline(&buffer, &capacity, in)) >= 0; ++number) {
        std::string text(buffer, static_cast<std::size_t>(length));
        if (!text.empty() && text.back() == '\n') text.pop_back();
        // An overlong line is never skipped as blank or comment; it falls through to the length
        // error.
        if (text.size() <= kMaxBatchLine && IsBlankOrComment(text)) continue;
        const ParseResult parsed =
            text.size() > kMaxBatchLine
                ? ParseResult(UsageError{"a line of " + std::to_string(text.size()) + " characters; at most " +
                                         std::to_string(kMaxBatchLine) + " are read"})
                : ParseBatchLine(options, text);
        // Text mode echoes each command before its result.
        if (options.output == OutputMode::Text) Write(stdout, "> " + Trimmed(text) + "\n");
        // Only a line too long to send is judged here; the service judges
        // the others, so that its answer names its port and chain.
        if (const auto* error = std::get_if<UsageError>(&parsed); error && text.size() > kMaxBatchLine) {
            Write(stderr, "relayctl: line " + std::to_string(number) + ": " + error->message + "\n");
            Invocation inv = options;
            inv.command = error->command;
            Outcome out = UsageOutcome(error->message, number);
            out.portPath = options.port;
            if (options.output == OutputMode::Json) Write(stdout, FormatJson(inv, out));
            worst = std::max(worst, 2);
            continue;
        }
        // A broker that went (restarted, say) is looked for again before the
        // next line, and a line that finds no broker or no service fails on
        // its own: every line has its result, as on a local port that is away.
        if (!link.Connected() && !link.Connect(&why)) {
            worst = std::max(worst, fail("cannot reach the broker " + port->broker + ": " + why, number));
            continue;
        }
        std::string lost;
        // The trimmed line is sent rather than the parsed one; `lost` says why an answer did not
        // come, if the link knows.
        const auto answer = link.Ask(Trimmed(text), OutputName(options.output), number, &lost);
        if (!answer) {
            worst = std::max(worst, fail(lost.empty() ? noService : lost, number));
            continue;
        }
        worst = std::max(worst, show(*answer, number));
    }
    // getline allocated the buffer, so it is freed here.
    std::free(buffer);
    if (in != stdin) std::fclose(in);
    return worst;
}

}  // namespace relayctl
