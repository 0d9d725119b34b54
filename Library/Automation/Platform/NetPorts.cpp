#include "NetPorts.h"

#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform.h"
#include "PolledPort.h"
#include "Sockets.h"
#include "TelnetCodec.h"

namespace morvane {

namespace {

#if !defined(_WIN32)
// Tells a settings record filled by an rfc2217:// port from a terminal's.
// Windows' own record has no room for it, and no terminal to tell it from.
constexpr DWORD kRemoteSnapshot = 0x7266'6332;  // "rfc2"
#endif

BOOL Fail(int code) {
    SetLastError(static_cast<DWORD>(code));
    return 0;
}

struct AddressList {
    addrinfo* head = nullptr;
    ~AddressList() {
        if (head) ::freeaddrinfo(head);
    }
};

// A name lookup can wait on a DNS server for much longer than the connect
// may take, and getaddrinfo has no timeout: it runs on a thread of its own,
// which is left to finish alone when the time is up.
int LookUp(const std::string& host, const std::string& service, const addrinfo& hints, PortClock::time_point deadline,
           AddressList& out) {
    struct Lookup {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        int rc = 0;
        int systemError = 0;
        addrinfo* head = nullptr;
        ~Lookup() {
            if (head) ::freeaddrinfo(head);
        }
    };
    auto lookup = std::make_shared<Lookup>();
    auto run = [lookup, host, service, hints] {
        addrinfo* head = nullptr;
        const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &head);
        const int systemError = sockets::LastError();
        std::lock_guard lock(lookup->mutex);
        lookup->rc = rc;
        lookup->systemError = systemError;
        lookup->head = head;
        lookup->finished = true;
        lookup->done.notify_all();
    };
    try {
        std::thread(run).detach();
    } catch (...) {
        run();  // no thread to be had: wait as long as the resolver takes
    }
    std::unique_lock lock(lookup->mutex);
    if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; })) return sockets::kTimedOut;
    if (lookup->rc != 0) return sockets::ResolverError(lookup->rc, lookup->systemError);
    out.head = lookup->head;
    lookup->head = nullptr;
    return 0;
}

int Resolve(const NetEndpoint& endpoint, PortClock::time_point deadline, AddressList& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    const std::string service = std::to_string(endpoint.port);
    // An address needs no resolver and no thread.
    const int rc = ::getaddrinfo(endpoint.host.c_str(), service.c_str(), &hints, &out.head);
    if (rc == 0) return 0;
    if (rc != EAI_NONAME) return sockets::ResolverError(rc, sockets::LastError());
    hints.ai_flags = AI_NUMERICSERV;
    return LookUp(endpoint.host, service, hints, deadline, out);
}

// Tries each address in turn, each with its share of the time left.
int Connect(const AddressList& addresses, PortClock::time_point deadline, sockets::Descriptor& fd) {
    int left = 0;
    for (const addrinfo* a = addresses.head; a; a = a->ai_next) ++left;
    int error = sockets::kTimedOut;
    for (const addrinfo* a = addresses.head; a; a = a->ai_next, --left) {
        const auto now = PortClock::now();
        if (now >= deadline) return sockets::kTimedOut;
        const auto until = now + (deadline - now) / left;
        error = sockets::Connect(a->ai_family, a->ai_addr, a->ai_addrlen, until, fd);
        if (error == 0) return 0;
    }
    return error;
}

// What raw TCP and Telnet share: the socket calls, and what a peer that
// has gone looks like.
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

    // Moves what has already arrived into m_received without waiting: 0, or
    // the error that ended the stream after the bytes before it.
    int TakeArrived() {
        for (;;) {
            std::uint8_t chunk[256];
            const std::ptrdiff_t n = sockets::Receive(m_fd, chunk, sizeof chunk);
            if (n > 0) {
                m_received.insert(m_received.end(), chunk, chunk + n);
                continue;
            }
            if (n == 0) return Lost(sockets::kConnectionReset);
            const int error = sockets::LastError();
            if (error == sockets::kInterrupted) continue;
            if (error == sockets::kWouldBlock) return 0;
            return Lost(error);
        }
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

// socket://: the bytes and nothing else. The server's configuration sets the
// line; the settings record is kept so that it reads back as it was written
// and a restore is harmless.
class SocketPort final : public NetPort {
public:
    explicit SocketPort(sockets::Descriptor fd) : NetPort(fd) {
        m_record.fBinary = 1;
        m_record.fDtrControl = DTR_CONTROL_ENABLE;
        m_record.fRtsControl = RTS_CONTROL_ENABLE;
    }

    BOOL GetState(DCB& dcb) override {
        if (m_lost) return Fail(m_lost);
        const DWORD length = dcb.DCBlength;
        dcb = m_record;
        dcb.DCBlength = length;
        return 1;
    }
    BOOL SetState(const DCB& dcb) override {
        if (m_lost) return Fail(m_lost);
        m_record = dcb;
        return 1;
    }
    // What the server still holds for us cannot be reached; what has
    // arrived here is dropped. Nothing can be taken back from TCP.
    BOOL Purge(DWORD flags) override {
        if (m_lost) return Fail(m_lost);
        if (!(flags & PURGE_RXCLEAR)) return 1;
        const int error = TakeArrived();
        m_received.clear();
        return error ? Fail(error) : 1;
    }

private:
    DCB m_record;
};

// rfc2217://: Telnet with Com Port Control. We offer to send Com Port
// Control commands (WILL COM-PORT-OPTION) and binary transfer both ways, and
// accept suppressed go-aheads; every other option the server offers or asks
// for is refused. The line's settings are set and read with SET-BAUDRATE,
// SET-DATASIZE, SET-PARITY and SET-STOPSIZE, whose answers the server must
// send; the modem lines and flow control are left alone, as some servers
// (ser2net on a pseudo-terminal) never answer those.
class Rfc2217Port final : public NetPort, private telnet::Decoder::Handler {
public:
    explicit Rfc2217Port(sockets::Descriptor fd) : NetPort(fd) {
        m_record.fBinary = 1;
        m_record.fDtrControl = DTR_CONTROL_ENABLE;
        m_record.fRtsControl = RTS_CONTROL_ENABLE;
    }

    // 0 once the server has agreed to Com Port Control, else the error.
    int Negotiate() {
        std::vector<std::uint8_t> offer;
        const std::pair<std::uint8_t, std::uint8_t> wanted[] = {{telnet::WILL, telnet::kComPort},
                                                                {telnet::WILL, telnet::kBinary},
                                                                {telnet::DO, telnet::kBinary},
                                                                {telnet::WILL, telnet::kSuppressGoAhead},
                                                                {telnet::DO, telnet::kSuppressGoAhead}};
        for (auto [verb, option] : wanted) {
            (verb == telnet::WILL ? m_us : m_him)[option] = kWantYes;
            auto bytes = telnet::Negotiation(verb, option);
            offer.insert(offer.end(), bytes.begin(), bytes.end());
        }
        SendControl(offer);
        const int e = WaitFor([&] { return m_us[telnet::kComPort] != kWantYes; }, PortClock::now() + kAnswerLimit);
        if (e == sockets::kTimedOut || (e == 0 && m_us[telnet::kComPort] != kYes))
            return sockets::kProtocolNotSupported;
        return e;
    }

    BOOL GetState(DCB& dcb) override {
        if (m_lost) return Fail(m_lost);
        std::vector<std::uint8_t> out;
        for (std::uint8_t code : kLineCommands) Ask(code, 0, out);
        SendControl(out);
        if (const int e = WaitForAnswers(kLineCommands)) return Fail(e);

        DCB d = m_record;
        d.BaudRate = m_answers[kSetBaudRate].value;
        const std::uint32_t size = m_answers[kSetDataSize].value;
        const std::uint32_t parity = m_answers[kSetParity].value;
        const std::uint32_t stop = m_answers[kSetStopSize].value;
        if (size < 5 || size > 8 || parity < 1 || parity > 5 || stop < 1 || stop > 3) return Fail(sockets::kBadAnswer);
        d.ByteSize = static_cast<BYTE>(size);
        d.Parity = static_cast<BYTE>(parity - 1);
        d.StopBits = stop == 1 ? ONESTOPBIT : stop == 2 ? TWOSTOPBITS : ONE5STOPBITS;
        d.DCBlength = dcb.DCBlength;
#if !defined(_WIN32)
        d.SnapshotKind = kRemoteSnapshot;
#endif
        dcb = d;
        return 1;
    }

    BOOL SetState(const DCB& dcb) override {
        if (m_lost) return Fail(m_lost);
        if (dcb.BaudRate == 0 || dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > SPACEPARITY ||
            dcb.StopBits > TWOSTOPBITS)
            return Fail(sockets::kInvalidArgument);
        // Flow control and the modem lines stay as the server has them;
        // a record that asks for them is refused rather than half applied.
        if (dcb.fOutxCtsFlow || dcb.fOutxDsrFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE || dcb.fOutX || dcb.fInX ||
            dcb.fDsrSensitivity || dcb.fNull || dcb.fErrorChar || dcb.fDtrControl != DTR_CONTROL_ENABLE)
            return Fail(sockets::kInvalidArgument);
        const std::uint32_t stop = dcb.StopBits == ONESTOPBIT ? 1 : dcb.StopBits == TWOSTOPBITS ? 2 : 3;
        const std::uint32_t wanted[] = {dcb.BaudRate, dcb.ByteSize, dcb.Parity + 1u, stop};
        std::vector<std::uint8_t> out;
        for (int i = 0; i < 4; ++i) Ask(kLineCommands[i], wanted[i], out);
        SendControl(out);
        if (const int e = WaitForAnswers(kLineCommands)) return Fail(e);
        // The server answers with what the line now runs at.
        for (int i = 0; i < 4; ++i)
            if (m_answers[kLineCommands[i]].value != wanted[i]) return Fail(sockets::kInvalidArgument);
        m_record = dcb;
        return 1;
    }

    // The server's buffers are purged with PURGE-DATA; its answer comes
    // behind every byte it sent before, so what came before the answer is
    // dropped, and what comes after it is new.
    BOOL Purge(DWORD flags) override {
        if (m_lost) return Fail(m_lost);
        const std::uint32_t what = ((flags & PURGE_RXCLEAR) ? 1u : 0u) | ((flags & PURGE_TXCLEAR) ? 2u : 0u);
        if (what == 0) return 1;
        std::vector<std::uint8_t> out;
        Ask(kPurgeData, what, out);
        SendControl(out);
        const std::uint8_t purge[] = {kPurgeData};
        const int e = WaitForAnswers(purge);
        if (e == sockets::kTimedOut) {
            // No answer: what has come so far goes all the same.
            if (what & 1) m_data.clear();
            return 1;
        }
        return e ? Fail(e) : 1;
    }

protected:
    Decoded Decode(std::uint8_t* out, std::size_t room) override {
        Parse();
        Decoded d;
        while (d.delivered < room && !m_data.empty()) {
            out[d.delivered++] = m_data.front();
            m_data.pop_front();
        }
        if (d.delivered == 0 && m_sendError) d.error = m_sendError;
        return d;
    }
    bool HasPending() const override { return !m_data.empty(); }
    std::vector<std::uint8_t> Encode(const std::uint8_t* data, std::size_t count) override {
        return telnet::EncodeData(data, count, m_us[telnet::kBinary] == kYes);
    }

private:
    // RFC 1143's states of one side of an option.
    enum : std::uint8_t { kNo = 0, kYes, kWantYes };
    // Com Port Control command codes; the server answers code + 100.
    static constexpr std::uint8_t kSetBaudRate = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4, kPurgeData = 12;
    static constexpr std::uint8_t kLineCommands[4] = {kSetBaudRate, kSetDataSize, kSetParity, kSetStopSize};
    static constexpr std::uint8_t kServerOffset = 100;

    struct Answer {
        unsigned asked = 0;
        unsigned answered = 0;
        std::uint32_t value = 0;
    };

    void Ask(std::uint8_t code, std::uint32_t value, std::vector<std::uint8_t>& out) {
        std::vector<std::uint8_t> body{code};
        if (code == kSetBaudRate) {
            for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<std::uint8_t>(value >> shift));
        } else {
            body.push_back(static_cast<std::uint8_t>(value));
        }
        auto bytes = telnet::Subnegotiation(telnet::kComPort, body);
        out.insert(out.end(), bytes.begin(), bytes.end());
        ++m_answers[code].asked;
    }

    template <std::size_t N>
    int WaitForAnswers(const std::uint8_t (&codes)[N]) {
        return WaitFor(
            [&] {
                for (std::uint8_t c : codes)
                    if (m_answers[c].answered < m_answers[c].asked) return false;
                return true;
            },
            PortClock::now() + kAnswerLimit);
    }

    // Reads and handles what the server sends until `done` or `deadline`:
    // 0, kTimedOut, or the error that ended the connection. Data that comes
    // meanwhile is kept for the reads.
    int WaitFor(const std::function<bool()>& done, PortClock::time_point deadline) {
        for (;;) {
            Parse();
            if (done()) return 0;
            if (m_sendError) return m_sendError;
            if (PortClock::now() >= deadline) return sockets::kTimedOut;
            sockets::Readiness readiness{};
            const int r = sockets::WaitUntil(m_fd, sockets::Direction::In, deadline, readiness);
            if (r < 0 && sockets::LastError() != sockets::kInterrupted) return sockets::LastError();
            if (r <= 0) continue;
            const int error = TakeArrived();
            Parse();
            if (done()) return 0;
            if (error) return error;
        }
    }

    void Parse() {
        if (m_received.empty()) return;
        const std::vector<std::uint8_t> wire(m_received.begin(), m_received.end());
        m_received.clear();
        m_decoder.Feed(wire.data(), wire.size(), *this);
    }

    // Our side of the negotiation, written whole: a few bytes at a time,
    // and the server reads them, so a wait for room is short or the
    // connection is gone.
    void SendControl(const std::vector<std::uint8_t>& bytes) {
        const auto deadline = PortClock::now() + kAnswerLimit;
        std::size_t done = 0;
        while (done < bytes.size() && m_sendError == 0) {
            const std::ptrdiff_t n = Send(bytes.data() + done, bytes.size() - done);
            const int error = n < 0 ? sockets::LastError() : 0;
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (error == sockets::kInterrupted) {
                continue;
            } else if (error == sockets::kWouldBlock) {
                sockets::Readiness readiness{};
                if (sockets::WaitUntil(m_fd, sockets::Direction::Out, deadline, readiness) == 0)
                    m_sendError = sockets::kTimedOut;
            } else {
                m_sendError = n < 0 ? error : sockets::kHungUp;
            }
        }
    }

    void Data(std::uint8_t byte) override { m_data.push_back(byte); }

    void Negotiation(std::uint8_t verb, std::uint8_t option) override {
        const bool serverSide = verb == telnet::WILL || verb == telnet::WONT;
        std::uint8_t& state = (serverSide ? m_him : m_us)[option];
        const bool supported = option == telnet::kBinary || option == telnet::kSuppressGoAhead ||
                               (!serverSide && option == telnet::kComPort);
        const std::uint8_t agree = serverSide ? telnet::DO : telnet::WILL;
        const std::uint8_t refuse = serverSide ? telnet::DONT : telnet::WONT;
        if (verb == telnet::WILL || verb == telnet::DO) {
            if (state == kNo) {
                if (supported) state = kYes;
                SendControl(telnet::Negotiation(supported ? agree : refuse, option));
            } else if (state == kWantYes) {
                state = kYes;
            }
        } else {
            // A side that is on and is switched off is told it is heard;
            // a refusal of what we asked for needs no answer.
            if (state == kYes) SendControl(telnet::Negotiation(refuse, option));
            state = kNo;
        }
        if (serverSide && option == telnet::kBinary) m_decoder.SetPeerBinary(state == kYes);
    }

    void Subnegotiation(std::uint8_t option, const std::vector<std::uint8_t>& body) override {
        if (option != telnet::kComPort || body.size() < 2 || body[0] < kServerOffset) return;
        const std::uint8_t code = static_cast<std::uint8_t>(body[0] - kServerOffset);
        std::uint32_t value = body[1];
        switch (code) {
        case kSetBaudRate:
            if (body.size() < 5) return;
            value = (std::uint32_t(body[1]) << 24) | (std::uint32_t(body[2]) << 16) | (std::uint32_t(body[3]) << 8) |
                    body[4];
            break;
        case kSetDataSize:
        case kSetParity:
        case kSetStopSize: break;
        case kPurgeData:
            if (value & 1) m_data.clear();
            break;
        default: return;  // line and modem state, flow control, signature: nothing we act on
        }
        m_answers[code].value = value;
        ++m_answers[code].answered;
    }

    std::array<std::uint8_t, 256> m_us{};
    std::array<std::uint8_t, 256> m_him{};
    telnet::Decoder m_decoder;
    std::deque<std::uint8_t> m_data;
    std::array<Answer, 13> m_answers{};
    int m_sendError = 0;
    DCB m_record;
};

}  // namespace

std::unique_ptr<PortBackend> OpenNetPort(const NetEndpoint& endpoint) {
    const auto deadline = PortClock::now() + kConnectLimit;
    AddressList addresses;
    sockets::Descriptor fd{};
    int error = sockets::Start();
    if (error == 0) error = Resolve(endpoint, deadline, addresses);
    if (error == 0) error = Connect(addresses, deadline, fd);
    if (error != 0) {
        Fail(error);
        return nullptr;
    }
    if (endpoint.scheme == NetScheme::Socket) return std::make_unique<SocketPort>(fd);
    auto port = std::make_unique<Rfc2217Port>(fd);
    error = port->Negotiate();
    if (error != 0) {
        port->Close();
        Fail(error);
        return nullptr;
    }
    return port;
}

}  // namespace morvane
