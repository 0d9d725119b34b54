// One chain served: a worker thread that owns the chain's CRelayCard and
// runs its requests one at a time, in the order they came, from a bounded
// queue; it reads every card after SETUP and every poll interval, and takes
// the chain offline, and back, when its line goes and returns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Error.h"
#include "Session.h"
#include "Topics.h"

class CRelayCard;

namespace morvaned {

struct ChainConfig {
    std::string name;
    std::string port;
    // Relay names from the configuration file, by (card, relay).
    std::map<std::pair<int, int>, std::string> relayNames;
    bool operator==(const ChainConfig&) const = default;
};

// Where an answer goes: the topic, and the correlation data of an MQTT 5
// request (empty when it had none).
struct ReplyTo {
    std::string topic;
    std::string correlation;
};

struct PendingRequest {
    Request request;
    std::string topic;  // the topic it came on, for error reports
    std::string payload;
    ReplyTo reply;  // for commands
    // A client that prints the answer as relayctl would asks for its text
    // ("text" or "quiet") beside the JSON.
    std::string output;
    int line = 0;  // the client's batch line, for its messages
};

// What a chain needs of the broker and of the service's log.
class ChainHost {
public:
    virtual ~ChainHost() = default;
    // Under the service's prefix, QoS 1.
    virtual void Publish(const std::string& topic, const std::string& payload, bool retain) = 0;
    // `properties`: more user properties for the answer.
    virtual void Reply(const ReplyTo& to, const std::string& payload, int status,
                       const std::vector<std::pair<std::string, std::string>>& properties = {}) = 0;
    virtual void Log(const std::string& line) = 0;
    // The chain went online or offline, or had its first try.
    virtual void ChainChanged() = 0;
    // The prefix may change while chains run (a new broker session).
    virtual std::string Prefix() const = 0;
    // Empty: no discovery.
    virtual std::optional<DiscoveryNames> Discovery(const std::string& chain) const = 0;
};

class Chain {
public:
    // More requests than `queueLimit` waiting on the chain are refused with
    // an answer, never dropped.
    Chain(ChainConfig config, ChainHost& host, std::chrono::milliseconds poll, std::size_t queueLimit);
    ~Chain();  // stops the worker and gives the port back
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;

    void Start();
    // Stops the worker, answers what is still queued, and gives the port
    // back (settings and lock).
    void Stop();

    // Queues a request; a chain that is offline or full answers it at once
    // with an error.
    void Submit(PendingRequest request);

    // Publishes everything retained about the chain again (a new broker
    // session), or only the discovery messages.
    void Announce(bool discoveryOnly);
    // Clears the chain's discovery messages and says it is offline: the
    // chain is no longer served.
    void Withdraw();
    // Clears the chain's discovery messages where they are now, and keeps
    // them to be announced again (the service moves to another broker or
    // discovery prefix).
    void ClearDiscovery();

    const ChainConfig& Config() const { return m_config; }
    bool Online() const;
    bool HadFirstTry() const;

private:
    void Run();
    // Makes the chain's reports of `card` go to m_reports, and nowhere else:
    // the service logs changes of state, not every failed exchange of a
    // chain that is away.
    void Listen(CRelayCard& card);
    // Gives the port back; what that reports is nobody's business.
    void Close();
    bool TryOpen();
    void GoOffline(const std::string& why);
    void Handle(PendingRequest& r);
    void Poll();
    // Records a card's relay byte and publishes what changed.
    void Learned(int card, std::uint8_t relays);
    void PublishCard(int card, std::optional<std::uint8_t> previous, std::uint8_t now);
    void AnnounceDiscovery(int fromCard, int toCard, bool clear);
    void Refuse(const PendingRequest& r, const std::string& why);
    void Error(const PendingRequest& r, const std::vector<morvane::Error>& reports, const std::string& own);
    std::string Base() const;

    ChainConfig m_config;
    ChainHost& m_host;
    std::chrono::milliseconds m_poll;
    std::size_t m_queueLimit;
    std::unique_ptr<CRelayCard> m_card;     // the worker's alone
    std::vector<morvane::Error> m_reports;  // the worker's alone: what m_card reported
    std::thread m_thread;
    std::atomic<bool> m_interrupt{false};  // set when stopping: a pulse or sleep ends

    mutable std::mutex m_mutex;  // guards what follows
    std::condition_variable m_wake;
    std::deque<PendingRequest> m_queue;
    bool m_stop = false;
    bool m_online = false;
    bool m_firstTry = false;
    int m_cards = 0;                                    // cards SETUP found
    int m_announcedCards = 0;                           // cards whose discovery messages are out
    std::vector<std::optional<std::uint8_t>> m_relays;  // by card - 1
    std::vector<relayctl::LoggedFrame> m_setupFrames;   // the worker's alone
    bool m_pollSoon = false;                            // the worker's alone
    std::string m_lastFailure;                          // logged once until it changes
};

}  // namespace morvaned
