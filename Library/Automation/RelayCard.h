// CRelayCard: driver for a chain of 8-channel serial relay cards.
//
// One object owns one serial port. Frames are four bytes (command, card
// address, data, XOR checksum); every send reads and checks each answer until
// the line falls quiet (or, when asked, until the answers the chain owes are
// in) and keeps the exchange in a frame log. Failures are reported through
// MyErrorMessage and the operation returns 0.
#pragma once

#include <functional>

#include "CommTypes.h"
#include "RelayProtocol.h"

// A report as the driver makes it, before it is formatted for the operator:
// the location, the system code it carries and the system's text for that
// code on one line (empty when the system has none).
struct CRelayCardReport {
    const char* location;
    DWORD code;
    const char* systemText;
};

struct FrameNode {
    RelayFrame Frame;
    FrameNode* pNext = nullptr;
};

class CRelayCard {
public:
    // More frames than a full chain of 255 cards can return to one command:
    // past this the line is babbling or stuck, and the exchange is ended.
    static constexpr int MaxFramesPerExchange = 1024;

    // When an exchange is over. QuietLine reads until the line has been
    // quiet for the read timeouts, so that every frame the chain sends is
    // seen, late ones too; it costs 450 ms of silence per exchange. AnswersIn
    // ends as soon as the frames the chain owes have come and passed the
    // answer check (for SETUP the SETUP frame that comes back behind the
    // cards' answers, for every other command the first frame), for programs
    // that switch relays at the speed of the line.
    enum class ExchangeEnd { QuietLine, AnswersIn };

    CRelayCard() = default;
    ~CRelayCard();
    CRelayCard(const CRelayCard&) = delete;
    CRelayCard& operator=(const CRelayCard&) = delete;

    // Serial link and frame exchange.
    BOOL Init(const char* portName);
    BOOL Release();
    BOOL WriteCommand();
    BOOL ReadResponse();
    FrameNode* GetFrameLog();
    void SetExchangeEnd(ExchangeEnd end) { m_ExchangeEnd = end; }
    ExchangeEnd GetExchangeEnd() const { return m_ExchangeEnd; }
    void AppendReadFrame(BYTE command, BYTE address, BYTE data, BYTE checksum);
    FrameNode* LastFrameNode();
    void ClearReadFrames();

    // Frame protocol: checks m_ReadFrame against the frame sent.
    BOOL CheckResponse();

    // Write frame accessors.
    BYTE GetMaxAddress() const { return m_MaxAddress; }
    BYTE GetWriteCommand() const { return m_WriteFrame.Command; }
    BYTE GetWriteAddress() const { return m_WriteFrame.Address; }
    BYTE GetWriteData() const { return m_WriteFrame.Data; }
    void SetWriteCommand(BYTE command);
    void SetWriteAddress(BYTE address);
    void SetWriteData(BYTE data) { m_WriteFrame.Data = data; }
    BOOL SendWriteFrame();

    // Card operations.
    BOOL RelayOn(BYTE address, BYTE relay);
    BOOL RelayOff(BYTE address, BYTE relay);
    BOOL RelayCardOn(BYTE address);
    BOOL RelayCardOn();
    BOOL RelayCardOff(BYTE address);
    BOOL RelayCardOff();
    BOOL RelayCardToggle(BYTE address, BYTE mask);
    BOOL RelayCardToggle(BYTE mask);
    BOOL SetRelays(BYTE address, BYTE relays);
    BYTE GetStatusByte(BYTE address);
    BOOL SetOptions(BYTE address, BYTE options);
    BYTE GetOptions(BYTE address);

    // Error reporter: shows the thread's last system error with `location`,
    // on the debug output and then in a message box. Always returns 0.
    int MyErrorMessage(const char* location);

    // Every report this object makes goes first to its observer, on the
    // thread that made it. The observer returns true to let the report go
    // on as it does without one (debug output, then the message box), false
    // to keep it from both. An empty observer removes it. The observer is
    // the object's own: other CRelayCard objects and the process-wide box
    // hook are not touched, and it goes with the object.
    using ReportObserver = std::function<bool(const CRelayCardReport& report)>;
    void SetReportObserver(ReportObserver observer);

    // Read-only views for callers that show or test the driver's state.
    HANDLE GetHandle() const { return m_hComm; }
    const RelayFrame& GetReadFrame() const { return m_ReadFrame; }
    const RelayFrame& GetWriteFrame() const { return m_WriteFrame; }
    // True when the last exchange ended on a frame that the answer check
    // refused; that frame is then the last node of the log.
    bool LastFrameRefused() const { return m_bLastFrameRefused; }

private:
    // Tests and fuzz targets reach the private state through this.
    friend struct CRelayCardProbe;

    BOOL SendFrame(BYTE command, BYTE address, BYTE data);
    bool PortIsOpen() const;
    bool OwedAnswersIn() const;
    BOOL DiscardUnreadInput();

    HANDLE m_hComm = 0;
    BYTE m_MaxAddress = 0;
    RelayFrame m_WriteFrame;
    RelayFrame m_ReadFrame;
    DCB m_OldDcb;
    DCB m_NewDcb;
    COMMTIMEOUTS m_OldTimeouts;
    COMMTIMEOUTS m_NewTimeouts;
    FrameNode m_FrameLog;
    // Set once the port has been closed, so that the destructor neither
    // restores nor closes it a second time.
    bool m_bPortClosed = false;
    bool m_bLastFrameRefused = false;
    ExchangeEnd m_ExchangeEnd = ExchangeEnd::QuietLine;
};
