// A port whose bytes come and go through one descriptor that can be waited
// on: a local terminal (POSIX) or a TCP connection (both systems). The read
// and write loops that keep the Win32 timeouts are written here once; each
// kind of port says how the bytes it receives become data (line-error marks,
// Telnet commands), how data goes out, and which calls move the bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "PortBackend.h"
#include "ReadTimeouts.h"
#include "Sockets.h"

namespace morvane {

class PolledPort : public PortBackend {
public:
    BOOL Read(void* buffer, DWORD count, DWORD* read, const COMMTIMEOUTS& timeouts) override;
    BOOL Write(const void* buffer, DWORD count, DWORD* written, const COMMTIMEOUTS& timeouts) override;

protected:
    explicit PolledPort(sockets::Descriptor fd) : m_fd(fd) {}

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
    // The system calls, as read(2) and write(2) answer, the error left for
    // sockets::LastError().
    virtual std::ptrdiff_t Receive(void* buffer, std::size_t count) = 0;
    virtual std::ptrdiff_t Send(const void* buffer, std::size_t count) = 0;

    // Sets the last error to `code` and returns 0.
    static BOOL Fail(int code);

    sockets::Descriptor m_fd;
    std::deque<std::uint8_t> m_received;
};

}  // namespace morvane
