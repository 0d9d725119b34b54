// The morvane program's command line: what the options ask for, or the one
// line that says what is wrong with them. The configuration file, the port
// name's form and the display are judged later, by main, on these options.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace morvane::program {

// The cards of --simulate without a number.
constexpr int kDefaultCards = 3;

struct Options {
    // --help and --version end the parse where they stand: what follows
    // them is not looked at.
    bool help = false;
    bool version = false;
    std::string port;
    std::optional<std::string> configFile;
    int cards = 0;  // 0: no simulation
    bool answersIn = false;
    bool choosePort = false;
};

struct UsageError {
    std::string text;  // without the program's name
};

std::variant<Options, UsageError> ParseArguments(int argc, const char* const* argv);

}  // namespace morvane::program
