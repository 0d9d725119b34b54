/*
 * Bridges the relay chains to an MQTT v5 broker through libmosquitto and reports readiness to
 * systemd. Service owns a name-keyed map of Chain objects and one mosquitto client. A network
 * thread connects with backoff, drives mosquitto_loop and re-announces the service and its chains
 * on each new session. Incoming requests are matched against the prefix and submitted to their
 * chain, and chains answer through Publish, Reply and PublishTracked. Start comes first.
 * Reconfigure stops the thread before swapping the client under m_brokerMutex, and Shutdown stops
 * the chains, publishes offline statuses and waits for them before stopping the thread.
 */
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

// Passed to mosquitto_connect_bind_v5 as the keep-alive interval.
constexpr int kKeepAliveSeconds = 30;
// Network waits this long after the first failed try and doubles it each time: 250, 500, 1000,
// then 2000 ms from then on. It falls back to 250 once a session is up.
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

// True only for a topic strictly below the prefix: with prefix "a/b", "a/b/c" is under it, but
// "a/b" and "a/bc" are not.
bool Under(const std::string& topic, const std::string& prefix) {
    return topic.size() > prefix.size() && topic.compare(0, prefix.size(), prefix) == 0 && topic[prefix.size()] == '/';
}

// For MOSQ_ERR_ERRNO the cause is in errno, so the system's message is used instead of
// mosquitto's.
std::string ConnectError(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

}  // namespace

std::string DefaultServiceName() {
    // Zeroed, and one byte short in the call, so the name stays terminated even when gethostname
    // truncates it.
    char host[256] = {};
    // Falls back to "morvaned" when the host name cannot be read or is empty.
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "morvaned";
    std::string name = host;
    for (char& c : name) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        // Every character outside [A-Za-z0-9_-] becomes '-', so "rack.local" gives "rack-local", a
        // valid topic level.
        if (!ok) c = '-';
    }
    return name;
}

// The broker-facing part of the settings. Reconfigure compares two of these with == to decide
// whether a new session is needed.
BrokerSettings BrokerOf(const Settings& s) {
    return {s.broker, s.prefix, s.discoveryPrefix, s.discovery, s.service, s.username, s.password, s.caFile};
}

// m_broker is built from m_settings after the move, which relies on m_settings being declared
// before m_broker.
Service::Service(Settings settings) : m_settings(std::move(settings)), m_broker(BrokerOf(m_settings)) {}

// Returns a copy under the shared lock, so the caller keeps a consistent value while Reconfigure
// replaces m_broker.
BrokerSettings Service::Broker() const {
    std::shared_lock lock(m_brokerMutex);
    return m_broker;
}

std::string Service::Prefix() const {
    std::shared_lock lock(m_brokerMutex);
    return m_broker.prefix;
}

// Shutdown does nothing when no client was made or the network was already stopped. The client is
// freed last.
Service::~Service() {
    Shutdown();
    if (m_mosq != nullptr) mosquitto_destroy(m_mosq);
}

// Serialised so that lines written from different threads do not interleave, and flushed at once.
void Service::Log(const std::string& line) {
    std::lock_guard lock(m_logMutex);
    const std::string text = "morvaned: " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Nullopt when discovery is off; otherwise the names a chain needs for its discovery topics, read
// under the shared lock.
std::optional<DiscoveryNames> Service::Discovery(const std::string& chain) const {
    std::shared_lock lock(m_brokerMutex);
    if (!m_broker.discovery) return std::nullopt;
    return DiscoveryNames{m_broker.prefix, m_broker.discoveryPrefix, m_broker.service, chain};
}

void Service::Publish(const std::string& topic, const std::string& payload, bool retain) {
    std::shared_lock lock(m_brokerMutex);
    // What happens meanwhile is published again as a whole when the
    // session is back: a queued message would come after, and undo, it.
    if (!m_connected) return;
    // Made under the prefixes of a session that has since been replaced.
    if (!Under(topic, m_broker.prefix) && !(m_broker.discovery && Under(topic, m_broker.discoveryPrefix))) return;
    // The shared lock is held across the call, so Reconfigure cannot destroy m_mosq meanwhile. The
    // message goes at QoS 1.
    mosquitto_publish_v5(m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain,
                         nullptr);
}

void Service::Reply(const ReplyTo& to, const std::string& payload, int status,
                    const std::vector<std::pair<std::string, std::string>>& properties) {
    std::shared_lock lock(m_brokerMutex);
    if (!m_connected) return;
    mosquitto_property* props = nullptr;
    // Correlation data is echoed only when the request carried some, so the client can match the
    // answer to its request.
    if (!to.correlation.empty()) {
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, to.correlation.data(),
                                      static_cast<std::uint16_t>(to.correlation.size()));
    }
    // relayctl's exit status for the line, which its JSON alone does not
    // tell apart for a usage error.
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "status", std::to_string(status).c_str());
    for (const auto& [name, value] : properties)
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, name.c_str(), value.c_str());
    // Replies go at QoS 1 and are never retained.
    mosquitto_publish_v5(m_mosq, nullptr, to.topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false,
                         props);
    mosquitto_property_free_all(&props);
}

// Retained at QoS 1. The message id is recorded only when the publish was accepted, and OnPublish
// erases it on acknowledgement. This is what Goodbye waits on.
int Service::PublishTracked(const std::string& topic, const std::string& payload) {
    int mid = 0;
    // Taken before publishing, so OnPublish cannot erase the id before it is inserted.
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
    if (!m_connected) status += "; broker " + Where(Broker().broker) + " not connected";
    if (!m_ready && tried == total) {
        m_ready = true;
        sd_notifyf(0, "READY=1\nSTATUS=%s", status.c_str());
        m_lastStatus = status;
    } else if (m_ready && status != m_lastStatus) {
        sd_notifyf(0, "STATUS=%s", status.c_str());
        m_lastStatus = status;
    }
}

mosquitto* Service::NewClient(const BrokerSettings& b, std::string* error) {
    const std::string id = "morvaned-" + b.service;
    // A clean session whose client id is "morvaned-" plus the service name; the Service is the
    // user data every callback receives.
    mosquitto* mosq = mosquitto_new(id.c_str(), true, this);
    if (mosq == nullptr) {
        *error = "cannot make an MQTT client: " + std::string(std::strerror(errno));
        return nullptr;
    }
    auto fail = [&](const std::string& why) {
        *error = why;
        mosquitto_destroy(mosq);
        return nullptr;
    };
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_int_option(mosq, MOSQ_OPT_RECEIVE_MAXIMUM, kReceiveMaximum);
    // Marks the client as driven from the application's own thread (Network), not from a
    // libmosquitto loop thread.
    mosquitto_threaded_set(mosq, true);
    const std::string statusTopic = b.prefix + "/service/" + b.service + "/status";
    // The last will sets the service status topic to "offline", retained at QoS 1, if the session
    // ends without a normal disconnect. 7 is the length of "offline".
    if (mosquitto_will_set_v5(mosq, statusTopic.c_str(), 7, "offline", 1, true, nullptr) != MOSQ_ERR_SUCCESS)
        return fail("cannot set the last will");
    if (b.username) {
        const char* password = b.password ? b.password->c_str() : nullptr;
        if (mosquitto_username_pw_set(mosq, b.username->c_str(), password) != MOSQ_ERR_SUCCESS)
            return fail("cannot set the broker's user name");
    }
    if (b.broker.tls) {
        const char* caFile = b.caFile ? b.caFile->c_str() : nullptr;
        // Without --ca-file, the system's certificate directory is used.
        const int rc = mosquitto_tls_set(mosq, caFile, caFile ? nullptr : "/etc/ssl/certs", nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            return fail("cannot use TLS with " +
                        (caFile ? "--ca-file " + *b.caFile : std::string("the system's certificates")) + ": " +
                        mosquitto_strerror(rc));
        }
    }
    mosquitto_connect_v5_callback_set(mosq, &Service::OnConnect);
    mosquitto_disconnect_v5_callback_set(mosq, &Service::OnDisconnect);
    mosquitto_message_v5_callback_set(mosq, &Service::OnMessage);
    mosquitto_publish_v5_callback_set(mosq, &Service::OnPublish);
    return mosq;
}

// Makes the client and the chains before the thread starts, so AnnounceAll on the first session
// finds every chain. Returns false, with the reason in error, when the client cannot be made.
bool Service::Start(std::string* error) {
    mosquitto_lib_init();
    m_mosq = NewClient(m_broker, error);
    if (m_mosq == nullptr) return false;
    Reconcile(m_settings.chains);
    if (m_settings.chains.empty()) ChainChanged();
    StartNetwork();
    return true;
}

// Resets the flags Network and StopNetwork use, so the thread can run again after Reconfigure
// stopped it.
void Service::StartNetwork() {
    m_stopNetwork = false;
    m_leaving = false;
    m_networkDone = false;
    m_network = std::thread([this] { Network(); });
}

// When connected, asks for a normal disconnect, so the broker drops the last will. It gives the
// thread up to one second to send it, and m_leaving keeps Network from reconnecting. m_stopNetwork
// then ends the loop and the thread is joined.
void Service::StopNetwork() {
    if (m_connected) {
        m_leaving = true;
        mosquitto_disconnect_v5(m_mosq, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        // The network thread sends the disconnect and ends with the session.
        const auto sent = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!m_networkDone && std::chrono::steady_clock::now() < sent)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_stopNetwork = true;
    if (m_network.joinable()) m_network.join();
    m_connected = false;
}

// Publishes retained offline statuses for each named chain and for the service. It then polls
// every 5 ms, for up to 2 s, until OnPublish has acknowledged them all or the session is lost.
void Service::Goodbye(const std::vector<std::string>& chains) {
    for (const auto& name : chains) PublishTracked(m_broker.prefix + "/" + name + "/status", "offline");
    PublishTracked(m_broker.prefix + "/service/" + m_broker.service + "/status", "offline");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until && m_connected) {
        {
            std::lock_guard lock(m_pendingMutex);
            if (m_pending.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Service::Reconfigure(const Settings& next) {
    // Chains are reconciled whatever happens to the broker settings.
    Reconcile(next.chains);
    const BrokerSettings wanted = BrokerOf(next);
    // The main thread is the only one that changes m_broker.
    const BrokerSettings current = m_broker;
    if (wanted == current) return;
    std::string error;
    // The new client is built before the old one is touched, so a setting it refuses leaves the
    // running session as it was.
    mosquitto* fresh = NewClient(wanted, &error);
    if (fresh == nullptr) {
        Log("SIGHUP: the new [mqtt] settings are not taken, the session with " + Where(current.broker) +
            " stays as it is: " + error);
        return;
    }
    const bool elsewhere = wanted.broker != current.broker;
    // Where the new session announces the same topics, it overwrites them.
    const bool statusMoved = elsewhere || wanted.prefix != current.prefix || wanted.service != current.service;
    // Discovery entries are cleared only when discovery was on and the new session would not
    // publish the same entries.
    const bool discoveryMoved =
        current.discovery && (!wanted.discovery || elsewhere || wanted.discoveryPrefix != current.discoveryPrefix);
    if (m_connected) {
        std::vector<std::string> names;
        {
            std::lock_guard lock(m_chainsMutex);
            for (auto& [name, chain] : m_chains) {
                names.push_back(name);
                if (discoveryMoved) chain->ClearDiscovery();
            }
        }
        if (statusMoved) Goodbye(names);
    }
    // Stopped before the swap, so nothing uses the old client while it is destroyed. StopNetwork
    // also clears m_connected, which Publish and Reply check.
    StopNetwork();
    mosquitto* old = nullptr;
    {
        std::unique_lock lock(m_brokerMutex);
        old = m_mosq;
        m_mosq = fresh;
        m_broker = wanted;
    }
    mosquitto_destroy(old);
    Log("SIGHUP: broker settings changed; now " + Where(wanted.broker) + ", prefix " + wanted.prefix);
    StartNetwork();
    ChainChanged();
}

// The network thread: it connects, then loops in 100 ms steps, acting on the flags the callbacks
// set (m_announce, m_rediscover) between loop calls. After a failure or a lost session it waits
// the backoff and tries again, until m_stopNetwork or m_leaving ends it.
void Service::Network() {
    auto backoff = kFirstBackoff;
    std::string lastFailure;
    bool everConnected = false;
    while (!m_stopNetwork) {
        // Read afresh on each try, under the shared lock.
        const BrokerAddress broker = Broker().broker;
        int rc =
            mosquitto_connect_bind_v5(m_mosq, broker.host.c_str(), broker.port, kKeepAliveSeconds, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS) {
            while (!m_stopNetwork) {
                // Any result other than success means the session ended or the socket failed, and
                // the inner loop is left.
                rc = mosquitto_loop(m_mosq, 100, 1);
                if (rc != MOSQ_ERR_SUCCESS) break;
                if (m_connected) {
                    backoff = kFirstBackoff;
                    everConnected = true;
                    lastFailure.clear();
                }
                // exchange(false) consumes each flag once, so several "online" messages between
                // two loop steps cause a single re-announce.
                if (m_announce.exchange(false)) AnnounceAll();
                if (m_rediscover.exchange(false)) {
                    std::lock_guard lock(m_chainsMutex);
                    for (auto& [name, chain] : m_chains) chain->Announce(true);
                }
            }
        }
        // Tells a lost session, which is logged and reported once, from a connect that failed.
        // m_leaving means the disconnect was StopNetwork's own.
        const bool wasConnected = m_connected.exchange(false);
        if (m_stopNetwork || m_leaving) break;
        if (wasConnected) {
            Log("broker " + Where(broker) + ": connection lost; connecting again");
            ChainChanged();
        } else {
            const std::string why = ConnectError(rc);
            // The same connect error is logged once until it changes or a session succeeds, so a
            // broker that stays down does not flood the log.
            if (why != lastFailure) {
                Log("broker " + Where(broker) + ": cannot connect: " + why + (everConnected ? "" : "; trying again"));
                lastFailure = why;
            }
        }
        const auto until = std::chrono::steady_clock::now() + backoff;
        // Waits in 20 ms steps, so StopNetwork is not held up by a long backoff.
        while (!m_stopNetwork && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        backoff = std::min(backoff * 2, kLongestBackoff);
    }
    m_networkDone = true;
}

void Service::OnConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
    auto* s = static_cast<Service*>(self);
    const std::string where = Where(s->Broker().broker);
    // A refused CONNACK is logged, and the session is not marked connected.
    if (rc != 0) {
        s->Log("broker " + where + " refused the connection: " + mosquitto_reason_string(rc));
        return;
    }
    s->m_connected = true;
    // AnnounceAll runs later from Network's loop, not inside this callback.
    s->m_announce = true;
    s->Log("broker " + where + ": connected");
}

// The network thread learns of a lost session from mosquitto_loop, and
// says so once.
void Service::OnDisconnect(mosquitto*, void*, int, const mosquitto_property*) {}

// Called on acknowledgement of a QoS 1 publish. Only ids from PublishTracked are in m_pending, so
// any other id erases nothing.
void Service::OnPublish(mosquitto*, void* self, int mid, int, const mosquitto_property*) {
    auto* s = static_cast<Service*>(self);
    std::lock_guard lock(s->m_pendingMutex);
    s->m_pending.erase(mid);
}

void Service::Subscribe(const std::string& chain, bool subscribe) {
    const std::string base = Prefix() + "/" + chain;
    // For each chain: its cmd topic and every set topic two levels below it, at QoS 1.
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
    const BrokerSettings b = Broker();
    Publish(b.prefix + "/service/" + b.service + "/status", "online", true);
    // Subscribing here lets an "online" on the discovery status topic set m_rediscover, which
    // makes every chain announce itself again.
    if (b.discovery) {
        const std::string topic = b.discoveryPrefix + "/status";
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
    std::string prefix;
    {
        std::shared_lock lock(m_brokerMutex);
        // The discovery status is checked before the retain test, so a retained "online" also
        // triggers rediscovery.
        if (m_broker.discovery && topic == m_broker.discoveryPrefix + "/status") {
            if (payload == "online") m_rediscover = true;
            return;
        }
        prefix = m_broker.prefix;
    }
    // A retained request would run again with every new session.
    if (msg.retain) return;
    const TopicMatch match = MatchTopic(prefix, topic);
    if (match.kind == TopicKind::Other) return;

    PendingRequest request;
    request.topic = topic;
    request.payload = payload;
    // Only cmd requests read MQTT v5 properties: the response topic and correlation data for the
    // reply, and the "output" and "line" user properties.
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
        // Without a response topic, the answer goes to <prefix>/<chain>/result.
        if (request.reply.topic.empty()) request.reply.topic = prefix + "/" + match.chain + "/result";
        for (const mosquitto_property* p = props; p != nullptr;) {
            char* name = nullptr;
            char* value = nullptr;
            // After the first call, skipping the first match moves on to the next user property.
            // The loop ends when the read returns null.
            p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, p != props);
            if (p != nullptr && name != nullptr && value != nullptr && std::strcmp(name, "output") == 0)
                request.output = value;
            if (p != nullptr && name != nullptr && value != nullptr && std::strcmp(name, "line") == 0)
                request.line = std::atoi(value);
            std::free(name);
            std::free(value);
        }
    }

    // Held through Submit, so Reconcile cannot remove the chain meanwhile. A request for a chain
    // that is not served is dropped without an answer. One that does not parse is answered on
    // <prefix>/<chain>/error.
    std::lock_guard lock(m_chainsMutex);
    const auto chain = m_chains.find(match.chain);
    if (chain == m_chains.end()) return;
    auto parsed = ParseRequest(match, payload);
    if (const auto* why = std::get_if<std::string>(&parsed)) {
        Publish(prefix + "/" + match.chain + "/error",
                ErrorJson(topic, payload, {"morvaned: " + *why}, {{"morvaned", std::nullopt, *why}}), false);
        return;
    }
    request.request = std::move(std::get<Request>(parsed));
    chain->second->Submit(std::move(request));
}

// Chains whose name is gone, or whose config changed, are taken out under the lock and stopped
// outside it. A changed chain is replaced by a new one with the same name and keeps its
// subscriptions. A removed chain withdraws its announcements and is unsubscribed. New chains are
// all placed in the map before any is started.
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
    // Stopped without m_chainsMutex held, which ChainChanged and HandleMessage both take.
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
    // The old chains are destroyed here, before their replacements with the same name are made.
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

// Runs once: m_stopNetwork stays set after StopNetwork, and a failed Start leaves m_mosq null. The
// chains leave the map first, so messages arriving meanwhile find no chain. They are destroyed
// only after the network thread has stopped.
void Service::Shutdown() {
    if (m_mosq == nullptr || m_stopNetwork) return;
    std::map<std::string, std::unique_ptr<Chain>> chains;
    {
        std::lock_guard lock(m_chainsMutex);
        chains.swap(m_chains);
    }
    for (auto& [name, chain] : chains) chain->Stop();
    if (m_connected) {
        std::vector<std::string> names;
        for (auto& [name, chain] : chains) names.push_back(name);
        Goodbye(names);
    }
    StopNetwork();
    chains.clear();
}

}  // namespace morvaned
