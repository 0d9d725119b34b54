/*
 * Runs a test bench out of child processes and MQTT clients. Process forks and execs a program
 * with its output sent to files, and Broker and Bench build on it to start mosquitto, relaysim
 * chains and morvaned inside one temporary directory. Client wraps a libmosquitto handle whose
 * network thread appends each received message, with its arrival time, to a locked list that tests
 * wait on by index, so a test notes Count() before acting and waits from that index on.
 * StartService reads the port through m_broker, so StartBroker must come first. The destructor
 * stops the service, then the chains, then the broker, and removes the directory unless
 * MORVANED_TEST_KEEP is set.
 */
#include "ServiceFixture.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace servicetest {

// Kills with SIGKILL rather than asking, then reaps the child so no zombie outlives the object;
// m_pid is -1 once Wait has reaped it, so a process already waited for is not signalled again.
Process::~Process() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

bool Process::Start(const std::string& program, const std::vector<std::string>& args, const std::string& outFile,
                    const std::string& errFile, const std::vector<std::string>& env) {
    // argv points into program and args, so those strings must stay alive until execve; execve
    // needs the closing null entry.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Built before the fork: another thread may hold the allocator's lock
    // at that moment, and the child must not allocate.
    std::vector<std::string> environment;
    // The child gets the parent's whole environment with the entries of env appended after it.
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Standard output is truncated on each start, but standard error is opened for appending, so a
    // log kept across restarts under the same name keeps earlier runs. O_CLOEXEC keeps these
    // descriptors out of the exec'd program except through the dup2 copies, which do not carry the
    // flag.
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0 || err < 0) return false;
    const pid_t pid = ::fork();
    // In the child only dup2, execve and _exit run; 127 is then the status Wait reports when the
    // program could not be executed.
    if (pid == 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(err);
    // A failed fork gives -1, which leaves m_pid not positive, so Running is false and Start
    // returns false.
    m_pid = pid;
    return pid > 0;
}

void Process::Signal(int signal) const {
    if (m_pid > 0) ::kill(m_pid, signal);
}

// Polls with WNOHANG every 5 ms until the child is reaped or the deadline passes; a zero timeout
// checks once. For example, a child ended by SIGTERM (15) reports 128 + 15 = 143.
std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
    if (m_pid <= 0) return std::nullopt;
    const auto until = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            // Cleared so the destructor and Signal no longer act on this pid once it has been
            // reaped.
            m_pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (Clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Counts occurrences of " recv ", searching on from one past each hit, so a log with three such
// lines gives 3; a missing log reads as empty and gives 0.
std::size_t ReceivedFrames(const std::string& simLog) {
    const std::string text = ReadFile(simLog);
    std::size_t count = 0;
    for (std::size_t at = text.find(" recv "); at != std::string::npos; at = text.find(" recv ", at + 1)) ++count;
    return count;
}

// Binds to port 0 on loopback so the kernel picks an unused port, reads it back with getsockname,
// and closes the socket. Returns 0 when bind or getsockname fails.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return 0;
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

namespace {

// True when a TCP connect to the loopback port succeeds, that is, when something listens there;
// used to poll until mosquitto is up.
bool Accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Returns the first of the two install paths that is executable, or an empty string when neither
// is.
std::string Mosquitto() {
    for (const char* p : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return {};
}

}  // namespace

bool Broker::Start(std::string* error) {
    const std::string program = Mosquitto();
    if (program.empty()) {
        *error = "mosquitto is not installed (bash scripts/deps test installs it)";
        return false;
    }
    // Anonymous access on loopback only and no persistence, so each start begins without retained
    // messages or sessions from an earlier run.
    const std::string conf = m_dir + "/mosquitto.conf";
    std::ofstream(conf) << "listener " << m_port << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                        << "set_tcp_nodelay true\n";
    if (!m_process.Start(program, {"-c", conf}, m_dir + "/mosquitto.out", m_dir + "/mosquitto.err")) {
        *error = "cannot start mosquitto";
        return false;
    }
    // Polls for up to 10 s. When Wait(0ms) yields a status, mosquitto has already exited, so the
    // loop stops early and the error carries its stderr.
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
        if (Accepts(m_port)) return true;
        if (m_process.Wait(0ms)) break;
        std::this_thread::sleep_for(10ms);
    }
    *error = "mosquitto does not listen on port " + std::to_string(m_port) + ": " + ReadFile(m_dir + "/mosquitto.err");
    return false;
}

// m_port is kept, so a later Start on the same Broker listens on the same port again.
void Broker::Stop() {
    m_process.Signal(SIGTERM);
    m_process.Wait(10s);
}

Client::Client(std::string id) {
    // Each Client calls mosquitto_lib_init, and passes this as user data so the static callbacks
    // can find the object.
    mosquitto_lib_init();
    m_mosq = mosquitto_new(id.c_str(), true, this);
    // MQTT 5 is needed for the response topic, correlation data and user properties; a receive
    // maximum of 65535 lets the broker keep that many QoS 1 messages in flight to this client.
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_int_option(m_mosq, MOSQ_OPT_RECEIVE_MAXIMUM, 65535);
    mosquitto_message_v5_callback_set(m_mosq, &Client::OnMessage);
    mosquitto_connect_v5_callback_set(m_mosq, &Client::OnConnect);
    mosquitto_disconnect_v5_callback_set(m_mosq, &Client::OnDisconnect);
}

// The network thread is stopped before destroy because the callbacks run on it and touch this
// object.
Client::~Client() {
    mosquitto_disconnect(m_mosq);
    mosquitto_loop_stop(m_mosq, true);
    mosquitto_destroy(m_mosq);
}

bool Client::Connect(int port, std::string* error) {
    // Keepalive of 30 s, with no bind address and no properties. A failure to reach the port is
    // reported here at once; the CONNACK is awaited afterwards through OnConnect.
    const int rc = mosquitto_connect_bind_v5(m_mosq, "127.0.0.1", port, 30, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = mosquitto_strerror(rc);
        return false;
    }
    // Retries every 1 s without backoff, so after a broker restart the loop reconnects within
    // about a second.
    mosquitto_reconnect_delay_set(m_mosq, 1, 1, false);
    mosquitto_loop_start(m_mosq);
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, 10s, [&] { return m_connected; })) {
        *error = "no CONNACK";
        return false;
    }
    return true;
}

bool Client::Connected() const {
    std::lock_guard lock(m_mutex);
    return m_connected;
}

// Runs on the network thread for every CONNACK, reconnects included; rc 0 means the connection was
// accepted.
void Client::OnConnect(mosquitto* m, void* self, int rc, int, const mosquitto_property*) {
    auto* c = static_cast<Client*>(self);
    std::lock_guard lock(c->m_mutex);
    c->m_connected = rc == 0;
    // A session of its own after a broker restart: subscribe again.
    for (const auto& f : c->m_filters) mosquitto_subscribe_v5(m, nullptr, f.c_str(), 1, 0, nullptr);
    c->m_changed.notify_all();
}

void Client::OnDisconnect(mosquitto*, void* self, int, const mosquitto_property*) {
    auto* c = static_cast<Client*>(self);
    std::lock_guard lock(c->m_mutex);
    c->m_connected = false;
    c->m_changed.notify_all();
}

// Remembered before subscribing so that OnConnect repeats it after any later reconnect; QoS 1,
// with no options.
void Client::Subscribe(const std::string& filter) {
    {
        std::lock_guard lock(m_mutex);
        m_filters.push_back(filter);
    }
    mosquitto_subscribe_v5(m_mosq, nullptr, filter.c_str(), 1, 0, nullptr);
}

// Properties are added only for non-empty arguments, so an empty correlation is never sent, and
// the list is freed after the call. Returns the message id, or -1 when publishing fails at once.
int Client::Publish(const std::string& topic, const std::string& payload, bool retain, const std::string& responseTopic,
                    const std::string& correlation) {
    mosquitto_property* props = nullptr;
    if (!responseTopic.empty()) mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
    if (!correlation.empty())
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                      static_cast<std::uint16_t>(correlation.size()));
    int mid = 0;
    const int rc = mosquitto_publish_v5(m_mosq, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                        1, retain, props);
    mosquitto_property_free_all(&props);
    return rc == MOSQ_ERR_SUCCESS ? mid : -1;
}

// Runs on the network thread; the message is copied out in full before the lock is taken, so the
// lock is held only for the push.
void Client::OnMessage(mosquitto*, void* self, const mosquitto_message* msg, const mosquitto_property* props) {
    auto* c = static_cast<Client*>(self);
    Message m;
    m.topic = msg->topic;
    m.payload.assign(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
    m.retain = msg->retain;
    m.at = Clock::now();
    void* correlation = nullptr;
    std::uint16_t length = 0;
    // The read returns an allocated copy that must be freed; only the first correlation property
    // is looked at.
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &correlation, &length, false) != nullptr &&
        correlation != nullptr) {
        m.correlation.assign(static_cast<const char*>(correlation), length);
        std::free(correlation);
    }
    char* name = nullptr;
    char* value = nullptr;
    // Only the first user property is read, and status is set only when its name is exactly
    // "status".
    if (mosquitto_property_read_string_pair(props, MQTT_PROP_USER_PROPERTY, &name, &value, false) != nullptr) {
        if (name != nullptr && std::strcmp(name, "status") == 0 && value != nullptr) m.status = value;
    }
    std::free(name);
    std::free(value);
    std::lock_guard lock(c->m_mutex);
    c->m_messages.push_back(std::move(m));
    c->m_changed.notify_all();
}

// Each message is looked at once: looking at all of them again with every
// message that comes holds the lock the client's receiving thread needs for
// a time that grows with the burst, which then slows the receiving, and
// with it every figure measured from the messages' arrival.
std::optional<Message> Client::WaitFor(std::size_t from, const std::function<bool(const Message&)>& match,
                                       std::chrono::milliseconds timeout) {
    // Returns a copy of the first match at or after from, or nullopt when the timeout passes
    // first; a from past the end just waits for more messages to arrive.
    std::unique_lock lock(m_mutex);
    std::optional<Message> found;
    std::size_t next = from;
    m_changed.wait_for(lock, timeout, [&] {
        for (; next < m_messages.size(); ++next) {
            if (match(m_messages[next])) {
                found = m_messages[next];
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<Message> Client::WaitFor(std::size_t from, const std::string& topic, const std::string& payload,
                                       std::chrono::milliseconds timeout) {
    // Matches only on exact equality of both topic and payload.
    return WaitFor(
        from, [&](const Message& m) { return m.topic == topic && m.payload == payload; }, timeout);
}

bool Client::WaitForCount(std::size_t from, const std::function<bool(const Message&)>& match, std::size_t count,
                          std::chrono::milliseconds timeout) {
    // n and next persist across wakeups, so each message is counted once. Example: count 3, from
    // 10, matches at 11 and 14: a check over 10..12 gives n 1, a later one over 13..15 reaches 2,
    // and the wait goes on.
    std::unique_lock lock(m_mutex);
    std::size_t next = from;
    std::size_t n = 0;
    return m_changed.wait_for(lock, timeout, [&] {
        for (; next < m_messages.size(); ++next) n += match(m_messages[next]) ? 1 : 0;
        return n >= count;
    });
}

std::size_t Client::Count() const {
    std::lock_guard lock(m_mutex);
    return m_messages.size();
}

// A copy of the messages from index from on; empty when from is at or past the end.
std::vector<Message> Client::Since(std::size_t from) const {
    std::lock_guard lock(m_mutex);
    if (from >= m_messages.size()) return {};
    return {m_messages.begin() + static_cast<std::ptrdiff_t>(from), m_messages.end()};
}

// mkdtemp replaces the six X and creates the directory; if it fails, m_dir is /tmp itself, which
// the destructor's prefix check then keeps from being deleted.
Bench::Bench() {
    char dir[] = "/tmp/morvaned-test.XXXXXX";
    m_dir = ::mkdtemp(dir) ? dir : "/tmp";
}

// The service is stopped before the chains and the broker it uses.
Bench::~Bench() {
    if (m_service.Running()) {
        m_service.Signal(SIGTERM);
        m_service.Wait(5s);
    }
    for (auto& [name, sim] : m_chains) {
        sim->Signal(SIGTERM);
        sim->Wait(5s);
    }
    if (m_broker) m_broker->Stop();
    // MORVANED_TEST_KEEP set to any value keeps the directory for inspection.
    if (std::getenv("MORVANED_TEST_KEEP") == nullptr) {
        const std::string command = "rm -rf '" + m_dir + "'";
        // Deletes only a path that starts with the mkdtemp template's prefix.
        if (m_dir.rfind("/tmp/morvaned-test.", 0) == 0) (void)std::system(command.c_str());
    }
}

bool Bench::StartBroker(std::string* error) {
    // Each bench picks its own port, so benches do not share a broker.
    m_broker = std::make_unique<Broker>(m_dir, FreePort());
    return m_broker->Start(error);
}

// relaysim gets the card count and the link path, with simArgs after them. Its stdout goes to
// NAME.out and its stderr to NAME.frames, the log that ReceivedFrames reads.
bool Bench::StartChain(const ChainSpec& spec, std::string* error, const std::vector<std::string>& simArgs) {
    auto sim = std::make_unique<Process>();
    std::vector<std::string> args = {"--cards", std::to_string(spec.cards), "--link", LinkOf(spec.name)};
    args.insert(args.end(), simArgs.begin(), simArgs.end());
    if (!sim->Start(RELAYSIM_PATH, args, m_dir + "/" + spec.name + ".out", SimLog(spec.name))) {
        *error = "cannot start relaysim";
        return false;
    }
    const auto until = Clock::now() + 10s;
    struct stat st {};
    // Start only proves that the fork succeeded, so success also waits up to 10 s for relaysim to
    // make the link; on a timeout, sim is destroyed on return, which kills it.
    while (::stat(LinkOf(spec.name).c_str(), &st) != 0) {
        if (Clock::now() >= until) {
            *error = "relaysim made no link " + LinkOf(spec.name);
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    // Replacing an entry of the same name destroys the old Process, which kills it.
    m_chains[spec.name] = std::move(sim);
    return true;
}

// An unknown name is ignored.
void Bench::StopChain(const std::string& name) {
    const auto it = m_chains.find(name);
    if (it == m_chains.end()) return;
    it->second->Signal(SIGTERM);
    it->second->Wait(5s);
    m_chains.erase(it);
}

bool Bench::StartService(const std::vector<std::string>& extraArgs, std::string* error) {
    // The service reaches the bench's broker and runs under the name test; extraArgs follow and
    // add chains and any other options.
    std::vector<std::string> args = {"--broker", "mqtt://127.0.0.1:" + std::to_string(m_broker->Port()), "--name",
                                     "test"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // MORVANE_LOCK_DIR points at the bench directory, and stderr goes to ServiceLog, appended
    // across restarts.
    if (!m_service.Start(MORVANED_PATH, args, m_dir + "/morvaned.out", ServiceLog(), {"MORVANE_LOCK_DIR=" + m_dir})) {
        *error = "cannot start morvaned";
        return false;
    }
    return true;
}

}  // namespace servicetest
