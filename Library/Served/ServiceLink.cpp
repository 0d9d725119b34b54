#include "ServiceLink.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace morvane::served {

namespace {

using Clock = std::chrono::steady_clock;

// The longest a line waits for its answer: the service runs a chain's
// requests one after another, and others may be queued before this one.
constexpr std::chrono::seconds kAnswerTimeout{10};
// How long Connect waits for the broker's CONNACK.
constexpr std::chrono::seconds kConnectTimeout{3};

// The name becomes one topic level, so '/', '+' and '#' are kept out of it by allowing only these
// characters.
bool ValidChain(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// The service sends the text of an answer as a JSON string, since a user
// property may hold no line break. Nullopt for anything else.
std::optional<std::string> FromJsonString(std::string_view json) {
    // A lone quote (size 1) is rejected too, since both ends must be distinct quotes.
    if (json.size() < 2 || json.front() != '"' || json.back() != '"') return std::nullopt;
    std::string text;
    // The bound stops before the closing quote, so it is never read as text.
    for (std::size_t i = 1; i + 1 < json.size(); ++i) {
        char c = json[i];
        if (c != '\\') {
            text += c;
            continue;
        }
        // A backslash must escape something other than the closing quote; for "ab\" (five
        // characters) the escape index becomes 4, 4 + 1 >= 5, and the text is refused.
        if (++i + 1 >= json.size()) return std::nullopt;
        switch (json[i]) {
        case 'n': text += '\n'; break;
        case 'r': text += '\r'; break;
        case 't': text += '\t'; break;
        case '"': text += '"'; break;
        case '\\': text += '\\'; break;
        case '/': text += '/'; break;
        case 'u': {
            // Four hex digits are needed; if the fourth would be the closing quote, the digit
            // check below refuses it.
            if (i + 4 >= json.size()) return std::nullopt;
            unsigned value = 0;
            for (int k = 1; k <= 4; ++k) {
                const char h = json[i + k];
                value <<= 4;
                if (h >= '0' && h <= '9')
                    value |= h - '0';
                else if (h >= 'a' && h <= 'f')
                    value |= h - 'a' + 10;
                else if (h >= 'A' && h <= 'F')
                    value |= h - 'A' + 10;
                else
                    return std::nullopt;
            }
            // The service escapes control characters only.
            if (value > 0x7F) return std::nullopt;
            text += static_cast<char>(value);
            // Skips the four digits; the loop's ++i then moves past the last one.
            i += 4;
            break;
        }
        default: return std::nullopt;
        }
    }
    return text;
}

// mosquitto_lib_init is not thread safe, and a process may open chains on
// several threads.
void InitialiseOnce() {
    // A function-local static is initialised once even when several threads arrive at the same
    // time.
    static const bool done = [] {
        mosquitto_lib_init();
        return true;
    }();
    (void)done;
}

}  // namespace

std::string NoServiceMessage(const MqttPort& port) {
    return "no service answers for chain " + port.chain + " on " + port.broker;
}

std::optional<MqttPort> ParseMqttPort(std::string_view name, std::string* why) {
    MqttPort p;
    std::string_view rest;
    if (name.rfind("mqtts://", 0) == 0) {
        p.tls = true;
        p.port = 8883;
        rest = name.substr(8);
    } else if (name.rfind("mqtt://", 0) == 0) {
        rest = name.substr(7);
    } else {
        *why = "not mqtt://BROKER[:PORT]/CHAIN";
        return std::nullopt;
    }
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
        *why = "no chain: mqtt://BROKER[:PORT]/CHAIN";
        return std::nullopt;
    }
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = rest.substr(slash + 1);
    p.broker = std::string(authority);
    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            *why = "an IPv6 address without its closing ']'";
            return std::nullopt;
        }
        p.host = std::string(authority.substr(1, close - 1));
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') {
                *why = "something other than :PORT after the IPv6 address";
                return std::nullopt;
            }
            portText = authority.substr(close + 2);
        }
    } else {
        // Without brackets the last colon splits off the port, so "a:b:1" gives host "a:b"; with
        // no colon, substr(0, npos) keeps the whole authority.
        const auto colon = authority.rfind(':');
        p.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    }
    if (p.host.empty()) {
        *why = "no broker";
        return std::nullopt;
    }
    // A colon with nothing after it, as in "host:", still enters this check and fails because the
    // port text is empty.
    if (!portText.empty() || authority.find(':') != std::string_view::npos) {
        int value = 0;
        // At most five digits with no leading zero keeps value far from int overflow; 65536 then
        // fails the range test.
        bool ok = !portText.empty() && portText.size() <= 5 && portText[0] != '0';
        for (char c : portText) {
            ok = ok && c >= '0' && c <= '9';
            if (ok) value = value * 10 + (c - '0');
        }
        if (!ok || value < 1 || value > 65535) {
            *why = "not a port number from 1 to 65535";
            return std::nullopt;
        }
        p.port = value;
    }
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto last = path.rfind('/');
    p.chain = std::string(last == std::string_view::npos ? path : path.substr(last + 1));
    // A path of one segment leaves the prefix empty, which the check below refuses, so a prefix is
    // required.
    if (last != std::string_view::npos) p.prefix = std::string(path.substr(0, last));
    if (!ValidChain(p.chain)) {
        *why = "a chain's name is letters, digits, '_' and '-'";
        return std::nullopt;
    }
    // The prefix goes before every topic, so wildcards, empty levels and a leading '/' are
    // refused.
    if (p.prefix.empty() || p.prefix.find_first_of("+#") != std::string::npos ||
        p.prefix.find("//") != std::string::npos || p.prefix.front() == '/') {
        *why = "not a topic prefix";
        return std::nullopt;
    }
    return p;
}

ServiceLink::ServiceLink(MqttPort port) : m_port(std::move(port)) {}

ServiceLink::~ServiceLink() { Close(); }

void ServiceLink::Close() {
    // One loop pass after mosquitto_disconnect lets the DISCONNECT packet go out before the client
    // is destroyed.
    if (m_mosq == nullptr) return;
    if (m_connected) {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop(m_mosq, 0, 1);
    }
    mosquitto_destroy(m_mosq);
    m_mosq = nullptr;
    m_connected = false;
}

bool ServiceLink::Connect(std::string* why) {
    InitialiseOnce();
    // Connect may be called again on a lost link: the old client is dropped, and so are acks and
    // answers keyed by its message ids and correlations.
    Close();
    // -1 means no CONNACK yet; the connect callback replaces it with the broker's code.
    m_connectResult = -1;
    m_acks.clear();
    m_answers.clear();
    char id[64];
    // The process id and the clock keep two links' ids, and so their reply topics, apart.
    std::snprintf(id, sizeof id, "morvane-%ld-%ld", static_cast<long>(::getpid()),
                  static_cast<long>(Clock::now().time_since_epoch().count() % 1000000007));
    m_replyTopic = m_port.prefix + "/" + m_port.chain + "/reply/" + id;
    // This link is the userdata, which is how the captureless callbacks reach its fields.
    m_mosq = mosquitto_new(id, true, this);
    if (m_mosq == nullptr) {
        *why = std::strerror(errno);
        return false;
    }
    // A Chain may be used from one thread and then another.
    mosquitto_threaded_set(m_mosq, true);
    // Version 5 is needed for the response topic, correlation data, user properties and reason
    // codes used below.
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    if (const char* user = std::getenv("MORVANE_MQTT_USERNAME"))
        mosquitto_username_pw_set(m_mosq, user, std::getenv("MORVANE_MQTT_PASSWORD"));
    if (m_port.tls) mosquitto_tls_set(m_mosq, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr);
    mosquitto_connect_v5_callback_set(m_mosq, [](mosquitto*, void* self, int rc, int, const mosquitto_property*) {
        auto* link = static_cast<ServiceLink*>(self);
        link->m_connectResult = rc;
        link->m_connected = rc == 0;
    });
    mosquitto_publish_v5_callback_set(m_mosq,
                                      [](mosquitto*, void* self, int mid, int reason, const mosquitto_property*) {
                                          // With QoS 1 this is the PUBACK's reason code for the
                                          // message id.
                                          static_cast<ServiceLink*>(self)->m_acks[mid] = reason;
                                      });
    mosquitto_message_v5_callback_set(m_mosq, &ServiceLink::OnMessage);
    // Keepalive of 30 seconds.
    const int rc = mosquitto_connect_bind_v5(m_mosq, m_port.host.c_str(), m_port.port, 30, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        *why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
        return false;
    }
    const auto until = Clock::now() + kConnectTimeout;
    // Polls in 10 ms steps until the connect callback has run or the timeout passes.
    while (m_connectResult < 0 && Clock::now() < until) {
        if (mosquitto_loop(m_mosq, 10, 1) != MOSQ_ERR_SUCCESS) break;
    }
    if (!m_connected) {
        *why = m_connectResult > 0 ? mosquitto_reason_string(m_connectResult) : "no answer to CONNECT";
        return false;
    }
    // Subscribed before the first request goes out: the broker keeps a
    // client's packets in order, so no answer can come before it.
    mosquitto_subscribe_v5(m_mosq, nullptr, m_replyTopic.c_str(), 1, 0, nullptr);
    return true;
}

std::optional<Answer> ServiceLink::Ask(std::string_view line, std::string_view output, int number, std::string* why) {
    if (m_mosq == nullptr || !m_connected) {
        if (why) *why = "not connected to the broker " + m_port.broker;
        return std::nullopt;
    }
    // The correlation is the new sequence number; OnMessage keeps only an answer carrying the
    // current one, so each link waits on one line at a time.
    const std::string correlation = std::to_string(++m_sequence);
    mosquitto_property* props = nullptr;
    mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, m_replyTopic.c_str());
    mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                  static_cast<std::uint16_t>(correlation.size()));
    // The answer's text as this mode prints it, and the line's number for
    // the service's messages about it.
    if (!output.empty())
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "output", std::string(output).c_str());
    if (number > 0)
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "line", std::to_string(number).c_str());
    const std::string topic = m_port.prefix + "/" + m_port.chain + "/cmd";
    int mid = 0;
    const int rc =
        mosquitto_publish_v5(m_mosq, &mid, topic.c_str(), static_cast<int>(line.size()), line.data(), 1, false, props);
    mosquitto_property_free_all(&props);
    // Marks the link disconnected, so later calls to Ask fail at the top until Connect succeeds
    // again.
    auto lost = [&](int code) {
        if (why) *why = "lost the broker " + m_port.broker + ": " + mosquitto_strerror(code);
        m_connected = false;
        return std::nullopt;
    };
    if (rc != MOSQ_ERR_SUCCESS) return lost(rc);
    const auto until = Clock::now() + kAnswerTimeout;
    while (Clock::now() < until) {
        // The service subscribes to its chains one by one: a broker that
        // finds nobody for this one says so in its acknowledgement.
        const auto ack = m_acks.find(mid);
        // No service listens on this chain's cmd topic; this returns nullopt and leaves why unset.
        if (ack != m_acks.end() && ack->second == MQTT_RC_NO_MATCHING_SUBSCRIBERS) {
            m_acks.erase(ack);
            return std::nullopt;
        }
        const auto answer = m_answers.find(correlation);
        if (answer != m_answers.end()) {
            // Both entries are removed so the maps do not grow with each line.
            Answer a = std::move(answer->second);
            m_answers.erase(answer);
            m_acks.erase(mid);
            return a;
        }
        // Callbacks run inside this call, which waits up to 10 ms for traffic.
        if (const int looped = mosquitto_loop(m_mosq, 10, 1); looped != MOSQ_ERR_SUCCESS) return lost(looped);
    }
    // An answer that comes after this is for nobody.
    m_acks.erase(mid);
    return std::nullopt;
}

void ServiceLink::OnMessage(mosquitto*, void* self, const mosquitto_message* msg, const mosquitto_property* props) {
    auto* link = static_cast<ServiceLink*>(self);
    void* data = nullptr;
    std::uint16_t length = 0;
    // A message without correlation data cannot be matched to a line and is dropped.
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length, false) == nullptr) return;
    const std::string correlation(static_cast<const char*>(data), length);
    // The read allocated a copy, which is freed once it has been turned into a string.
    std::free(data);
    Answer a;
    a.json.assign(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
    for (const mosquitto_property* p = props; p != nullptr;) {
        char* name = nullptr;
        char* value = nullptr;
        // The first read starts at props; later reads skip the property just read, and a null
        // result ends the loop.
        p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, p != props);
        if (p != nullptr && name != nullptr && value != nullptr) {
            // std::atoi gives 0 for text that is not a number; stdout or stderr that is not a JSON
            // string becomes empty.
            if (std::strcmp(name, "status") == 0) a.status = std::atoi(value);
            if (std::strcmp(name, "stdout") == 0) a.out = FromJsonString(value).value_or("");
            if (std::strcmp(name, "stderr") == 0) a.err = FromJsonString(value).value_or("");
        }
        std::free(name);
        std::free(value);
    }
    // Only the line being waited for is kept; a late answer to one that
    // timed out would otherwise stay for the life of the link.
    if (correlation == std::to_string(link->m_sequence)) link->m_answers[correlation] = std::move(a);
}

}  // namespace morvane::served
