// The frame protocol's vocabulary, shared by the driver, the dialog and
// relayctl: the frame, the command codes and their names, and the checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct RelayFrame {
    std::uint8_t Command = 0;
    std::uint8_t Address = 0;
    std::uint8_t Data = 0;
    std::uint8_t Checksum = 0;

    friend constexpr bool operator==(const RelayFrame&, const RelayFrame&) = default;
};
static_assert(sizeof(RelayFrame) == 4, "a frame is four bytes on the wire");

enum RelayCommand : std::uint8_t {
    NO_OPERATION = 0,
    SETUP = 1,
    GET_PORT = 2,
    SET_PORT = 3,
    GET_OPTION = 4,
    SET_OPTION = 5,
    SET_SINGLE = 6,
    DEL_SINGLE = 7,
    TOGGLE = 8,
};

inline constexpr std::size_t kRelayCommandCount = TOGGLE + 1;

// The commands' names, indexed by code.
inline constexpr const char* kRelayCommandNames[kRelayCommandCount] = {
    "NO_OPERATION", "SETUP", "GET_PORT", "SET_PORT", "GET_OPTION", "SET_OPTION", "SET_SINGLE", "DEL_SINGLE", "TOGGLE",
};

// The name of a command code, or null for a code that is no command.
constexpr const char* RelayCommandName(std::uint8_t code) {
    return code < kRelayCommandCount ? kRelayCommandNames[code] : nullptr;
}

constexpr std::uint8_t RelayChecksum(std::uint8_t command, std::uint8_t address, std::uint8_t data) {
    return static_cast<std::uint8_t>(command ^ address ^ data);
}

// A frame with its checksum completed.
constexpr RelayFrame MakeRelayFrame(std::uint8_t command, std::uint8_t address, std::uint8_t data) {
    return RelayFrame{command, address, data, RelayChecksum(command, address, data)};
}

// Bytes as every program shows them: two upper-case hex digits each, one
// blank between, "06 01 80 87".
inline std::string RelayBytesHex(const std::uint8_t* bytes, std::size_t count) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) text += ' ';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

inline std::string RelayFrameHex(const RelayFrame& frame) {
    const std::uint8_t bytes[] = {frame.Command, frame.Address, frame.Data, frame.Checksum};
    return RelayBytesHex(bytes, sizeof bytes);
}
