// Serial layer on POSIX termios and poll, giving the results of the Win32
// serial calls the driver was designed against.
//
// Handles are entries of a table, never file descriptors: the null and the
// invalid handle, a handle already closed and any number this layer did not
// hand out all fail with EBADF, so no call can touch a descriptor that the
// driver did not open (descriptor 0 is standard input). Handle numbers are
// never reused, so a second close of a closed port cannot close a file that
// has since reused its descriptor.
#include "Platform.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace morvane {

namespace {

using Clock = std::chrono::steady_clock;

struct Port {
    int fd = -1;
    COMMTIMEOUTS timeouts;
    DWORD eventMask = 0;
    // With PARMRK on, the line discipline marks a line error as FF 00 x and
    // doubles a real FF; `raw` holds bytes read but not yet decoded.
    bool marking = false;
    std::deque<unsigned char> raw;
};

// The settings each open port had when it was opened, in a form a signal
// handler may read: a slot is published by storing its descriptor last.
struct FoundSettings {
    std::atomic<int> fd{-1};
    termios line{};
};
FoundSettings g_found[32];

void RememberFound(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return;  // not a terminal: nothing to give back
    for (auto& slot : g_found) {
        int expected = -1;
        if (slot.fd.compare_exchange_strong(expected, -2)) {
            slot.line = t;
            slot.fd.store(fd, std::memory_order_release);
            return;
        }
    }
}

void ForgetFound(int fd) {
    for (auto& slot : g_found) {
        int expected = fd;
        if (slot.fd.compare_exchange_strong(expected, -1)) return;
    }
}

void RestoreOnSignal(int sig) {
    RestoreOpenPorts();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

std::mutex g_portsMutex;
std::map<HANDLE, Port> g_ports;
HANDLE g_nextHandle = 0x100;

// Runs `f` on the port of `h` under the table lock; EBADF when there is none.
template <typename F>
BOOL WithPort(HANDLE h, F f) {
    std::lock_guard lock(g_portsMutex);
    auto it = g_ports.find(h);
    if (it == g_ports.end()) {
        SetLastError(EBADF);
        return 0;
    }
    return f(it->second);
}

BOOL Fail(int code) {
    SetLastError(static_cast<DWORD>(code));
    return 0;
}

struct SpeedEntry {
    DWORD baud;
    speed_t speed;
};
constexpr SpeedEntry kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000},
};

DWORD BaudOf(speed_t s) {
    for (const auto& e : kSpeeds)
        if (e.speed == s) return e.baud;
    return 0;
}

bool SpeedOf(DWORD baud, speed_t& s) {
    for (const auto& e : kSpeeds)
        if (e.baud == baud) {
            s = e.speed;
            return true;
        }
    return false;
}

constexpr tcflag_t kCookedLocal = ICANON | ECHO | ECHOE | ECHOK | ISIG | IEXTEN;
constexpr tcflag_t kTranslatingInput = ICRNL | INLCR | IGNCR | ISTRIP;

bool IsRaw(const termios& t) {
    return !(t.c_lflag & (ICANON | ECHO | ISIG)) && !(t.c_iflag & kTranslatingInput) && !(t.c_oflag & OPOST);
}

// The settings record as the line stands. Fields with no counterpart on a
// POSIX line read as the value that means "not in use".
void Describe(const termios& t, DCB& d) {
    d.BaudRate = BaudOf(cfgetospeed(&t));
    d.fBinary = IsRaw(t);
    d.fParity = (t.c_iflag & INPCK) != 0;
    d.fOutxCtsFlow = (t.c_cflag & CRTSCTS) != 0;
    d.fOutxDsrFlow = 0;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fDsrSensitivity = 0;
    d.fTXContinueOnXoff = 0;
    d.fOutX = (t.c_iflag & IXON) != 0;
    d.fInX = (t.c_iflag & IXOFF) != 0;
    d.fErrorChar = 0;
    d.fNull = 0;
    d.fRtsControl = (t.c_cflag & CRTSCTS) ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    d.fAbortOnError = (t.c_iflag & PARMRK) != 0;
    d.XonLim = 0;
    d.XoffLim = 0;
    switch (t.c_cflag & CSIZE) {
        case CS5: d.ByteSize = 5; break;
        case CS6: d.ByteSize = 6; break;
        case CS7: d.ByteSize = 7; break;
        default: d.ByteSize = 8; break;
    }
    if (!(t.c_cflag & PARENB))
        d.Parity = NOPARITY;
    else if (t.c_cflag & CMSPAR)
        d.Parity = (t.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    else
        d.Parity = (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    d.StopBits = (t.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
    d.XonChar = static_cast<char>(t.c_cc[VSTART]);
    d.XoffChar = static_cast<char>(t.c_cc[VSTOP]);
    d.ErrorChar = 0;
    d.EofChar = static_cast<char>(t.c_cc[VEOF]);
    d.EvtChar = 0;
}

// Applies to `t` each field of `want` that differs from what `t` already
// says, so a record read and written back unchanged changes nothing at all.
// False (EINVAL) for a value the line cannot take.
bool Apply(const DCB& want, termios& t) {
    DCB have;
    Describe(t, have);

    if (want.BaudRate != have.BaudRate) {
        speed_t s;
        if (!SpeedOf(want.BaudRate, s)) return false;
        cfsetispeed(&t, s);
        cfsetospeed(&t, s);
    }
    if (want.fBinary != have.fBinary) {
        if (want.fBinary) {
            // A raw line: no line editing, echo, translation or signals.
            t.c_lflag &= ~(kCookedLocal | ECHONL);
            t.c_iflag &= ~(kTranslatingInput | BRKINT);
            t.c_oflag &= ~OPOST;
        } else {
            t.c_lflag |= kCookedLocal;
            t.c_iflag |= ICRNL;
            t.c_oflag |= OPOST;
        }
    }
    if (want.fParity != have.fParity) t.c_iflag = want.fParity ? (t.c_iflag | INPCK) : (t.c_iflag & ~INPCK);
    const bool wantCts = want.fOutxCtsFlow || want.fRtsControl == RTS_CONTROL_HANDSHAKE;
    const bool haveCts = (t.c_cflag & CRTSCTS) != 0;
    if ((want.fOutxCtsFlow != have.fOutxCtsFlow || want.fRtsControl != have.fRtsControl) && wantCts != haveCts)
        t.c_cflag = wantCts ? (t.c_cflag | CRTSCTS) : (t.c_cflag & ~CRTSCTS);
    if (want.fOutX != have.fOutX) t.c_iflag = want.fOutX ? (t.c_iflag | IXON) : (t.c_iflag & ~IXON);
    if (want.fInX != have.fInX) t.c_iflag = want.fInX ? (t.c_iflag | IXOFF) : (t.c_iflag & ~IXOFF);
    if (want.fAbortOnError != have.fAbortOnError)
        t.c_iflag = want.fAbortOnError ? (t.c_iflag | PARMRK) : (t.c_iflag & ~PARMRK);
    if (want.XonChar != have.XonChar) t.c_cc[VSTART] = static_cast<cc_t>(want.XonChar);
    if (want.XoffChar != have.XoffChar) t.c_cc[VSTOP] = static_cast<cc_t>(want.XoffChar);
    if (want.EofChar != have.EofChar) t.c_cc[VEOF] = static_cast<cc_t>(want.EofChar);

    if (want.ByteSize != have.ByteSize) {
        tcflag_t size;
        switch (want.ByteSize) {
            case 5: size = CS5; break;
            case 6: size = CS6; break;
            case 7: size = CS7; break;
            case 8: size = CS8; break;
            default: return false;
        }
        t.c_cflag = (t.c_cflag & ~CSIZE) | size;
    }
    if (want.Parity != have.Parity) {
        t.c_cflag &= ~(PARENB | PARODD | CMSPAR);
        switch (want.Parity) {
            case NOPARITY: break;
            case ODDPARITY: t.c_cflag |= PARENB | PARODD; break;
            case EVENPARITY: t.c_cflag |= PARENB; break;
            case MARKPARITY: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
            case SPACEPARITY: t.c_cflag |= PARENB | CMSPAR; break;
            default: return false;
        }
    }
    if (want.StopBits != have.StopBits) {
        if (want.StopBits == ONESTOPBIT)
            t.c_cflag &= ~CSTOPB;
        else if (want.StopBits == TWOSTOPBITS)
            t.c_cflag |= CSTOPB;
        else
            return false;
    }
    // Settings a POSIX line cannot express are refused rather than dropped.
    if (want.fOutxDsrFlow || want.fDsrSensitivity || want.fNull || want.fErrorChar ||
        want.fDtrControl != have.fDtrControl)
        return false;
    return true;
}

int Millis(Clock::duration d) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
}

// Waits for `events` until `deadline` (none: for ever). The kernel lets a
// sleep run late by a thousandth of its length, half a millisecond on the
// 450 ms quiet read that every exchange ends with; so a long wait stops
// short and the last few milliseconds are waited out on their own.
int PollUntil(int fd, short events, bool bounded, Clock::time_point deadline, short& revents) {
    pollfd pfd{fd, events, 0};
    int r;
    if (!bounded) {
        r = ::poll(&pfd, 1, -1);
    } else {
        constexpr auto kFinalStretch = std::chrono::milliseconds(20);
        const auto left = deadline - Clock::now();
        if (left > kFinalStretch) {
            r = ::poll(&pfd, 1, Millis(left - kFinalStretch));
        } else {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timespec ts{};
            if (ns > 0) {
                ts.tv_sec = static_cast<time_t>(ns / 1000000000);
                ts.tv_nsec = static_cast<long>(ns % 1000000000);
            }
            r = ::ppoll(&pfd, 1, &ts, nullptr);
        }
    }
    revents = pfd.revents;
    return r;
}

}  // namespace

HANDLE Platform::CreateFileA(const char* portName) {
    const std::string path = PortPath(portName ? portName : "");
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Fail(errno);
        return INVALID_HANDLE_VALUE;
    }
    // Exclusive use. TIOCEXCL alone keeps out other programs but not root,
    // so the advisory lock decides between two Morvanes. Another program
    // may open the port between our open and our TIOCEXCL; the lock still
    // keeps out every program that takes it, and a program that does not
    // has a window only that wide.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        Fail(e);
        return INVALID_HANDLE_VALUE;
    }
    ::ioctl(fd, TIOCEXCL);  // refused by a device that is not a terminal: harmless
    RememberFound(fd);

    std::lock_guard lock(g_portsMutex);
    HANDLE h = g_nextHandle++;
    g_ports[h].fd = fd;
    return h;
}

BOOL Platform::GetCommState(HANDLE h, DCB* dcb) {
    return WithPort(h, [&](Port& p) -> BOOL {
        termios t{};
        if (::tcgetattr(p.fd, &t) != 0) return Fail(errno);
        Describe(t, *dcb);
        dcb->Line = t;
        dcb->HasLine = true;
        return 1;
    });
}

BOOL Platform::SetCommState(HANDLE h, const DCB* dcb) {
    return WithPort(h, [&](Port& p) -> BOOL {
        termios t{};
        if (dcb->HasLine)
            t = dcb->Line;
        else if (::tcgetattr(p.fd, &t) != 0)
            return Fail(errno);
        if (!Apply(*dcb, t)) return Fail(EINVAL);
        if (::tcsetattr(p.fd, TCSANOW, &t) != 0) return Fail(errno);
        bool marking = (t.c_iflag & PARMRK) && !(t.c_iflag & IGNPAR);
        if (marking != p.marking) p.raw.clear();
        p.marking = marking;
        return 1;
    });
}

BOOL Platform::GetCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts) {
    return WithPort(h, [&](Port& p) -> BOOL {
        *timeouts = p.timeouts;
        return 1;
    });
}

BOOL Platform::SetCommTimeouts(HANDLE h, const COMMTIMEOUTS* timeouts) {
    return WithPort(h, [&](Port& p) -> BOOL {
        p.timeouts = *timeouts;
        return 1;
    });
}

BOOL Platform::SetCommMask(HANDLE h, DWORD mask) {
    return WithPort(h, [&](Port& p) -> BOOL {
        p.eventMask = mask;
        return 1;
    });
}

BOOL Platform::ReadFile(HANDLE h, void* buffer, DWORD count, DWORD* read) {
    *read = 0;
    int fd = -1;
    COMMTIMEOUTS to;
    bool marking = false;
    std::deque<unsigned char> raw;
    if (!WithPort(h, [&](Port& p) -> BOOL {
            fd = p.fd;
            to = p.timeouts;
            marking = p.marking;
            raw.swap(p.raw);
            return 1;
        }))
        return 0;
    // Bytes read from the line but not delivered go back to the port, so
    // that the next read starts with them.
    auto keepRest = [&] {
        if (raw.empty()) return;
        std::lock_guard lock(g_portsMutex);
        auto it = g_ports.find(h);
        if (it != g_ports.end()) it->second.raw.insert(it->second.raw.begin(), raw.begin(), raw.end());
    };

    auto* out = static_cast<unsigned char*>(buffer);
    DWORD got = 0;
    bool lineError = false;
    // Takes whole bytes out of `raw`: FF FF is a data byte FF, FF 00 x a
    // line error (framing, parity, overrun, break). An incomplete mark stays.
    auto decode = [&] {
        while (got < count && !raw.empty() && !lineError) {
            if (!marking || raw[0] != 0xFF) {
                out[got++] = raw.front();
                raw.pop_front();
            } else if (raw.size() >= 2 && raw[1] == 0xFF) {
                out[got++] = 0xFF;
                raw.erase(raw.begin(), raw.begin() + 2);
            } else if (raw.size() >= 3 && raw[1] == 0x00) {
                raw.erase(raw.begin(), raw.begin() + 3);
                lineError = true;
            } else if (raw.size() >= 2 && raw[1] != 0x00) {
                out[got++] = raw.front();  // a lone FF cannot come from the line discipline
                raw.pop_front();
            } else {
                break;
            }
        }
    };

    const bool immediate = to.ReadIntervalTimeout == MAXDWORD && to.ReadTotalTimeoutMultiplier == 0 &&
                           to.ReadTotalTimeoutConstant == 0;
    const bool hasInterval = to.ReadIntervalTimeout != 0 && to.ReadIntervalTimeout != MAXDWORD;
    const std::uint64_t total =
        std::uint64_t(to.ReadTotalTimeoutMultiplier) * count + to.ReadTotalTimeoutConstant;
    const auto start = Clock::now();
    const auto totalDeadline = start + std::chrono::milliseconds(total);
    auto lastByte = start;
    bool any = !raw.empty();

    decode();
    while (got < count && !lineError) {
        bool bounded = immediate;
        Clock::time_point deadline = Clock::now();
        if (!immediate) {
            if (total != 0) {
                deadline = totalDeadline;
                bounded = true;
            }
            if (hasInterval && any) {
                auto d = lastByte + std::chrono::milliseconds(to.ReadIntervalTimeout);
                if (!bounded || d < deadline) deadline = d;
                bounded = true;
            }
            if (bounded && Clock::now() >= deadline) break;
        }
        short revents = 0;
        int r = PollUntil(fd, POLLIN, bounded, deadline, revents);
        if (r < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            keepRest();
            *read = got;
            return Fail(e);
        }
        if (r == 0) {
            if (immediate) break;
            continue;  // the deadline check above ends the read
        }
        if (revents & POLLIN) {
            unsigned char chunk[64];
            std::size_t want = count - got;
            if (want > sizeof chunk) want = sizeof chunk;
            ssize_t n = ::read(fd, chunk, want);
            if (n > 0) {
                raw.insert(raw.end(), chunk, chunk + n);
                lastByte = Clock::now();
                any = true;
                decode();
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // Readable yet nothing to read: the device has gone.
            int e = (n == 0) ? EIO : errno;
            keepRest();
            *read = got;
            return Fail(e);
        }
        // Hang-up or error with no data left: an unplugged adapter or a
        // closed pseudo-terminal master, never a quiet line.
        keepRest();
        *read = got;
        return Fail((revents & POLLNVAL) ? EBADF : EIO);
    }
    keepRest();
    *read = got;
    // A line error fails the read. It is not kept standing: the next read
    // goes on with the bytes behind it.
    if (lineError) return Fail(EIO);
    return 1;
}

BOOL Platform::WriteFile(HANDLE h, const void* buffer, DWORD count, DWORD* written) {
    *written = 0;
    int fd = -1;
    COMMTIMEOUTS to;
    if (!WithPort(h, [&](Port& p) -> BOOL {
            fd = p.fd;
            to = p.timeouts;
            return 1;
        }))
        return 0;
    const std::uint64_t total =
        std::uint64_t(to.WriteTotalTimeoutMultiplier) * count + to.WriteTotalTimeoutConstant;
    const auto deadline = Clock::now() + std::chrono::milliseconds(total);
    const auto* in = static_cast<const unsigned char*>(buffer);
    DWORD done = 0;
    while (done < count) {
        ssize_t n = ::write(fd, in + done, count - done);
        if (n > 0) {
            done += static_cast<DWORD>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            *written = done;
            return Fail(errno);
        }
        int wait = -1;
        if (total != 0) {
            auto now = Clock::now();
            if (now >= deadline) break;  // timed out: success with a short count
            wait = Millis(deadline - now);
        }
        pollfd pfd{fd, POLLOUT, 0};
        int r = ::poll(&pfd, 1, wait);
        if (r < 0 && errno != EINTR) {
            *written = done;
            return Fail(errno);
        }
        if (r > 0 && !(pfd.revents & POLLOUT)) {
            *written = done;
            return Fail((pfd.revents & POLLNVAL) ? EBADF : EIO);
        }
    }
    *written = done;
    return 1;
}

BOOL Platform::CloseHandle(HANDLE h) {
    int fd = -1;
    {
        std::lock_guard lock(g_portsMutex);
        auto it = g_ports.find(h);
        if (it == g_ports.end()) return Fail(EBADF);
        fd = it->second.fd;
        g_ports.erase(it);
    }
    ForgetFound(fd);
    ::ioctl(fd, TIOCNXCL);
    ::flock(fd, LOCK_UN);
    if (::close(fd) != 0 && errno != EINTR) return Fail(errno);
    return 1;
}

void RestoreOpenPorts() {
    const int saved = errno;
    for (auto& slot : g_found) {
        const int fd = slot.fd.load(std::memory_order_acquire);
        if (fd < 0) continue;
        ::tcsetattr(fd, TCSANOW, &slot.line);
        ::ioctl(fd, TIOCNXCL);
    }
    errno = saved;
}

void RestorePortsOnSignals() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        action.sa_handler = RestoreOnSignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(sig, &action, nullptr);
    }
}

}  // namespace morvane
