#include "PolledPort.h"

#include "Platform.h"

namespace morvane {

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
    std::size_t wire = 0;
    while (got < count && error == 0) {
        const auto deadline = ReadDeadline(rule, start, lastByte);
        if (!rule.immediate && deadline && PortClock::now() >= *deadline) break;
        if (rule.immediate && (wire >= kImmediateWireBytes || PortClock::now() - start >= kImmediateTime)) break;
        sockets::Readiness readiness{};
        int r = sockets::WaitUntil(m_fd, sockets::Direction::In, deadline, readiness);
        if (r < 0) {
            if (sockets::LastError() == sockets::kInterrupted) continue;
            error = sockets::LastError();
            break;
        }
        if (r == 0) {
            if (rule.immediate) break;
            continue;  // the deadline check above ends the read
        }
        if (readiness == sockets::Readiness::Ready) {
            std::uint8_t chunk[64];
            std::size_t want = count - got;
            if (want > sizeof chunk) want = sizeof chunk;
            const std::ptrdiff_t n = Receive(chunk, want);
            if (n > 0) {
                wire += static_cast<std::size_t>(n);
                m_received.insert(m_received.end(), chunk, chunk + n);
                const DWORD before = got;
                error = take();
                // Bytes that carry no data (a Telnet command in the middle
                // of a quiet read) do not start the gap limit: the line is
                // still quiet.
                if (got != before || HasPending()) lastByte = PortClock::now();
                continue;
            }
            const int e = sockets::LastError();
            if (n < 0 && (e == sockets::kWouldBlock || e == sockets::kInterrupted)) continue;
            // Readable yet nothing to read: the device or the peer has gone.
            error = (n == 0) ? sockets::kHungUp : e;
            break;
        }
        // Hang-up or error with no data left: an unplugged adapter, a closed
        // pseudo-terminal master or a dropped connection, never a quiet line.
        error = readiness == sockets::Readiness::Invalid ? sockets::kBadDescriptor : sockets::kHungUp;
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
        const std::ptrdiff_t n = Send(wire.data() + done, wire.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        const int e = sockets::LastError();
        if (n < 0 && e == sockets::kInterrupted) continue;
        if (n < 0 && e != sockets::kWouldBlock) {
            report();
            return Fail(e);
        }
        std::optional<PortClock::time_point> until;
        if (limit) {
            if (PortClock::now() >= deadline) break;  // timed out: success with a short count
            until = deadline;
        }
        sockets::Readiness readiness{};
        const int r = sockets::WaitUntil(m_fd, sockets::Direction::Out, until, readiness);
        if (r < 0 && sockets::LastError() != sockets::kInterrupted) {
            const int waitError = sockets::LastError();
            report();
            return Fail(waitError);
        }
        if (r > 0 && readiness != sockets::Readiness::Ready) {
            report();
            return Fail(readiness == sockets::Readiness::Invalid ? sockets::kBadDescriptor : sockets::kHungUp);
        }
    }
    report();
    return 1;
}

}  // namespace morvane
