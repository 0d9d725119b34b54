// The cards themselves, without a line: what the chain sends back to the
// host for one frame, and how far into the chain each frame got.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "CardChain.h"

namespace morvane::sim::detail {

using Frame = std::array<std::uint8_t, 4>;

inline std::uint8_t ChecksumOf(std::uint8_t command, std::uint8_t address, std::uint8_t data) {
    return static_cast<std::uint8_t>(command ^ address ^ data);
}

inline Frame MakeFrame(std::uint8_t command, std::uint8_t address, std::uint8_t data) {
    return {command, address, data, ChecksumOf(command, address, data)};
}

struct ModelOutput {
    Frame frame;
    // Cards the host's frame went through before this one left the chain:
    // each took its processing delay.
    int cards;
};

class ChainModel {
public:
    ChainModel(int cards, std::uint8_t version);

    // The frames that come back to the host, in order, for one frame sent.
    std::vector<ModelOutput> Process(const Frame& frame);
    const std::vector<CardState>& Cards() const { return m_cards; }

private:
    std::vector<CardState> m_cards;
    std::uint8_t m_version;
};

}  // namespace morvane::sim::detail
