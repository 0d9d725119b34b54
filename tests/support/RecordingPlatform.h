// The platform the tests, fuzz targets and benchmarks run the driver on:
// every report is recorded instead of shown, every serial call is named, and
// each call can be made to fail. The port calls go to the native platform
// (a pseudo-terminal stands in for the port) or, with fake ports, succeed
// without any port, for code that must not wait on a line.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "ForwardingPlatform.h"

class RecordingPlatform : public ForwardingPlatform {
public:
    struct Event {
        std::string kind;  // "debug" or "box"
        std::string text;
        std::string caption;
    };

    // The debug output and the message boxes, in the order they came.
    std::vector<Event> events;
    // Every serial call made, by name, in order.
    std::vector<std::string> serialCalls;
    // At most this many events and call names are kept; the counts below go
    // on past it, so that a long benchmark keeps no growing record.
    std::size_t keep = std::numeric_limits<std::size_t>::max();
    std::size_t debugCount = 0;
    std::size_t boxCount = 0;

    // Location texts of the boxes captioned "MyErrorMessage", in order.
    std::vector<std::string> Reports() const;
    std::vector<std::string> BoxTexts() const;
    std::vector<std::string> DebugTexts() const;

    // ---- refusals ----
    // Calls to refuse: name of the call -> errno to leave. A count of calls
    // to let through first may be given.
    void Refuse(const std::string& call, int error, int letThrough = 0);
    // Make WriteFile succeed but write only `count` bytes.
    int shortWrite = -1;
    // Make LocalAlloc fail for blocks of at least this size (0: never).
    std::size_t failAllocFrom = 0;
    // LocalAlloc grants this many blocks and then refuses every one (-1: all).
    int allocationsGranted = -1;
    // Blocks from LocalAlloc not yet given back.
    long outstandingBlocks = 0;

    // ---- fake ports ----
    // CreateFileA finds no port; the other port calls succeed without one, so
    // that a driver that was never opened can still be destroyed quietly, and
    // ReadFile finds a quiet line.
    bool fakePorts = false;

    // ---- timing ----
    // With timeCalls, the start, end and byte count of every read and write,
    // to see where inside an exchange the time goes.
    struct TimedCall {
        std::chrono::steady_clock::time_point start;
        std::chrono::steady_clock::time_point end;
        DWORD bytes;
        BOOL result;
        bool write;
    };
    bool timeCalls = false;
    std::vector<TimedCall> timedCalls;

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
    void LocalFree(void* block) override;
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
    // Names the call, then refuses it, fakes it or hands it on.
    template <class Forward>
    BOOL PortCall(const char* call, Forward forward);
    // As PortCall, for the calls that move bytes, which also report a count.
    template <class Forward>
    BOOL TransferCall(const char* call, bool write, DWORD n, DWORD* done, Forward forward);
    void Record(const char* kind, const char* text, const char* caption);
    std::vector<std::string> Texts(const char* kind) const;
};
