/*
 * Decorates the forwarding platform. Each serial call is named in serialCalls and checked against
 * the refusals, then either faked or handed to the native call. Writes can be cut short, and reads
 * and writes can be timed. Message boxes and debug text are counted and, up to `keep` of them,
 * recorded as events. LocalAlloc and LocalFree count the blocks still out and can refuse
 * allocations by size or after a number granted.
 */
#include "RecordingPlatform.h"

#include <cerrno>

#include "Reports.h"

std::vector<std::string> RecordingPlatform::Texts(const char* kind) const {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e.kind == kind) out.push_back(e.text);
    return out;
}

std::vector<std::string> RecordingPlatform::Reports() const {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e.kind == "box" && e.caption == "MyErrorMessage") out.push_back(LocationOf(e.text));
    return out;
}

std::vector<std::string> RecordingPlatform::BoxTexts() const { return Texts("box"); }
std::vector<std::string> RecordingPlatform::DebugTexts() const { return Texts("debug"); }

void RecordingPlatform::Refuse(const std::string& call, int error, int letThrough) {
    m_refusals.push_back({call, error, letThrough});
}

// Only the first entry for a call is consulted. It lets through letThrough calls, one fewer each
// time, then refuses every later call, leaving `error` as the last error. Example:
// Refuse("ReadFile", EIO, 2) passes two ReadFile calls and refuses the third and all after it.
bool RecordingPlatform::Refused(const std::string& call) {
    for (auto& r : m_refusals) {
        if (r.call != call) continue;
        if (r.letThrough > 0) {
            --r.letThrough;
            return false;
        }
        morvane::SetLastError(static_cast<DWORD>(r.error));
        return true;
    }
    return false;
}

template <class Forward>
BOOL RecordingPlatform::PortCall(const char* call, Forward forward) {
    if (serialCalls.size() < keep) serialCalls.push_back(call);
    // The name is recorded before the refusal, so refused calls still show in serialCalls.
    if (Refused(call)) return 0;
    // With fake ports the handle is never touched and the call reports success.
    return fakePorts ? 1 : forward();
}

template <class Forward>
BOOL RecordingPlatform::TransferCall(const char* call, bool write, DWORD n, DWORD* done, Forward forward) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = timeCalls ? Clock::now() : Clock::time_point{};
    *done = 0;
    BOOL result = 0;
    if (serialCalls.size() < keep) serialCalls.push_back(call);
    if (!Refused(call)) {
        // Caps the count handed on, faked or real: with shortWrite 2, a four-byte write passes 2
        // and succeeds with 2 written.
        if (write && shortWrite >= 0 && static_cast<DWORD>(shortWrite) < n) n = static_cast<DWORD>(shortWrite);
        if (fakePorts) {
            *done = write ? n : 0;
            result = 1;
        } else {
            result = forward(n);
        }
    }
    // Refused calls are timed too, with 0 bytes and result 0.
    if (timeCalls) timedCalls.push_back({start, Clock::now(), *done, result, write});
    return result;
}

HANDLE RecordingPlatform::CreateFileA(const char* name) {
    if (serialCalls.size() < keep) serialCalls.push_back("CreateFileA");
    // The refusal is checked before fakePorts, so its error wins over ENOENT.
    if (Refused("CreateFileA")) return INVALID_HANDLE_VALUE;
    if (fakePorts) {
        morvane::SetLastError(ENOENT);
        return INVALID_HANDLE_VALUE;
    }
    return ForwardingPlatform::CreateFileA(name);
}
BOOL RecordingPlatform::GetCommState(HANDLE h, DCB* d) {
    return PortCall("GetCommState", [&] { return ForwardingPlatform::GetCommState(h, d); });
}
BOOL RecordingPlatform::SetCommState(HANDLE h, const DCB* d) {
    return PortCall("SetCommState", [&] { return ForwardingPlatform::SetCommState(h, d); });
}
BOOL RecordingPlatform::GetCommTimeouts(HANDLE h, COMMTIMEOUTS* t) {
    return PortCall("GetCommTimeouts", [&] { return ForwardingPlatform::GetCommTimeouts(h, t); });
}
BOOL RecordingPlatform::SetCommTimeouts(HANDLE h, const COMMTIMEOUTS* t) {
    return PortCall("SetCommTimeouts", [&] { return ForwardingPlatform::SetCommTimeouts(h, t); });
}
BOOL RecordingPlatform::SetCommMask(HANDLE h, DWORD m) {
    return PortCall("SetCommMask", [&] { return ForwardingPlatform::SetCommMask(h, m); });
}
BOOL RecordingPlatform::PurgeComm(HANDLE h, DWORD flags) {
    return PortCall("PurgeComm", [&] { return ForwardingPlatform::PurgeComm(h, flags); });
}
BOOL RecordingPlatform::CloseHandle(HANDLE h) {
    return PortCall("CloseHandle", [&] { return ForwardingPlatform::CloseHandle(h); });
}
BOOL RecordingPlatform::ReadFile(HANDLE h, void* b, DWORD n, DWORD* r) {
    return TransferCall("ReadFile", false, n, r,
                        [&](DWORD count) { return ForwardingPlatform::ReadFile(h, b, count, r); });
}
BOOL RecordingPlatform::WriteFile(HANDLE h, const void* b, DWORD n, DWORD* w) {
    return TransferCall("WriteFile", true, n, w,
                        [&](DWORD count) { return ForwardingPlatform::WriteFile(h, b, count, w); });
}

void* RecordingPlatform::LocalAlloc(std::size_t bytes) {
    // The size check comes first, so a request refused for its size uses up no grant.
    if (failAllocFrom != 0 && bytes >= failAllocFrom) return nullptr;
    if (allocationsGranted == 0) return nullptr;
    // A negative count means no limit and is never decremented; 0 refuses each call.
    if (allocationsGranted > 0) --allocationsGranted;
    void* block = ForwardingPlatform::LocalAlloc(bytes);
    // Counts only blocks actually handed out, so a refused allocation leaves outstandingBlocks
    // unchanged.
    if (block != nullptr) ++outstandingBlocks;
    return block;
}

void RecordingPlatform::LocalFree(void* block) {
    // Freeing null leaves the count alone, matching LocalAlloc, which counts no null block.
    if (block != nullptr) --outstandingBlocks;
    ForwardingPlatform::LocalFree(block);
}

// Nothing is built for an event that is not kept: a benchmark that reports
// on every iteration must not time the copying of its texts.
void RecordingPlatform::Record(const char* kind, const char* text, const char* caption) {
    if (events.size() < keep) events.push_back({kind, text, caption});
}

void RecordingPlatform::OutputDebugStringA(const char* text) {
    ++debugCount;
    Record("debug", text, "");
}

int RecordingPlatform::MessageBoxA(const char* text, const char* caption) {
    ++boxCount;
    Record("box", text, caption);
    // Nothing is shown; the box always reports 1.
    return 1;
}
