#include "Service.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace morvaned {

namespace {

constexpr int kKeepAliveSeconds = 30;
constexpr std::chrono::milliseconds kFirstBackoff{250};
// A broker that comes back is reached again within this.
constexpr std::chrono::milliseconds kLongestBackoff{2000};
// The broker may hand this many requests over before the service has
// acknowledged them; at libmosquitto's default of 20 a burst of requests
// waits in the broker's own queue, which drops what passes its limit.
constexpr int kReceiveMaximum = 65535;

std::string Where(const BrokerAddress& b) {
    const bool v6 = b.host.find(':') != std::string::npos;
    return (b.tls ? "mqtts://" : "mqtt://") + (v6 ? "[" + b.host + "]" : b.host) + ":" + std::to_string(b.port);
}

std::string ConnectError(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

}  // namespace

std::string DefaultServiceName() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "morvaned";
    std::string name = host;
    for (char& c : name) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) c = '-';
    }
    return name;
}

Service::Service(Settings settings) : m_settings(std::move(settings)) {}

Service::~Service() {
    Shutdown();
    if (m_mosq != nullptr) mosquitto_destroy(m_mosq);
}

void Service::Log(const std::string& line) {
    std::lock_guard lock(m_logMutex);
    const std::string text = "morvaned: " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::optional<DiscoveryNames> Service::Discovery(const std::string& chain) const {
    if (!m_settings.discovery) return std::nullopt;
    return DiscoveryNames{m_settings.prefix, m_settings.discoveryPrefix, m_settings.service, chain};
}

void Service::Publish(const std::string& topic, const std::string& payload, bool retain) {
    // What happens meanwhile is published again as a whole when the
    // session is back: a queued message would come after, and undo, it.
    if (!m_connected) return;
    mosquitto_publish_v5(m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain,
                         nullptr);
}

void Service::Reply(const ReplyTo& to, const std::string& payload, int status,
                    const std::vector<std::pair<std::string, std::string>>& properties) {
    if (!m_connected) return;
    mosquitto_property* props = nullptr;
    if (!to.correlation.empty()) {
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, to.correlation.data(),
                                      static_cast<std::uint16_t>(to.correlation.size()));
    }
    // relayctl's exit status for the line, which its JSON alone does not
    // tell apart for a usage error.
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "status", std::to_string(status).c_str());
    for (const auto& [name, value] : properties)
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, name.c_str(), value.c_str());
    mosquitto_publish_v5(m_mosq, nullptr, to.topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false,
                         props);
    mosquitto_property_free_all(&props);
}

int Service::PublishTracked(const std::string& topic, const std::string& payload) {
    int mid = 0;
    std::lock_guard lock(m_pendingMutex);
    if (mosquitto_publish_v5(m_mosq, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true,
                             nullptr) == MOSQ_ERR_SUCCESS)
        m_pending.insert(mid);
    return mid;
}

void Service::ChainChanged() {
    std::lock_guard lock(m_notifyMutex);
    int online = 0, tried = 0, total = 0;
    {
        std::lock_guard chains(m_chainsMutex);
        for (const auto& [name, chain] : m_chains) {
            ++total;
            if (chain->Online()) ++online;
            if (chain->HadFirstTry()) ++tried;
        }
    }
    std::string status = std::to_string(online) + " of " + std::to_string(total) + " chains online";
    if (!m_connected) status += "; broker " + Where(m_settings.broker) + " not connected";
    if (!m_ready && tried == total) {
        m_ready = true;
        sd_notifyf(0, "READY=1\nSTATUS=%s", status.c_str());
        m_lastStatus = status;
    } else if (m_ready && status != m_lastStatus) {
        sd_notifyf(0, "STATUS=%s", status.c_str());
        m_lastStatus = status;
    }
}

bool Service::Start(std::string* error) {
    mosquitto_lib_init();
    const std::string id = "morvaned-" + m_settings.service;
    m_mosq = mosquitto_new(id.c_str(), true, this);
    if (m_mosq == nullptr) {
        *error = "cannot make an MQTT client: " + std::string(std::strerror(errno));
        return false;
    }
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_int_option(m_mosq, MOSQ_OPT_RECEIVE_MAXIMUM, kReceiveMaximum);
    mosquitto_threaded_set(m_mosq, true);
    const std::string statusTopic = m_settings.prefix + "/service/" + m_settings.service + "/status";
    if (mosquitto_will_set_v5(m_mosq, statusTopic.c_str(), 7, "offline", 1, true, nullptr) != MOSQ_ERR_SUCCESS) {
        *error = "cannot set the last will";
        return false;
    }
    if (m_settings.username) {
        const char* password = m_settings.password ? m_settings.password->c_str() : nullptr;
        if (mosquitto_username_pw_set(m_mosq, m_settings.username->c_str(), password) != MOSQ_ERR_SUCCESS) {
            *error = "cannot set the broker's user name";
            return false;
        }
    }
    if (m_settings.broker.tls) {
        const char* caFile = m_settings.caFile ? m_settings.caFile->c_str() : nullptr;
        const int rc =
            mosquitto_tls_set(m_mosq, caFile, caFile ? nullptr : "/etc/ssl/certs", nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = "cannot use TLS with " +
                     (caFile ? "--ca-file " + *m_settings.caFile : std::string("the system's certificates")) + ": " +
                     mosquitto_strerror(rc);
            return false;
        }
    }
    mosquitto_connect_v5_callback_set(m_mosq, &Service::OnConnect);
    mosquitto_disconnect_v5_callback_set(m_mosq, &Service::OnDisconnect);
    mosquitto_message_v5_callback_set(m_mosq, &Service::OnMessage);
    mosquitto_publish_v5_callback_set(m_mosq, &Service::OnPublish);

    Reconcile(m_settings.chains);
    if (m_settings.chains.empty()) ChainChanged();
    m_network = std::thread([this] { Network(); });
    return true;
}

void Service::Network() {
    auto backoff = kFirstBackoff;
    std::string lastFailure;
    bool everConnected = false;
    while (!m_stopNetwork) {
        int rc = mosquitto_connect_bind_v5(m_mosq, m_settings.broker.host.c_str(), m_settings.broker.port,
                                           kKeepAliveSeconds, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS) {
            while (!m_stopNetwork) {
                rc = mosquitto_loop(m_mosq, 100, 1);
                if (rc != MOSQ_ERR_SUCCESS) break;
                if (m_connected) {
                    backoff = kFirstBackoff;
                    everConnected = true;
                    lastFailure.clear();
                }
                if (m_announce.exchange(false)) AnnounceAll();
                if (m_rediscover.exchange(false)) {
                    std::lock_guard lock(m_chainsMutex);
                    for (auto& [name, chain] : m_chains) chain->Announce(true);
                }
            }
        }
        const bool wasConnected = m_connected.exchange(false);
        if (m_stopNetwork || m_leaving) break;
        if (wasConnected) {
            Log("broker " + Where(m_settings.broker) + ": connection lost; connecting again");
            ChainChanged();
        } else {
            const std::string why = ConnectError(rc);
            if (why != lastFailure) {
                Log("broker " + Where(m_settings.broker) + ": cannot connect: " + why +
                    (everConnected ? "" : "; trying again"));
                lastFailure = why;
            }
        }
        const auto until = std::chrono::steady_clock::now() + backoff;
        while (!m_stopNetwork && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        backoff = std::min(backoff * 2, kLongestBackoff);
    }
    m_networkDone = true;
}

void Service::OnConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
    auto* s = static_cast<Service*>(self);
    if (rc != 0) {
        s->Log("broker " + Where(s->m_settings.broker) + " refused the connection: " + mosquitto_reason_string(rc));
        return;
    }
    s->m_connected = true;
    s->m_announce = true;
    s->Log("broker " + Where(s->m_settings.broker) + ": connected");
}

// The network thread learns of a lost session from mosquitto_loop, and
// says so once.
void Service::OnDisconnect(mosquitto*, void*, int, const mosquitto_property*) {}

void Service::OnPublish(mosquitto*, void* self, int mid, int, const mosquitto_property*) {
    auto* s = static_cast<Service*>(self);
    std::lock_guard lock(s->m_pendingMutex);
    s->m_pending.erase(mid);
}

void Service::Subscribe(const std::string& chain, bool subscribe) {
    const std::string base = m_settings.prefix + "/" + chain;
    for (const std::string& topic : {base + "/cmd", base + "/+/+/set"}) {
        if (subscribe) {
            mosquitto_subscribe_v5(m_mosq, nullptr, topic.c_str(), 1, 0, nullptr);
        } else {
            mosquitto_unsubscribe_v5(m_mosq, nullptr, topic.c_str(), nullptr);
        }
    }
}

// A new session: the broker knows nothing of ours (a broker restarted
// without persistence has lost every retained message too).
void Service::AnnounceAll() {
    Publish(m_settings.prefix + "/service/" + m_settings.service + "/status", "online", true);
    if (m_settings.discovery) {
        const std::string topic = m_settings.discoveryPrefix + "/status";
        mosquitto_subscribe_v5(m_mosq, nullptr, topic.c_str(), 1, 0, nullptr);
    }
    {
        std::lock_guard lock(m_chainsMutex);
        for (auto& [name, chain] : m_chains) {
            Subscribe(name, true);
            chain->Announce(false);
        }
    }
    ChainChanged();
}

void Service::OnMessage(mosquitto*, void* self, const mosquitto_message* msg, const mosquitto_property* props) {
    static_cast<Service*>(self)->HandleMessage(*msg, props);
}

void Service::HandleMessage(const mosquitto_message& msg, const mosquitto_property* props) {
    const std::string topic = msg.topic;
    const std::string payload(static_cast<const char*>(msg.payload), static_cast<std::size_t>(msg.payloadlen));
    if (m_settings.discovery && topic == m_settings.discoveryPrefix + "/status") {
        if (payload == "online") m_rediscover = true;
        return;
    }
    // A retained request would run again with every new session.
    if (msg.retain) return;
    const TopicMatch match = MatchTopic(m_settings.prefix, topic);
    if (match.kind == TopicKind::Other) return;

    PendingRequest request;
    request.topic = topic;
    request.payload = payload;
    if (match.kind == TopicKind::Command) {
        char* responseTopic = nullptr;
        void* correlation = nullptr;
        std::uint16_t correlationLength = 0;
        if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &responseTopic, false) != nullptr &&
            responseTopic != nullptr) {
            request.reply.topic = responseTopic;
        }
        if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &correlation, &correlationLength,
                                           false) != nullptr &&
            correlation != nullptr) {
            request.reply.correlation.assign(static_cast<const char*>(correlation), correlationLength);
        }
        std::free(responseTopic);
        std::free(correlation);
        if (request.reply.topic.empty()) request.reply.topic = m_settings.prefix + "/" + match.chain + "/result";
        for (const mosquitto_property* p = props; p != nullptr;) {
            char* name = nullptr;
            char* value = nullptr;
            p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, p != props);
            if (p != nullptr && name != nullptr && value != nullptr && std::strcmp(name, "output") == 0)
                request.output = value;
            if (p != nullptr && name != nullptr && value != nullptr && std::strcmp(name, "line") == 0)
                request.line = std::atoi(value);
            std::free(name);
            std::free(value);
        }
    }

    std::lock_guard lock(m_chainsMutex);
    const auto chain = m_chains.find(match.chain);
    if (chain == m_chains.end()) return;
    auto parsed = ParseRequest(match, payload);
    if (const auto* why = std::get_if<std::string>(&parsed)) {
        Publish(m_settings.prefix + "/" + match.chain + "/error",
                ErrorJson(topic, payload, {"morvaned: " + *why}, {{"morvaned", std::nullopt, *why}}), false);
        return;
    }
    request.request = std::move(std::get<Request>(parsed));
    chain->second->Submit(std::move(request));
}

void Service::Reconcile(const std::vector<ChainConfig>& chains) {
    std::vector<std::unique_ptr<Chain>> gone;
    std::vector<Chain*> started;
    {
        std::lock_guard lock(m_chainsMutex);
        for (auto it = m_chains.begin(); it != m_chains.end();) {
            const auto wanted =
                std::find_if(chains.begin(), chains.end(), [&](const ChainConfig& c) { return c.name == it->first; });
            if (wanted == chains.end() || !(*wanted == it->second->Config())) {
                gone.push_back(std::move(it->second));
                it = m_chains.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& chain : gone) {
        const std::string name = chain->Config().name;
        chain->Stop();
        const bool kept =
            std::any_of(chains.begin(), chains.end(), [&](const ChainConfig& c) { return c.name == name; });
        if (!kept) {
            chain->Withdraw();
            if (m_connected) Subscribe(name, false);
            Log("chain " + name + ": no longer served");
        }
    }
    gone.clear();
    {
        std::lock_guard lock(m_chainsMutex);
        for (const auto& config : chains) {
            if (m_chains.count(config.name)) continue;
            auto chain = std::make_unique<Chain>(config, *this, m_settings.poll, m_settings.queueLimit);
            started.push_back(chain.get());
            m_chains.emplace(config.name, std::move(chain));
            if (m_connected) Subscribe(config.name, true);
        }
        for (Chain* chain : started) chain->Start();
    }
    ChainChanged();
}

void Service::Shutdown() {
    if (m_mosq == nullptr || m_stopNetwork) return;
    std::map<std::string, std::unique_ptr<Chain>> chains;
    {
        std::lock_guard lock(m_chainsMutex);
        chains.swap(m_chains);
    }
    for (auto& [name, chain] : chains) chain->Stop();
    if (m_connected) {
        for (auto& [name, chain] : chains) PublishTracked(m_settings.prefix + "/" + name + "/status", "offline");
        PublishTracked(m_settings.prefix + "/service/" + m_settings.service + "/status", "offline");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < until && m_connected) {
            {
                std::lock_guard lock(m_pendingMutex);
                if (m_pending.empty()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        m_leaving = true;
        mosquitto_disconnect_v5(m_mosq, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        // The network thread sends the disconnect and ends with the session.
        const auto sent = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!m_networkDone && std::chrono::steady_clock::now() < sent)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_stopNetwork = true;
    if (m_network.joinable()) m_network.join();
    chains.clear();
}

}  // namespace morvaned
