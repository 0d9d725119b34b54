// A port whose bytes come and go through one descriptor that poll can wait
// on: a local terminal or a TCP connection. The read and write loops that
// keep the Win32 timeouts are written here once; each kind of port says how
// the bytes it receives become data (line-error marks, Telnet commands) and
// how data goes out.
#pragma once

#include <cstdint>
#include <deque>
#include <sys/types.h>
#include <vector>

#include "PortBackend.h"
#include "ReadTimeouts.h"

namespace morvane {

class PolledPort : public PortBackend {
public:
    BOOL Read(void* buffer, DWORD count, DWORD* read, const COMMTIMEOUTS& timeouts) override;
    BOOL Write(const void* buffer, DWORD count, DWORD* written, const COMMTIMEOUTS& timeouts) override;

protected:
    explicit PolledPort(int fd) : m_fd(fd) {}

    struct Decoded {
        std::size_t delivered = 0;
        // Not 0: the read fails with this code after the bytes delivered.
        int error = 0;
    };
    // Moves data from m_received into `out` (at most `room` bytes); what
    // cannot be decoded yet stays in m_received for the next read.
    virtual Decoded Decode(std::uint8_t* out, std::size_t room);
    // The bytes that go on the wire for `count` data bytes.
    virtual std::vector<std::uint8_t> Encode(const std::uint8_t* data, std::size_t count);
    // True while bytes received earlier wait to become data; the gap limit
    // then runs from the start of a read.
    virtual bool HasPending() const { return !m_received.empty(); }
    // The system calls, as read(2) and write(2) answer.
    virtual ssize_t Receive(void* buffer, std::size_t count);
    virtual ssize_t Send(const void* buffer, std::size_t count);

    // Sets the last error to `code` and returns 0.
    static BOOL Fail(int code);

    int m_fd;
    std::deque<std::uint8_t> m_received;
};

// Waits for `events` on `fd` until `deadline` (none: for ever). Returns as
// poll does.
int PollUntil(int fd, short events, std::optional<PortClock::time_point> deadline, short& revents);

}  // namespace morvane
