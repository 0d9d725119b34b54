// relayctl's three ways of showing a result: the frames as text, the bare
// result, or one JSON object.
#pragma once

#include <string>
#include <string_view>

#include "CommandLine.h"
#include "Outcome.h"

namespace relayctl {

std::string FormatText(const Invocation& inv, const Outcome& outcome);
std::string FormatQuiet(const Invocation& inv, const Outcome& outcome);
// `inv` may lack a command (a usage error).
std::string FormatJson(const Invocation& inv, const Outcome& outcome);

// "CC AA DD SS", two hexadecimal digits a byte.
std::string HexFrame(const RelayFrame& f);
// `text` as a JSON string.
std::string JsonString(std::string_view text);

}  // namespace relayctl
