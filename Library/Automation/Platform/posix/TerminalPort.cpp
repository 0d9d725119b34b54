#include "TerminalPort.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "LineMarks.h"
#include "Platform.h"
#include "PortLocks.h"

namespace morvane {

namespace {

// Tells a settings record filled by a terminal from one of another kind.
constexpr DWORD kTerminalSnapshot = 0x7474'7931;  // "tty1"
static_assert(sizeof(termios) <= sizeof(DCB::Snapshot), "a terminal's settings fit the record's snapshot");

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
    RemoveHeldLocks();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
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
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},         {200, B200},
    {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},     {2400, B2400},       {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},   {230400, B230400},
    {460800, B460800}, {500000, B500000}, {576000, B576000}, {921600, B921600}, {1000000, B1000000},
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

// Each helper below changes `t` only where `want` differs from `have` (what
// `t` said before), so that a record read and written back unchanged changes
// nothing at all. False for a value the line cannot take.

void SetFlag(tcflag_t& flags, tcflag_t bits, bool on) { flags = on ? (flags | bits) : (flags & ~bits); }

bool ApplySpeed(const DCB& want, const DCB& have, termios& t) {
    if (want.BaudRate == have.BaudRate) return true;
    speed_t s;
    if (!SpeedOf(want.BaudRate, s)) return false;
    cfsetispeed(&t, s);
    cfsetospeed(&t, s);
    return true;
}

void ApplyRawMode(const DCB& want, const DCB& have, termios& t) {
    if (want.fBinary == have.fBinary) return;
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

void ApplyInputFlags(const DCB& want, const DCB& have, termios& t) {
    if (want.fParity != have.fParity) SetFlag(t.c_iflag, INPCK, want.fParity);
    if (want.fOutX != have.fOutX) SetFlag(t.c_iflag, IXON, want.fOutX);
    if (want.fInX != have.fInX) SetFlag(t.c_iflag, IXOFF, want.fInX);
    if (want.fAbortOnError != have.fAbortOnError) SetFlag(t.c_iflag, PARMRK, want.fAbortOnError);
}

// CTS output flow and RTS handshake are one flag on a POSIX line.
void ApplyHardwareFlow(const DCB& want, const DCB& have, termios& t) {
    const bool wantCts = want.fOutxCtsFlow || want.fRtsControl == RTS_CONTROL_HANDSHAKE;
    const bool haveCts = (t.c_cflag & CRTSCTS) != 0;
    if ((want.fOutxCtsFlow != have.fOutxCtsFlow || want.fRtsControl != have.fRtsControl) && wantCts != haveCts)
        SetFlag(t.c_cflag, CRTSCTS, wantCts);
}

void ApplyControlCharacters(const DCB& want, const DCB& have, termios& t) {
    if (want.XonChar != have.XonChar) t.c_cc[VSTART] = static_cast<cc_t>(want.XonChar);
    if (want.XoffChar != have.XoffChar) t.c_cc[VSTOP] = static_cast<cc_t>(want.XoffChar);
    if (want.EofChar != have.EofChar) t.c_cc[VEOF] = static_cast<cc_t>(want.EofChar);
}

bool ApplyByteSize(const DCB& want, const DCB& have, termios& t) {
    if (want.ByteSize == have.ByteSize) return true;
    tcflag_t size;
    switch (want.ByteSize) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: return false;
    }
    t.c_cflag = (t.c_cflag & ~CSIZE) | size;
    return true;
}

bool ApplyParity(const DCB& want, const DCB& have, termios& t) {
    if (want.Parity == have.Parity) return true;
    t.c_cflag &= ~(PARENB | PARODD | CMSPAR);
    switch (want.Parity) {
    case NOPARITY: break;
    case ODDPARITY: t.c_cflag |= PARENB | PARODD; break;
    case EVENPARITY: t.c_cflag |= PARENB; break;
    case MARKPARITY: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case SPACEPARITY: t.c_cflag |= PARENB | CMSPAR; break;
    default: return false;
    }
    return true;
}

bool ApplyStopBits(const DCB& want, const DCB& have, termios& t) {
    if (want.StopBits == have.StopBits) return true;
    if (want.StopBits != ONESTOPBIT && want.StopBits != TWOSTOPBITS) return false;
    SetFlag(t.c_cflag, CSTOPB, want.StopBits == TWOSTOPBITS);
    return true;
}

// Settings a POSIX line cannot express are refused rather than dropped.
bool Expressible(const DCB& want, const DCB& have) {
    return !(want.fOutxDsrFlow || want.fDsrSensitivity || want.fNull || want.fErrorChar ||
             want.fDtrControl != have.fDtrControl);
}

// False (EINVAL) for a value the line cannot take; `t` is then not to be used.
bool Apply(const DCB& want, termios& t) {
    DCB have;
    Describe(t, have);
    if (!ApplySpeed(want, have, t)) return false;
    ApplyRawMode(want, have, t);
    ApplyInputFlags(want, have, t);
    ApplyHardwareFlow(want, have, t);
    ApplyControlCharacters(want, have, t);
    return ApplyByteSize(want, have, t) && ApplyParity(want, have, t) && ApplyStopBits(want, have, t) &&
           Expressible(want, have);
}

class TerminalPort final : public PolledPort {
public:
    TerminalPort(int fd, PortLocks locks) : PolledPort(fd), m_locks(std::move(locks)) {}

    BOOL GetState(DCB& dcb) override {
        termios t{};
        if (::tcgetattr(m_fd, &t) != 0) return Fail(errno);
        Describe(t, dcb);
        std::memcpy(dcb.Snapshot, &t, sizeof t);
        dcb.SnapshotKind = kTerminalSnapshot;
        return 1;
    }

    BOOL SetState(const DCB& dcb) override {
        termios t{};
        if (dcb.SnapshotKind == kTerminalSnapshot)
            std::memcpy(&t, dcb.Snapshot, sizeof t);
        else if (::tcgetattr(m_fd, &t) != 0)
            return Fail(errno);
        if (!Apply(dcb, t)) return Fail(EINVAL);
        if (::tcsetattr(m_fd, TCSANOW, &t) != 0) return Fail(errno);
        const bool marking = (t.c_iflag & PARMRK) && !(t.c_iflag & IGNPAR);
        if (marking != m_marking) m_received.clear();
        m_marking = marking;
        return 1;
    }

    BOOL Purge(DWORD flags) override {
        const bool input = flags & PURGE_RXCLEAR;
        const bool output = flags & PURGE_TXCLEAR;
        if (input || output) {
            if (::tcflush(m_fd, input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH) != 0) return Fail(errno);
        }
        if (input) m_received.clear();
        return 1;
    }

    BOOL Close() override {
        ForgetFound(m_fd);
        ::ioctl(m_fd, TIOCNXCL);
        ::flock(m_fd, LOCK_UN);
        const bool closed = ::close(m_fd) == 0 || errno == EINTR;
        const int e = errno;
        // The lock file goes last: until the descriptor is closed, the port
        // is still ours.
        m_locks.Release();
        return closed ? 1 : Fail(e);
    }

protected:
    std::ptrdiff_t Receive(void* buffer, std::size_t count) override { return ::read(m_fd, buffer, count); }
    std::ptrdiff_t Send(const void* buffer, std::size_t count) override { return ::write(m_fd, buffer, count); }
    Decoded Decode(std::uint8_t* out, std::size_t room) override {
        if (!m_marking) return PolledPort::Decode(out, room);
        const MarkedDecode m = DecodeMarked(m_received, out, room);
        return Decoded{m.delivered, m.lineError ? EIO : 0};
    }

private:
    bool m_marking = false;
    PortLocks m_locks;
};

}  // namespace

std::string PortPath(const std::string& name) {
    if (name.size() > 3 && name.size() <= 6 && std::toupper(static_cast<unsigned char>(name[0])) == 'C' &&
        std::toupper(static_cast<unsigned char>(name[1])) == 'O' &&
        std::toupper(static_cast<unsigned char>(name[2])) == 'M') {
        unsigned n = 0;
        bool digits = true;
        for (std::size_t i = 3; i < name.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(name[i]))) {
                digits = false;
                break;
            }
            n = n * 10 + static_cast<unsigned>(name[i] - '0');
        }
        if (digits && n >= 1 && name[3] != '0') return "/dev/ttyS" + std::to_string(n - 1);
    }
    return name;
}

std::unique_ptr<PortBackend> OpenTerminal(const std::string& name) {
    const std::string path = PortPath(name);
    // The lock files come first: a port that another program holds is not
    // even opened, since opening a serial device can already change its
    // modem lines.
    PortLocks locks;
    if (!locks.Acquire(path)) return nullptr;
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Fail(errno);
        return nullptr;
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
        return nullptr;
    }
    ::ioctl(fd, TIOCEXCL);  // refused by a device that is not a terminal: harmless
    RememberFound(fd);
    return std::make_unique<TerminalPort>(fd, std::move(locks));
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
    // Every signal whose default ends the program and that a user or a
    // script sends (Ctrl+C, Ctrl+\ as SIGQUIT, kill, a hang-up, a timer, a
    // "wake up" meant for another program): each would leave the line as we
    // set it and our locks behind. A signal the program was started with ignored
    // (nohup, a background job) is the starter's choice and stays ignored.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
        struct sigaction found {};
        if (::sigaction(sig, nullptr, &found) == 0 && !(found.sa_flags & SA_SIGINFO) && found.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = RestoreOnSignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(sig, &action, nullptr);
    }
}

}  // namespace morvane
