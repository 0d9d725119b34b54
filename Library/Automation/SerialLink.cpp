// The serial link, the frame exchange and the frame log.
#include "RelayCard.h"

#include "Platform.h"

using morvane::CurrentPlatform;

CRelayCard::~CRelayCard() {
    ClearReadFrames();
    // A port that Release already closed is not touched again: its handle
    // is gone, and a second restore or close could only report noise.
    if (m_bPortClosed) return;
    morvane::Platform& platform = CurrentPlatform();
    if (!platform.SetCommState(m_hComm, &m_OldDcb)) MyErrorMessage("CRelayCard::~CRelayCard : SetCommState");
    if (!platform.SetCommTimeouts(m_hComm, &m_OldTimeouts))
        MyErrorMessage("CRelayCard::~CRelayCard : SetCommTimeouts");
    if (!platform.CloseHandle(m_hComm)) MyErrorMessage("CRelayCard::~CRelayCard : CloseHandle");
}

bool CRelayCard::PortIsOpen() const {
    return m_hComm != 0 && m_hComm != INVALID_HANDLE_VALUE && !m_bPortClosed;
}

BOOL CRelayCard::Init(const char* portName) {
    morvane::Platform& platform = CurrentPlatform();
    // A second Init gives the first port back before it takes the next one.
    // When its settings cannot be restored (Release has reported why), the
    // handle is let go all the same: kept, it would hold the port, its lock
    // and its exclusive use for the life of the process. Release may have
    // failed at the close itself, so a refusal here is no news.
    if (PortIsOpen() && !Release()) {
        platform.CloseHandle(m_hComm);
        m_bPortClosed = true;
    }

    m_hComm = platform.CreateFileA(portName);
    m_bPortClosed = false;
    if (m_hComm == INVALID_HANDLE_VALUE) return MyErrorMessage("CRelayCard::Init : CreateFile");

    // Start from empty records, so that nothing of an earlier port can be
    // restored onto this one if reading its settings fails.
    m_OldDcb = DCB{};
    m_OldDcb.DCBlength = 28;
    m_NewDcb = DCB{};
    m_NewDcb.DCBlength = 28;
    platform.GetCommTimeouts(m_hComm, &m_OldTimeouts);
    m_NewTimeouts = m_OldTimeouts;
    platform.GetCommState(m_hComm, &m_OldDcb);
    m_NewDcb = m_OldDcb;

    m_NewDcb.BaudRate = 19200;
    m_NewDcb.fBinary = 1;
    m_NewDcb.fParity = 1;
    m_NewDcb.fDsrSensitivity = 0;
    m_NewDcb.fErrorChar = 0;
    m_NewDcb.fNull = 0;
    m_NewDcb.fAbortOnError = 1;
    m_NewDcb.ByteSize = 8;
    m_NewDcb.Parity = NOPARITY;
    m_NewDcb.StopBits = ONESTOPBIT;
    // Frames are binary: a data byte or checksum of 0x11 or 0x13 taken as
    // XON or XOFF would be lost from an answer. A fresh Linux terminal has
    // XON/XOFF on by default, so switch it off; hardware flow control stays
    // as found.
    m_NewDcb.fOutX = 0;
    m_NewDcb.fInX = 0;
    if (!platform.SetCommState(m_hComm, &m_NewDcb)) return MyErrorMessage("CRelayCard::Init : SetCommState");

    m_NewTimeouts.ReadIntervalTimeout = 50;
    m_NewTimeouts.ReadTotalTimeoutMultiplier = 50;
    m_NewTimeouts.ReadTotalTimeoutConstant = 250;
    m_NewTimeouts.WriteTotalTimeoutMultiplier = 50;
    m_NewTimeouts.WriteTotalTimeoutConstant = 250;
    if (!platform.SetCommTimeouts(m_hComm, &m_NewTimeouts))
        return MyErrorMessage("CRelayCard::Init : SetCommTimeouts");

    if (!platform.SetCommMask(m_hComm, EV_RXCHAR)) MyErrorMessage("CRelayCard::Init : SetCommMask");

    // Bytes that came in before the port was ours (another program's
    // session, noise while the line was at another speed) answer nothing
    // that we send; left in the port, SETUP would read them as its answers.
    // A port that cannot even do this is gone.
    if (!platform.PurgeComm(m_hComm, PURGE_RXCLEAR | PURGE_TXCLEAR))
        return MyErrorMessage("CRelayCard::Init : PurgeComm");

    m_WriteFrame = RelayFrame{SETUP, 1, 0, 0};
    if (!WriteCommand()) return MyErrorMessage("CRelayCard::Init : WriteCommand");
    return 1;
}

BOOL CRelayCard::Release() {
    ClearReadFrames();
    morvane::Platform& platform = CurrentPlatform();
    if (!platform.SetCommState(m_hComm, &m_OldDcb)) return MyErrorMessage("CRelayCard::Release : SetCommState");
    if (!platform.SetCommTimeouts(m_hComm, &m_OldTimeouts))
        return MyErrorMessage("CRelayCard::Release : SetCommTimeouts");
    if (!platform.CloseHandle(m_hComm)) return MyErrorMessage("CRelayCard::Release : CloseHandle");
    m_bPortClosed = true;
    return 1;
}

BOOL CRelayCard::WriteCommand() {
    ClearReadFrames();
    m_bLastFrameRefused = false;
    m_FrameLog.Frame = m_WriteFrame;
    DWORD written = 0;
    if (!CurrentPlatform().WriteFile(m_hComm, &m_WriteFrame, 4, &written))
        return MyErrorMessage("CRelayCard::WriteCommand : WriteFile");
    if (written != 4) return MyErrorMessage("CRealyCard::WriteCommand : WriteFile : writes more or less as 4 bytes");
    return ReadResponse();
}

BOOL CRelayCard::ReadResponse() {
    morvane::Platform& platform = CurrentPlatform();
    for (int frames = 0;;) {
        DWORD read = 0;
        // A failed read is an unplugged adapter or a line error, not a quiet
        // line: it ends the exchange as a failure.
        if (!platform.ReadFile(m_hComm, &m_ReadFrame, 4, &read))
            return MyErrorMessage("CRelayCard::ReadResponse : ReadFile");
        if (read == 0) return 1;
        if (read != 4) return MyErrorMessage("CRelayCard::ReadResponse : ReadFile : read more or less as 4 bytes");
        AppendReadFrame(m_ReadFrame.Command, m_ReadFrame.Address, m_ReadFrame.Data, m_ReadFrame.Checksum);
        if (!CheckResponse()) {
            m_bLastFrameRefused = true;
            return 0;
        }
        // A line that never falls quiet would otherwise hold the caller and
        // grow the log for ever.
        if (++frames >= MaxFramesPerExchange) return MyErrorMessage("CRelayCard::ReadResponse : too many frames");
    }
}

FrameNode* CRelayCard::GetFrameLog() { return &m_FrameLog; }

FrameNode* CRelayCard::LastFrameNode() {
    FrameNode* node = &m_FrameLog;
    while (node->pNext != nullptr) node = node->pNext;
    return node;
}

void CRelayCard::AppendReadFrame(BYTE command, BYTE address, BYTE data, BYTE checksum) {
    auto* node = new FrameNode;
    node->Frame = RelayFrame{command, address, data, checksum};
    node->pNext = nullptr;
    LastFrameNode()->pNext = node;
}

void CRelayCard::ClearReadFrames() {
    FrameNode* node = m_FrameLog.pNext;
    m_FrameLog.pNext = nullptr;
    while (node != nullptr) {
        FrameNode* next = node->pNext;
        delete node;
        node = next;
    }
}
