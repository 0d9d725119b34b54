// The morvane program's command line in-process: the options each accepted
// form gives, and the one line each mistake gives (main prints it after
// "morvane: " and ends with status 2).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ProgramArguments.h"

namespace {

using morvane::program::Options;
using morvane::program::UsageError;

// Builds the argv that main would get and passes it to ParseArguments, so each case lists only the
// arguments after the program name.
std::variant<Options, UsageError> Parse(std::vector<std::string> args) {
    // ParseArguments finds "morvane" at index 0, so a case with no arguments still passes argc 1.
    args.insert(args.begin(), "morvane");
    std::vector<const char*> argv;
    // These pointers point into args, which stays unchanged until ParseArguments returns, so they
    // are valid for the whole call.
    for (const std::string& a : args) argv.push_back(a.c_str());
    return morvane::program::ParseArguments(static_cast<int>(argv.size()), argv.data());
}

// Each row gives its arguments and the value every field of Options must have; a row that parses
// to a UsageError fails and shows that error's text.
TEST(ProgramArguments, AcceptedFormsGiveTheOptions) {
    const struct {
        std::vector<std::string> args;
        std::string port;
        std::optional<std::string> configFile;
        // 0 when --simulate is absent; a bare --simulate, or one followed by another option, gives
        // 3.
        int cards;
        bool answersIn;
        bool choosePort;
        bool help;
        bool version;
    } cases[] = {
        {{}, "", std::nullopt, 0, false, false, false, false},
        {{"-p", "/dev/ttyUSB0", "--answers-in"}, "/dev/ttyUSB0", std::nullopt, 0, true, false, false, false},
        {{"--port", "bench", "--config", "rig.toml"}, "bench", "rig.toml", 0, false, false, false, false},
        {{"--simulate"}, "", std::nullopt, 3, false, false, false, false},
        {{"--simulate", "255"}, "", std::nullopt, 255, false, false, false, false},
        // A following option is not taken as the number of cards.
        {{"--simulate", "--answers-in"}, "", std::nullopt, 3, true, false, false, false},
        {{"--choose-port"}, "", std::nullopt, 0, false, true, false, false},
        // --help and --version end the parse: later mistakes do not count.
        {{"--help", "--bogus"}, "", std::nullopt, 0, false, false, true, false},
        {{"-p", "COM2", "-h", "--simulate"}, "COM2", std::nullopt, 0, false, false, true, false},
        {{"--version", "--port"}, "", std::nullopt, 0, false, false, false, true},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const std::string& a : c.args) trace += a + " ";
        // The row's arguments joined by spaces, e.g. "-p COM2 -h --simulate ", name a failing row
        // in the output.
        SCOPED_TRACE(trace);
        const auto parsed = Parse(c.args);
        const auto* o = std::get_if<Options>(&parsed);
        // The streamed message is evaluated only when o is null, so std::get then finds the
        // UsageError, and the row stops before o is used.
        ASSERT_NE(o, nullptr) << std::get<UsageError>(parsed).text;
        EXPECT_EQ(o->port, c.port);
        EXPECT_EQ(o->configFile, c.configFile);
        EXPECT_EQ(o->cards, c.cards);
        EXPECT_EQ(o->answersIn, c.answersIn);
        EXPECT_EQ(o->choosePort, c.choosePort);
        EXPECT_EQ(o->help, c.help);
        EXPECT_EQ(o->version, c.version);
    }
}

// Each text is the exact line main prints after "morvane: ". The rows show that arguments are read
// in order, so --bogus before --help is an error, and that a 50-byte unknown argument is cut to 40
// bytes with "..." and its length.
TEST(ProgramArguments, MistakesGiveTheirLine) {
    const struct {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {{"--port"}, "--port needs a device"},
        {{"-p", ""}, "--port needs a device, not an empty name"},
        {{"--config"}, "--config needs a file"},
        {{"--config", ""}, "--config needs a file"},
        {{"--simulate", "0"}, "--simulate takes 1 to 255 cards, not '0'"},
        {{"--simulate", "256"}, "--simulate takes 1 to 255 cards, not '256'"},
        {{"--simulate", "3x"}, "--simulate takes 1 to 255 cards, not '3x'"},
        {{"--bogus", "--help"}, "unknown argument '--bogus' (try --help)"},
        {{std::string(50, 'x')}, "unknown argument '" + std::string(40, 'x') + "...' (50 bytes) (try --help)"},
        {{"--port", "COM2", "--simulate"}, "--port, --simulate and --choose-port exclude each other"},
        {{"--simulate", "2", "--choose-port"}, "--port, --simulate and --choose-port exclude each other"},
    };
    for (const auto& c : cases) {
        // Only the first argument, cut to 40 bytes, names the row, so the 50-byte argument stays
        // short in the trace.
        SCOPED_TRACE(c.args.front().substr(0, 40));
        const auto parsed = Parse(c.args);
        const auto* error = std::get_if<UsageError>(&parsed);
        // A row that parses into Options stops here, before error is used.
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->text, c.text);
    }
}

}  // namespace
