// relayctl: switches the relays of a serial relay card chain from a shell
// script or a CI job, one driver card operation per run.
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "CommandLine.h"
#include "Platform.h"
#include "Session.h"

namespace {

void Print(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace relayctl;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const ParseResult parsed = ParseCommandLine(args);

    if (const auto* error = std::get_if<UsageError>(&parsed)) {
        Print(stderr, "relayctl: " + error->message + "\n" + UsageLine(error->command) +
                          "Run 'relayctl --help' for more.\n");
        return 2;
    }
    const auto& inv = std::get<Invocation>(parsed);
    if (inv.help) {
        Print(stdout, inv.command != nullptr ? CommandHelp(*inv.command) : ToolHelp());
        return 0;
    }

    // Interrupted mid-exchange, the port still goes back as it was found.
    morvane::RestorePortsOnSignals();
    const Outcome outcome = RunSession(inv);
    switch (inv.output) {
    case OutputMode::Text: Print(stdout, FormatText(inv, outcome)); break;
    case OutputMode::Quiet: Print(stdout, FormatQuiet(inv, outcome)); break;
    case OutputMode::Json: Print(stdout, FormatJson(inv, outcome)); break;
    }
    return outcome.ok ? 0 : 1;
}
