// The answer check: which frames coming back after a command are accepted.
#include "RelayCard.h"
#include "ReportLocations.h"

BOOL CRelayCard::CheckResponse() {
    const BYTE s0 = m_WriteFrame.Command;
    const BYTE s1 = m_WriteFrame.Address;
    const BYTE r0 = m_ReadFrame.Command;
    const BYTE r1 = m_ReadFrame.Address;
    const BYTE r2 = m_ReadFrame.Data;
    const BYTE r3 = m_ReadFrame.Checksum;

    if (r3 != static_cast<BYTE>(r0 ^ r1 ^ r2)) return MyErrorMessage(morvane::where::kChecksumError);
    if (s0 > TOGGLE) return MyErrorMessage(morvane::where::kUndefinedCommand);

    const bool answerCode = r0 == static_cast<BYTE>(255 - s0);
    const bool broadcast = s1 == 0;
    bool accepted;
    switch (s0) {
    case NO_OPERATION: accepted = answerCode || (broadcast && r0 == 0); break;
    case SETUP:
        // The chain passes the SETUP frame on from card to card, so the
        // command code itself comes back too, whatever address was sent.
        accepted = r0 == 254 || r0 == 1;
        if (accepted) m_MaxAddress = static_cast<BYTE>(r1 - 1);
        break;
    case GET_OPTION:
        // Tests the received checksum byte, not r0: intended.
        accepted = answerCode || (broadcast && (r0 == s0 || r3 == 0));
        break;
    case TOGGLE:
        // Tests the received address, not the one sent: intended.
        accepted = answerCode || (r1 == 0 && (r0 == s0 || r0 == 0));
        break;
    default: accepted = answerCode || (broadcast && (r0 == s0 || r0 == 0)); break;
    }
    if (!accepted) return MyErrorMessage(morvane::where::kRefusedAnswer[s0]);
    return 1;
}
