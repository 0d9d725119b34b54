// The service: the broker session (MQTT 5 over libmosquitto, reconnected
// with backoff, the first connect too), the chains it serves, and what it
// tells systemd.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "Chain.h"
#include "Options.h"

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace morvaned {

struct Settings {
    BrokerAddress broker{"localhost", 1883, false};
    std::string prefix = "morvane";
    std::string discoveryPrefix = "homeassistant";
    bool discovery = true;
    std::chrono::milliseconds poll{10000};
    // At the line's ~230 exchanges a second, 4096 requests are some 18 s.
    std::size_t queueLimit = 4096;
    std::string service;  // the service's name in its status topic
    std::optional<std::string> username;
    std::optional<std::string> password;  // never logged
    std::optional<std::string> caFile;
    std::optional<std::string> configFile;
    std::vector<ChainConfig> chains;
};

// What a broker session is made with: a change in any of it takes a new
// session.
struct BrokerSettings {
    BrokerAddress broker;
    std::string prefix;
    std::string discoveryPrefix;
    bool discovery = true;
    std::string service;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> caFile;
    bool operator==(const BrokerSettings&) const = default;
};
BrokerSettings BrokerOf(const Settings& settings);

class Service final : public ChainHost {
public:
    explicit Service(Settings settings);
    ~Service() override;

    // Starts the chains and the broker session.
    bool Start(std::string* error);
    // Serves the chains in `chains` from now on: new ones are started, ones
    // that are gone are stopped and withdrawn, changed ones restarted; the
    // others are not touched.
    void Reconcile(const std::vector<ChainConfig>& chains);
    // The configuration read again: the chains as Reconcile does, and, when
    // the broker's settings changed, a new session made with them; the
    // old broker is told what a service that goes tells it, where the new
    // session does not overwrite it. Settings no client can be made with
    // are refused with a log line, and the session stays as it is.
    void Reconfigure(const Settings& next);
    // Stops every chain (giving its port back), publishes offline for them
    // and the service, and leaves the broker.
    void Shutdown();

    void Publish(const std::string& topic, const std::string& payload, bool retain) override;
    void Reply(const ReplyTo& to, const std::string& payload, int status,
               const std::vector<std::pair<std::string, std::string>>& properties = {}) override;
    void Log(const std::string& line) override;
    void ChainChanged() override;
    std::string Prefix() const override;
    std::optional<DiscoveryNames> Discovery(const std::string& chain) const override;

private:
    static void OnConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property*);
    static void OnDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message*, const mosquitto_property*);
    static void OnPublish(mosquitto*, void* self, int mid, int reason, const mosquitto_property*);
    // A client for `broker`'s settings, not yet connected; null and why.
    mosquitto* NewClient(const BrokerSettings& broker, std::string* error);
    void StartNetwork();
    // Leaves the broker (when connected) and ends the network thread.
    void StopNetwork();
    // Offline for `chains` and the service, retained, and waits a little
    // for the broker to have them.
    void Goodbye(const std::vector<std::string>& chains);
    BrokerSettings Broker() const;
    void Network();
    void Subscribe(const std::string& chain, bool subscribe);
    void AnnounceAll();
    void HandleMessage(const mosquitto_message& msg, const mosquitto_property* props);
    int PublishTracked(const std::string& topic, const std::string& payload);

    Settings m_settings;  // its broker settings are m_broker's from the start on
    // Replaced only by the main thread while no network thread runs; others
    // read under a shared lock.
    mutable std::shared_mutex m_brokerMutex;
    BrokerSettings m_broker;
    mosquitto* m_mosq = nullptr;
    std::thread m_network;
    std::atomic<bool> m_stopNetwork{false};
    std::atomic<bool> m_leaving{false};  // a disconnect of ours: no reconnect
    std::atomic<bool> m_networkDone{false};
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_announce{false};
    std::atomic<bool> m_rediscover{false};

    std::mutex m_chainsMutex;
    std::map<std::string, std::unique_ptr<Chain>> m_chains;

    std::mutex m_logMutex;
    std::mutex m_notifyMutex;
    bool m_ready = false;
    std::string m_lastStatus;

    std::mutex m_pendingMutex;
    std::set<int> m_pending;  // mids of the goodbye publications
};

// The host's name as a service name: what is not [A-Za-z0-9_-] made '-'.
std::string DefaultServiceName();

}  // namespace morvaned
