#include "Rfc2217Port.h"

#include "Platform.h"

namespace morvane {

namespace {

#if !defined(_WIN32)
// Tells a settings record filled by an rfc2217:// port from a terminal's.
// Windows' own record has no room for it, and no terminal to tell it from.
constexpr DWORD kRemoteSnapshot = 0x7266'6332;  // "rfc2"
#endif

}  // namespace

// GetState copies these fields from m_record, and SetState refuses any DTR setting but enable, so
// the starting record is one SetState accepts.
Rfc2217Port::Rfc2217Port(sockets::Descriptor fd, std::chrono::milliseconds answerLimit)
    : NetPort(fd), m_answerLimit(answerLimit) {
    m_record.fBinary = 1;
    m_record.fDtrControl = DTR_CONTROL_ENABLE;
    m_record.fRtsControl = RTS_CONTROL_ENABLE;
}

int Rfc2217Port::Negotiate() {
    std::vector<std::uint8_t> offer;
    const std::pair<std::uint8_t, std::uint8_t> wanted[] = {{telnet::WILL, telnet::kComPort},
                                                            {telnet::WILL, telnet::kBinary},
                                                            {telnet::DO, telnet::kBinary},
                                                            {telnet::WILL, telnet::kSuppressGoAhead},
                                                            {telnet::DO, telnet::kSuppressGoAhead}};
    // Marking each offered side kWantYes lets Negotiation take the server's agreement without
    // sending another reply.
    for (auto [verb, option] : wanted) {
        (verb == telnet::WILL ? m_us : m_him)[option] = kWantYes;
        auto bytes = telnet::Negotiation(verb, option);
        offer.insert(offer.end(), bytes.begin(), bytes.end());
    }
    // While m_exchangeDeadline is set, SendControl may wait for room until it, even for replies
    // sent from inside parsing; without it, a full send buffer fails at once.
    const auto deadline = PortClock::now() + m_answerLimit;
    m_exchangeDeadline = deadline;
    SendControl(offer);
    // The wait ends on the server's answer either way: DO sets kYes, DONT sets kNo.
    const int e = WaitFor([&] { return m_us[telnet::kComPort] != kWantYes; }, deadline);
    m_exchangeDeadline.reset();
    // Both silence and refusal are reported as kProtocolNotSupported; other errors pass through.
    if (e == sockets::kTimedOut || (e == 0 && m_us[telnet::kComPort] != kYes)) return sockets::kProtocolNotSupported;
    return e;
}

BOOL Rfc2217Port::GetState(DCB& dcb) {
    if (m_lost) return Fail(m_lost);
    std::vector<std::uint8_t> out;
    // Asking with value 0 is the RFC 2217 query for the current setting.
    for (std::uint8_t code : kLineCommands) Ask(code, 0, out);
    if (const int e = Exchange(out, kLineCommands)) return Fail(e);

    DCB d = m_record;
    d.BaudRate = m_answers[kSetBaudRate].value;
    const std::uint32_t size = m_answers[kSetDataSize].value;
    const std::uint32_t parity = m_answers[kSetParity].value;
    const std::uint32_t stop = m_answers[kSetStopSize].value;
    // The server's parity 1 to 5 becomes DCB parity 0 to 4 (3 gives 2), and stop sizes 1, 2 and 3
    // become one, two and one and a half stop bits.
    if (size < 5 || size > 8 || parity < 1 || parity > 5 || stop < 1 || stop > 3) return Fail(sockets::kBadAnswer);
    d.ByteSize = static_cast<BYTE>(size);
    d.Parity = static_cast<BYTE>(parity - 1);
    d.StopBits = stop == 1 ? ONESTOPBIT : stop == 2 ? TWOSTOPBITS : ONE5STOPBITS;
    // The caller's DCBlength is kept, not the one from m_record.
    d.DCBlength = dcb.DCBlength;
#if !defined(_WIN32)
    d.SnapshotKind = kRemoteSnapshot;
#endif
    dcb = d;
    return 1;
}

BOOL Rfc2217Port::SetState(const DCB& dcb) {
    if (m_lost) return Fail(m_lost);
    // Both checks come before anything is sent, so a refused record sends nothing to the server.
    if (dcb.BaudRate == 0 || dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > SPACEPARITY ||
        dcb.StopBits > TWOSTOPBITS)
        return Fail(sockets::kInvalidArgument);
    // Flow control and the modem lines stay as the server has them;
    // a record that asks for them is refused rather than half applied.
    if (dcb.fOutxCtsFlow || dcb.fOutxDsrFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE || dcb.fOutX || dcb.fInX ||
        dcb.fDsrSensitivity || dcb.fNull || dcb.fErrorChar || dcb.fDtrControl != DTR_CONTROL_ENABLE)
        return Fail(sockets::kInvalidArgument);
    // ONE5STOPBITS is the only value left after the check above, and it maps to 3; NOPARITY (0) is
    // sent as 1.
    const std::uint32_t stop = dcb.StopBits == ONESTOPBIT ? 1 : dcb.StopBits == TWOSTOPBITS ? 2 : 3;
    const std::uint32_t wanted[] = {dcb.BaudRate, dcb.ByteSize, dcb.Parity + 1u, stop};
    std::vector<std::uint8_t> out;
    for (int i = 0; i < 4; ++i) Ask(kLineCommands[i], wanted[i], out);
    if (const int e = Exchange(out, kLineCommands)) return Fail(e);
    // The server answers with what the line now runs at.
    for (int i = 0; i < 4; ++i)
        if (m_answers[kLineCommands[i]].value != wanted[i]) return Fail(sockets::kInvalidArgument);
    m_record = dcb;
    return 1;
}

BOOL Rfc2217Port::Purge(DWORD flags) {
    if (m_lost) return Fail(m_lost);
    // PURGE_RXCLEAR maps to 1 and PURGE_TXCLEAR to 2, so both together send 3.
    const std::uint32_t what = ((flags & PURGE_RXCLEAR) ? 1u : 0u) | ((flags & PURGE_TXCLEAR) ? 2u : 0u);
    if (what == 0) return 1;
    std::vector<std::uint8_t> out;
    Ask(kPurgeData, what, out);
    const std::uint8_t purge[] = {kPurgeData};
    const int e = Exchange(out, purge);
    if (e == sockets::kTimedOut) {
        // No answer: what has come so far goes all the same.
        if (what & 1) m_data.clear();
        return 1;
    }
    return e ? Fail(e) : 1;
}

PolledPort::Decoded Rfc2217Port::Decode(std::uint8_t* out, std::size_t room) {
    // Bytes taken during earlier waits become data before any are delivered.
    Parse();
    Decoded d;
    while (d.delivered < room && !m_data.empty()) {
        out[d.delivered++] = m_data.front();
        m_data.pop_front();
    }
    // A failed control send is reported only once no data is left, so bytes already received still
    // reach the caller.
    if (d.delivered == 0 && m_sendError) d.error = m_sendError;
    return d;
}

std::vector<std::uint8_t> Rfc2217Port::Encode(const std::uint8_t* data, std::size_t count) {
    // The encoding depends on whether our binary side was agreed.
    return telnet::EncodeData(data, count, m_us[telnet::kBinary] == kYes);
}

void Rfc2217Port::Ask(std::uint8_t code, std::uint32_t value, std::vector<std::uint8_t>& out) {
    std::vector<std::uint8_t> body{code};
    // The baud rate goes as four bytes, high byte first: 115200 is sent as 00 01 C2 00. Every
    // other value is one byte.
    if (code == kSetBaudRate) {
        for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<std::uint8_t>(value >> shift));
    } else {
        body.push_back(static_cast<std::uint8_t>(value));
    }
    auto bytes = telnet::Subnegotiation(telnet::kComPort, body);
    out.insert(out.end(), bytes.begin(), bytes.end());
    // Counting per code makes a code asked twice wait for two answers.
    ++m_answers[code].asked;
}

template <std::size_t N>
int Rfc2217Port::Exchange(const std::vector<std::uint8_t>& request, const std::uint8_t (&codes)[N]) {
    // Sending and waiting share one bound of m_answerLimit.
    const auto deadline = PortClock::now() + m_answerLimit;
    m_exchangeDeadline = deadline;
    SendControl(request);
    const int e = WaitFor(
        [&] {
            for (std::uint8_t c : codes)
                if (m_answers[c].answered < m_answers[c].asked) return false;
            return true;
        },
        deadline);
    m_exchangeDeadline.reset();
    return e;
}

int Rfc2217Port::WaitFor(const std::function<bool()>& done, PortClock::time_point deadline) {
    // Commands cost nothing to drop, but a server answers in a few dozen
    // bytes and the line brings a few KB in the whole wait: a wait that has
    // taken this much and is not done is being flooded, and ends at once.
    constexpr std::size_t kFloodBytes = 8 * kMaxBuffered;
    // Only wire bytes taken during this wait count toward kFloodBytes.
    std::size_t wire = 0;
    for (;;) {
        Parse();
        if (done()) return 0;
        // What was dropped cannot be told apart from what is kept: the
        // connection cannot be trusted with another frame.
        if (m_flooded || wire > kFloodBytes) return Lost(sockets::kFlooded);
        if (m_sendError) return m_sendError;
        if (PortClock::now() >= deadline) return sockets::kTimedOut;
        sockets::Readiness readiness{};
        const int r = sockets::WaitUntil(m_fd, sockets::Direction::In, deadline, readiness);
        if (r < 0 && sockets::LastError() != sockets::kInterrupted) return sockets::LastError();
        // A timeout or an interrupted wait loops back, and the deadline check above ends the wait.
        if (r <= 0) continue;
        std::size_t taken = 0;
        const int error = TakeArrived(taken);
        wire += taken;
        // Bytes that came together with an error are parsed first, so an answer that arrived
        // before a hang-up still counts.
        Parse();
        if (done()) return 0;
        if (error) return error;
    }
}

void Rfc2217Port::Parse() {
    if (m_received.empty()) return;
    const std::vector<std::uint8_t> wire(m_received.begin(), m_received.end());
    m_received.clear();
    m_decoder.Feed(wire.data(), wire.size(), *this);
}

void Rfc2217Port::SendControl(const std::vector<std::uint8_t>& bytes) {
    // Outside an exchange, the deadline is now, so a reply that finds no room fails at once with
    // kTimedOut instead of blocking a read.
    const auto deadline = m_exchangeDeadline.value_or(PortClock::now());
    std::size_t done = 0;
    // Once m_sendError is set, no further control bytes are sent.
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
            // A send that returns 0 is taken as a hang-up.
            m_sendError = n < 0 ? error : sockets::kHungUp;
        }
    }
}

void Rfc2217Port::Data(std::uint8_t byte) {
    // Bytes past kMaxBuffered are dropped and the connection is marked flooded; WaitFor then gives
    // up on it.
    if (m_data.size() >= kMaxBuffered) {
        m_flooded = true;
        return;
    }
    m_data.push_back(byte);
}

void Rfc2217Port::Negotiation(std::uint8_t verb, std::uint8_t option) {
    // WILL and WONT concern the server's side (m_him); DO and DONT concern ours (m_us).
    const bool serverSide = verb == telnet::WILL || verb == telnet::WONT;
    std::uint8_t& state = (serverSide ? m_him : m_us)[option];
    const bool supported =
        option == telnet::kBinary || option == telnet::kSuppressGoAhead || (!serverSide && option == telnet::kComPort);
    const std::uint8_t agree = serverSide ? telnet::DO : telnet::WILL;
    const std::uint8_t refuse = serverSide ? telnet::DONT : telnet::WONT;
    if (verb == telnet::WILL || verb == telnet::DO) {
        // A request for an option we hold off is answered: agreed if it is supported, otherwise
        // refused. An answer to our own offer (kWantYes) needs no reply, which keeps the two sides
        // from echoing each other.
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
    // The decoder is told whether the server's side sends in binary.
    if (serverSide && option == telnet::kBinary) m_decoder.SetPeerBinary(state == kYes);
}

void Rfc2217Port::Subnegotiation(std::uint8_t option, const std::vector<std::uint8_t>& body) {
    // The server answers with the request's code plus kServerOffset, and at least one value byte
    // must follow. Anything else is ignored.
    if (option != telnet::kComPort || body.size() < 2 || body[0] < kServerOffset) return;
    const std::uint8_t code = static_cast<std::uint8_t>(body[0] - kServerOffset);
    std::uint32_t value = body[1];
    switch (code) {
    case kSetBaudRate:
        // A baud answer needs four value bytes.
        if (body.size() < 5) return;
        value =
            (std::uint32_t(body[1]) << 24) | (std::uint32_t(body[2]) << 16) | (std::uint32_t(body[3]) << 8) | body[4];
        break;
    case kSetDataSize:
    case kSetParity:
    case kSetStopSize: break;
    case kPurgeData:
        // A purge answer with bit 1 set drops the data received so far.
        if (value & 1) m_data.clear();
        break;
    default: return;  // line and modem state, flow control, signature: nothing we act on
    }
    // The answered count is what Exchange's wait compares with the asked count.
    m_answers[code].value = value;
    ++m_answers[code].answered;
}

}  // namespace morvane
