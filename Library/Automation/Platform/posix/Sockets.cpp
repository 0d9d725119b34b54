#include "Sockets.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace morvane::sockets {

// The kernel lets the timeout of a poll run late by a thousandth of its
// length, half a millisecond on the 450 ms quiet read that every exchange ends
// with. A timer descriptor armed at the deadline fires on time, and waiting
// on it beside the line keeps the quiet read to one wake-up. Should no timer
// descriptor be had, a long wait stops short and the last few milliseconds
// are waited out on their own.
namespace {

class DeadlineTimer {
public:
    DeadlineTimer() : m_fd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {}
    ~DeadlineTimer() {
        if (m_fd >= 0) ::close(m_fd);
    }
    DeadlineTimer(const DeadlineTimer&) = delete;
    DeadlineTimer& operator=(const DeadlineTimer&) = delete;

    // The descriptor, armed to become readable at `deadline`; -1 when there
    // is none to be had.
    int ArmedAt(PortClock::time_point deadline) {
        if (m_fd < 0) return -1;
        // steady_clock is CLOCK_MONOTONIC, the timer's clock.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
        itimerspec at{};
        at.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
        at.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
        // Zero would disarm it: a deadline at the clock's origin is long past.
        if (at.it_value.tv_sec == 0 && at.it_value.tv_nsec == 0) at.it_value.tv_nsec = 1;
        if (::timerfd_settime(m_fd, TFD_TIMER_ABSTIME, &at, nullptr) != 0) return -1;
        return m_fd;
    }

private:
    int m_fd;
};

int Millis(PortClock::duration d) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
}

int PollInSteps(pollfd& pfd, PortClock::time_point deadline) {
    constexpr auto kFinalStretch = std::chrono::milliseconds(20);
    const auto left = deadline - PortClock::now();
    if (left > kFinalStretch) return ::poll(&pfd, 1, Millis(left - kFinalStretch));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{};
    if (ns > 0) {
        ts.tv_sec = static_cast<time_t>(ns / 1000000000);
        ts.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    return ::ppoll(&pfd, 1, &ts, nullptr);
}

// Waits for `events` on `fd` until `deadline` (none: for ever). Returns as
// poll does.
int PollUntil(int fd, short events, std::optional<PortClock::time_point> deadline, short& revents) {
    pollfd pfd{fd, events, 0};
    int r;
    if (!deadline) {
        r = ::poll(&pfd, 1, -1);
    } else if (*deadline <= PortClock::now()) {
        r = ::poll(&pfd, 1, 0);
    } else {
        // One per thread: each exchange is waited for on its caller's thread.
        thread_local DeadlineTimer timer;
        const int timerFd = timer.ArmedAt(*deadline);
        if (timerFd < 0) {
            r = PollInSteps(pfd, *deadline);
        } else {
            pollfd both[2] = {pfd, {timerFd, POLLIN, 0}};
            r = ::poll(both, 2, -1);
            if (r > 0) {
                // Only the line counts; the timer firing alone is a timeout.
                pfd.revents = both[0].revents;
                r = pfd.revents != 0 ? 1 : 0;
            }
        }
    }
    revents = pfd.revents;
    return r;
}

}  // namespace

int LastError() { return errno; }

void SetError(int code) { errno = code; }

int WaitUntil(Descriptor d, Direction direction, std::optional<PortClock::time_point> deadline, Readiness& readiness) {
    const short wanted = direction == Direction::In ? POLLIN : POLLOUT;
    short revents = 0;
    const int r = PollUntil(d, wanted, deadline, revents);
    if (r > 0) {
        readiness = (revents & wanted)     ? Readiness::Ready
                    : (revents & POLLNVAL) ? Readiness::Invalid
                                           : Readiness::HungUp;
    }
    return r;
}

namespace {

// A server that keeps Nagle's algorithm on (ser2net does, unless its
// accepter says tcp(nodelay)) holds its next small segment, the next answer,
// until our ack of the one before arrives, and Linux delays that ack by up
// to 40 ms. Asking for the ack at once after every receive keeps answers
// coming at the line's pace. The kernel may drop back to delayed acks on
// its own, hence every time.
void AckAtOnce(Descriptor d) {
#ifdef TCP_QUICKACK
    const int on = 1;
    ::setsockopt(d, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    (void)d;
#endif
}

// What a system does not offer is left at its default: the connection
// still works, and a vanished server is found later.
void KeepAlive(int s) {
    auto set = [s](int level, int name, int value) { ::setsockopt(s, level, name, &value, sizeof value); };
    set(SOL_SOCKET, SO_KEEPALIVE, 1);
    const auto idle = static_cast<int>(kKeepAliveIdle.count());
    const auto interval = static_cast<int>(kKeepAliveInterval.count());
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kVanishedLimit);
#ifdef TCP_KEEPIDLE
    set(IPPROTO_TCP, TCP_KEEPIDLE, idle);
#elif defined(TCP_KEEPALIVE)
    set(IPPROTO_TCP, TCP_KEEPALIVE, idle);  // macOS
#endif
#ifdef TCP_KEEPINTVL
    set(IPPROTO_TCP, TCP_KEEPINTVL, interval);
#endif
#ifdef TCP_KEEPCNT
    // Without TCP_USER_TIMEOUT, the probes alone give up at about the limit.
    set(IPPROTO_TCP, TCP_KEEPCNT, static_cast<int>((kVanishedLimit - kKeepAliveIdle) / kKeepAliveInterval));
#endif
#ifdef TCP_USER_TIMEOUT
    // Linux: also bounds how long a frame may go unacknowledged, which
    // keepalive does not, and ends probing once the server has been silent
    // for as long.
    set(IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(limit.count()));
#endif
    (void)idle, (void)interval, (void)limit;
}

}  // namespace

std::ptrdiff_t Receive(Descriptor d, void* buffer, std::size_t count) {
    const std::ptrdiff_t n = ::recv(d, buffer, count, 0);
    if (n > 0) AckAtOnce(d);
    return n;
}

std::ptrdiff_t Send(Descriptor d, const void* buffer, std::size_t count) {
    return ::send(d, buffer, count, MSG_NOSIGNAL);
}

int Close(Descriptor d) { return ::close(d) != 0 && errno != EINTR ? errno : 0; }

int Start() { return 0; }

// The resolver's failures have no errno; each is given the system code
// whose text says best what went wrong.
int ResolverError(int rc, int systemError) {
    switch (rc) {
    case EAI_NONAME:
    case EAI_FAIL:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
        return ENXIO;  // "No such device or address": no such host
    case EAI_AGAIN: return EAGAIN;
    case EAI_MEMORY: return ENOMEM;
    case EAI_SYSTEM: return systemError != 0 ? systemError : EIO;
    default: return EINVAL;
    }
}

int Connect(int family, const sockaddr* address, std::size_t size, PortClock::time_point deadline, Descriptor& out) {
    const int s = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) return errno;
    int error = 0;
    if (::connect(s, address, static_cast<socklen_t>(size)) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            short revents = 0;
            int r;
            do r = PollUntil(s, POLLOUT, deadline, revents);
            while (r < 0 && errno == EINTR);
            if (r == 0) {
                error = ETIMEDOUT;
            } else if (r > 0) {
                int soError = 0;
                socklen_t length = sizeof soError;
                error = ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &length) != 0 ? errno : soError;
            } else {
                error = errno;
            }
        }
    }
    if (error != 0) {
        ::close(s);
        return error;
    }
    // Four bytes go as one segment at once, not after the last ack.
    const int on = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    KeepAlive(s);
    out = s;
    return 0;
}

}  // namespace morvane::sockets
