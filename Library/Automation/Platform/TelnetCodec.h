// Telnet (RFC 854/855) as a byte stream: data bytes apart from commands on
// the way in, data made safe for the wire on the way out. No socket and no
// clock here, so that every split of a command across reads can be tried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvane::telnet {

inline constexpr std::uint8_t IAC = 255;
inline constexpr std::uint8_t DONT = 254;
inline constexpr std::uint8_t DO = 253;
inline constexpr std::uint8_t WONT = 252;
inline constexpr std::uint8_t WILL = 251;
inline constexpr std::uint8_t SB = 250;
inline constexpr std::uint8_t SE = 240;

inline constexpr std::uint8_t kBinary = 0;
inline constexpr std::uint8_t kEcho = 1;
inline constexpr std::uint8_t kSuppressGoAhead = 3;
// RFC 2217, Com Port Control.
inline constexpr std::uint8_t kComPort = 44;

class Decoder {
public:
    class Handler {
    public:
        virtual void Data(std::uint8_t byte) = 0;
        // WILL, WONT, DO or DONT with its option.
        virtual void Negotiation(std::uint8_t verb, std::uint8_t option) = 0;
        // The bytes between IAC SB option and IAC SE, with IAC IAC undone.
        virtual void Subnegotiation(std::uint8_t option, const std::vector<std::uint8_t>& body) = 0;

    protected:
        ~Handler() = default;
    };

    // Hands every data byte and command of `bytes` to `handler`, in the
    // order they came. A command cut off at the end is finished by the next
    // call.
    void Feed(const std::uint8_t* bytes, std::size_t count, Handler& handler);
    // While the peer does not send binary, a CR it sends is followed by NUL
    // or LF, and the NUL is no data.
    void SetPeerBinary(bool binary) { m_peerBinary = binary; }

private:
    enum class State { Data, AfterCr, Iac, Verb, SbOption, Sb, SbIac };
    // Longer subnegotiations are cut: none that Com Port Control sends
    // comes near, and a peer must not make us hold any amount.
    static constexpr std::size_t kMaxBody = 256;

    void Byte(std::uint8_t b, Handler& handler);

    State m_state = State::Data;
    std::uint8_t m_verb = 0;
    std::uint8_t m_option = 0;
    std::vector<std::uint8_t> m_body;
    bool m_peerBinary = false;
};

// Data for the wire: IAC doubled and, unless we send binary, CR followed by
// NUL.
std::vector<std::uint8_t> EncodeData(const std::uint8_t* data, std::size_t count, bool binary);
std::vector<std::uint8_t> Negotiation(std::uint8_t verb, std::uint8_t option);
// IAC SB option body IAC SE, with IAC in the body doubled.
std::vector<std::uint8_t> Subnegotiation(std::uint8_t option, const std::vector<std::uint8_t>& body);

}  // namespace morvane::telnet
