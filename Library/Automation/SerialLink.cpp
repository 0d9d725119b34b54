// The serial link, the frame exchange and the frame log.
#include "RelayCard.h"
#include "ReportLocations.h"

#include "Platform.h"

using morvane::CurrentPlatform;

CRelayCard::~CRelayCard() {
    // The observer hears the destructor's own reports and goes with it.
    struct ForgetObserver {
        CRelayCard* card;
        ~ForgetObserver() { card->SetReportObserver(nullptr); }
    } forget{this};
    ClearReadFrames();
    // A port that Release already closed is not touched again: its handle
    // is gone, and a second restore or close could only report noise.
    if (m_bPortClosed) return;
    morvane::Platform& platform = CurrentPlatform();
    if (!platform.SetCommState(m_hComm, &m_OldDcb)) MyErrorMessage(morvane::where::kDestructorSetCommState);
    if (!platform.SetCommTimeouts(m_hComm, &m_OldTimeouts)) MyErrorMessage(morvane::where::kDestructorSetCommTimeouts);
    if (!platform.CloseHandle(m_hComm)) MyErrorMessage(morvane::where::kDestructorCloseHandle);
}

bool CRelayCard::PortIsOpen() const { return m_hComm != 0 && m_hComm != INVALID_HANDLE_VALUE && !m_bPortClosed; }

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
    if (m_hComm == INVALID_HANDLE_VALUE) return MyErrorMessage(morvane::where::kInitCreateFile);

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
    if (!platform.SetCommState(m_hComm, &m_NewDcb)) return MyErrorMessage(morvane::where::kInitSetCommState);

    m_NewTimeouts.ReadIntervalTimeout = 50;
    m_NewTimeouts.ReadTotalTimeoutMultiplier = 50;
    m_NewTimeouts.ReadTotalTimeoutConstant = 250;
    m_NewTimeouts.WriteTotalTimeoutMultiplier = 50;
    m_NewTimeouts.WriteTotalTimeoutConstant = 250;
    if (!platform.SetCommTimeouts(m_hComm, &m_NewTimeouts)) return MyErrorMessage(morvane::where::kInitSetCommTimeouts);

    if (!platform.SetCommMask(m_hComm, EV_RXCHAR)) MyErrorMessage(morvane::where::kInitSetCommMask);

    // Bytes that came in before the port was ours (another program's
    // session, noise while the line was at another speed) answer nothing
    // that we send; left in the port, SETUP would read them as its answers.
    // A port that cannot even do this is gone.
    if (!platform.PurgeComm(m_hComm, PURGE_RXCLEAR | PURGE_TXCLEAR))
        return MyErrorMessage(morvane::where::kInitPurgeComm);

    m_WriteFrame = RelayFrame{SETUP, 1, 0, 0};
    if (!WriteCommand()) return MyErrorMessage(morvane::where::kInitWriteCommand);
    return 1;
}

BOOL CRelayCard::Release() {
    ClearReadFrames();
    morvane::Platform& platform = CurrentPlatform();
    if (!platform.SetCommState(m_hComm, &m_OldDcb)) return MyErrorMessage(morvane::where::kReleaseSetCommState);
    if (!platform.SetCommTimeouts(m_hComm, &m_OldTimeouts))
        return MyErrorMessage(morvane::where::kReleaseSetCommTimeouts);
    if (!platform.CloseHandle(m_hComm)) return MyErrorMessage(morvane::where::kReleaseCloseHandle);
    m_bPortClosed = true;
    return 1;
}

BOOL CRelayCard::WriteCommand() {
    ClearReadFrames();
    m_bLastFrameRefused = false;
    m_FrameLog.Frame = m_WriteFrame;
    if (m_ExchangeEnd == ExchangeEnd::AnswersIn && !DiscardUnreadInput()) return 0;
    DWORD written = 0;
    if (!CurrentPlatform().WriteFile(m_hComm, &m_WriteFrame, 4, &written))
        return MyErrorMessage(morvane::where::kWriteFile);
    if (written != 4) return MyErrorMessage(morvane::where::kWriteShort);
    return ReadResponse();
}

BOOL CRelayCard::ReadResponse() {
    morvane::Platform& platform = CurrentPlatform();
    for (int frames = 0;;) {
        DWORD read = 0;
        // A failed read is an unplugged adapter or a line error, not a quiet
        // line: it ends the exchange as a failure.
        if (!platform.ReadFile(m_hComm, &m_ReadFrame, 4, &read)) return MyErrorMessage(morvane::where::kReadFile);
        if (read == 0) return 1;
        if (read != 4) return MyErrorMessage(morvane::where::kReadShort);
        AppendReadFrame(m_ReadFrame.Command, m_ReadFrame.Address, m_ReadFrame.Data, m_ReadFrame.Checksum);
        if (!CheckResponse()) {
            m_bLastFrameRefused = true;
            return 0;
        }
        if (m_ExchangeEnd == ExchangeEnd::AnswersIn && OwedAnswersIn()) return 1;
        // A line that never falls quiet would otherwise hold the caller and
        // grow the log for ever.
        if (++frames >= MaxFramesPerExchange) return MyErrorMessage(morvane::where::kTooManyFrames);
    }
}

// The SETUP frame travels the whole chain, each card answering on the way,
// and comes back last; every other command is answered by one card, or comes
// back itself from the end of the chain when no card keeps it.
bool CRelayCard::OwedAnswersIn() const { return m_WriteFrame.Command != SETUP || m_ReadFrame.Command == SETUP; }

// An exchange that ends with its owed answers leaves whatever the chain sends
// after them on the line: a duplicate, a late answer, the frames behind a
// refused one. None of it answers the next command, so it is read with the
// immediate rule before the next frame goes out and dropped, with one report.
BOOL CRelayCard::DiscardUnreadInput() {
    morvane::Platform& platform = CurrentPlatform();
    COMMTIMEOUTS kept;
    // A port that cannot say its timeouts is not open: the write reports it.
    if (!platform.GetCommTimeouts(m_hComm, &kept)) return 1;
    COMMTIMEOUTS immediate = kept;
    immediate.ReadIntervalTimeout = MAXDWORD;
    immediate.ReadTotalTimeoutMultiplier = 0;
    immediate.ReadTotalTimeoutConstant = 0;
    // Found immediate, the port still has what an earlier restore that
    // failed left: the exchange reads with the timeouts Init applied.
    if (kept.ReadIntervalTimeout == MAXDWORD && kept.ReadTotalTimeoutMultiplier == 0 &&
        kept.ReadTotalTimeoutConstant == 0)
        kept = m_NewTimeouts;
    if (!platform.SetCommTimeouts(m_hComm, &immediate)) return 1;

    // A line error fails one read and the bytes behind it follow; a port that
    // is gone fails every read, and the write will say so.
    BYTE scratch[64];
    DWORD discarded = 0;
    int failedInARow = 0;
    bool lineError = false;
    while (discarded < 4 * static_cast<DWORD>(MaxFramesPerExchange)) {
        DWORD read = 0;
        const BOOL ok = platform.ReadFile(m_hComm, scratch, sizeof scratch, &read);
        discarded += read;
        if (ok) {
            if (read == 0) break;
            failedInARow = 0;
            continue;
        }
        if (++failedInARow == 2) break;
        lineError = true;
    }
    // Left immediate, every read of the exchange would find the line quiet.
    if (!platform.SetCommTimeouts(m_hComm, &kept)) return MyErrorMessage(morvane::where::kWriteSetCommTimeouts);
    if (discarded > 0 || (lineError && failedInARow < 2)) MyErrorMessage(morvane::where::kUnreadFramesDiscarded);
    return 1;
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
