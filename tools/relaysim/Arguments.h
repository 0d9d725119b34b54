// relaysim's command line: what the options ask for, or the one line that
// says what is wrong with them. Nothing here touches a line or a signal, so
// a test can try every form without starting a chain.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "CardChain.h"

namespace relaysim {

struct Options {
    morvane::sim::ChainConfig config;
    std::string link;
    bool help = false;
    bool version = false;
};

struct UsageError {
    std::string text;
};

std::variant<Options, UsageError> ParseArguments(int argc, const char* const* argv);

}  // namespace relaysim
