/*
 * Runs a real ser2net as a child process. Start makes a temporary directory holding a link to the
 * device, chooses two free TCP ports, writes a YAML configuration with a raw and a Telnet
 * accepter, then forks and execs ser2net. It polls until the kernel shows both ports listening on
 * ser2net's own sockets. Restart reuses the same ports and files, and Stop and Kill end the child
 * and reap it, while Running reaps it once it has exited. Readiness and line holding are both
 * judged from /proc: the child's descriptor links and the kernel's TCP tables.
 */
#include "Ser2netServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// A port nobody listens on now; the socket is kept open by the caller until
// all ports are chosen, so that two choices differ.
int ReservePort(const std::string& address, int& fd) {
    // A colon marks an IPv6 address and picks the family. The port is left at 0 so the kernel
    // chooses one, and getsockname reads back which.
    const bool v6 = address.find(':') != std::string::npos;
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_storage storage{};
    socklen_t size;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        size = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        size = sizeof *a;
    }
    // Every failure returns 0, which StartOnce reports as no free port. The caller closes fd in
    // every case.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0) return 0;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0) return 0;
    return ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

// Lists where each open descriptor of pid points: a device path, or "socket:[inode]" for a socket.
// A process that is gone gives an empty list.
std::vector<std::string> DescriptorTargets(pid_t pid) {
    std::vector<std::string> targets;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return targets;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[PATH_MAX];
        // readlink writes no terminating zero, so the string is built from the returned length.
        const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0) targets.emplace_back(target, static_cast<std::size_t>(n));
    }
    ::closedir(d);
    return targets;
}

}  // namespace

Ser2netServer::Ser2netServer(Options options) : m_options(std::move(options)) {}

Ser2netServer::~Ser2netServer() {
    Stop();
    // A ser2net that was killed leaves its lock; it is this fixture's to
    // clear, and only when it still names that ser2net.
    const std::string lock = LockFilePath();
    std::ifstream in(lock);
    long pid = 0;
    // Compares against m_lastPid because Stop has already set m_pid to -1.
    if (in >> pid && pid == m_lastPid) ::unlink(lock.c_str());
    for (const std::string& file : {m_link, m_config, m_pidFile, m_logFile})
        if (!file.empty()) ::unlink(file.c_str());
    if (!m_dir.empty()) ::rmdir(m_dir.c_str());
}

// Tries each PATH entry in order, then three sbin directories, and returns the first executable
// ser2net.
std::string Ser2netServer::Program() {
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::stringstream s(path);
        std::string dir;
        while (std::getline(s, dir, ':'))
            if (!dir.empty()) dirs.push_back(dir);
    }
    dirs.insert(dirs.end(), {"/usr/sbin", "/sbin", "/usr/local/sbin"});
    for (const auto& dir : dirs)
        if (Executable(dir + "/ser2net")) return dir + "/ser2net";
    return {};
}

std::string Ser2netServer::HostPart() const {
    const std::string& a = m_options.listenAddress;
    // Brackets an IPv6 address so the port after it stays separate: "::1" gives "[::1]:PORT".
    return a.find(':') != std::string::npos ? "[" + a + "]" : a;
}

// Each slash becomes an underscore, so /tmp/d/line gives /var/lock/LCK.._tmp_d_line. The result is
// empty until Start has made the link.
std::string Ser2netServer::LockFilePath() const {
    if (m_link.empty()) return {};
    std::string name = m_link;
    for (char& c : name)
        if (c == '/') c = '_';
    return "/var/lock/LCK.." + name;
}

std::string Ser2netServer::Log() const {
    std::ifstream in(m_logFile);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Ser2netServer::Start() {
    const std::string program = Program();
    if (program.empty()) {
        m_error = "ser2net is not installed (scripts/deps test installs it)";
        return false;
    }
    // The directory and link are made once; a later Start reuses them.
    if (m_dir.empty()) {
        char dir[] = "/tmp/morvane-ser2net-XXXXXX";
        if (!::mkdtemp(dir)) {
            m_error = std::string("mkdtemp: ") + std::strerror(errno);
            return false;
        }
        m_dir = dir;
        m_link = m_dir + "/line";
        m_config = m_dir + "/ser2net.yaml";
        m_pidFile = m_dir + "/ser2net.pid";
        m_logFile = m_dir + "/ser2net.log";
        if (::symlink(m_options.device.c_str(), m_link.c_str()) != 0) {
            m_error = std::string("symlink: ") + std::strerror(errno);
            return false;
        }
    }
    // Another test may take a port between our choice and ser2net's bind.
    for (int attempt = 0; attempt < 5; ++attempt)
        if (StartOnce(false)) return true;
    return false;
}

bool Ser2netServer::Restart() {
    // Restart keeps the ports of the last start, so it refuses while that ser2net still runs.
    if (Running()) {
        m_error = "ser2net still runs";
        return false;
    }
    return StartOnce(true);
}

bool Ser2netServer::StartOnce(bool samePorts) {
    if (!samePorts) {
        int fds[2] = {-1, -1};
        // Both sockets stay open until both ports are read, so the two ports differ. Closing them
        // frees the ports for ser2net, which leaves the race that Start retries.
        m_rawPort = ReservePort(m_options.listenAddress, fds[0]);
        m_telnetPort = ReservePort(m_options.listenAddress, fds[1]);
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    // A Restart before any start has both ports at 0 and fails here.
    if (m_rawPort == 0 || m_telnetPort == 0) {
        m_error = "no free TCP port on " + m_options.listenAddress;
        return false;
    }

    {
        // The options block follows each connection only when chardelay is off.
        const std::string options = m_options.chardelay ? "" : "  options:\n    chardelay: false\n";
        std::ofstream config(m_config, std::ios::trunc);
        config << "%YAML 1.1\n---\n"
               << "connection: &raw\n"
               << "  accepter: tcp," << m_options.listenAddress << "," << m_rawPort << "\n"
               << "  connector: serialdev," << m_link << "," << m_options.rawSettings << ",local\n"
               << options << "connection: &telnet\n"
               << "  accepter: telnet(rfc2217),tcp," << m_options.listenAddress << "," << m_telnetPort << "\n"
               << "  connector: serialdev," << m_link << "," << m_options.telnetSettings << ",local\n"
               << options;
        // One check after all the writes covers both a failed open and a failed write.
        if (!config) {
            m_error = "cannot write " + m_config;
            return false;
        }
    }

    // Looked up again here because Restart calls StartOnce without going through Start.
    const std::string program = Program();
    // -n: stay in the foreground, the child of this process; -P: the pid
    // file in our directory, not in /run.
    std::vector<std::string> args = {program, "-n", "-c", m_config, "-P", m_pidFile};
    if (!m_options.uucpLocks) args.push_back("-u");
    std::vector<char*> argv;
    // argv points into the strings of args, so args must outlive execv; both stay alive in the
    // child until it execs.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // O_APPEND keeps every start's output in one log. O_CLOEXEC keeps this descriptor out of other
    // children, while the dup2 copies in the child lose that flag and survive exec.
    const int log = ::open(m_logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const pid_t pid = ::fork();
    if (pid < 0) {
        m_error = std::string("fork: ") + std::strerror(errno);
        if (log >= 0) ::close(log);
        return false;
    }
    // If execv fails, _exit(127) ends the child, and the polling loop below then reports its log.
    if (pid == 0) {
        // Ends with the test, even when the test dies.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (log >= 0) {
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
        }
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, STDIN_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // m_lastPid outlives the reset of m_pid, for Pid() and the destructor's lock check.
    if (log >= 0) ::close(log);
    m_pid = pid;
    m_lastPid = pid;

    // Polls every 10 ms for up to 5 s. On timeout the child is stopped, so a failed attempt leaves
    // nothing running.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        if (!Running()) {
            m_error = "ser2net ended at start: " + Log();
            return false;
        }
        if (Listening(m_rawPort) && Listening(m_telnetPort)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_error = "ser2net did not listen on ports " + std::to_string(m_rawPort) + " and " + std::to_string(m_telnetPort) +
              ": " + Log();
    Stop();
    return false;
}

// A listening socket on `port` that is ser2net's own: found in the kernel's
// table of TCP sockets, its inode among ser2net's descriptors. No test
// connection is made, since ser2net opens the line for every client.
bool Ser2netServer::Listening(int port) const {
    // The descriptor links are read once per call and used for both tables.
    const auto targets = DescriptorTargets(m_pid);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.rfind(':');
            // Fields are hex; state 0A is the listening state, and "0100007F:1F90" gives port
            // 0x1F90 = 8080.
            if (colon == std::string::npos || state != "0A") continue;
            if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
            for (const auto& t : targets)
                if (t == "socket:[" + inode + "]") return true;
        }
    }
    return false;
}

bool Ser2netServer::Running() {
    if (m_pid <= 0) return false;
    int status = 0;
    // WNOHANG reaps a child that has ended without waiting. Clearing m_pid makes later Stop and
    // Kill calls do nothing.
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

void Ser2netServer::Stop() {
    if (!Running()) return;
    ::kill(m_pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < deadline) {
        if (!Running()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Kill();
}

void Ser2netServer::Kill() {
    // The blocking waitpid reaps the child. Only m_pid is cleared; m_lastPid is kept.
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

bool Ser2netServer::HoldsLine() const {
    if (m_pid <= 0) return false;
    char device[PATH_MAX];
    // The descriptor links show the resolved device, so the device path is resolved too rather
    // than compared as given.
    if (!::realpath(m_options.device.c_str(), device)) return false;
    for (const auto& t : DescriptorTargets(m_pid))
        if (t == device) return true;
    return false;
}

bool Ser2netServer::WaitHoldsLine(bool held, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    // A match on the first check returns at once, and a zero timeout still checks once.
    while (HoldsLine() != held) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace testsupport
