// The write frame accessors and the card operations.
#include "RelayCard.h"

void CRelayCard::SetWriteCommand(BYTE command) {
    if (command <= TOGGLE) {
        m_WriteFrame.Command = command;
        return;
    }
    m_WriteFrame.Command = NO_OPERATION;
    MyErrorMessage("CRelayCard::SetWriteCommand : invalid command");
}

void CRelayCard::SetWriteAddress(BYTE address) {
    if (address > m_MaxAddress) {
        MyErrorMessage("CRelayCard::SetWriteAddress : invalid card address");
        return;
    }
    m_WriteFrame.Address = address;
}

BOOL CRelayCard::SendWriteFrame() {
    // Refused without a report: the dialog then shows the previous
    // exchange again, unchanged.
    if (m_WriteFrame.Command > TOGGLE) return 0;
    if (m_WriteFrame.Address > m_MaxAddress) return 0;
    m_WriteFrame.Checksum = RelayChecksum(m_WriteFrame.Command, m_WriteFrame.Address, m_WriteFrame.Data);
    return WriteCommand();
}

BOOL CRelayCard::SendFrame(BYTE command, BYTE address, BYTE data) {
    m_WriteFrame = MakeRelayFrame(command, address, data);
    return WriteCommand();
}

BOOL CRelayCard::RelayOn(BYTE address, BYTE relay) {
    if (address > m_MaxAddress) return MyErrorMessage("CRelayCard::RelayOn : invalid card address");
    if (relay < 1 || relay > 8) return MyErrorMessage("CRelayCard::RelayOn : invalid relay number");
    return SendFrame(SET_SINGLE, address, static_cast<BYTE>(1u << (relay - 1)));
}

BOOL CRelayCard::RelayOff(BYTE address, BYTE relay) {
    if (address > m_MaxAddress) return MyErrorMessage("CRelayCard::RelayOff : invalid card address");
    if (relay < 1 || relay > 8) return MyErrorMessage("CRelayCard::RelayOff : invalid relay number");
    return SendFrame(DEL_SINGLE, address, static_cast<BYTE>(1u << (relay - 1)));
}

BOOL CRelayCard::RelayCardOn(BYTE address) {
    if (address > m_MaxAddress) return MyErrorMessage("CRelayCard::RelayCardOn : invalid card address");
    return SendFrame(SET_PORT, address, 0xFF);
}

BOOL CRelayCard::RelayCardOn() { return RelayCardOn(0); }

BOOL CRelayCard::RelayCardOff(BYTE address) {
    if (address > m_MaxAddress) return MyErrorMessage("CRelayCard::RelayCardOff : invalid card address");
    return SendFrame(SET_PORT, address, 0x00);
}

BOOL CRelayCard::RelayCardOff() { return RelayCardOff(0); }

BOOL CRelayCard::RelayCardToggle(BYTE address, BYTE mask) {
    if (address > m_MaxAddress) return MyErrorMessage("CRelayCard::RelayCardToggle : invalid card address");
    return SendFrame(TOGGLE, address, mask);
}

BOOL CRelayCard::RelayCardToggle(BYTE mask) { return RelayCardToggle(0, mask); }

BOOL CRelayCard::SetRelays(BYTE address, BYTE relays) {
    if (address > m_MaxAddress) return MyErrorMessage("CRelayCard::SetRelays : invalid card address");
    return SendFrame(SET_PORT, address, relays);
}

BYTE CRelayCard::GetStatusByte(BYTE address) {
    if (address == 0) return static_cast<BYTE>(MyErrorMessage("CRelayCard::GetStatusByte : no broadcast"));
    if (address > m_MaxAddress)
        return static_cast<BYTE>(MyErrorMessage("CRelayCard::GetStatusByte : invalid card address"));
    SendFrame(GET_PORT, address, 0);
    return m_ReadFrame.Data;
}

BOOL CRelayCard::SetOptions(BYTE address, BYTE options) {
    if (address > m_MaxAddress) return MyErrorMessage("CRelayCard::SetOptions : invalid card address");
    if (options > 3) return MyErrorMessage("CRelayCard::SetOptions : invalid options");
    return SendFrame(SET_OPTION, address, options);
}

BYTE CRelayCard::GetOptions(BYTE address) {
    if (address == 0) return static_cast<BYTE>(MyErrorMessage("CRelayCard::GetOptions : no broadcast"));
    if (address > m_MaxAddress)
        return static_cast<BYTE>(MyErrorMessage("CRelayCard::GetOptions : invalid card address"));
    SendFrame(GET_OPTION, address, 0);
    return m_ReadFrame.Data;
}
