#include "SerialPorts.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/serial.h>
#endif

namespace morvane {

namespace {

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A device node or file there, reached through any links: no directory, no
// link that leads nowhere.
bool IsDevice(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// "ttyUSB12" -> kind 0 and 12; kind -1 for a name of no kind we list.
constexpr int kSerial = 2;  // ttyS
struct TtyName {
    int kind = -1;
    unsigned long number = 0;
};
TtyName ParseTtyName(const std::string& name) {
    static const char* const kinds[] = {"ttyUSB", "ttyACM", "ttyS"};
    for (int k = 0; k < 3; ++k) {
        const std::string prefix = kinds[k];
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string digits = name.substr(prefix.size());
        if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return {};
        return {k, std::stoul(digits)};
    }
    return {};
}

// The kernel makes a ttyS node for every port the machine might have; the
// port's UART type says whether one is there (0: none). It is in sysfs; an
// older kernel only answers TIOCGSERIAL. A port nobody can tell about is
// listed.
bool HasUart(const std::string& deviceDir, const std::string& sysDir, const std::string& name) {
    const int fd = ::open((sysDir + "/class/tty/" + name + "/type").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        char text[16] = {};
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        char* end = nullptr;
        const long type = n > 0 ? std::strtol(text, &end, 10) : -1;
        if (n > 0 && end != text) return type != 0;
    }
#if defined(__linux__) && defined(TIOCGSERIAL)
    const int dev = ::open((deviceDir + "/" + name).c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (dev >= 0) {
        serial_struct info{};
        const bool asked = ::ioctl(dev, TIOCGSERIAL, &info) == 0;
        ::close(dev);
        if (asked) return info.type != PORT_UNKNOWN;
    }
#endif
    return true;
}

}  // namespace

std::vector<SerialPort> ListSerialPortsIn(const std::string& deviceDir, const std::string& sysDir) {
    std::vector<SerialPort> ports;
    // The names udev gives each adapter: they stay the same whichever
    // ttyUSB number the adapter gets today.
    const std::string byId = deviceDir + "/serial/by-id";
    for (const auto& entry : Entries(byId)) {
        const std::string path = byId + "/" + entry;
        char resolved[PATH_MAX];
        if (!IsDevice(path) || ::realpath(path.c_str(), resolved) == nullptr) continue;
        ports.push_back({path, resolved});
    }

    struct Tty {
        TtyName order;
        std::string name;
    };
    std::vector<Tty> ttys;
    for (const auto& entry : Entries(deviceDir)) {
        const TtyName parsed = ParseTtyName(entry);
        if (parsed.kind < 0 || !IsDevice(deviceDir + "/" + entry)) continue;
        if (parsed.kind == kSerial && !HasUart(deviceDir, sysDir, entry)) continue;
        ttys.push_back({parsed, entry});
    }
    std::sort(ttys.begin(), ttys.end(), [](const Tty& a, const Tty& b) {
        if (a.order.kind != b.order.kind) return a.order.kind < b.order.kind;
        return a.order.number != b.order.number ? a.order.number < b.order.number : a.name < b.name;
    });
    for (const auto& t : ttys) ports.push_back({deviceDir + "/" + t.name, {}});
    return ports;
}

std::vector<SerialPort> ListSerialPorts() { return ListSerialPortsIn("/dev", "/sys"); }

}  // namespace morvane
