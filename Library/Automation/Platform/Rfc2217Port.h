// rfc2217://: Telnet with Com Port Control. We offer to send Com Port
// Control commands (WILL COM-PORT-OPTION) and binary transfer both ways, and
// accept suppressed go-aheads; every other option the server offers or asks
// for is refused. The line's settings are set and read with SET-BAUDRATE,
// SET-DATASIZE, SET-PARITY and SET-STOPSIZE, whose answers the server must
// send; the modem lines and flow control are left alone, as some servers
// (ser2net on a pseudo-terminal) never answer those.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "NetPort.h"
#include "TelnetCodec.h"

namespace morvane {

class Rfc2217Port final : public NetPort, private telnet::Decoder::Handler {
public:
    // `answerLimit`: how long the server may take to answer the negotiation
    // and each change or query of the line's settings.
    Rfc2217Port(sockets::Descriptor fd, std::chrono::milliseconds answerLimit);

    // 0 once the server has agreed to Com Port Control, else the error.
    int Negotiate();

    BOOL GetState(DCB& dcb) override;
    BOOL SetState(const DCB& dcb) override;
    // The server's buffers are purged with PURGE-DATA; its answer comes
    // behind every byte it sent before, so what came before the answer is
    // dropped, and what comes after it is new.
    BOOL Purge(DWORD flags) override;

protected:
    Decoded Decode(std::uint8_t* out, std::size_t room) override;
    bool HasPending() const override { return !m_data.empty(); }
    std::vector<std::uint8_t> Encode(const std::uint8_t* data, std::size_t count) override;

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

    void Ask(std::uint8_t code, std::uint32_t value, std::vector<std::uint8_t>& out);
    // Sends `request` and waits until every one of `codes` is answered,
    // within the answer limit.
    template <std::size_t N>
    int Exchange(const std::vector<std::uint8_t>& request, const std::uint8_t (&codes)[N]);
    // Reads and handles what the server sends until `done` or `deadline`:
    // 0, kTimedOut, kFlooded, or the error that ended the connection. Data
    // that comes meanwhile is kept for the reads.
    int WaitFor(const std::function<bool()>& done, PortClock::time_point deadline);
    void Parse();
    // Our side of the negotiation, written whole: a few bytes at a time,
    // and the server reads them, so a wait for room is short or the
    // connection is gone. It waits no longer than the exchange under way
    // may take, and not at all during a read.
    void SendControl(const std::vector<std::uint8_t>& bytes);

    void Data(std::uint8_t byte) override;
    void Negotiation(std::uint8_t verb, std::uint8_t option) override;
    void Subnegotiation(std::uint8_t option, const std::vector<std::uint8_t>& body) override;

    std::chrono::milliseconds m_answerLimit;
    std::array<std::uint8_t, 256> m_us{};
    std::array<std::uint8_t, 256> m_him{};
    telnet::Decoder m_decoder;
    std::deque<std::uint8_t> m_data;
    std::array<Answer, 13> m_answers{};
    int m_sendError = 0;
    // Set while an exchange with the server runs: when it must end.
    std::optional<PortClock::time_point> m_exchangeDeadline;
    // Data came while nobody read, more than kMaxBuffered of it.
    bool m_flooded = false;
    DCB m_record;
};

}  // namespace morvane
