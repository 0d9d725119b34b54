// The driver on a line behind a real ser2net, over raw TCP (socket://) and
// over Telnet with Com Port Control (rfc2217://): every card operation, the
// bytes Telnet treats specially, the line's settings, the read timeouts of
// a local line, a server that dies, and every way a connection fails.
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ChildProcess.h"
#include "NetTestSupport.h"
#include "TelnetCodec.h"

namespace {

using namespace nettest;
using morvane::CurrentPlatform;

class EveryForm : public ServedChain, public testing::WithParamInterface<Form> {};

struct Operation {
    const char* name;
    std::function<int(CRelayCard&)> call;
    int result;                          // 1, or the byte a query returns
    std::array<std::uint8_t, 3> relays;  // of cards 1 to 3 afterwards
};

TEST_P(EveryForm, SetupAndEveryCardOperationWork) {
    CRelayCard card;
    ASSERT_EQ(card.Init(Port(GetParam()).c_str()), 1);
    EXPECT_EQ(card.GetMaxAddress(), 3) << "the SETUP answers came through";

    const Operation operations[] = {
        {"RelayOn(1, 8)", [](CRelayCard& c) { return c.RelayOn(1, 8); }, 1, {0x80, 0, 0}},
        {"RelayOff(1, 8)", [](CRelayCard& c) { return c.RelayOff(1, 8); }, 1, {0, 0, 0}},
        {"RelayCardOn(2)", [](CRelayCard& c) { return c.RelayCardOn(2); }, 1, {0, 0xFF, 0}},
        {"RelayCardOff(2)", [](CRelayCard& c) { return c.RelayCardOff(2); }, 1, {0, 0, 0}},
        {"RelayCardOn()", [](CRelayCard& c) { return c.RelayCardOn(); }, 1, {0xFF, 0xFF, 0xFF}},
        {"RelayCardOff()", [](CRelayCard& c) { return c.RelayCardOff(); }, 1, {0, 0, 0}},
        {"RelayCardToggle(3, 0x0F)", [](CRelayCard& c) { return c.RelayCardToggle(3, 0x0F); }, 1, {0, 0, 0x0F}},
        {"RelayCardToggle(0x01)", [](CRelayCard& c) { return c.RelayCardToggle(0x01); }, 1, {0x01, 0x01, 0x0E}},
        {"SetRelays(2, 0xA5)", [](CRelayCard& c) { return c.SetRelays(2, 0xA5); }, 1, {0x01, 0xA5, 0x0E}},
        {"GetStatusByte(2)", [](CRelayCard& c) { return int(c.GetStatusByte(2)); }, 0xA5, {0x01, 0xA5, 0x0E}},
        {"SetOptions(3, 2)", [](CRelayCard& c) { return c.SetOptions(3, 2); }, 1, {0x01, 0xA5, 0x0E}},
        {"GetOptions(3)", [](CRelayCard& c) { return int(c.GetOptions(3)); }, 2, {0x01, 0xA5, 0x0E}},
    };
    for (const auto& op : operations) {
        SCOPED_TRACE(op.name);
        EXPECT_EQ(op.call(card), op.result);
        ASSERT_TRUE(chain->WaitIdle(2s));
        const auto cards = chain->Cards();
        ASSERT_EQ(cards.size(), 3u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(cards[i].relays, op.relays[i]) << "card " << i + 1;
    }
    EXPECT_EQ(chain->Cards()[2].options, 2);
    EXPECT_EQ(platform.Reports(), Reports{});
}

// 0xFF is Telnet's command byte, 0x11 and 0x13 are XON and XOFF: each goes
// out in a command's data or checksum and comes back in the answer, and the
// chain sees exactly the four bytes of each frame.
TEST_P(EveryForm, Bytes0xFFAnd0x11And0x13PassBothWays) {
    CRelayCard card;
    ASSERT_EQ(card.Init(Port(GetParam()).c_str()), 1);
    struct Case {
        BYTE relays;
        RelayFrame sent;
        RelayFrame answer;
    } cases[] = {
        {0xFF, Frame(3, 1, 0xFF, 0xFD), Frame(0xFC, 1, 0xFF, 0x02)},
        {0x11, Frame(3, 1, 0x11, 0x13), Frame(0xFC, 1, 0x11, 0xEC)},
        {0x13, Frame(3, 1, 0x13, 0x11), Frame(0xFC, 1, 0x13, 0xEE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Hex({c.relays}));
        ASSERT_TRUE(chain->WaitIdle(2s));
        chain->ClearLog();
        EXPECT_EQ(card.SetRelays(1, c.relays), 1);
        EXPECT_EQ(LogOf(card), (std::vector<RelayFrame>{c.sent, c.answer}));
        EXPECT_EQ(card.GetStatusByte(1), c.relays) << "the byte came back as the answer's data";
        ASSERT_TRUE(chain->WaitIdle(2s));
        std::vector<Bytes> received;
        for (const auto& e : chain->Log())
            if (e.fromHost) received.push_back(e.bytes);
        ASSERT_EQ(received.size(), 2u);
        EXPECT_EQ(Hex(received[0]), Hex(BytesOf(c.sent))) << "nothing doubled or dropped on the line";
        EXPECT_EQ(Hex(received[1]), Hex(BytesOf(Frame(2, 1, 0, 3))));
    }
    EXPECT_EQ(platform.Reports(), Reports{});
}

// The driver's own quiet read, on the port alone: nothing comes, and the
// read gives up after its 450 ms as it does on a local line (the local
// line's tests allow 450 to 650 ms).
TEST_P(EveryForm, AQuietReadEndsAsOnALocalLine) {
    auto& p = CurrentPlatform();
    HANDLE h = p.CreateFileA(Port(GetParam()).c_str());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << morvane::GetLastError();
    DCB dcb;
    dcb.DCBlength = 28;
    ASSERT_TRUE(p.GetCommState(h, &dcb));
    dcb.BaudRate = 19200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    ASSERT_TRUE(p.SetCommState(h, &dcb));
    COMMTIMEOUTS driver{50, 50, 250, 50, 250};
    ASSERT_TRUE(p.SetCommTimeouts(h, &driver));
    std::vector<long long> times;
    for (int i = 0; i < 5; ++i) times.push_back(ExpectQuietRead(p, h));
    std::sort(times.begin(), times.end());
    RecordProperty("median_quiet_read_ms", std::to_string(times[times.size() / 2]));
    EXPECT_TRUE(p.CloseHandle(h));
}

// The gap limit as on a local line: a frame that stops after two bytes for
// longer than 50 ms is a partial frame, not a late one.
TEST_P(EveryForm, AGapInsideAFrameEndsTheRead) {
    CRelayCard card;
    ASSERT_EQ(card.Init(Port(GetParam()).c_str()), 1);
    morvane::sim::Fault gap;
    gap.kind = morvane::sim::FaultKind::Gap;
    gap.frame = 1;
    gap.bytes = 2;
    gap.ms = 200;
    ASSERT_TRUE(chain->SetFaults({gap}));
    EXPECT_EQ(card.RelayCardOn(1), 0);
    EXPECT_EQ(platform.Reports(), Reports{"CRelayCard::ReadResponse : ReadFile : read more or less as 4 bytes"});
    ASSERT_TRUE(chain->WaitIdle(2s));
}

// ser2net dies while the driver waits for answers: that read fails, once,
// with the system's word for it, at once and without spinning; every later
// send fails at its write.
TEST_P(EveryForm, AServerKilledMidExchangeFailsThatReadOnce) {
    CRelayCard card;
    ASSERT_EQ(card.Init(Port(GetParam()).c_str()), 1);
    morvane::sim::Fault silent;
    silent.kind = morvane::sim::FaultKind::NoAnswer;
    ASSERT_TRUE(chain->SetFaults({silent}));
    platform.events.clear();

    BOOL result = -1;
    double cpuMs = -1;
    Clock::time_point ended;
    chain->ClearLog();
    std::thread exchange([&] {
        timespec a{}, b{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        result = card.RelayCardOn(1);
        ended = Clock::now();
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        cpuMs = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
    });
    // Killed once the frame is on the line, inside the exchange's 450 ms
    // quiet read, however late the exchange's thread started.
    EXPECT_TRUE(chain->WaitForLog(1, 5s));
    std::this_thread::sleep_for(100ms);
    const auto killed = Clock::now();
    server->Kill();
    exchange.join();

    EXPECT_EQ(result, 0);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - killed).count(), 200)
        << "the read waited on after the server had gone";
    EXPECT_LT(cpuMs, 100) << "the exchange spun";
    ASSERT_EQ(platform.Reports(), Reports{"CRelayCard::ReadResponse : ReadFile"});
    EXPECT_EQ(CodeOf(platform.BoxTexts()[0]), ECONNRESET);
    EXPECT_NE(platform.BoxTexts()[0].find(std::strerror(ECONNRESET)), std::string::npos);

    platform.events.clear();
    const auto t = Clock::now();
    EXPECT_EQ(card.RelayCardOn(1), 0);
    EXPECT_LT(MsSince(t), 300) << "a lost connection is not a quiet line";
    EXPECT_EQ(platform.Reports(), Reports{"CRelayCard::WriteCommand : WriteFile"});
    platform.events.clear();
}

// Answers that follow each other closely reach the driver at the line's
// pace. ser2net passes each on as it comes (with chardelay off) and keeps
// Nagle's algorithm on: a second answer waits for the ack of the first,
// which must not be one of the receiver's delayed acks (40 ms on Linux).
// A 3-card SETUP takes some 10 ms on a local line.
TEST_P(EveryForm, AnswersInQuickSuccessionAreNotHeldBack) {
    testsupport::Ser2netServer::Options options;
    options.chardelay = false;
    Serve(options);
    CRelayCard card;
    card.SetExchangeEnd(CRelayCard::ExchangeEnd::AnswersIn);
    ASSERT_EQ(card.Init(Port(GetParam()).c_str()), 1);
    std::vector<long long> times;
    for (int i = 0; i < 5; ++i) {
        card.SetWriteCommand(SETUP);
        card.SetWriteAddress(1);
        const auto t = Clock::now();
        ASSERT_EQ(card.SendWriteFrame(), 1);
        times.push_back(MsSince(t));
        EXPECT_EQ(card.GetMaxAddress(), 3);
    }
    // The quickest of five: a busy machine slows some of them, but a held
    // answer costs every one of them its 40 ms.
    std::sort(times.begin(), times.end());
    EXPECT_LT(times.front(), 30) << "a 3-card SETUP, quickest of 5";
    EXPECT_EQ(platform.Reports(), Reports{});
}

// ser2net killed while the cards are still answering, and started again at
// once: the line still holds those answers, and the new ser2net passes them
// on a moment after the next client has connected. Over raw TCP nothing can
// ask the server to purge; they must not be taken for the answers to SETUP.
TEST_F(ServedChain, SocketRightAfterAServerRestartTakesNoStaleAnswers) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        {
            CRelayCard card;
            ASSERT_EQ(card.Init(Port(Form::Socket).c_str()), 1);
            ASSERT_TRUE(chain->WaitIdle(2s));
            morvane::sim::Fault late;
            late.kind = morvane::sim::FaultKind::Late;
            late.ms = 150;
            late.exchanges = 1;
            ASSERT_TRUE(chain->SetFaults({late}));
            chain->ClearLog();
            std::thread exchange([&] { card.RelayCardOn(); });
            // Killed once the frame is on the line, before the answers.
            EXPECT_TRUE(chain->WaitForLog(1, 5s));
            server->Kill();
            exchange.join();
            // The answers are on the line, with nobody to read them.
            ASSERT_TRUE(chain->WaitIdle(2s));
        }
        ASSERT_TRUE(server->Restart()) << server->Error();
        platform.events.clear();
        CRelayCard card;
        const auto t = Clock::now();
        EXPECT_EQ(card.Init(Port(Form::Socket).c_str()), 1);
        RecordProperty("init_after_restart_ms", std::to_string(MsSince(t)));
        EXPECT_EQ(card.GetMaxAddress(), 3);
        EXPECT_EQ(platform.Reports(), Reports{});
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, EveryForm, testing::Values(Form::Socket, Form::Rfc2217), FormName);

// Over RFC 2217 the driver sets the line itself: ser2net opens it at 9600
// baud, and while the driver holds the port the line runs at 19200 8N1.
// The settings found are the server's, and they are what goes back.
TEST_F(ServedChain, Rfc2217SetsTheLineAndGivesTheFoundSettingsBack) {
    const std::string slave = chain->SlavePath();
    {
        CRelayCard card;
        ASSERT_EQ(card.Init(Port(Form::Rfc2217).c_str()), 1);
        EXPECT_EQ(card.GetMaxAddress(), 3);
        const termios t = LineSettings(slave);
        EXPECT_EQ(cfgetospeed(&t), B19200);
        EXPECT_EQ(t.c_cflag & CSIZE, CS8);
        EXPECT_FALSE(t.c_cflag & PARENB);
        EXPECT_FALSE(t.c_cflag & CSTOPB);
    }

    auto& p = CurrentPlatform();
    HANDLE h = p.CreateFileA(Port(Form::Rfc2217).c_str());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DCB found;
    found.DCBlength = 28;
    ASSERT_TRUE(p.GetCommState(h, &found));
    EXPECT_EQ(found.BaudRate, 9600u) << "as ser2net opened the line";
    EXPECT_EQ(found.ByteSize, 8);
    EXPECT_EQ(found.Parity, NOPARITY);
    EXPECT_EQ(found.StopBits, ONESTOPBIT);

    DCB other = found;
    other.BaudRate = 38400;
    other.StopBits = TWOSTOPBITS;
    ASSERT_TRUE(p.SetCommState(h, &other));
    termios t = LineSettings(slave);
    EXPECT_EQ(cfgetospeed(&t), B38400);
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    DCB asked;
    ASSERT_TRUE(p.GetCommState(h, &asked));
    EXPECT_EQ(asked.BaudRate, 38400u) << "read from the server, not from a record of ours";
    EXPECT_EQ(asked.StopBits, TWOSTOPBITS);

    ASSERT_TRUE(p.SetCommState(h, &found));
    t = LineSettings(slave);
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_FALSE(t.c_cflag & CSTOPB);

    // What a remote line cannot be told is refused, not dropped.
    for (auto change :
         std::vector<std::function<void(DCB&)>>{[](DCB& d) { d.fOutxCtsFlow = 1; }, [](DCB& d) { d.fOutX = 1; },
                                                [](DCB& d) { d.ByteSize = 9; }, [](DCB& d) { d.BaudRate = 0; }}) {
        DCB bad = found;
        change(bad);
        EXPECT_EQ(p.SetCommState(h, &bad), 0);
        EXPECT_EQ(morvane::GetLastError(), DWORD(EINVAL));
    }
    EXPECT_TRUE(p.CloseHandle(h));
    EXPECT_EQ(platform.Reports(), Reports{});
}

// Over raw TCP the server's configuration is the line's: the settings calls
// succeed and read back what was written, and the line does not change. A
// line that ser2net runs at 9600 baud stays so, and the chain stays silent.
TEST_F(ServedChain, SocketLeavesTheLineToTheServer) {
    testsupport::Ser2netServer::Options slow;
    slow.rawSettings = "9600n81";
    ASSERT_NO_FATAL_FAILURE(Serve(slow));
    const std::string slave = chain->SlavePath();
    CRelayCard card;
    EXPECT_EQ(card.Init(Port(Form::Socket).c_str()), 1);
    EXPECT_EQ(card.GetMaxAddress(), 0) << "the chain cannot hear a 9600 baud line";
    const termios t = LineSettings(slave);
    EXPECT_EQ(cfgetospeed(&t), B9600);
    DCB now;
    ASSERT_TRUE(CurrentPlatform().GetCommState(card.GetHandle(), &now));
    EXPECT_EQ(now.BaudRate, 19200u) << "the record keeps what the driver set";
    EXPECT_EQ(card.Release(), 1);
    EXPECT_EQ(platform.Reports(), Reports{});
}

// Host names and IPv6 literals reach the server.
TEST_F(ServedChain, HostNamesAndIpv6LiteralsWork) {
    const std::string byName = "socket://localhost:" + std::to_string(server->RawPort());
    {
        CRelayCard card;
        EXPECT_EQ(card.Init(byName.c_str()), 1);
        EXPECT_EQ(card.GetMaxAddress(), 3);
    }
    testsupport::Ser2netServer::Options v6;
    v6.listenAddress = "::1";
    ASSERT_NO_FATAL_FAILURE(Serve(v6));
    for (Form form : {Form::Rfc2217, Form::Socket}) {
        const std::string name = Port(form);
        SCOPED_TRACE(name);
        ASSERT_NE(name.find("[::1]"), std::string::npos);
        CRelayCard card;
        EXPECT_EQ(card.Init(name.c_str()), 1);
        EXPECT_EQ(card.GetMaxAddress(), 3);
    }
    EXPECT_EQ(platform.Reports(), Reports{});
}

#ifdef RELAYCTL_PATH
// relayctl hands --port to the driver as it stands.
TEST_F(ServedChain, RelayctlTakesBothForms) {
    for (Form form : {Form::Socket, Form::Rfc2217}) {
        const std::string name = Port(form);
        SCOPED_TRACE(name);
        const auto r = testsupport::Finish(testsupport::Spawn(RELAYCTL_PATH, {"--port", name, "status", "2"}), 10s);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("card 2 status 0x00"), std::string::npos) << r.out;
    }
}
#endif

// A socket bound to a loopback port that nobody listens on: connections to
// it are refused for as long as it is held.
struct UnusedPort {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    UnusedPort() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), size) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
            port = ntohs(a.sin_port);
    }
    ~UnusedPort() { ::close(fd); }
};

// A listening socket that never accepts and never says a word. With its
// queue filled it does not even answer a connect; before that, a client
// connects and then hears nothing, as from a server that speaks no Telnet.
struct SilentServer {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    std::vector<int> clients;
    SilentServer() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), size) == 0 && ::listen(fd, 0) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
            port = ntohs(a.sin_port);
    }
    // Fills the queue until a connect no longer completes.
    bool Fill() {
        for (int i = 0; i < 16; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            clients.push_back(c);
            pollfd p{c, POLLOUT, 0};
            if (::poll(&p, 1, 200) == 0) return true;
        }
        return false;
    }
    ~SilentServer() {
        for (int c : clients) ::close(c);
        ::close(fd);
    }
};

// A Telnet server played by the test, as the cards are played on a
// pseudo-terminal: for what ser2net never does. It takes one client, offers
// binary transfer and takes Com Port Control unless told to refuse it, and
// answers each Com Port Control command through `answer` (nothing when it
// gives none); `chatter` is sent every 100 ms. A flooding peer sends
// `floodStart` once and then `flood` over and over, as fast as the client
// takes it, from the connect or from the client's first data byte on; its
// answers go out between two floods, never inside one. An insisting peer
// asks again for every option the client refuses it.
class TelnetPeer : private morvane::telnet::Decoder::Handler {
public:
    enum class FloodFrom { Never, Connect, FirstData };
    struct Script {
        bool refuseComPort = false;
        std::function<std::optional<Bytes>(const std::vector<std::uint8_t>& command)> answer;
        Bytes chatter;
        FloodFrom floodFrom = FloodFrom::Never;
        Bytes floodStart;
        Bytes flood;
        bool insist = false;
        // Options offered when the client connects, beyond binary and Com
        // Port Control.
        Bytes offer;
    };

    explicit TelnetPeer(Script script) : m_script(std::move(script)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), size) == 0 && ::listen(m_listener, 1) == 0 &&
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &size) == 0)
            port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~TelnetPeer() {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    std::string Name() const { return "rfc2217://127.0.0.1:" + std::to_string(port); }

    int port = 0;

private:
    void Serve() {
        pollfd p{m_listener, POLLIN, 0};
        while (!m_stop && ::poll(&p, 1, 20) == 0) {
        }
        if (m_stop) return;
        m_client = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        using namespace morvane::telnet;
        Queue({IAC, WILL, kBinary, IAC, DO, kBinary, IAC, m_script.refuseComPort ? DONT : DO, kComPort});
        Queue(m_script.offer);
        if (m_script.floodFrom == FloodFrom::Connect) StartFlood();
        auto chatterDue = Clock::now() + 100ms;
        while (!m_stop) {
            if (m_flooding)
                while (m_out.size() - m_sent < 64 * 1024) Queue(m_script.flood);
            pollfd c{m_client, static_cast<short>(POLLIN | (m_out.size() > m_sent ? POLLOUT : 0)), 0};
            ::poll(&c, 1, 10);
            if (c.revents & POLLIN) {
                std::uint8_t buf[256];
                const ssize_t n = ::recv(m_client, buf, sizeof buf, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN)) break;
                if (n > 0) m_decoder.Feed(buf, static_cast<std::size_t>(n), *this);
            }
            if (m_out.size() > m_sent) {
                const ssize_t n = ::send(m_client, m_out.data() + m_sent, m_out.size() - m_sent, MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN) break;
                if (n > 0) m_sent += static_cast<std::size_t>(n);
                if (m_sent == m_out.size() || m_sent > (1u << 20)) {
                    m_out.erase(m_out.begin(), m_out.begin() + static_cast<std::ptrdiff_t>(m_sent));
                    m_sent = 0;
                }
            }
            if (!m_script.chatter.empty() && Clock::now() >= chatterDue) {
                Queue(m_script.chatter);
                chatterDue += 100ms;
            }
        }
        ::close(m_client);
    }
    void StartFlood() {
        if (m_flooding) return;
        m_flooding = true;
        Queue(m_script.floodStart);
    }
    // Whole commands only, so that every answer lands between two.
    void Queue(const Bytes& bytes) { m_out.insert(m_out.end(), bytes.begin(), bytes.end()); }
    void Data(std::uint8_t) override {
        if (m_script.floodFrom == FloodFrom::FirstData) StartFlood();
    }
    void Negotiation(std::uint8_t verb, std::uint8_t option) override {
        using namespace morvane::telnet;
        if (m_script.insist && (verb == DONT || verb == WONT)) Queue({IAC, verb == DONT ? WILL : DO, option});
    }
    void Subnegotiation(std::uint8_t option, const std::vector<std::uint8_t>& body) override {
        if (option != morvane::telnet::kComPort || !m_script.answer) return;
        if (auto reply = m_script.answer(body)) Queue(morvane::telnet::Subnegotiation(option, *reply));
    }

    Script m_script;
    int m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int m_client = -1;
    std::atomic<bool> m_stop{false};
    bool m_flooding = false;
    Bytes m_out;
    std::size_t m_sent = 0;
    morvane::telnet::Decoder m_decoder;
    std::thread m_thread;
};

// Answers every command as RFC 2217 asks: its code + 100 and the value the
// line now has, which is the value asked for, or the line's when asked.
std::optional<Bytes> Agreeable(const std::vector<std::uint8_t>& command) {
    Bytes reply = command;
    reply[0] = static_cast<std::uint8_t>(reply[0] + 100);
    const bool query = std::all_of(command.begin() + 1, command.end(), [](std::uint8_t b) { return b == 0; });
    if (query && command[0] == 1) reply = {101, 0, 0, 0x25, 0x80};  // 9600
    if (query && command[0] >= 2 && command[0] <= 4) reply[1] = command[0] == 2 ? 8 : 1;
    return reply;
}

// Commands from the server (here a line state notification and a no-op,
// every 100 ms) are no bytes on the line: the read stays quiet.
TEST(TelnetServer, CommandsDuringAQuietReadDoNotEndIt) {
    using namespace morvane::telnet;
    TelnetPeer peer({false, Agreeable, Bytes{IAC, SB, kComPort, 106, 0, IAC, SE, IAC, 241}});
    auto& p = CurrentPlatform();
    HANDLE h = p.CreateFileA(peer.Name().c_str());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << morvane::GetLastError();
    COMMTIMEOUTS driver{50, 50, 250, 50, 250};
    ASSERT_TRUE(p.SetCommTimeouts(h, &driver));
    ExpectQuietRead(p, h);
    EXPECT_TRUE(p.CloseHandle(h));
}

// The server's answers to settings are waited for, but not for ever, and
// an answer that is not what was asked for fails the call.
TEST(TelnetServer, SettingsAnswersAreWaitedForAndChecked) {
    auto& p = CurrentPlatform();
    DCB line;
    line.BaudRate = 19200;
    line.ByteSize = 8;
    line.Parity = NOPARITY;
    line.StopBits = ONESTOPBIT;
    line.fDtrControl = DTR_CONTROL_ENABLE;
    {
        // Takes no other speed than 9600.
        TelnetPeer peer({false,
                         [](const std::vector<std::uint8_t>& c) -> std::optional<Bytes> {
                             if (c[0] == 1) return Bytes{101, 0, 0, 0x25, 0x80};
                             return Agreeable(c);
                         },
                         {}});
        HANDLE h = p.CreateFileA(peer.Name().c_str());
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(p.SetCommState(h, &line), 0);
        EXPECT_EQ(morvane::GetLastError(), DWORD(EINVAL));
        EXPECT_TRUE(p.CloseHandle(h));
    }
    {
        // Never answers a setting.
        TelnetPeer peer({false, nullptr, {}});
        HANDLE h = p.CreateFileA(peer.Name().c_str());
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        for (bool set : {true, false}) {
            SCOPED_TRACE(set ? "SetCommState" : "GetCommState");
            DCB d = line;
            const auto t = Clock::now();
            EXPECT_EQ(set ? p.SetCommState(h, &d) : p.GetCommState(h, &d), 0);
            const auto ms = MsSince(t);
            EXPECT_EQ(morvane::GetLastError(), DWORD(ETIMEDOUT));
            EXPECT_GE(ms, 1900);
            EXPECT_LT(ms, 3000);
        }
        EXPECT_TRUE(p.CloseHandle(h));
    }
    {
        // Refuses Com Port Control outright: no waiting.
        TelnetPeer peer({true, Agreeable, {}});
        const auto t = Clock::now();
        EXPECT_EQ(p.CreateFileA(peer.Name().c_str()), INVALID_HANDLE_VALUE);
        EXPECT_EQ(morvane::GetLastError(), DWORD(EPROTONOSUPPORT));
        EXPECT_LT(MsSince(t), 1000) << "no wait for the 2 s answer";
    }
}

// What the process holds resident now, in KB.
long ResidentKb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

struct Bounds {
    long long ms = -1;
    long grownKb = -1;  // the most the process grew while the call ran
};

// Runs `call` and measures it. A call that is still running after `hung`
// would keep the test for ever: it is reported and the test program ends.
Bounds Measure(const std::function<void()>& call, std::chrono::seconds hung = 20s) {
    const long before = ResidentKb();
    std::atomic<long> peak{before};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done) {
            const long now = ResidentKb();
            if (now > peak) peak = now;
            std::this_thread::sleep_for(2ms);
        }
    });
    Bounds b;
    std::thread worker([&] {
        const auto t = Clock::now();
        call();
        b.ms = MsSince(t);
        done = true;
    });
    const auto giveUp = Clock::now() + hung;
    while (!done && Clock::now() < giveUp) std::this_thread::sleep_for(5ms);
    if (!done) {
        ADD_FAILURE() << "the call was still running after " << hung.count() << " s";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    worker.join();
    sampler.join();
    b.grownKb = peak - before;
    return b;
}

Bytes Repeated(const Bytes& unit, int times) {
    Bytes out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

struct Flood {
    const char* name;
    TelnetPeer::Script script;
    std::vector<long> codes;  // the first report's code: any of these
};

// A server that floods from the moment the client connects: the open and
// the settings exchanges end by their limit (2 s each, at most two of
// them before one fails), the port holds a few KB whatever comes, and the
// report says what happened.
TEST(TelnetServer, AFloodingServerIsBoundedInTimeAndMemory) {
    using namespace morvane::telnet;
    using From = TelnetPeer::FloodFrom;
    const Flood floods[] = {
        {"an endless subnegotiation",
         {false, Agreeable, {}, From::Connect, {IAC, SB, kComPort}, Repeated({0x01}, 1024)},
         {ENOBUFS}},
        {"no-operations without end", {false, Agreeable, {}, From::Connect, {}, Repeated({IAC, 241}, 512)}, {ENOBUFS}},
        {"0xFF without end", {false, Agreeable, {}, From::Connect, {}, Repeated({0xFF}, 1024)}, {ENOBUFS}},
        // Every refusal asked again: the loop runs as fast as both sides
        // can go, and the settings are never answered. Init does not report
        // the query of the settings found; when a busy machine slows the
        // loop below the flood bound, that query times out and the empty
        // record Init then sets is refused.
        {"an option asked for again at every refusal",
         {false, nullptr, {}, From::Never, {}, {}, true, {IAC, WILL, kEcho, IAC, DO, kEcho}},
         {ENOBUFS, EINVAL}},
    };
    for (const auto& flood : floods) {
        SCOPED_TRACE(flood.name);
        RecordingPlatform platform;
        morvane::ScopedPlatform scope{platform};
        TelnetPeer peer(flood.script);
        BOOL result = -1;
        const Bounds b = Measure([&] {
            CRelayCard card;
            result = card.Init(peer.Name().c_str());
        });
        EXPECT_EQ(result, 0);
        EXPECT_LT(b.ms, 4500);
        EXPECT_LT(b.grownKb, 16 * 1024);
        ASSERT_FALSE(platform.BoxTexts().empty());
        const long code = CodeOf(platform.BoxTexts()[0]);
        EXPECT_NE(std::find(flood.codes.begin(), flood.codes.end(), code), flood.codes.end())
            << testing::PrintToString(platform.BoxTexts());
        RecordProperty(std::string("ms: ") + flood.name, std::to_string(b.ms));
        RecordProperty(std::string("grown KB: ") + flood.name, std::to_string(b.grownKb));
    }
}

// Commands without data that keep coming after the line's first byte: a
// read that takes only what has arrived still ends at once, so relayctl's
// drop of what an exchange left behind ends too, and the command with it.
TEST(TelnetServer, AnImmediateReadEndsWhateverCommandsKeepComing) {
    using namespace morvane::telnet;
    using From = TelnetPeer::FloodFrom;
    const std::pair<const char*, Bytes> floods[] = {
        {"no-operations", Repeated({IAC, 241}, 512)},
        {"line state notifications", Repeated({IAC, SB, kComPort, 106, 0, IAC, SE}, 128)},
    };
    auto& p = CurrentPlatform();
    for (const auto& [name, flood] : floods) {
        SCOPED_TRACE(name);
        {
            TelnetPeer peer({false, Agreeable, {}, From::FirstData, {}, flood});
            HANDLE h = p.CreateFileA(peer.Name().c_str());
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << morvane::GetLastError();
            const BYTE one = 0x01;
            DWORD n = 0;
            ASSERT_TRUE(p.WriteFile(h, &one, 1, &n));
            COMMTIMEOUTS immediate{MAXDWORD, 0, 0, 50, 250};
            ASSERT_TRUE(p.SetCommTimeouts(h, &immediate));
            // Until the flood has come, an immediate read finds nothing at once.
            BYTE buf[64];
            for (int i = 0; i < 5; ++i) {
                std::this_thread::sleep_for(20ms);
                BOOL ok = 0;
                const Bounds b = Measure([&] { ok = p.ReadFile(h, buf, sizeof buf, &n); });
                EXPECT_TRUE(ok);
                EXPECT_EQ(n, 0u);
                EXPECT_LT(b.ms, 200);
            }
            EXPECT_TRUE(p.CloseHandle(h));
        }
#ifdef RELAYCTL_PATH
        TelnetPeer peer({false, Agreeable, {}, From::FirstData, {}, flood});
        const auto r = testsupport::Finish(testsupport::Spawn(RELAYCTL_PATH, {"--port", peer.Name(), "setup"}), 10s);
        // Its SETUP went out after the drop, and nothing answered it.
        EXPECT_EQ(r.status, 1) << "ended by signal " << r.signal << "; " << r.err;
        EXPECT_NE(r.out.find("sent      01 01 00 00"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("no card answered"), std::string::npos) << r.err;
#endif
    }
}

// Runs `command` with /bin/sh in the calling thread's network namespace
// (a child takes the namespaces of the thread that forks it).
bool Shell(const std::string& command) {
    const int rc = std::system((command + " >/dev/null 2>&1").c_str());
    return rc == 0;
}

// A cable pulled between us and a server: two network namespaces, one for
// the driver's thread and one for the server's, joined by a veth pair, so
// that taking the server's end down drops every packet without a word to
// either side, as a powered-off host does. Needs root (CAP_SYS_ADMIN,
// CAP_NET_ADMIN) and ip from iproute2. The server echoes every byte.
class CableToServer {
public:
    // Call on the thread that will use the port: moves it into a namespace
    // of its own. Empty when it worked, else why not.
    std::string Connect() {
        if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
        if (!Shell("ip link set lo up && ip link add va type veth peer name vb"))
            return "ip link add ... type veth failed";
        m_server = std::thread([this] { Serve(); });
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_tid != 0; });
        lock.unlock();
        if (!Shell("ip link set vb netns " + std::to_string(m_tid) +
                   " && ip addr add 10.77.0.1/24 dev va && ip link set va up"))
            return "ip link set vb netns failed";
        Tell(Step::Addressed);
        lock.lock();
        m_changed.wait(lock, [&] { return m_step >= Step::Listening; });
        return m_problem;
    }
    static std::string Name() { return "socket://10.77.0.2:7000"; }
    void Pull() { Tell(Step::Pulled); }
    ~CableToServer() {
        Tell(Step::Done);
        if (m_server.joinable()) m_server.join();
    }

private:
    enum class Step { Start, Addressed, Listening, Pulled, Done };

    void Tell(Step step) {
        std::lock_guard lock(m_mutex);
        if (step > m_step) m_step = step;
        m_changed.notify_all();
    }
    Step Now() {
        std::lock_guard lock(m_mutex);
        return m_step;
    }
    void WaitFor(Step step) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_step >= step; });
    }
    void Serve() {
        if (::unshare(CLONE_NEWNET) != 0) {
            m_problem = std::string("unshare: ") + std::strerror(errno);
            m_tid = -1;
            Tell(Step::Listening);
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            m_tid = static_cast<pid_t>(::syscall(SYS_gettid));
            m_changed.notify_all();
        }
        WaitFor(Step::Addressed);
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(7000);
        ::inet_pton(AF_INET, "10.77.0.2", &a.sin_addr);
        if (!Shell("ip link set lo up && ip addr add 10.77.0.2/24 dev vb && ip link set vb up") ||
            ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0)
            m_problem = "the server's side of the cable could not be set up";
        Tell(Step::Listening);
        pollfd p{listener, POLLIN, 0};
        int client = -1;
        while (Now() < Step::Pulled) {
            if (client < 0 && ::poll(&p, 1, 10) > 0) client = ::accept(listener, nullptr, nullptr);
            pollfd c{client, POLLIN, 0};
            if (client >= 0 && ::poll(&c, 1, 10) > 0) {
                std::uint8_t buf[64];
                const ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n > 0) ::send(client, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
        }
        Shell("ip link set vb down");
        WaitFor(Step::Done);
        if (client >= 0) ::close(client);
        ::close(listener);
    }

    std::thread m_server;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Step m_step = Step::Start;
    pid_t m_tid = 0;
    std::string m_problem;
};

enum class Traffic { Idle, Frames };

class VanishedServer : public testing::TestWithParam<Traffic> {};

// The server's host goes away without closing the connection while the
// driver only reads (keepalive finds it) or keeps sending frames that are
// never acknowledged: within about 10 s a call fails as a lost line, and
// every call after it fails the same way at once.
TEST_P(VanishedServer, FailsAsALostLineWithinAboutTenSeconds) {
    std::string skipped;
    long code = 0;
    long long failedAfterMs = -1, laterMs = -1;
    long laterCode = 0;
    // Its own thread: the namespaces go with it.
    std::thread([&] {
        CableToServer cable;
        skipped = cable.Connect();
        if (!skipped.empty()) return;
        auto& p = CurrentPlatform();
        HANDLE h = p.CreateFileA(CableToServer::Name().c_str());
        if (h == INVALID_HANDLE_VALUE) {
            skipped = "no connection through the cable: " + std::to_string(morvane::GetLastError());
            return;
        }
        COMMTIMEOUTS driver{50, 50, 250, 50, 250};
        p.SetCommTimeouts(h, &driver);
        const BYTE frame[4] = {3, 1, 0x80, 0x82};
        BYTE echo[4];
        DWORD n = 0;
        EXPECT_TRUE(p.WriteFile(h, frame, 4, &n));
        EXPECT_TRUE(p.ReadFile(h, echo, 4, &n));
        EXPECT_EQ(n, 4u) << "the server echoes";

        cable.Pull();
        const auto pulled = Clock::now();
        auto exchange = [&] {
            if (GetParam() == Traffic::Frames && !p.WriteFile(h, frame, 4, &n)) return false;
            return p.ReadFile(h, echo, 4, &n) != 0;
        };
        while (exchange())
            if (MsSince(pulled) > 15000) break;
        failedAfterMs = MsSince(pulled);
        code = static_cast<long>(morvane::GetLastError());
        const auto t = Clock::now();
        const BOOL again = p.WriteFile(h, frame, 4, &n);
        laterMs = MsSince(t);
        laterCode = again ? 0 : static_cast<long>(morvane::GetLastError());
        p.CloseHandle(h);
    }).join();
    if (!skipped.empty()) GTEST_SKIP() << "no network namespaces here (root and iproute2 needed): " << skipped;
    RecordProperty("failed_after_ms", std::to_string(failedAfterMs));
    // A frame left unacknowledged has also asked for the server's address
    // in vain: the system then says so instead.
    EXPECT_TRUE(code == ETIMEDOUT || code == EHOSTUNREACH) << std::strerror(static_cast<int>(code));
    EXPECT_GE(failedAfterMs, 5000) << "failed before keepalive could have";
    EXPECT_LE(failedAfterMs, 12000);
    EXPECT_EQ(laterCode, code);
    EXPECT_LT(laterMs, 100);
}

INSTANTIATE_TEST_SUITE_P(Traffic, VanishedServer, testing::Values(Traffic::Idle, Traffic::Frames),
                         [](const testing::TestParamInfo<Traffic>& info) {
                             return info.param == Traffic::Idle ? std::string("Idle") : std::string("Frames");
                         });

struct FailedOpen {
    std::string name;
    std::vector<long> codes;  // any of these
    long long atLeastMs;
    long long belowMs;
};

// Every way the open fails is the one CreateFile report, with the system's
// code and text, within the connect's few seconds.
TEST(NetOpen, EveryFailureIsACreateFileReportInBoundedTime) {
    RecordingPlatform platform;
    morvane::ScopedPlatform scope{platform};
    UnusedPort unused;
    ASSERT_NE(unused.port, 0);
    SilentServer silent;
    ASSERT_NE(silent.port, 0);
    const std::string refused = "127.0.0.1:" + std::to_string(unused.port);
    const std::string quiet = "127.0.0.1:" + std::to_string(silent.port);
    // No such host: ENXIO; without any DNS server to ask, the resolver can
    // only say that it could not ask (EAGAIN); with one that lets a query
    // go unanswered (2 in 100 took 5 s on a test machine), the open gives
    // up at the connect's 3 s (ETIMEDOUT).
    const std::vector<FailedOpen> cases = {
        {"socket://" + refused, {ECONNREFUSED}, 0, 1000},
        {"rfc2217://" + refused, {ECONNREFUSED}, 0, 1000},
        {"socket://no-such-host.invalid:7000", {ENXIO, EAGAIN, ETIMEDOUT}, 0, 4000},
        {"rfc2217://no-such-host.invalid:7000", {ENXIO, EAGAIN, ETIMEDOUT}, 0, 4000},
        {"rfc2217://[::1:7000", {EINVAL}, 0, 500},
        {"socket://host:0", {EINVAL}, 0, 500},
        // Connected, but the server never offers Com Port Control.
        {"rfc2217://" + quiet, {EPROTONOSUPPORT}, 1900, 3500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform.events.clear();
        const auto t = Clock::now();
        {
            CRelayCard card;
            EXPECT_EQ(card.Init(c.name.c_str()), 0);
            const auto ms = MsSince(t);
            EXPECT_GE(ms, c.atLeastMs);
            EXPECT_LT(ms, c.belowMs);
            ASSERT_EQ(platform.Reports(), Reports{"CRelayCard::Init : CreateFile"});
            const long code = CodeOf(platform.BoxTexts()[0]);
            EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), code), c.codes.end()) << platform.BoxTexts()[0];
            EXPECT_NE(platform.BoxTexts()[0].find(std::strerror(static_cast<int>(code))), std::string::npos);
        }
        platform.events.clear();
    }

    // A server that does not answer the connect at all.
    ASSERT_TRUE(silent.Fill());
    for (const char* scheme : {"socket://", "rfc2217://"}) {
        const std::string name = scheme + quiet;
        SCOPED_TRACE(name);
        const auto t = Clock::now();
        {
            CRelayCard card;
            EXPECT_EQ(card.Init(name.c_str()), 0);
            const auto ms = MsSince(t);
            EXPECT_GE(ms, 2900);
            EXPECT_LT(ms, 4500);
            ASSERT_EQ(platform.Reports(), Reports{"CRelayCard::Init : CreateFile"});
            EXPECT_EQ(CodeOf(platform.BoxTexts()[0]), ETIMEDOUT);
        }
        platform.events.clear();
    }
}

}  // namespace
