#include "PortDiagnosis.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace relayctl {

namespace {

// Small files only: a lock file, a line of /proc or /sys. Not followed
// through a link, and never more than `limit` bytes, whatever is there.
std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit = 64) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::read(fd, text.data() + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    return text;
}

std::string Trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// A lock file holds the owner's process id in ASCII, ten characters wide
// and ended by a newline.
std::optional<pid_t> LockPid(const std::string& content) {
    const std::string digits = Trimmed(content);
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    long long pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    if (pid <= 0 || pid > INT_MAX) return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool ProcessLives(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

std::vector<std::string> Glob(const char* pattern) {
    std::vector<std::string> out;
    glob_t g{};
    if (::glob(pattern, 0, nullptr, &g) == 0) {
        for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
    return out;
}

std::string Joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

}  // namespace

std::string LockFileName(const std::string& devicePath) {
    std::string name = devicePath;
    if (name.rfind("/dev/", 0) == 0) name = name.substr(5);
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    return "LCK.." + name;
}

std::string LockDirectory() {
    const char* dir = std::getenv("MORVANE_LOCK_DIR");
    return dir != nullptr && *dir != '\0' ? dir : "/var/lock";
}

std::optional<LockHolder> FindLockHolder(const std::string& devicePath, const std::string& lockDir) {
    std::vector<std::string> names = {devicePath};
    // A port reached through a link (by-id, a udev rule) is locked under the
    // device's own name by the tools that resolve it.
    if (char* real = ::realpath(devicePath.c_str(), nullptr)) {
        if (devicePath != real) names.emplace_back(real);
        std::free(real);
    }
    for (const auto& name : names) {
        const std::string file = lockDir + "/" + LockFileName(name);
        const auto content = ReadSmallFile(file);
        if (!content) continue;
        const auto pid = LockPid(*content);
        if (!pid || !ProcessLives(*pid)) continue;
        LockHolder holder{*pid, {}, file};
        if (const auto comm = ReadSmallFile("/proc/" + std::to_string(*pid) + "/comm")) holder.program = Trimmed(*comm);
        return holder;
    }
    return std::nullopt;
}

std::vector<std::string> SerialDevices() {
    std::vector<std::string> devices;
    for (const char* pattern : {"/dev/serial/by-id/*", "/dev/ttyUSB*", "/dev/ttyACM*"}) {
        for (auto& path : Glob(pattern)) devices.push_back(std::move(path));
    }
    // Linux makes a ttyS node for every port it might have; a port without a
    // UART behind it has type 0 in sysfs.
    for (auto& path : Glob("/dev/ttyS*")) {
        const auto type = ReadSmallFile("/sys/class/tty/" + path.substr(5) + "/type");
        if (type && Trimmed(*type) == "0") continue;
        devices.push_back(std::move(path));
    }
    return devices;
}

std::string DiagnoseOpenFailure(const std::string& devicePath, int code) {
    switch (code) {
    case EBUSY:
    case EWOULDBLOCK: {
        const auto holder = FindLockHolder(devicePath, LockDirectory());
        if (holder) {
            const std::string who = holder->program.empty()
                                        ? "process " + std::to_string(holder->pid)
                                        : holder->program + " (process " + std::to_string(holder->pid) + ")";
            return devicePath + " is in use by " + who + ", which holds the lock file " + holder->lockFile +
                   "; end it or let it give the port up";
        }
        return devicePath + " is in use by another program; 'fuser -v " + devicePath + "' shows which";
    }
    case EACCES:
    case EPERM: {
        std::string groupName = "dialout";
        struct stat st {};
        if (::stat(devicePath.c_str(), &st) == 0) {
            if (const struct group* g = ::getgrgid(st.st_gid)) groupName = g->gr_name;
        }
        return "no permission to open " + devicePath + ": it belongs to the group " + groupName +
               "; join it ('sudo adduser $USER " + groupName + "') and log in again";
    }
    case ENOENT:
    case ENODEV:
    case ENXIO: {
        const auto devices = SerialDevices();
        return "no such device " + devicePath +
               "; serial devices on this machine: " + (devices.empty() ? std::string("none found") : Joined(devices));
    }
    default: return {};
    }
}

}  // namespace relayctl
