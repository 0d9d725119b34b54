// relayctl's --json object for one line, as the service answers it: the
// parts a Chain needs, read by a small reader of our own (the driver's
// side takes no JSON library).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::served {

struct AnswerFrame {
    std::uint8_t bytes[4] = {0, 0, 0, 0};
    bool received = false;
    bool refused = false;
};

struct AnswerDetail {
    std::string location;
    long long code = 0;  // null reads as 0
    std::string text;
};

struct ParsedAnswer {
    bool ok = false;
    int highestAddress = 0;
    std::optional<int> value;
    std::vector<AnswerFrame> frames;
    std::vector<AnswerDetail> details;  // errorDetails, in order
    std::vector<std::string> warnings;
};

// Nullopt for text that is not such an object.
std::optional<ParsedAnswer> ParseAnswer(std::string_view json);

}  // namespace morvane::served
