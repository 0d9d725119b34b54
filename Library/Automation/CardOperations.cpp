// The write frame accessors and the card operations.
#include "RelayCard.h"
#include "ReportLocations.h"

// A command above TOGGLE is not kept: the frame's command becomes NO_OPERATION and the setter's
// report location is reported. A valid command is stored as it is.
void CRelayCard::SetWriteCommand(BYTE command) {
    if (command <= TOGGLE) {
        m_WriteFrame.Command = command;
        return;
    }
    m_WriteFrame.Command = NO_OPERATION;
    MyErrorMessage(morvane::where::kSetWriteCommandInvalid);
}

// An address above m_MaxAddress is reported, and the frame keeps whatever address it held before.
void CRelayCard::SetWriteAddress(BYTE address) {
    if (address > m_MaxAddress) {
        MyErrorMessage(morvane::where::kSetWriteAddressInvalid);
        return;
    }
    m_WriteFrame.Address = address;
}

// The checksum is recomputed from all three fields just before sending, so the setters may run in
// any order. SendWriteFrame checks command and address again because either may have been refused
// earlier.
BOOL CRelayCard::SendWriteFrame() {
    // Refused without a report: the dialog then shows the previous
    // exchange again, unchanged.
    if (m_WriteFrame.Command > TOGGLE) return 0;
    if (m_WriteFrame.Address > m_MaxAddress) return 0;
    m_WriteFrame.Checksum = RelayChecksum(m_WriteFrame.Command, m_WriteFrame.Address, m_WriteFrame.Data);
    return WriteCommand();
}

// Replaces the whole write frame, checksum included, and has no range check of its own. Each
// caller below checks the address first.
BOOL CRelayCard::SendFrame(BYTE command, BYTE address, BYTE data) {
    m_WriteFrame = MakeRelayFrame(command, address, data);
    return WriteCommand();
}

BOOL CRelayCard::RelayOn(BYTE address, BYTE relay) {
    if (address > m_MaxAddress) return MyErrorMessage(morvane::where::kRelayOnInvalidAddress);
    if (relay < 1 || relay > 8) return MyErrorMessage(morvane::where::kRelayOnInvalidRelay);
    // Relay n is bit n - 1: relay 1 gives 0x01, relay 8 gives 0x80.
    return SendFrame(SET_SINGLE, address, static_cast<BYTE>(1u << (relay - 1)));
}

BOOL CRelayCard::RelayOff(BYTE address, BYTE relay) {
    if (address > m_MaxAddress) return MyErrorMessage(morvane::where::kRelayOffInvalidAddress);
    if (relay < 1 || relay > 8) return MyErrorMessage(morvane::where::kRelayOffInvalidRelay);
    return SendFrame(DEL_SINGLE, address, static_cast<BYTE>(1u << (relay - 1)));
}

BOOL CRelayCard::RelayCardOn(BYTE address) {
    if (address > m_MaxAddress) return MyErrorMessage(morvane::where::kRelayCardOnInvalidAddress);
    // Every relay on is SET_PORT with all eight bits set. The overload without an address sends it
    // to card 0.
    return SendFrame(SET_PORT, address, 0xFF);
}

BOOL CRelayCard::RelayCardOn() { return RelayCardOn(0); }

BOOL CRelayCard::RelayCardOff(BYTE address) {
    if (address > m_MaxAddress) return MyErrorMessage(morvane::where::kRelayCardOffInvalidAddress);
    return SendFrame(SET_PORT, address, 0x00);
}

BOOL CRelayCard::RelayCardOff() { return RelayCardOff(0); }

BOOL CRelayCard::RelayCardToggle(BYTE address, BYTE mask) {
    if (address > m_MaxAddress) return MyErrorMessage(morvane::where::kRelayCardToggleInvalidAddress);
    return SendFrame(TOGGLE, address, mask);
}

// Only the mask form has an overload that goes to address 0; its single argument is the mask, not
// an address.
BOOL CRelayCard::RelayCardToggle(BYTE mask) { return RelayCardToggle(0, mask); }

BOOL CRelayCard::SetRelays(BYTE address, BYTE relays) {
    if (address > m_MaxAddress) return MyErrorMessage(morvane::where::kSetRelaysInvalidAddress);
    return SendFrame(SET_PORT, address, relays);
}

BYTE CRelayCard::GetStatusByte(BYTE address) {
    // Address 0 is refused because a broadcast has no single card whose byte could be read. An
    // error returns MyErrorMessage's value cast to a byte. Otherwise the byte is the read frame's
    // data after the exchange.
    if (address == 0) return static_cast<BYTE>(MyErrorMessage(morvane::where::kGetStatusByteBroadcast));
    if (address > m_MaxAddress) return static_cast<BYTE>(MyErrorMessage(morvane::where::kGetStatusByteInvalidAddress));
    SendFrame(GET_PORT, address, 0);
    return m_ReadFrame.Data;
}

BOOL CRelayCard::SetOptions(BYTE address, BYTE options) {
    if (address > m_MaxAddress) return MyErrorMessage(morvane::where::kSetOptionsInvalidAddress);
    // Only option bytes 0 to 3 are accepted.
    if (options > 3) return MyErrorMessage(morvane::where::kSetOptionsInvalidOptions);
    return SendFrame(SET_OPTION, address, options);
}

BYTE CRelayCard::GetOptions(BYTE address) {
    if (address == 0) return static_cast<BYTE>(MyErrorMessage(morvane::where::kGetOptionsBroadcast));
    if (address > m_MaxAddress) return static_cast<BYTE>(MyErrorMessage(morvane::where::kGetOptionsInvalidAddress));
    SendFrame(GET_OPTION, address, 0);
    return m_ReadFrame.Data;
}
