#include "PolledPort.h"

#include <cerrno>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "Platform.h"

namespace morvane {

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

}  // namespace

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

BOOL PolledPort::Fail(int code) {
    SetLastError(static_cast<DWORD>(code));
    return 0;
}

PolledPort::Decoded PolledPort::Decode(std::uint8_t* out, std::size_t room) {
    Decoded d;
    while (d.delivered < room && !m_received.empty()) {
        out[d.delivered++] = m_received.front();
        m_received.pop_front();
    }
    return d;
}

std::vector<std::uint8_t> PolledPort::Encode(const std::uint8_t* data, std::size_t count) {
    return std::vector<std::uint8_t>(data, data + count);
}

ssize_t PolledPort::Receive(void* buffer, std::size_t count) { return ::read(m_fd, buffer, count); }

ssize_t PolledPort::Send(const void* buffer, std::size_t count) { return ::write(m_fd, buffer, count); }

BOOL PolledPort::Read(void* buffer, DWORD count, DWORD* read, const COMMTIMEOUTS& timeouts) {
    *read = 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    DWORD got = 0;
    const ReadRule rule = ReadRuleOf(timeouts, count);
    const auto start = PortClock::now();
    // Bytes kept from an earlier read count as bytes of this one: the gap
    // limit runs from the start.
    std::optional<PortClock::time_point> lastByte;
    if (HasPending()) lastByte = start;

    auto take = [&]() -> int {
        Decoded d = Decode(out + got, count - got);
        got += static_cast<DWORD>(d.delivered);
        return d.error;
    };
    int error = take();
    while (got < count && error == 0) {
        const auto deadline = ReadDeadline(rule, start, lastByte);
        if (!rule.immediate && deadline && PortClock::now() >= *deadline) break;
        short revents = 0;
        int r = PollUntil(m_fd, POLLIN, deadline, revents);
        if (r < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (r == 0) {
            if (rule.immediate) break;
            continue;  // the deadline check above ends the read
        }
        if (revents & POLLIN) {
            std::uint8_t chunk[64];
            std::size_t want = count - got;
            if (want > sizeof chunk) want = sizeof chunk;
            ssize_t n = Receive(chunk, want);
            if (n > 0) {
                m_received.insert(m_received.end(), chunk, chunk + n);
                const DWORD before = got;
                error = take();
                // Bytes that carry no data (a Telnet command in the middle
                // of a quiet read) do not start the gap limit: the line is
                // still quiet.
                if (got != before || HasPending()) lastByte = PortClock::now();
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // Readable yet nothing to read: the device or the peer has gone.
            error = (n == 0) ? EIO : errno;
            break;
        }
        // Hang-up or error with no data left: an unplugged adapter, a closed
        // pseudo-terminal master or a dropped connection, never a quiet line.
        error = (revents & POLLNVAL) ? EBADF : EIO;
        break;
    }
    *read = got;
    // A line error fails the read. It is not kept standing: the next read
    // goes on with the bytes behind it.
    if (error != 0) return Fail(error);
    return 1;
}

BOOL PolledPort::Write(const void* buffer, DWORD count, DWORD* written, const COMMTIMEOUTS& timeouts) {
    *written = 0;
    const std::vector<std::uint8_t> wire = Encode(static_cast<const std::uint8_t*>(buffer), count);
    const auto limit = WriteLimit(timeouts, count);
    const auto deadline = PortClock::now() + limit.value_or(std::chrono::milliseconds(0));
    std::size_t done = 0;
    // What was written is counted in data bytes; a port that adds bytes on
    // the wire counts a byte as written once all of the wire is.
    auto report = [&] { *written = done == wire.size() ? count : static_cast<DWORD>(done < count ? done : count); };
    while (done < wire.size()) {
        ssize_t n = Send(wire.data() + done, wire.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            const int e = errno;
            report();
            return Fail(e);
        }
        std::optional<PortClock::time_point> until;
        if (limit) {
            if (PortClock::now() >= deadline) break;  // timed out: success with a short count
            until = deadline;
        }
        short revents = 0;
        int r = PollUntil(m_fd, POLLOUT, until, revents);
        if (r < 0 && errno != EINTR) {
            const int e = errno;
            report();
            return Fail(e);
        }
        if (r > 0 && !(revents & POLLOUT)) {
            report();
            return Fail((revents & POLLNVAL) ? EBADF : EIO);
        }
    }
    report();
    return 1;
}

}  // namespace morvane
