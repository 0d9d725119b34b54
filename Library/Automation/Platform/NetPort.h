// What the two kinds of port on another machine share: a connected TCP
// socket, the calls that move bytes over it, and what a peer that has gone
// looks like.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PolledPort.h"
#include "Sockets.h"

namespace morvane {

// The most bytes a port keeps that no read has taken yet: off the wire and
// not yet decoded, or data waiting for a read. A chain has a few frames in
// flight at most, and a line at 19200 baud brings 4 KB in the 2 s that a
// server may take to answer; a peer that sends more than this while nobody
// reads is flooding.
inline constexpr std::size_t kMaxBuffered = 8192;

class NetPort : public PolledPort {
public:
    BOOL Close() override {
        const int error = sockets::Close(m_fd);
        return error ? Fail(error) : 1;
    }

protected:
    explicit NetPort(sockets::Descriptor fd) : PolledPort(fd) {}

    // The end of the stream is the server gone, never a quiet line.
    std::ptrdiff_t Receive(void* buffer, std::size_t count) override {
        if (m_lost) return sockets::SetError(m_lost), -1;
        const std::ptrdiff_t n = sockets::Receive(m_fd, buffer, count);
        if (n == 0) sockets::SetError(sockets::kConnectionReset);
        if (n <= 0) Lost(sockets::LastError());
        return n == 0 ? -1 : n;
    }
    // A peer that has gone fails the write.
    std::ptrdiff_t Send(const void* buffer, std::size_t count) override {
        // Half of a connection can still take bytes after the server has
        // gone; they would go nowhere.
        if (m_lost) return sockets::SetError(m_lost), -1;
        const std::ptrdiff_t n = sockets::Send(m_fd, buffer, count);
        if (n < 0) Lost(sockets::LastError());
        return n;
    }

    // Moves what has already arrived into m_received without waiting, as
    // long as it holds less than kMaxBuffered: 0, or the error that ended
    // the stream after the bytes before it. `taken`: how many came.
    int TakeArrived(std::size_t& taken) {
        taken = 0;
        while (m_received.size() < kMaxBuffered) {
            std::uint8_t chunk[1024];
            std::size_t want = kMaxBuffered - m_received.size();
            if (want > sizeof chunk) want = sizeof chunk;
            const std::ptrdiff_t n = sockets::Receive(m_fd, chunk, want);
            if (n > 0) {
                m_received.insert(m_received.end(), chunk, chunk + n);
                taken += static_cast<std::size_t>(n);
                continue;
            }
            if (n == 0) return Lost(sockets::kConnectionReset);
            const int error = sockets::LastError();
            if (error == sockets::kInterrupted) continue;
            if (error == sockets::kWouldBlock) return 0;
            return Lost(error);
        }
        return 0;
    }

    // Once the connection has failed, every later call on the port fails
    // with that error: a settings call must not seem to work, nor fail for
    // a reason that is not the real one.
    int Lost(int error) {
        if (error != sockets::kWouldBlock && error != sockets::kInterrupted && m_lost == 0) m_lost = error;
        return error;
    }
    int m_lost = 0;
};

}  // namespace morvane
