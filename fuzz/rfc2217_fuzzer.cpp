// The rfc2217:// port's receive path: the server's side of the connection
// is played from the input over a socket pair, so that the port's own read
// loops, Telnet decoding and negotiation and subnegotiation handlers take
// whatever a server on the network could send, split as it comes, while
// the port is opened, asked for its settings, purged, read and written.
//
// Input: a script of steps, each a control byte c and its payload:
//   c % 10 == 0  the server sends the next n bytes, n = next byte + 1
//   c % 10 == 1  ... the same n bytes (c / 10 + 1) * 16 times: a flood
//   c % 10 == 2  the server closes its side for sending
//   c % 10 == 3  Negotiate
//   c % 10 == 4  GetState
//   c % 10 == 5  SetState with 19200 8N1, or 9600 when the next byte is odd
//   c % 10 == 6  Purge, the flags from the next byte
//   c % 10 == 7  an immediate read of (next byte % 64 + 1) bytes
//   c % 10 == 8  a read with short interval and total limits, of as many
//   c % 10 == 9  a write of the next (next byte % 16) bytes
// A payload cut short by the end of the input is used as it is.
//
// Every call must end within its own limit (the answer limit, the read's
// deadline, the immediate read's few milliseconds) plus a margin for the
// instrumented build; a read brings at most what was asked for; a write
// whose wire has room is written whole, and its bytes on the wire decode
// back to what was written (as binary or as plain Telnet data, whichever
// the port sends by then).
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>

#include "FuzzSupport.h"
#include "Rfc2217Port.h"
#include "TelnetCodec.h"

namespace {

using morvane::PortClock;
using namespace std::chrono_literals;

// Short, so that an input runs many waits: the limits are the port's own,
// only their length is the fuzzer's.
constexpr auto kAnswerLimit = 3ms;
// What an instrumented call may take beyond its limit on a busy machine.
constexpr auto kMargin = 1500ms;
constexpr std::size_t kMaxSteps = 64;

long long Ms(PortClock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The data in what the server reads, commands apart, as a server decodes it
// whose peer sends binary or not.
struct Wire : morvane::telnet::Decoder::Handler {
    std::vector<std::uint8_t> data;
    bool commands = false;
    void Data(std::uint8_t byte) override { data.push_back(byte); }
    void Negotiation(std::uint8_t, std::uint8_t) override { commands = true; }
    void Subnegotiation(std::uint8_t, const std::vector<std::uint8_t>&) override { commands = true; }
};

bool DecodesTo(const std::vector<std::uint8_t>& raw, const std::vector<std::uint8_t>& data, bool binary) {
    morvane::telnet::Decoder decoder;
    decoder.SetPeerBinary(binary);
    Wire wire;
    decoder.Feed(raw.data(), raw.size(), wire);
    return !wire.commands && wire.data == data;
}

class Script {
public:
    Script(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool More() const { return m_pos < m_size; }
    std::uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    std::vector<std::uint8_t> Bytes(std::size_t n) {
        if (n > m_size - m_pos) n = m_size - m_pos;
        std::vector<std::uint8_t> out(m_data + m_pos, m_data + m_pos + n);
        m_pos += n;
        return out;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

// Sends what the socket takes now; a server whose bytes do not fit waits in
// TCP, which the port cannot tell from bytes not yet sent.
void ServerSends(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::vector<std::uint8_t> ServerReads(int fd) {
    std::vector<std::uint8_t> raw;
    std::uint8_t buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return raw;
        raw.insert(raw.end(), buf, buf + n);
    }
}

void CheckTime(const char* call, PortClock::time_point start, PortClock::duration limit) {
    const auto took = PortClock::now() - start;
    FUZZ_CHECK(took <= limit + kMargin, std::string(call) + " took " + std::to_string(Ms(took)) + " ms, its limit is " +
                                            std::to_string(Ms(limit)) + " ms");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    const int server = fds[1];
    morvane::Rfc2217Port port(fds[0], kAnswerLimit);

    Script script(data, size);
    for (std::size_t step = 0; step < kMaxSteps && script.More(); ++step) {
        const std::uint8_t c = script.Byte();
        const auto start = PortClock::now();
        switch (c % 10) {
        case 0: ServerSends(server, script.Bytes(std::size_t(script.Byte()) + 1)); break;
        case 1: {
            const auto unit = script.Bytes(std::size_t(script.Byte()) + 1);
            std::vector<std::uint8_t> flood;
            for (int i = 0; i < (c / 10 + 1) * 16; ++i) flood.insert(flood.end(), unit.begin(), unit.end());
            ServerSends(server, flood);
            break;
        }
        case 2: ::shutdown(server, SHUT_WR); break;
        case 3:
            port.Negotiate();
            CheckTime("Negotiate", start, kAnswerLimit);
            break;
        case 4: {
            DCB dcb;
            port.GetState(dcb);
            CheckTime("GetState", start, kAnswerLimit);
            break;
        }
        case 5: {
            DCB dcb;
            dcb.BaudRate = (script.Byte() & 1) ? 9600 : 19200;
            dcb.ByteSize = 8;
            dcb.Parity = NOPARITY;
            dcb.StopBits = ONESTOPBIT;
            dcb.fDtrControl = DTR_CONTROL_ENABLE;
            port.SetState(dcb);
            CheckTime("SetState", start, kAnswerLimit);
            break;
        }
        case 6:
            port.Purge(script.Byte() & (PURGE_RXCLEAR | PURGE_TXCLEAR));
            CheckTime("Purge", start, kAnswerLimit);
            break;
        case 7:
        case 8: {
            const DWORD count = script.Byte() % 64 + 1;
            const bool immediate = c % 10 == 7;
            const COMMTIMEOUTS timeouts = immediate ? COMMTIMEOUTS{MAXDWORD, 0, 0, 0, 0} : COMMTIMEOUTS{1, 0, 2, 0, 0};
            std::uint8_t buf[64];
            DWORD got = 0;
            port.Read(buf, count, &got, timeouts);
            FUZZ_CHECK(got <= count, "a read of " + std::to_string(count) + " brought " + std::to_string(got));
            CheckTime(immediate ? "an immediate read" : "a read", start,
                      immediate ? morvane::kImmediateTime : std::chrono::milliseconds(2));
            break;
        }
        case 9: {
            const auto bytes = script.Bytes(script.Byte() % 16);
            DWORD done = 0;
            const BOOL ok = port.Write(bytes.data(), static_cast<DWORD>(bytes.size()), &done, COMMTIMEOUTS{});
            FUZZ_CHECK(done <= bytes.size(), "a write counted more than it was given");
            // A port that has lost its connection fails the write; else the
            // pair has room and all of it goes, and nothing else: the port
            // sends its commands while it reads or waits, never in a write.
            if (ok) {
                FUZZ_CHECK(done == bytes.size(), "a write with room went out short");
                const auto raw = ServerReads(server);
                FUZZ_CHECK(DecodesTo(raw, bytes, true) || DecodesTo(raw, bytes, false),
                           "the wire does not carry the data written");
            }
            break;
        }
        }
        ServerReads(server);
    }

    port.Close();
    ::close(server);
    return 0;
}
