/*
 * Turns relaysim's command line into Options: each argument is read in turn, and a value comes
 * either from the next argument or, for a long option, from after "=". Numbers are checked against
 * a range, and the first mistake is thrown as a UsageError from inside the loop. ParseArguments
 * catches it, so a caller gets either the complete options or that one error.
 */
#include "Arguments.h"

#include "ArgumentText.h"

#include <charconv>
#include <optional>

namespace relaysim {

namespace {

std::optional<int> ParseInt(std::string_view text) {
    int value = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, value);
    // The end check rejects trailing text: "12x" reads 12 but stops at 'x', so it gives nullopt.
    if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
    return value;
}

// The parse stops at the first mistake; the exception carries it out of the
// option loop to the one place that turns it into the result.
int ParseNumber(std::string_view option, std::string_view text, int low, int high) {
    const auto value = ParseInt(text);
    if (!value || *value < low || *value > high)
        throw UsageError{std::string(option) + " takes a number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not " + morvane::Quote(text)};
    return *value;
}

Options ParseOptions(int argc, const char* const* argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::optional<std::string_view> inlineValue;
        // Only long options split at "=": "--cards=4" gives "--cards" and "4", while "-h=1" stays
        // whole and is unknown.
        if (arg.starts_with("--"))
            if (const auto eq = arg.find('='); eq != std::string_view::npos) {
                inlineValue = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
            }
        auto value = [&]() -> std::string_view {
            if (inlineValue) return *inlineValue;
            // Taking the next argument advances i, so the loop does not read that value as an
            // option.
            if (i + 1 >= argc) throw UsageError{std::string(arg) + " needs a value"};
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--version") {
            o.version = true;
        } else if (arg == "--cards") {
            // A repeated option overwrites the earlier value.
            o.config.cards = ParseNumber(arg, value(), 1, 255);
        } else if (arg == "--delay") {
            o.config.delayMs = ParseNumber(arg, value(), 0, 60000);
        } else if (arg == "--link") {
            o.link = value();
            if (o.link.empty()) throw UsageError{"--link needs a path"};
        } else if (arg == "--no-pace") {
            if (inlineValue) throw UsageError{"--no-pace takes no value"};
            o.config.pace = false;
        } else if (arg == "--fault") {
            std::string why;
            const auto fault = morvane::sim::ParseFault(value(), &why);
            if (!fault) throw UsageError{why};
            // Unlike the other options, each --fault adds one more fault.
            o.config.faults.push_back(*fault);
        } else {
            // The message quotes the whole argument, including any "=value".
            throw UsageError{"unknown option " + morvane::Quote(argv[i])};
        }
    }
    return o;
}

}  // namespace

std::variant<Options, UsageError> ParseArguments(int argc, const char* const* argv) {
    try {
        return ParseOptions(argc, argv);
    } catch (const UsageError& e) {
        return e;
    }
}

}  // namespace relaysim
