// The one MQTT client for a chain that morvaned serves: relayctl's
// --port mqtt://... and morvane::Chain both send relayctl batch lines to
// PREFIX/CHAIN/cmd through it and read the service's answer.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace morvane::served {

// mqtt://HOST[:PORT]/[PREFIX/]CHAIN or mqtts://...; PREFIX defaults to morvane.
struct MqttPort {
    std::string host;
    int port = 1883;
    bool tls = false;
    std::string prefix = "morvane";
    std::string chain;
    std::string broker;  // HOST[:PORT] as given, for messages
};

// Nullopt and the reason in `why` for a name that is not of that form.
std::optional<MqttPort> ParseMqttPort(std::string_view port, std::string* why);

// "no service answers for chain CHAIN on BROKER"
std::string NoServiceMessage(const MqttPort& port);

// The service's answer to one line.
struct Answer {
    std::string json;  // relayctl's --json object for the line
    std::string out;   // what relayctl prints on standard output, in the form asked for
    std::string err;   // what it prints on standard error
    int status = 1;    // relayctl's exit status for the line
};

// One session with the broker, used by one thread at a time.
class ServiceLink {
public:
    explicit ServiceLink(MqttPort port);
    ~ServiceLink();
    ServiceLink(const ServiceLink&) = delete;
    ServiceLink& operator=(const ServiceLink&) = delete;

    // False and the reason in `why` when the broker cannot be reached.
    // Called again after the broker went, it starts a new session.
    bool Connect(std::string* why);
    bool Connected() const { return m_connected; }
    // Sends one batch line. `output` ("text", "quiet" or "json") asks for
    // the answer's standard output and error as relayctl would print them
    // in that mode; empty asks for the JSON alone. `number` is the line's
    // number in a batch (0: none), for the service's messages. Nullopt
    // when no service answered; `why` then tells more when the broker
    // went away.
    std::optional<Answer> Ask(std::string_view line, std::string_view output, int number, std::string* why = nullptr);
    // Leaves the broker; Ask fails after it.
    void Close();
    const MqttPort& Port() const { return m_port; }
    // The broker's reason code for a refused CONNECT; -1 when it never answered.
    int ConnectReason() const { return m_connectResult; }

private:
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* msg, const mqtt5__property* props);

    MqttPort m_port;
    mosquitto* m_mosq = nullptr;
    bool m_connected = false;
    int m_connectResult = -1;
    std::string m_replyTopic;
    unsigned m_sequence = 0;
    std::map<int, int> m_acks;  // mid -> PUBACK reason code
    std::map<std::string, Answer> m_answers;
};

}  // namespace morvane::served
