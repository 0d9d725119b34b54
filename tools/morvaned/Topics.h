// The service's topics and payloads: what a request on the broker asks for,
// and the JSON the service publishes. Nothing here touches the broker or a
// line, so each rule is tested on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Output.h"

namespace morvaned {

enum class RelayAction { On, Off, Toggle };

struct RelaySet {
    std::uint8_t card = 0;
    std::uint8_t relay = 0;
    RelayAction action = RelayAction::On;
};
struct CardSet {
    std::uint8_t card = 0;
    std::uint8_t relays = 0;
};
struct CommandLine {
    std::string line;
};

using Request = std::variant<RelaySet, CardSet, CommandLine>;

// What a topic under PREFIX/CHAIN/ asks for, without judging the payload.
enum class TopicKind { RelaySet, CardSet, Command, Other };
struct TopicMatch {
    TopicKind kind = TopicKind::Other;
    std::string chain;
    std::string cardText;   // the CARD level as it came
    std::string relayText;  // the RELAY level as it came
};
TopicMatch MatchTopic(std::string_view prefix, std::string_view topic);

// A request from a matched topic and its payload, or why it is refused:
// a card or relay level that is not a number in range, or a payload that is
// not ON, OFF, TOGGLE (any case) or a byte (decimal, 0x, 0b).
std::variant<Request, std::string> ParseRequest(const TopicMatch& match, std::string_view payload);

// One JSON string form for relayctl and the service: UTF-8 whatever it is
// given, as MQTT and JSON readers require.
using relayctl::JsonString;

// One error as relayctl's --json gives it in errorDetails.
using relayctl::ErrorDetail;
std::string ErrorJson(std::string_view topic, std::string_view payload, const std::vector<std::string>& errors,
                      const std::vector<ErrorDetail>& details);

struct DiscoveryNames {
    std::string prefix;           // the service's topic prefix
    std::string discoveryPrefix;  // Home Assistant's
    std::string service;
    std::string chain;
};
std::string DiscoveryTopic(const DiscoveryNames& names, int card, int relay);
// `relayName` empty: the relay has no name of its own.
std::string DiscoveryPayload(const DiscoveryNames& names, int card, int relay, const std::string& relayName);

}  // namespace morvaned
