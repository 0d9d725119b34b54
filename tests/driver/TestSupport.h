// Fixtures shared by the driver's tests: a platform that records every
// report and can be told to refuse single calls, and a pseudo-terminal that
// stands in for the serial line with the test playing the cards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <termios.h>
#include <vector>

#include "ForwardingPlatform.h"
#include "RelayCard.h"
#include "RelayCardProbe.h"

using Bytes = std::vector<std::uint8_t>;

// Records the debug output and the message boxes, in the order they came,
// and refuses the calls it is told to refuse with the error it is given.
class RecordingPlatform : public ForwardingPlatform {
public:
    struct Event {
        std::string kind;  // "debug" or "box"
        std::string text;
        std::string caption;
    };

    std::vector<Event> events;
    // Location texts of the boxes captioned "MyErrorMessage", in order.
    std::vector<std::string> Reports() const;
    // The report's box text for each report, in order.
    std::vector<std::string> BoxTexts() const;

    // Calls to refuse: name of the call -> errno to leave. A count of
    // calls to let through first may be given.
    void Refuse(const std::string& call, int error, int letThrough = 0);
    // Make WriteFile succeed but write only `count` bytes.
    int shortWrite = -1;
    // Make LocalAlloc fail for blocks of at least this size (0: never).
    std::size_t failAllocFrom = 0;

    HANDLE CreateFileA(const char* name) override;
    BOOL GetCommState(HANDLE h, DCB* dcb) override;
    BOOL SetCommState(HANDLE h, const DCB* dcb) override;
    BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* t) override;
    BOOL SetCommTimeouts(HANDLE h, const COMMTIMEOUTS* t) override;
    BOOL SetCommMask(HANDLE h, DWORD mask) override;
    BOOL ReadFile(HANDLE h, void* b, DWORD n, DWORD* read) override;
    BOOL WriteFile(HANDLE h, const void* b, DWORD n, DWORD* written) override;
    BOOL PurgeComm(HANDLE h, DWORD flags) override;
    BOOL CloseHandle(HANDLE h) override;
    void* LocalAlloc(std::size_t bytes) override;
    void OutputDebugStringA(const char* text) override;
    int MessageBoxA(const char* text, const char* caption) override;

private:
    struct Refusal {
        std::string call;
        int error;
        int letThrough;
    };
    std::vector<Refusal> m_refusals;
    bool Refused(const std::string& call);
};

// A pseudo-terminal pair. The test holds both ends for the whole test, so
// the line keeps its settings and never hangs up while the driver reopens it.
class PtyLine {
public:
    PtyLine();
    ~PtyLine();
    const std::string& Path() const { return m_path; }
    int Master() const { return m_master; }
    int Slave() const { return m_slave; }

    // Up to `count` bytes the host wrote, waiting at most `timeout`.
    Bytes Read(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
    // False when the host did not take the bytes within `timeout`.
    bool Write(const Bytes& bytes, std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
    termios Settings() const;
    void MakeRaw();  // as the driver leaves it: for bytes written before a send
    void CloseMaster();  // the adapter unplugged

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
};

// Plays the card chain on a thread: waits for each frame the host sends and
// answers it with the bytes the script gives for it.
class CardPlayer {
public:
    using Script = std::function<Bytes(const Bytes& frame)>;
    CardPlayer(PtyLine& line, Script script, int frames = 1);
    ~CardPlayer();  // joins
    std::vector<Bytes> Received() const;

private:
    struct State;
    State* m_state;
};

// Every setting of the line equal: modes, control characters and speeds.
bool SameLine(const termios& a, const termios& b);

std::vector<RelayFrame> LogOf(CRelayCard& card);
RelayFrame Frame(int c, int a, int d, int s);
RelayFrame Frame(int c, int a, int d);  // checksum completed
Bytes BytesOf(const RelayFrame& f);
std::string Hex(const Bytes& b);
void PrintTo(const RelayFrame& f, std::ostream* os);
