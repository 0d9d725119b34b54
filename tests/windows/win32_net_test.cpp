// Ports on other machines under wine: the simulated chain's line behind a
// real ser2net (with-chain --ser2net: MORVANE_TEST_SOCKET and
// MORVANE_TEST_RFC2217), and servers played by the test with Winsock for
// what ser2net never does: going away in the middle of a read, never
// answering a setting, refusing Com Port Control, flooding, never answering
// a connect.
// (What relayctl.exe does over both forms, and the codes of failed opens,
// are compared with the native relayctl by compare-relayctl.)
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BoxRecorder.h"
#include "Platform.h"
#include "RelayCard.h"

namespace {

using morvane::NativePlatform;
using morvane::Platform;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

enum class Form { Socket, Rfc2217 };

std::string FormName(const testing::TestParamInfo<Form>& info) {
    return info.param == Form::Socket ? "Socket" : "Rfc2217";
}

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The driver's timeouts: 50 ms between bytes, 450 ms for a frame's read.
COMMTIMEOUTS DriverTimeouts() { return COMMTIMEOUTS{50, 50, 250, 50, 250}; }

// Winsock for the test's own servers; the driver sets it up for itself.
struct Winsock {
    Winsock() {
        WSADATA data;
        ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~Winsock() {
        if (ok) ::WSACleanup();
    }
    bool ok = false;
};

sockaddr_in Loopback(unsigned short port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A loopback socket bound to a port, listening when told (`backlog` >= 0).
struct BoundSocket {
    explicit BoundSocket(int backlog) {
        sockaddr_in a = Loopback();
        int size = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), size) == 0 && (backlog < 0 || ::listen(fd, backlog) == 0) &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
            port = ntohs(a.sin_port);
    }
    ~BoundSocket() { ::closesocket(fd); }
    std::string Name(const char* scheme) const { return std::string(scheme) + "127.0.0.1:" + std::to_string(port); }

    SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    unsigned short port = 0;
};

constexpr unsigned char IAC = 255, DO = 253, DONT = 254, kComPort = 44;

// A server of one client: it sends `greeting` when the client comes, then
// reads and ignores what the client sends; after `closeAfter` (when given)
// it closes the connection, as a ser2net that is stopped does. With a
// `flood`, it sends that over and over, as fast as the client takes it.
class Peer {
public:
    Peer(Bytes greeting, std::optional<std::chrono::milliseconds> closeAfter, Bytes flood = {})
        : m_greeting(std::move(greeting)), m_closeAfter(closeAfter), m_flood(std::move(flood)) {
        m_thread = std::thread([this] { Serve(); });
    }
    ~Peer() {
        m_stop = true;
        m_thread.join();
    }
    std::string Name(const char* scheme) const { return m_listener.Name(scheme); }
    // When the connection was closed; only once `Closed()`.
    Clock::time_point ClosedAt() const { return m_closedAt; }
    bool Closed() const { return m_closed; }

private:
    void Serve() {
        SOCKET client = INVALID_SOCKET;
        while (!m_stop && client == INVALID_SOCKET) {
            WSAPOLLFD p{m_listener.fd, POLLRDNORM, 0};
            if (::WSAPoll(&p, 1, 20) > 0) client = ::accept(m_listener.fd, nullptr, nullptr);
        }
        if (client == INVALID_SOCKET) return;
        ::send(client, reinterpret_cast<const char*>(m_greeting.data()), static_cast<int>(m_greeting.size()), 0);
        u_long nonBlocking = 1;
        if (!m_flood.empty()) ::ioctlsocket(client, FIONBIO, &nonBlocking);
        // Whole floods only: a send cut short is finished before the next.
        std::size_t sent = m_flood.size();
        const auto accepted = Clock::now();
        while (!m_stop) {
            if (m_closeAfter && Clock::now() - accepted >= *m_closeAfter) {
                m_closedAt = Clock::now();
                m_closed = true;
                break;
            }
            WSAPOLLFD p{client, POLLRDNORM, 0};
            if (::WSAPoll(&p, 1, m_flood.empty() ? 5 : 0) > 0) {
                char buf[256];
                if (::recv(client, buf, sizeof buf, 0) <= 0) break;
            }
            if (!m_flood.empty()) {
                if (sent == m_flood.size()) sent = 0;
                const int n = ::send(client, reinterpret_cast<const char*>(m_flood.data() + sent),
                                     static_cast<int>(m_flood.size() - sent), 0);
                if (n > 0)
                    sent += static_cast<std::size_t>(n);
                else if (::WSAGetLastError() == WSAEWOULDBLOCK)
                    ::Sleep(1);
                else
                    break;
            }
        }
        ::closesocket(client);
    }

    Winsock m_winsock;
    BoundSocket m_listener{1};
    Bytes m_greeting;
    std::optional<std::chrono::milliseconds> m_closeAfter;
    Bytes m_flood;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_closed{false};
    Clock::time_point m_closedAt;
    std::thread m_thread;
};

// What a Telnet server that takes Com Port Control says first; nothing for
// raw TCP.
Bytes Greeting(Form form) { return form == Form::Socket ? Bytes{} : Bytes{IAC, DO, kComPort}; }
const char* Scheme(Form form) { return form == Form::Socket ? "socket://" : "rfc2217://"; }

class BehindSer2net : public testing::TestWithParam<Form> {
protected:
    void SetUp() override {
        const char* name = std::getenv(GetParam() == Form::Socket ? "MORVANE_TEST_SOCKET" : "MORVANE_TEST_RFC2217");
        ASSERT_TRUE(name != nullptr && *name != '\0') << "run through tests/windows/with-chain --ser2net";
        m_name = name;
    }
    std::string m_name;
};

// The driver's own quiet read: nothing comes, and the read gives up after
// its 450 ms as on a local line. Windows waits in whole milliseconds; the
// median of five is recorded.
TEST_P(BehindSer2net, AQuietReadEndsAsOnALocalLine) {
    Platform& p = NativePlatform();
    const HANDLE h = p.CreateFileA(m_name.c_str());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();
    COMMTIMEOUTS timeouts = DriverTimeouts();
    ASSERT_TRUE(p.SetCommTimeouts(h, &timeouts));
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
        BYTE buf[4];
        DWORD n = 99;
        const auto t = Clock::now();
        EXPECT_EQ(p.ReadFile(h, buf, 4, &n), 1) << ::GetLastError();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        EXPECT_EQ(n, 0u);
        EXPECT_GE(ms, 450);
        EXPECT_LT(ms, 1000) << "the quiet read, not a wait for ever";
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    RecordProperty("median_quiet_read_ms", std::to_string(times[2]));
    std::printf("quiet read over %s: median %.2f ms, %.2f to %.2f ms\n", m_name.c_str(), times[2], times.front(),
                times.back());
    EXPECT_TRUE(p.CloseHandle(h));
}

// A card operation after SETUP, and over RFC 2217 the line as the driver
// set it read back from ser2net (which opened it at 9600 baud).
TEST_P(BehindSer2net, TheDriverWorksTheChain) {
    BoxRecorder boxes;
    CRelayCard card;
    ASSERT_EQ(card.Init(m_name.c_str()), 1) << boxes.All();
    EXPECT_EQ(card.GetMaxAddress(), 3);
    EXPECT_EQ(card.SetRelays(2, 0xFF), 1) << boxes.All();
    EXPECT_EQ(card.GetStatusByte(2), 0xFF);
    DCB now{};
    now.DCBlength = sizeof now;
    ASSERT_TRUE(NativePlatform().GetCommState(card.GetHandle(), &now));
    EXPECT_EQ(now.BaudRate, 19200u);
    EXPECT_EQ(now.ByteSize, 8);
    EXPECT_EQ(now.Parity, NOPARITY);
    EXPECT_EQ(now.StopBits, ONESTOPBIT);
    EXPECT_EQ(card.Release(), 1);
    EXPECT_TRUE(boxes.texts.empty()) << boxes.All();
}

INSTANTIATE_TEST_SUITE_P(Forms, BehindSer2net, testing::Values(Form::Socket, Form::Rfc2217), FormName);

class EveryForm : public testing::TestWithParam<Form> {};

// The server goes away while a read waits: that read fails at once with
// WSAECONNRESET, and so does every later call on the port, without
// waiting.
TEST_P(EveryForm, ALostConnectionFailsThatReadAndEveryLaterCall) {
    Peer peer(Greeting(GetParam()), 150ms);
    Platform& p = NativePlatform();
    const HANDLE h = p.CreateFileA(peer.Name(Scheme(GetParam())).c_str());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();
    COMMTIMEOUTS timeouts = DriverTimeouts();
    ASSERT_TRUE(p.SetCommTimeouts(h, &timeouts));
    BYTE buf[4];
    DWORD n = 99;
    // Quiet reads until the server goes, then the one it cuts short.
    BOOL ok = 1;
    for (int i = 0; i < 3 && ok; ++i) ok = p.ReadFile(h, buf, 4, &n);
    ASSERT_EQ(ok, 0) << "the reads went on after the server had gone";
    EXPECT_EQ(::GetLastError(), DWORD(WSAECONNRESET));
    ASSERT_TRUE(peer.Closed());
    EXPECT_LT(MsSince(peer.ClosedAt()), 200) << "the read waited on after the server had gone";

    const auto t = Clock::now();
    EXPECT_EQ(p.ReadFile(h, buf, 4, &n), 0);
    EXPECT_EQ(::GetLastError(), DWORD(WSAECONNRESET));
    const BYTE frame[4] = {2, 1, 0, 3};
    DWORD written = 99;
    EXPECT_EQ(p.WriteFile(h, frame, 4, &written), 0);
    EXPECT_EQ(::GetLastError(), DWORD(WSAECONNRESET));
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    EXPECT_EQ(p.GetCommState(h, &dcb), 0);
    EXPECT_EQ(::GetLastError(), DWORD(WSAECONNRESET));
    EXPECT_LT(MsSince(t), 400) << "a lost connection is not a quiet read";
    EXPECT_TRUE(p.CloseHandle(h));
}

INSTANTIATE_TEST_SUITE_P(Forms, EveryForm, testing::Values(Form::Socket, Form::Rfc2217), FormName);

// A Telnet server that takes Com Port Control but never answers a setting:
// the call gives up after the server's 2 s. One that refuses Com Port
// Control is no port at all, at once.
TEST(Rfc2217, UnansweredSettingsAndARefusedOptionFailInBoundedTime) {
    Platform& p = NativePlatform();
    {
        Peer peer(Greeting(Form::Rfc2217), std::nullopt);
        const HANDLE h = p.CreateFileA(peer.Name("rfc2217://").c_str());
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();
        DCB line{};
        line.DCBlength = sizeof line;
        line.BaudRate = 19200;
        line.ByteSize = 8;
        line.Parity = NOPARITY;
        line.StopBits = ONESTOPBIT;
        line.fDtrControl = DTR_CONTROL_ENABLE;
        const auto t = Clock::now();
        EXPECT_EQ(p.SetCommState(h, &line), 0);
        const auto ms = MsSince(t);
        EXPECT_EQ(::GetLastError(), DWORD(WSAETIMEDOUT));
        EXPECT_GE(ms, 1900);
        EXPECT_LT(ms, 3000);
        EXPECT_TRUE(p.CloseHandle(h));
    }
    {
        Peer peer(Bytes{IAC, DONT, kComPort}, std::nullopt);
        const auto t = Clock::now();
        EXPECT_EQ(p.CreateFileA(peer.Name("rfc2217://").c_str()), INVALID_HANDLE_VALUE);
        EXPECT_EQ(::GetLastError(), DWORD(WSAEPROTONOSUPPORT));
        EXPECT_LT(MsSince(t), 1000) << "no wait for the 2 s answer";
    }
}

// A Telnet server that sends no-operations without end: a read that takes
// only what has arrived still ends at once, and a settings call fails within
// the server's 2 s with WSAENOBUFS, after which the port counts as lost.
TEST(Rfc2217, AFloodOfCommandsEndsEveryCallInBoundedTime) {
    Bytes nops;
    for (int i = 0; i < 512; ++i) nops.insert(nops.end(), {IAC, 241});
    Peer peer(Greeting(Form::Rfc2217), std::nullopt, nops);
    Platform& p = NativePlatform();
    const HANDLE h = p.CreateFileA(peer.Name("rfc2217://").c_str());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();
    COMMTIMEOUTS immediate{MAXDWORD, 0, 0, 50, 250};
    ASSERT_TRUE(p.SetCommTimeouts(h, &immediate));
    BYTE buf[64];
    DWORD n = 99;
    auto t = Clock::now();
    EXPECT_EQ(p.ReadFile(h, buf, sizeof buf, &n), 1) << ::GetLastError();
    EXPECT_EQ(n, 0u);
    EXPECT_LT(MsSince(t), 200);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    t = Clock::now();
    EXPECT_EQ(p.GetCommState(h, &dcb), 0);
    EXPECT_EQ(::GetLastError(), DWORD(WSAENOBUFS));
    EXPECT_LT(MsSince(t), 2500);
    EXPECT_EQ(p.ReadFile(h, buf, sizeof buf, &n), 0);
    EXPECT_EQ(::GetLastError(), DWORD(WSAENOBUFS));
    EXPECT_TRUE(p.CloseHandle(h));
}

struct FailedOpen {
    std::string name;
    std::vector<DWORD> codes;  // any of these
    long long atLeastMs;
    long long belowMs;
};

// Every way the open fails is the driver's one CreateFile report, with
// Winsock's code (or, for a name that is no port name, CreateFile's own)
// and the system's text for it, within the connect's 3 s.
TEST(NetOpen, EveryFailureIsACreateFileReportWithTheSystemsCodeAndText) {
    Winsock winsock;
    ASSERT_TRUE(winsock.ok);
    BoundSocket unused(-1);
    ASSERT_NE(unused.port, 0);
    // A listener whose queue is full does not answer a connect at all.
    BoundSocket full(0);
    ASSERT_NE(full.port, 0);
    std::vector<SOCKET> queued;
    for (int i = 0; i < 16; ++i) {
        SOCKET c = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        u_long on = 1;
        ::ioctlsocket(c, FIONBIO, &on);
        sockaddr_in a = Loopback(full.port);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        queued.push_back(c);
        fd_set w;
        FD_ZERO(&w);
        FD_SET(c, &w);
        timeval wait{0, 200000};
        if (::select(0, nullptr, &w, nullptr, &wait) == 0) break;
    }

    const std::vector<FailedOpen> cases = {
        {unused.Name("socket://"), {WSAECONNREFUSED}, 0, 1000},
        {unused.Name("rfc2217://"), {WSAECONNREFUSED}, 0, 1000},
        // No such host; without a name server to ask, only that it could
        // not be asked; with one that leaves a query unanswered, the
        // connect's 3 s are up first.
        {"socket://no-such-host.invalid:7000", {WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSAETIMEDOUT}, 0, 4000},
        {"rfc2217://[::1:7000", {ERROR_INVALID_NAME}, 0, 500},
        {"socket://host:0", {ERROR_INVALID_NAME}, 0, 500},
        {full.Name("socket://"), {WSAETIMEDOUT}, 2900, 4500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoxRecorder boxes;
        const auto t = Clock::now();
        {
            CRelayCard card;
            EXPECT_EQ(card.Init(c.name.c_str()), 0);
            const auto ms = MsSince(t);
            EXPECT_GE(ms, c.atLeastMs);
            EXPECT_LT(ms, c.belowMs);
            ASSERT_FALSE(boxes.texts.empty());
            const std::string& box = boxes.texts[0];
            const std::string head = "ERROR: ";
            ASSERT_EQ(box.rfind(head, 0), 0u) << box;
            const DWORD code = std::strtoul(box.c_str() + head.size(), nullptr, 10);
            EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), code), c.codes.end()) << box;
            EXPECT_NE(box.find(": CRelayCard::Init : CreateFile.\n\r"), std::string::npos) << box;
            // The system's text as the reporter asks for it; wine has none
            // for some Winsock codes (WSAETIMEDOUT), and the report then
            // ends with the location.
            char* text = nullptr;
            if (NativePlatform().FormatMessageA(code, 80, &text) > 0) {
                EXPECT_NE(box.find(text), std::string::npos) << box;
                NativePlatform().LocalFree(text);
            } else {
                EXPECT_EQ(box.substr(box.find(".\n\r") + 3), "\r\n") << box;
            }
        }
    }
    for (SOCKET c : queued) ::closesocket(c);
}

}  // namespace
