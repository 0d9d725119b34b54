// A real mosquitto on a free 127.0.0.1 port, simulated chains (relaysim,
// each behind a link so that its line can vanish and come back under the
// same name), morvaned serving them as a child process, and test clients
// speaking MQTT 5 through libmosquitto.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace servicetest {

using Clock = std::chrono::steady_clock;

// A child process with its standard output and error in files.
class Process {
public:
    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Start(const std::string& program, const std::vector<std::string>& args, const std::string& outFile,
               const std::string& errFile, const std::vector<std::string>& env = {});
    void Signal(int signal) const;
    // The exit status (or 128 + the signal that ended it); nullopt when it
    // is still running after `timeout`.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    bool Running() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

struct Message {
    std::string topic;
    std::string payload;
    bool retain = false;
    std::string correlation;
    std::string status;  // the "status" user property, if any
    Clock::time_point at;
};

class Client {
public:
    explicit Client(std::string id);
    ~Client();
    bool Connect(int port, std::string* error);
    void Subscribe(const std::string& filter);
    // QoS 1; the reason code of the broker's PUBACK is kept for the mid.
    int Publish(const std::string& topic, const std::string& payload, bool retain = false,
                const std::string& responseTopic = {}, const std::string& correlation = {});
    // Waits until a message from index `from` on satisfies `match`.
    std::optional<Message> WaitFor(std::size_t from, const std::function<bool(const Message&)>& match,
                                   std::chrono::milliseconds timeout);
    std::optional<Message> WaitFor(std::size_t from, const std::string& topic, const std::string& payload,
                                   std::chrono::milliseconds timeout);
    // Waits until `count` messages satisfy `match`.
    bool WaitForCount(std::size_t from, const std::function<bool(const Message&)>& match, std::size_t count,
                      std::chrono::milliseconds timeout);
    std::size_t Count() const;
    std::vector<Message> Since(std::size_t from) const;
    bool Connected() const;

private:
    static void OnMessage(mosquitto*, void*, const mosquitto_message*, const mqtt5__property*);
    static void OnConnect(mosquitto*, void*, int, int, const mqtt5__property*);
    static void OnDisconnect(mosquitto*, void*, int, const mqtt5__property*);
    mosquitto* m_mosq = nullptr;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Message> m_messages;
    std::vector<std::string> m_filters;
    bool m_connected = false;
};

// A TCP port on 127.0.0.1 that nothing listens on now.
int FreePort();

class Broker {
public:
    Broker(std::string dir, int port) : m_dir(std::move(dir)), m_port(port) {}
    bool Start(std::string* error);
    void Stop();  // SIGTERM, by its pid
    int Port() const { return m_port; }

private:
    std::string m_dir;
    int m_port;
    Process m_process;
};

struct ChainSpec {
    std::string name;
    int cards = 3;
};

// The whole bench in a temporary directory of its own.
class Bench {
public:
    Bench();
    ~Bench();
    bool StartBroker(std::string* error);
    // Starts relaysim for `spec` behind the link dir/NAME.
    bool StartChain(const ChainSpec& spec, std::string* error, const std::vector<std::string>& simArgs = {});
    void StopChain(const std::string& name);
    bool StartService(const std::vector<std::string>& extraArgs, std::string* error);
    std::string LinkOf(const std::string& name) const { return m_dir + "/" + name; }
    std::string LockDir() const { return m_dir; }
    std::string SimLog(const std::string& name) const { return m_dir + "/" + name + ".frames"; }
    std::string ServiceLog() const { return m_dir + "/morvaned.err"; }
    Broker& GetBroker() { return *m_broker; }
    Process& ServiceProcess() { return m_service; }
    const std::string& Dir() const { return m_dir; }

private:
    std::string m_dir;
    std::unique_ptr<Broker> m_broker;
    std::map<std::string, std::unique_ptr<Process>> m_chains;
    std::vector<ChainSpec> m_specs;
    Process m_service;
};

std::string ReadFile(const std::string& path);
// Frames relaysim received, as its log tells them.
std::size_t ReceivedFrames(const std::string& simLog);

}  // namespace servicetest
