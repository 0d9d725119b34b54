/*
 * Passes one host frame along the cards in order and collects the frames sent back, each with the
 * number of cards it went through, which the chain uses to delay it. A SETUP rewrites the frame
 * for the next card; an answer, an error or a held broadcast ends the walk. A frame that gets past
 * every card comes back as it finally stands. Act carries out the relay and option commands on one
 * card's state.
 */
#include "ChainModel.h"

namespace morvane::sim::detail {
namespace {

constexpr std::uint8_t kSetup = 1;
constexpr std::uint8_t kLastCommand = 8;
constexpr std::uint8_t kErrorAnswer = 255;
constexpr std::uint8_t kIgnoreBroadcast = 0x01;
constexpr std::uint8_t kHoldBroadcast = 0x02;
constexpr std::uint8_t kKnownOptions = kIgnoreBroadcast | kHoldBroadcast;

// Carries out a command 0 to 8 (SETUP excepted) and gives the data byte of
// the card's answer.
std::uint8_t Act(CardState& card, std::uint8_t command, std::uint8_t data) {
    switch (command) {
    case 2:  // GET_PORT
        return card.relays;
    case 3:  // SET_PORT
        card.relays = data;
        return card.relays;
    case 4:  // GET_OPTION
        return card.options;
    case 5:  // SET_OPTION
        // Only bits 0 and 1 are stored: data 0xFF reads back as 3.
        card.options = data & kKnownOptions;
        return card.options;
    case 6:  // SET_SINGLE
        card.relays |= data;
        return card.relays;
    case 7:  // DEL_SINGLE
        card.relays &= static_cast<std::uint8_t>(~data);
        return card.relays;
    case 8:  // TOGGLE
        card.relays ^= data;
        return card.relays;
    // Within Process only command 0 reaches here: SETUP is handled before Act and commands above 8
    // are refused.
    default:  // NO_OPERATION
        return 0;
    }
}

}  // namespace

ChainModel::ChainModel(int cards, std::uint8_t version)
    : m_cards(static_cast<std::size_t>(cards)), m_version(version) {}

// E.g. 3 fresh cards and SETUP with address 1: the cards take 1, 2 and 3 and answer after 1, 2 and
// 3 cards, and SETUP with address 4 returns tagged 3, giving four frames.
std::vector<ModelOutput> ChainModel::Process(const Frame& in) {
    std::vector<ModelOutput> out;
    Frame frame = in;
    const int count = static_cast<int>(m_cards.size());
    for (int k = 0; k < count; ++k) {
        CardState& card = m_cards[static_cast<std::size_t>(k)];
        const int seen = k + 1;
        const std::uint8_t command = frame[0];
        const std::uint8_t address = frame[1];
        // Checked against the frame as this card receives it, after any SETUP rewrite by earlier
        // cards.
        const bool checksumOk = ChecksumOf(frame[0], frame[1], frame[2]) == frame[3];

        // An unaddressed card passes on even a frame with a bad checksum.
        if (!card.addressed && !(command == kSetup && checksumOk)) continue;  // a card without an address only relays
        if (!checksumOk) {
            out.push_back({MakeFrame(kErrorAnswer, card.address, 0), seen});
            return out;
        }
        if (command == kSetup) {
            card.addressed = true;
            card.address = address;
            out.push_back({MakeFrame(254, address, m_version), seen});
            frame = MakeFrame(kSetup, static_cast<std::uint8_t>(address + 1), 0);
            continue;
        }
        if (address == 0) {
            if (!(card.options & kIgnoreBroadcast)) {
                if (command > kLastCommand) {
                    out.push_back({MakeFrame(kErrorAnswer, card.address, 0), seen});
                    return out;
                }
                Act(card, command, frame[2]);
            }
            // A card holding broadcasts stops the frame without an answer, so the result can be
            // empty.
            if (card.options & kHoldBroadcast) return out;
            continue;
        }
        if (address != card.address) continue;
        if (command > kLastCommand) {
            out.push_back({MakeFrame(kErrorAnswer, card.address, 0), seen});
            return out;
        }
        const std::uint8_t data = Act(card, command, frame[2]);
        out.push_back({MakeFrame(static_cast<std::uint8_t>(255 - command), card.address, data), seen});
        return out;
    }
    // Reached only when no card answered or stopped the frame; it is tagged with every card.
    out.push_back({frame, count});
    return out;
}

}  // namespace morvane::sim::detail
