/*
 * Turns what arrives on the broker into requests, and builds the JSON the service publishes. None
 * of it holds broker or line state. MatchTopic sorts a topic under the prefix by its shape alone,
 * keeping the chain, card and relay levels as text. ParseRequest then judges those levels and the
 * payload, giving either a Request or the reason it is refused. ErrorJson reports a refusal, and
 * DiscoveryTopic and DiscoveryPayload describe one relay as a switch whose command topic has
 * exactly the shape MatchTopic reads as a relay set.
 */
#include "Topics.h"

#include <cstdio>

#include "CommandLine.h"

namespace morvaned {

namespace {

// Splits on every '/' and keeps empty levels: "a//b" gives a, an empty level and b, and a topic
// with no slash gives one level, itself.
std::vector<std::string_view> Levels(std::string_view topic) {
    std::vector<std::string_view> levels;
    for (;;) {
        const auto slash = topic.find('/');
        levels.push_back(topic.substr(0, slash));
        if (slash == std::string_view::npos) return levels;
        topic.remove_prefix(slash + 1);
    }
}

// Topics carry plain decimal numbers, as the state topics show them.
std::optional<int> Decimal(std::string_view text, int low, int high) {
    // At most three digits and no leading zero, so "007" and "1000" are refused before any
    // arithmetic and the value stays under 1000; "256" then fails the range check when high is
    // 255.
    if (text.empty() || text.size() > 3 || (text[0] == '0' && text.size() > 1)) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high) return std::nullopt;
    return value;
}

// Only ASCII letters are folded to upper case, so "on", "On" and "ON" all match "ON"; every other
// byte must be equal as it is.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

// At most 40 characters of the payload go into an error text, with control characters replaced by
// '?' and "..." inside the quotes when more was cut; a 50-byte payload shows its first 40 and
// '...'.
std::string Shown(std::string_view payload) {
    constexpr std::size_t kShown = 40;
    std::string text(payload.substr(0, kShown));
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return "'" + text + (payload.size() > kShown ? "...'" : "'");
}

}  // namespace

TopicMatch MatchTopic(std::string_view prefix, std::string_view topic) {
    TopicMatch m;
    // The topic must be the prefix, a slash and at least one character more: with prefix
    // "morvane", both "morvane/" and "morvanex/a" stay Other.
    if (topic.size() <= prefix.size() + 1 || topic.substr(0, prefix.size()) != prefix || topic[prefix.size()] != '/')
        return m;
    const auto levels = Levels(topic.substr(prefix.size() + 1));
    if (levels.empty()) return m;
    m.chain = std::string(levels[0]);
    // PREFIX/CHAIN/cmd carries a whole command line; any shape not matched below stays Other but
    // still names its chain.
    if (levels.size() == 2 && levels[1] == "cmd") {
        m.kind = TopicKind::Command;
    } else if (levels.size() == 4 && levels[2] == "state" && levels[3] == "set") {
        m.kind = TopicKind::CardSet;
        m.cardText = std::string(levels[1]);
    } else if (levels.size() == 4 && levels[3] == "set") {
        m.kind = TopicKind::RelaySet;
        m.cardText = std::string(levels[1]);
        m.relayText = std::string(levels[2]);
    }
    return m;
}

std::variant<Request, std::string> ParseRequest(const TopicMatch& m, std::string_view payload) {
    // A command line has no card or relay level, so it is taken before the card text is judged;
    // only its length is checked here.
    if (m.kind == TopicKind::Command) {
        if (payload.size() > relayctl::kMaxBatchLine)
            return std::string("a command line longer than ") + std::to_string(relayctl::kMaxBatchLine) + " characters";
        return Request{CommandLine{std::string(payload)}};
    }
    if (m.kind == TopicKind::Other) return std::string("not a request topic");
    // The card level is judged first for both set kinds, so "PREFIX/rack3/0/5/set" is refused for
    // card 0 whatever the payload says.
    const auto card = Decimal(m.cardText, 1, 255);
    if (!card) return "'" + m.cardText + "' is not a card address from 1 to 255";
    if (m.kind == TopicKind::CardSet) {
        std::string why;
        // The byte form takes decimal, 0x and 0b: "0b101", "0x5" and "5" all give the byte 5.
        const auto byte = relayctl::ParseByte(payload, relayctl::NumberForm::Bits, &why);
        if (!byte) return "payload " + Shown(payload) + ": " + why;
        return Request{CardSet{static_cast<std::uint8_t>(*card), *byte}};
    }
    const auto relay = Decimal(m.relayText, 1, 8);
    if (!relay) return "'" + m.relayText + "' is not a relay from 1 to 8";
    // The On in the initializer is replaced by whichever of the three payloads matched; any other
    // payload returns before the request is made.
    RelaySet set{static_cast<std::uint8_t>(*card), static_cast<std::uint8_t>(*relay), RelayAction::On};
    if (SameIgnoringCase(payload, "ON")) {
        set.action = RelayAction::On;
    } else if (SameIgnoringCase(payload, "OFF")) {
        set.action = RelayAction::Off;
    } else if (SameIgnoringCase(payload, "TOGGLE")) {
        set.action = RelayAction::Toggle;
    } else {
        return "payload " + Shown(payload) + ": not ON, OFF or TOGGLE";
    }
    return Request{set};
}

std::string ErrorJson(std::string_view topic, std::string_view payload, const std::vector<std::string>& errors,
                      const std::vector<ErrorDetail>& details) {
    // The object carries the topic and payload as received, ok false, the error texts in order and
    // one object per detail, with a missing code written as null; every string goes through
    // JsonString.
    std::string json =
        "{\"topic\":" + JsonString(topic) + ",\"payload\":" + JsonString(payload) + ",\"ok\":false,\"errors\":[";
    for (std::size_t i = 0; i < errors.size(); ++i) json += (i ? "," : "") + JsonString(errors[i]);
    json += "],\"errorDetails\":[";
    for (std::size_t i = 0; i < details.size(); ++i) {
        const auto& d = details[i];
        json += (i ? ",{" : "{");
        json += "\"location\":" + JsonString(d.location) + ",\"code\":";
        json += d.code ? std::to_string(*d.code) : "null";
        json += ",\"text\":" + JsonString(d.text) + "}";
    }
    return json + "]}";
}

std::string DiscoveryTopic(const DiscoveryNames& n, int card, int relay) {
    // For discovery prefix "disc", chain "rack3", card 2 and relay 5 this gives
    // "disc/switch/morvane_rack3_2_5/config"; chain, card and relay together make the topic unique
    // for each relay.
    return n.discoveryPrefix + "/switch/morvane_" + n.chain + "_" + std::to_string(card) + "_" + std::to_string(relay) +
           "/config";
}

std::string DiscoveryPayload(const DiscoveryNames& n, int card, int relay, const std::string& relayName) {
    // The command topic PREFIX/CHAIN/CARD/RELAY/set built from this base is the shape MatchTopic
    // reads as a relay set, and the state topic sits beside it.
    const std::string base = n.prefix + "/" + n.chain + "/" + std::to_string(card) + "/" + std::to_string(relay);
    const std::string id = "morvane_" + n.chain + "_" + std::to_string(card) + "_" + std::to_string(relay);
    const std::string device = "morvane_" + n.chain + "_" + std::to_string(card);
    std::string json = "{";
    json += "\"unique_id\":" + JsonString(id);
    json += ",\"object_id\":" + JsonString(id);
    // A relay with no name of its own is shown as "Relay N".
    json += ",\"name\":" + JsonString(relayName.empty() ? "Relay " + std::to_string(relay) : relayName);
    json += ",\"command_topic\":" + JsonString(base + "/set");
    json += ",\"state_topic\":" + JsonString(base + "/state");
    json += ",\"payload_on\":\"ON\",\"payload_off\":\"OFF\",\"state_on\":\"ON\",\"state_off\":\"OFF\"";
    json += ",\"qos\":1,\"retain\":false,\"optimistic\":false";
    // There are two availability topics, the service's and the chain's; with availability_mode
    // all, the switch counts as available only while both say online.
    json += ",\"availability\":[{\"topic\":" + JsonString(n.prefix + "/service/" + n.service + "/status") +
            ",\"payload_available\":\"online\",\"payload_not_available\":\"offline\"},{\"topic\":" +
            JsonString(n.prefix + "/" + n.chain + "/status") +
            ",\"payload_available\":\"online\",\"payload_not_available\":\"offline\"}]";
    json += ",\"availability_mode\":\"all\"";
    // The device identifier has no relay in it, so the eight relays of one card gather under one
    // device.
    json += ",\"device\":{\"identifiers\":[" + JsonString(device) +
            "],\"name\":" + JsonString(n.chain + " card " + std::to_string(card)) +
            ",\"manufacturer\":\"Morvane\",\"model\":\"8-channel serial relay card\"}";
    return json + "}";
}

}  // namespace morvaned
