/*
 * Wraps POSIX terminal descriptors. LineEnd owns one descriptor, moves but never copies it, and
 * reads with poll under both a silence timeout and an overall limit. PtyLine opens a
 * pseudo-terminal pair with openpty, keeps the master as the test's end, and records the slave's
 * path for the driver to open. Settings are read and changed on the slave side. Free helpers set
 * raw 19200 mode and compare two termios field by field.
 */
#include "PtyLine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <unistd.h>

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// ---- LineEnd ----

LineEnd LineEnd::Open(const std::string& path) {
    return LineEnd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
}

LineEnd& LineEnd::operator=(LineEnd&& other) noexcept {
    if (this != &other) {
        // The self-assignment check keeps this from closing the descriptor it is about to take
        // over.
        Close();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

void LineEnd::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

std::vector<TimedByte> LineEnd::ReadTimed(std::size_t count, milliseconds quiet, milliseconds limit) {
    std::vector<TimedByte> got;
    const auto end = Clock::now() + limit;
    auto last = Clock::now();
    while (got.size() < count && m_fd >= 0) {
        const auto now = Clock::now();
        // The wait ends at the earlier of the overall limit and `quiet` after the last byte, or
        // after the start. Example: with quiet 100 ms and a byte at 50 ms, reading stops at 150 ms
        // if nothing follows.
        const auto until = std::min(end, last + quiet);
        if (now >= until) break;
        pollfd p{m_fd, POLLIN, 0};
        // duration_cast truncates, so 0.4 ms would become a zero poll that spins; adding 1 makes
        // it 1 ms.
        const auto ms = std::chrono::duration_cast<milliseconds>(until - now).count() + 1;
        // A timeout or a failed poll loops back to recheck the clock, and the check above ends the
        // loop.
        if (::poll(&p, 1, static_cast<int>(ms)) <= 0) continue;
        if (!(p.revents & POLLIN)) break;  // hung up or failed
        std::uint8_t buffer[256];
        // Asks for no more than is still wanted, so bytes past `count` stay on the line for the
        // next read.
        const ssize_t n = ::read(m_fd, buffer, std::min(sizeof buffer, count - got.size()));
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        last = Clock::now();
        // Every byte from one read shares the same time stamp.
        for (ssize_t i = 0; i < n; ++i) got.push_back({buffer[i], last});
    }
    return got;
}

Bytes LineEnd::Read(std::size_t count, milliseconds quiet, milliseconds limit) {
    Bytes bytes;
    for (const auto& t : ReadTimed(count, quiet, limit)) bytes.push_back(t.byte);
    return bytes;
}

bool LineEnd::Write(const Bytes& bytes, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // The deadline is checked only while the line is full; each poll waits at most 20 ms
            // for room before the write is tried again.
            if (Clock::now() >= deadline) return false;
            pollfd p{m_fd, POLLOUT, 0};
            ::poll(&p, 1, 20);
        } else {
            return false;
        }
    }
    return true;
}

Bytes LineEnd::Drain() {
    Bytes out;
    std::uint8_t buffer[4096];
    pollfd p{m_fd, POLLIN, 0};
    // A zero poll timeout takes only bytes already waiting and stops at the first empty check.
    while (m_fd >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

bool LineEnd::FarEndOpen() const {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    // A failed poll counts as closed; POLLHUP on the master means no process holds the slave open.
    return !(p.revents & POLLHUP);
}

bool LineEnd::GetSettings(termios& t) const { return ::tcgetattr(m_fd, &t) == 0; }

bool LineEnd::SetSettings(const termios& t) { return ::tcsetattr(m_fd, TCSANOW, &t) == 0; }

// ---- settings ----

void MakeRawAt19200(termios& t) {
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, B19200);
    ::cfsetospeed(&t, B19200);
}

bool SameLine(const termios& a, const termios& b) {
    // The named fields are compared one by one, so padding and other bytes of the struct play no
    // part.
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           a.c_line == b.c_line && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// ---- PtyLine ----

PtyLine::PtyLine(SlaveHolder holder) {
    int master = -1;
    int slave = -1;
    char name[256] = {};
    // name receives the slave's path, which Path() returns to the driver.
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    m_master = LineEnd(master);
    m_slave = LineEnd(slave);
    m_path = name;
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    if (holder == DriverOnly) m_slave.Close();
}

// Giving timeout as both quiet and limit makes the limit the one that binds, since a quiet period
// can only end at or after it.
Bytes PtyLine::Read(std::size_t count, milliseconds timeout) { return m_master.Read(count, timeout, timeout); }

bool PtyLine::Write(const Bytes& bytes, milliseconds timeout) { return m_master.Write(bytes, timeout); }

termios PtyLine::Settings() const {
    termios t{};
    // With the slave side closed (DriverOnly), tcgetattr fails and the zero-initialised termios is
    // returned.
    m_slave.GetSettings(t);
    return t;
}

void PtyLine::MakeRaw() {
    termios t = Settings();
    MakeRawAt19200(t);
    m_slave.SetSettings(t);
}

void PtyLine::CloseMaster() { m_master.Close(); }
