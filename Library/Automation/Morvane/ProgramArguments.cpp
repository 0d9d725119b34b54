/*
 * Turns the program's command line into Options, or into a UsageError with one line of text.
 * ParseArguments walks argv from index 1: --help and --version return at once, --port and --config
 * take the next argument, and --simulate may take a card count, read by ParseCards. After the walk
 * it checks that at most one of port, simulation and chooser was asked for.
 */
#include "ProgramArguments.h"

#include "ArgumentText.h"

#include <cstdlib>

namespace morvane::program {

namespace {

// Only whole decimal text from 1 to 255 passes: "" fails because end stays at text, "12x" fails
// because end stops at 'x'. On failure cards is left as it was.
bool ParseCards(const char* text, int& cards) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || n < 1 || n > 255) return false;
    cards = static_cast<int>(n);
    return true;
}

}  // namespace

std::variant<Options, UsageError> ParseArguments(int argc, const char* const* argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            o.help = true;
            return o;
        }
        if (arg == "--version") {
            o.version = true;
            return o;
        }
        if (arg == "--port" || arg == "-p") {
            if (i + 1 >= argc) return UsageError{"--port needs a device"};
            o.port = argv[++i];
            if (o.port.empty()) return UsageError{"--port needs a device, not an empty name"};
        } else if (arg == "--config") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') return UsageError{"--config needs a file"};
            o.configFile = argv[++i];
        } else if (arg == "--answers-in") {
            o.answersIn = true;
        } else if (arg == "--choose-port") {
            o.choosePort = true;
        } else if (arg == "--simulate") {
            o.cards = kDefaultCards;
            // A following argument that does not begin with '-' is taken as the count, so
            // "--simulate 0" is an error, while "--simulate --port x" keeps kDefaultCards.
            if (i + 1 < argc && argv[i + 1][0] != '-') {
                if (!ParseCards(argv[++i], o.cards))
                    return UsageError{"--simulate takes 1 to 255 cards, not " + Quote(argv[i])};
            }
        } else {
            return UsageError{"unknown argument " + Quote(arg) + " (try --help)"};
        }
    }
    // The three tests add up as 0 or 1 each; for example --simulate with --choose-port gives 1 + 0
    // + 1 = 2 and is refused.
    if ((o.cards != 0) + !o.port.empty() + o.choosePort > 1)
        return UsageError{"--port, --simulate and --choose-port exclude each other"};
    return o;
}

}  // namespace morvane::program
