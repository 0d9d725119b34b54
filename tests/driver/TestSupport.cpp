/*
 * Implements the driver's test fixtures: a platform that logs debug text and message boxes and
 * fails chosen calls on demand, a pseudo-terminal line, and a thread that plays the cards on that
 * line. Each overridden platform call asks Refused first and forwards to ForwardingPlatform only
 * when no refusal applies, setting the last error when one does. CardPlayer reads 4-byte frames
 * from the PtyLine master on its own thread, records them under a mutex and writes the script's
 * answer back. The remaining helpers build, compare and print relay frames and line settings.
 */
#include "TestSupport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <ostream>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

// ---- RecordingPlatform ----

std::vector<std::string> RecordingPlatform::Reports() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e.kind != "box" || e.caption != "MyErrorMessage") continue;
        // "ERROR: %d: <location>.\n\r..."
        auto first = e.text.find(": ");
        // The location is the text after the second ": " up to ".\n\r": for "ERROR: 2:
        // CRelayCard::Init : CreateFile.\n\r..." it is "CRelayCard::Init : CreateFile", since the
        // " : " inside the location comes after both matches.
        auto second = e.text.find(": ", first + 2);
        auto end = e.text.find(".\n\r", second);
        out.push_back(e.text.substr(second + 2, end - second - 2));
    }
    return out;
}

std::vector<std::string> RecordingPlatform::BoxTexts() const {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e.kind == "box") out.push_back(e.text);
    return out;
}

void RecordingPlatform::Refuse(const std::string& call, int error, int letThrough) {
    // Refusals are appended, and Refused only ever consults the first entry whose name matches.
    m_refusals.push_back({call, error, letThrough});
}

// The first matching refusal lets its letThrough calls pass, counting down, and then refuses every
// later call, leaving its error as the last error; with letThrough 2, calls one and two are
// forwarded and every call from the third on fails.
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

HANDLE RecordingPlatform::CreateFileA(const char* name) {
    // A refused CreateFileA returns INVALID_HANDLE_VALUE, its failure value, while the other
    // refused calls return 0.
    if (Refused("CreateFileA")) return INVALID_HANDLE_VALUE;
    return ForwardingPlatform::CreateFileA(name);
}
BOOL RecordingPlatform::GetCommState(HANDLE h, DCB* d) {
    return Refused("GetCommState") ? 0 : ForwardingPlatform::GetCommState(h, d);
}
BOOL RecordingPlatform::SetCommState(HANDLE h, const DCB* d) {
    return Refused("SetCommState") ? 0 : ForwardingPlatform::SetCommState(h, d);
}
BOOL RecordingPlatform::GetCommTimeouts(HANDLE h, COMMTIMEOUTS* t) {
    return Refused("GetCommTimeouts") ? 0 : ForwardingPlatform::GetCommTimeouts(h, t);
}
BOOL RecordingPlatform::SetCommTimeouts(HANDLE h, const COMMTIMEOUTS* t) {
    return Refused("SetCommTimeouts") ? 0 : ForwardingPlatform::SetCommTimeouts(h, t);
}
BOOL RecordingPlatform::SetCommMask(HANDLE h, DWORD m) {
    return Refused("SetCommMask") ? 0 : ForwardingPlatform::SetCommMask(h, m);
}
BOOL RecordingPlatform::ReadFile(HANDLE h, void* b, DWORD n, DWORD* r) {
    if (Refused("ReadFile")) {
        *r = 0;
        return 0;
    }
    return ForwardingPlatform::ReadFile(h, b, n, r);
}
BOOL RecordingPlatform::WriteFile(HANDLE h, const void* b, DWORD n, DWORD* w) {
    if (Refused("WriteFile")) {
        *w = 0;
        return 0;
    }
    // With shortWrite at 3, a 4-byte request forwards only 3 bytes; requests at or below the limit
    // pass whole, and -1 turns the limit off.
    if (shortWrite >= 0 && static_cast<DWORD>(shortWrite) < n) return ForwardingPlatform::WriteFile(h, b, shortWrite, w);
    return ForwardingPlatform::WriteFile(h, b, n, w);
}
BOOL RecordingPlatform::PurgeComm(HANDLE h, DWORD flags) {
    return Refused("PurgeComm") ? 0 : ForwardingPlatform::PurgeComm(h, flags);
}
BOOL RecordingPlatform::CloseHandle(HANDLE h) {
    return Refused("CloseHandle") ? 0 : ForwardingPlatform::CloseHandle(h);
}
void* RecordingPlatform::LocalAlloc(std::size_t bytes) {
    // A failAllocFrom of 0 turns the check off; otherwise any block of that size or more gets
    // nullptr without reaching the forwarding platform.
    if (failAllocFrom != 0 && bytes >= failAllocFrom) return nullptr;
    return ForwardingPlatform::LocalAlloc(bytes);
}
// Debug text and boxes share one events list, so tests can check the order in which they came.
void RecordingPlatform::OutputDebugStringA(const char* text) { events.push_back({"debug", text, ""}); }
int RecordingPlatform::MessageBoxA(const char* text, const char* caption) {
    events.push_back({"box", text, caption});
    // Every box is answered with 1, as if its only button had been pressed.
    return 1;
}

// ---- PtyLine ----

PtyLine::PtyLine() {
    char name[256] = {};
    // openpty writes the slave's path into name, which Path() then hands to the driver.
    if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    m_path = name;
    // The master is non-blocking so that Read can rely on poll and EAGAIN, and Write can wait for
    // room instead of blocking.
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
}

PtyLine::~PtyLine() {
    if (m_master >= 0) close(m_master);
    if (m_slave >= 0) close(m_slave);
}

Bytes PtyLine::Read(std::size_t count, std::chrono::milliseconds timeout) {
    Bytes out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // A closed master (-1) makes Read return at once with whatever it has gathered.
    while (out.size() < count && m_master >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{m_master, POLLIN, 0};
        // A poll that times out or is interrupted loops back to the deadline check, which ends the
        // loop once no time is left.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        std::uint8_t buf[256];
        // Never asks for more than is still missing, so bytes beyond count stay in the pty for the
        // next call.
        ssize_t n = read(m_master, buf, std::min(sizeof buf, count - out.size()));
        if (n > 0) out.insert(out.end(), buf, buf + n);
        else if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
    return out;
}

bool PtyLine::Write(const Bytes& bytes, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A non-blocking write may take only part of the buffer, so done keeps the offset reached
        // so far.
        ssize_t n = write(m_master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // While the pty is full it polls for room in 20 ms steps until the deadline; a zero
            // write or any other error returns false at once.
            if (std::chrono::steady_clock::now() >= deadline) return false;
            pollfd p{m_master, POLLOUT, 0};
            poll(&p, 1, 20);
        } else {
            return false;
        }
    }
    return true;
}

termios PtyLine::Settings() const {
    termios t{};
    // The settings are read through the slave end; if tcgetattr fails, the zero-filled termios is
    // returned.
    tcgetattr(m_slave, &t);
    return t;
}

void PtyLine::MakeRaw() {
    termios t = Settings();
    cfmakeraw(&t);
    // Raw mode at 19200 baud in both directions, applied at once through TCSANOW.
    cfsetispeed(&t, B19200);
    cfsetospeed(&t, B19200);
    tcsetattr(m_slave, TCSANOW, &t);
}

void PtyLine::CloseMaster() {
    if (m_master >= 0) close(m_master);
    // Setting -1 keeps the destructor from closing it twice and makes Read return at once.
    m_master = -1;
}

// ---- CardPlayer ----

struct CardPlayer::State {
    // State is shared with the thread through the pointer it captures; the destructor joins before
    // deleting it, so the thread never outlives it.
    PtyLine& line;
    Script script;
    int frames;
    mutable std::mutex mutex;
    std::vector<Bytes> received;
    std::thread thread;
};

CardPlayer::CardPlayer(PtyLine& line, Script script, int frames)
    : m_state(new State{line, std::move(script), frames, {}, {}, {}}) {
    m_state->thread = std::thread([s = m_state] {
        for (int i = 0; i < s->frames; ++i) {
            // Each round waits up to 3 s for a full 4-byte frame, and a short read ends the thread
            // early, so a host that sends less than `frames` frames still lets the destructor's
            // join return.
            Bytes frame = s->line.Read(4, std::chrono::milliseconds(3000));
            if (frame.size() != 4) return;
            {
                std::lock_guard lock(s->mutex);
                s->received.push_back(frame);
            }
            // The frame is recorded before the script runs, and an empty answer sends nothing
            // back.
            Bytes answer = s->script(frame);
            if (!answer.empty()) s->line.Write(answer);
        }
    });
}

CardPlayer::~CardPlayer() {
    // join must come before delete, because the thread uses State until its loop ends.
    m_state->thread.join();
    delete m_state;
}

std::vector<Bytes> CardPlayer::Received() const {
    std::lock_guard lock(m_state->mutex);
    // Returns a copy taken under the mutex, so the test can read it while the thread is still
    // appending.
    return m_state->received;
}

// ---- frames ----

bool SameLine(const termios& a, const termios& b) {
    // Modes and the line discipline are compared as fields, c_cc as a whole array, and the speeds
    // through cfgetispeed and cfgetospeed.
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           a.c_line == b.c_line && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

std::vector<RelayFrame> LogOf(CRelayCard& card) {
    std::vector<RelayFrame> out;
    // Walks the card's frame list from GetFrameLog through pNext in list order; an empty log gives
    // an empty vector.
    for (FrameNode* n = card.GetFrameLog(); n != nullptr; n = n->pNext) out.push_back(n->Frame);
    return out;
}

RelayFrame Frame(int c, int a, int d, int s) {
    return RelayFrame{static_cast<BYTE>(c), static_cast<BYTE>(a), static_cast<BYTE>(d), static_cast<BYTE>(s)};
}

// The checksum is the XOR of the three bytes: Frame(0x10, 0x01, 0x05) gets 0x10 ^ 0x01 ^ 0x05 =
// 0x14.
RelayFrame Frame(int c, int a, int d) { return Frame(c, a, d, (c ^ a ^ d) & 0xFF); }

// The bytes go in wire order: command, address, data, checksum.
Bytes BytesOf(const RelayFrame& f) { return {f.Command, f.Address, f.Data, f.Checksum}; }

std::string Hex(const Bytes& b) {
    std::string s;
    char buf[4];
    for (auto v : b) {
        // Each byte becomes two upper-case hex digits and a space, and the 4-character buffer
        // holds exactly that plus the terminator.
        std::snprintf(buf, sizeof buf, "%02X ", v);
        s += buf;
    }
    // The last space is dropped, so {0x0A, 0xFF} gives "0A FF" and empty input gives "".
    if (!s.empty()) s.pop_back();
    return s;
}

// The bytes are widened to int so they print as numbers rather than as characters.
void PrintTo(const RelayFrame& f, std::ostream* os) {
    *os << "{" << int(f.Command) << ", " << int(f.Address) << ", " << int(f.Data) << ", " << int(f.Checksum) << "}";
}
