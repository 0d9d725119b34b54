/*
 * Decodes a Telnet stream one byte at a time with a state machine kept in the Decoder, so a
 * command split across Feed calls resumes where it stopped. Data bytes, verbs with their option,
 * and finished subnegotiations reach the handler in arrival order. The free functions build wire
 * bytes the decoder's rules undo: IAC doubled, and NUL after CR while not binary.
 */
#include "TelnetCodec.h"

namespace morvane::telnet {

namespace {
constexpr std::uint8_t kCr = 0x0D;
}

void Decoder::Feed(const std::uint8_t* bytes, std::size_t count, Handler& handler) {
    for (std::size_t i = 0; i < count; ++i) Byte(bytes[i], handler);
}

void Decoder::Byte(std::uint8_t b, Handler& handler) {
    switch (m_state) {
    case State::AfterCr:
        m_state = State::Data;
        // A NUL right after a non-binary CR is the sender's padding and is dropped; any other
        // byte, such as the LF of CR LF, falls through and is handled as data.
        if (b == 0) return;
        [[fallthrough]];
    case State::Data:
        if (b == IAC) {
            m_state = State::Iac;
        } else {
            handler.Data(b);
            if (b == kCr && !m_peerBinary) m_state = State::AfterCr;
        }
        return;
    case State::Iac:
        if (b == IAC) {
            handler.Data(IAC);
            m_state = State::Data;
        } else if (b >= WILL && b <= DONT) {
            m_verb = b;
            m_state = State::Verb;
        } else if (b == SB) {
            m_state = State::SbOption;
        } else {
            // NOP, data mark, break, go ahead, are-you-there and the
            // rest carry nothing for a serial line.
            m_state = State::Data;
        }
        return;
    case State::Verb:
        m_state = State::Data;
        handler.Negotiation(m_verb, b);
        return;
    case State::SbOption:
        m_option = b;
        m_body.clear();
        m_state = State::Sb;
        return;
    case State::Sb:
        // Bytes past kMaxBody are dropped, but IAC is still watched for, so the stream stays in
        // step and IAC SE still ends the subnegotiation.
        if (b == IAC)
            m_state = State::SbIac;
        else if (m_body.size() < kMaxBody)
            m_body.push_back(b);
        return;
    case State::SbIac:
        if (b == IAC) {
            if (m_body.size() < kMaxBody) m_body.push_back(IAC);
            m_state = State::Sb;
        } else if (b == SE) {
            m_state = State::Data;
            handler.Subnegotiation(m_option, m_body);
        } else {
            // A command inside a subnegotiation ends it unfinished; the
            // command itself still counts.
            m_state = State::Iac;
            // For example, IAC WILL inside a subnegotiation: the body is abandoned and WILL goes
            // on to the Verb state.
            Byte(b, handler);
        }
        return;
    }
}

std::vector<std::uint8_t> EncodeData(const std::uint8_t* data, std::size_t count, bool binary) {
    std::vector<std::uint8_t> out;
    // The extra room covers a few doubled or padded bytes; more only makes the vector grow.
    out.reserve(count + 4);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(data[i]);
        if (data[i] == IAC)
            out.push_back(IAC);
        else if (data[i] == kCr && !binary)
            out.push_back(0);
    }
    return out;
}

std::vector<std::uint8_t> Negotiation(std::uint8_t verb, std::uint8_t option) { return {IAC, verb, option}; }

std::vector<std::uint8_t> Subnegotiation(std::uint8_t option, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> out{IAC, SB, option};
    for (std::uint8_t b : body) {
        out.push_back(b);
        if (b == IAC) out.push_back(IAC);
    }
    out.push_back(IAC);
    out.push_back(SE);
    return out;
}

}  // namespace morvane::telnet
