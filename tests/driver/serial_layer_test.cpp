// Our serial layer on a pseudo-terminal: names, handles, exclusive use,
// the settings it applies and gives back, and the timing of a read.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using morvane::CurrentPlatform;

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The settings the driver asks of a line: 19200 8N1, raw, line errors marked.
DCB DriversLine(DCB dcb) {
    dcb.BaudRate = 19200;
    dcb.fBinary = 1;
    dcb.fParity = 1;
    dcb.fAbortOnError = 1;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    return dcb;
}

TEST(PortPath, MapsComNamesAndLeavesPathsAlone) {
    struct {
        const char* name;
        const char* path;
    } cases[] = {
        {"COM1", "/dev/ttyS0"}, {"com3", "/dev/ttyS2"}, {"COM256", "/dev/ttyS255"}, {"COM0", "COM0"},
        {"COM01", "COM01"},     {"COM", "COM"},         {"COMX", "COMX"},           {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"COM1/x", "COM1/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(morvane::PortPath(c.name), c.path) << c.name;
}

TEST(Handles, NullInvalidAndClosedHandlesNeverReachTheSystem) {
    PtyLine line;
    morvane::Platform& p = CurrentPlatform();
    HANDLE closed = p.CreateFileA(line.Path().c_str());
    ASSERT_NE(closed, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(p.CloseHandle(closed));

    for (HANDLE h : {HANDLE(0), INVALID_HANDLE_VALUE, closed, HANDLE(STDERR_FILENO)}) {
        SCOPED_TRACE(h);
        DCB dcb;
        COMMTIMEOUTS to;
        BYTE buf[4];
        DWORD n = 99;
        auto expectBadHandle = [](BOOL r) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(morvane::GetLastError(), DWORD(EBADF));
        };
        expectBadHandle(p.GetCommState(h, &dcb));
        expectBadHandle(p.SetCommState(h, &dcb));
        expectBadHandle(p.GetCommTimeouts(h, &to));
        expectBadHandle(p.SetCommTimeouts(h, &to));
        expectBadHandle(p.SetCommMask(h, EV_RXCHAR));
        expectBadHandle(p.ReadFile(h, buf, 4, &n));
        EXPECT_EQ(n, 0u);
        expectBadHandle(p.WriteFile(h, buf, 4, &n));
        expectBadHandle(p.CloseHandle(h));
    }
    // Standard error is still open: nothing above touched it.
    EXPECT_EQ(write(STDERR_FILENO, "", 0), 0);
}

TEST(ExclusiveOpen, ASecondOpenFailsUntilTheFirstIsClosed) {
    PtyLine line;
    morvane::Platform& p = CurrentPlatform();
    HANDLE first = p.CreateFileA(line.Path().c_str());
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(p.CreateFileA(line.Path().c_str()), INVALID_HANDLE_VALUE);
    DWORD e = morvane::GetLastError();
    EXPECT_TRUE(e == DWORD(EWOULDBLOCK) || e == DWORD(EBUSY)) << e;
    ASSERT_TRUE(p.CloseHandle(first));
    HANDLE again = p.CreateFileA(line.Path().c_str());
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    p.CloseHandle(again);
}

TEST(Settings, TheDriversChangesApplyAndTheOldOnesComeBackExactly) {
    PtyLine line;
    // A line with flow control and odd control characters of its own.
    termios found = line.Settings();
    found.c_cflag |= CRTSCTS;
    found.c_iflag |= IXON | IXOFF;
    found.c_cc[VSTART] = 0x05;
    found.c_cc[VSTOP] = 0x06;
    cfsetispeed(&found, B9600);
    cfsetospeed(&found, B9600);
    found.c_cflag |= CSTOPB;  // a pseudo-terminal keeps 8 bits and no parity whatever it is told
    ASSERT_EQ(tcsetattr(line.Slave(), TCSANOW, &found), 0);
    found = line.Settings();

    morvane::Platform& p = CurrentPlatform();
    HANDLE h = p.CreateFileA(line.Path().c_str());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DCB old, next;
    ASSERT_TRUE(p.GetCommState(h, &old));
    EXPECT_EQ(old.BaudRate, 9600u);
    EXPECT_EQ(old.StopBits, TWOSTOPBITS);
    EXPECT_EQ(old.fOutxCtsFlow, 1u);
    EXPECT_EQ(old.fBinary, 0u);
    next = DriversLine(old);
    ASSERT_TRUE(p.SetCommState(h, &next));

    termios now = line.Settings();
    EXPECT_EQ(cfgetospeed(&now), speed_t(B19200));
    EXPECT_EQ(cfgetispeed(&now), speed_t(B19200));
    EXPECT_EQ(now.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(now.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << "raw: no line editing, echo or signals";
    EXPECT_EQ(now.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u) << "raw: no translation";
    EXPECT_EQ(now.c_oflag & OPOST, 0u);
    EXPECT_NE(now.c_iflag & INPCK, 0u);
    EXPECT_NE(now.c_iflag & PARMRK, 0u);
    // Flow control stays as found.
    EXPECT_NE(now.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(now.c_iflag & (IXON | IXOFF), found.c_iflag & (IXON | IXOFF));
    EXPECT_EQ(now.c_cc[VSTART], 0x05);
    EXPECT_EQ(now.c_cc[VSTOP], 0x06);

    ASSERT_TRUE(p.SetCommState(h, &old));
    EXPECT_TRUE(SameLine(line.Settings(), found)) << "every field given back as found";
    p.CloseHandle(h);
}

TEST(Settings, ValuesTheLineCannotTakeAreRefused) {
    PtyLine line;
    morvane::Platform& p = CurrentPlatform();
    HANDLE h = p.CreateFileA(line.Path().c_str());
    DCB dcb;
    ASSERT_TRUE(p.GetCommState(h, &dcb));
    const termios before = line.Settings();
    struct {
        const char* what;
        void (*change)(DCB&);
    } cases[] = {
        {"baud rate 12345", [](DCB& d) { d.BaudRate = 12345; }},      {"9 data bits", [](DCB& d) { d.ByteSize = 9; }},
        {"1.5 stop bits", [](DCB& d) { d.StopBits = ONE5STOPBITS; }}, {"parity 7", [](DCB& d) { d.Parity = 7; }},
        {"DSR flow control", [](DCB& d) { d.fOutxDsrFlow = 1; }},     {"discarding nulls", [](DCB& d) { d.fNull = 1; }},
    };
    for (const auto& c : cases) {
        DCB bad = dcb;
        c.change(bad);
        EXPECT_EQ(p.SetCommState(h, &bad), 0) << c.what;
        EXPECT_EQ(morvane::GetLastError(), DWORD(EINVAL)) << c.what;
        EXPECT_TRUE(SameLine(line.Settings(), before)) << c.what << " changed the line";
    }
    p.CloseHandle(h);
}

class ConfiguredPort : public testing::Test {
protected:
    void SetUp() override {
        m_h = CurrentPlatform().CreateFileA(line.Path().c_str());
        ASSERT_NE(m_h, INVALID_HANDLE_VALUE);
        DCB dcb;
        CurrentPlatform().GetCommState(m_h, &dcb);
        dcb = DriversLine(dcb);
        ASSERT_TRUE(CurrentPlatform().SetCommState(m_h, &dcb));
        COMMTIMEOUTS to{50, 50, 250, 50, 250};
        ASSERT_TRUE(CurrentPlatform().SetCommTimeouts(m_h, &to));
    }
    void TearDown() override { CurrentPlatform().CloseHandle(m_h); }

    PtyLine line;
    HANDLE m_h = 0;
};

TEST_F(ConfiguredPort, AReadOfNothingEndsAfterItsTotalTimeWithZeroBytes) {
    BYTE buf[4];
    DWORD n = 99;
    auto t = Clock::now();
    EXPECT_EQ(CurrentPlatform().ReadFile(m_h, buf, 4, &n), 1);
    auto ms = MsSince(t);
    EXPECT_EQ(n, 0u);
    EXPECT_GE(ms, 450);
    EXPECT_LT(ms, 1000) << "the total, not a wait for ever";
}

TEST_F(ConfiguredPort, AReadEndsFiftyMillisecondsAfterItsLastByte) {
    // Timed from the last byte written, not from the writer's start: on a
    // busy machine the writer may run late. A gap that grew past the
    // interval shows the other rule (the read ends after the first byte), so
    // such a round is tried again rather than judged.
    // The byte cannot arrive before its write began, nor be read later than
    // the write ended plus the reader's wake-up: the lower bound counts from
    // the one, the upper from the other, so that a writer that the machine
    // holds between its write and its clock cannot make the interval look
    // short.
    for (int round = 0; round < 5; ++round) {
        Clock::time_point first, lastBegun, lastDone;
        std::thread cards([&] {
            first = Clock::now();
            line.Write({0x41});
            std::this_thread::sleep_for(20ms);
            lastBegun = Clock::now();
            line.Write({0x42});  // within the interval: same read
            lastDone = Clock::now();
        });
        BYTE buf[4] = {};
        DWORD n = 0;
        EXPECT_EQ(CurrentPlatform().ReadFile(m_h, buf, 4, &n), 1);
        const auto ended = Clock::now();
        cards.join();
        if (lastDone - first >= 40ms) {
            std::this_thread::sleep_for(20ms);
            CurrentPlatform().PurgeComm(m_h, PURGE_RXCLEAR);
            continue;
        }
        EXPECT_EQ(n, 2u);
        EXPECT_EQ(buf[0], 0x41);
        EXPECT_EQ(buf[1], 0x42);
        EXPECT_GE(ended - lastBegun, 50ms) << "the interval runs from the last byte";
        EXPECT_LT(ended - lastDone, 300ms) << "the interval, not the 450 ms total, ends this read";
        return;
    }
    GTEST_SKIP() << "the writer never kept its two bytes within 40 ms of each other";
}

TEST_F(ConfiguredPort, FourBytesEndTheReadAtOnceAndTheRestWaits) {
    // An interval long enough that "at once" stays clear of it on a busy
    // machine.
    COMMTIMEOUTS to{400, 50, 250, 50, 250};
    ASSERT_TRUE(CurrentPlatform().SetCommTimeouts(m_h, &to));
    line.Write({1, 2, 3, 4, 5, 6});
    BYTE buf[4] = {};
    DWORD n = 0;
    auto t = Clock::now();
    EXPECT_EQ(CurrentPlatform().ReadFile(m_h, buf, 4, &n), 1);
    EXPECT_LT(MsSince(t), 300) << "the read waited for the interval";
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(CurrentPlatform().ReadFile(m_h, buf, 4, &n), 1);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(buf[0], 5);
    EXPECT_EQ(buf[1], 6);
}

TEST_F(ConfiguredPort, ByteFFPassesThroughTheMarkedLineAsOneByte) {
    // With line errors marked, the line discipline doubles a real FF.
    line.Write({0xFF, 0x03, 0xFF, 0xFF, 0x00});
    BYTE buf[4] = {};
    DWORD n = 0;
    ASSERT_EQ(CurrentPlatform().ReadFile(m_h, buf, 4, &n), 1);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0xFF, 0x03, 0xFF, 0xFF}));
    ASSERT_EQ(CurrentPlatform().ReadFile(m_h, buf, 4, &n), 1);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(buf[0], 0x00);
}

// The modes the driver does not use, kept by the port as the system would:
// MAXDWORD, 0, 0 takes what is there and returns at once; an interval alone
// waits for the first byte however long it takes.
TEST_F(ConfiguredPort, TheImmediateAndTheUnboundedReadsKeepTheirRule) {
    BYTE buf[4] = {};
    DWORD n = 99;
    COMMTIMEOUTS immediate{MAXDWORD, 0, 0, 50, 250};
    ASSERT_TRUE(CurrentPlatform().SetCommTimeouts(m_h, &immediate));
    // Each read timed on its own, against the 50 ms interval and the 250 ms
    // total that any other rule would wait.
    auto t = Clock::now();
    EXPECT_EQ(CurrentPlatform().ReadFile(m_h, buf, 4, &n), 1);
    EXPECT_LT(MsSince(t), 200) << "the empty read waited";
    EXPECT_EQ(n, 0u);
    line.Write({7, 8});
    std::this_thread::sleep_for(20ms);
    t = Clock::now();
    EXPECT_EQ(CurrentPlatform().ReadFile(m_h, buf, 4, &n), 1);
    EXPECT_LT(MsSince(t), 200) << "the read of what was there waited";
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{7, 8}));

    COMMTIMEOUTS intervalOnly{30, 0, 0, 50, 250};
    ASSERT_TRUE(CurrentPlatform().SetCommTimeouts(m_h, &intervalOnly));
    // The lower bound from the write's start, the upper from its end: the
    // byte arrives in between.
    Clock::time_point begun, written;
    std::thread cards([&] {
        std::this_thread::sleep_for(700ms);  // longer than any total the driver uses
        begun = Clock::now();
        line.Write({9});
        written = Clock::now();
    });
    EXPECT_EQ(CurrentPlatform().ReadFile(m_h, buf, 4, &n), 1);
    const auto ended = Clock::now();
    cards.join();
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(buf[0], 9);
    EXPECT_GE(ended - begun, 30ms) << "the gap limit runs from the byte";
    EXPECT_LT(ended - written, 450ms);
}

TEST_F(ConfiguredPort, AVanishedDeviceFailsReadAndWriteAtOnce) {
    line.CloseMaster();
    BYTE buf[4] = {};
    DWORD n = 0;
    auto t = Clock::now();
    EXPECT_EQ(CurrentPlatform().ReadFile(m_h, buf, 4, &n), 0);
    EXPECT_EQ(morvane::GetLastError(), DWORD(EIO));
    EXPECT_LT(MsSince(t), 300) << "a hang-up is not a quiet line";
    EXPECT_EQ(CurrentPlatform().WriteFile(m_h, buf, 4, &n), 0);
}

TEST_F(ConfiguredPort, AWriteThatCannotGoOutEndsWithinItsTimeoutWithAShortCount) {
    // The master never reads: fill the line's output until it blocks.
    fcntl(line.Slave(), F_SETFL, fcntl(line.Slave(), F_GETFL) | O_NONBLOCK);
    std::vector<BYTE> chunk(4096, 0x55);
    // The pseudo-terminal moves bytes to the master's side on a worker, so
    // room can come back a little later: fill until it stays full.
    for (int full = 0; full < 5;) {
        if (write(line.Slave(), chunk.data(), full ? 1 : chunk.size()) > 0) {
            full = 0;
        } else {
            ASSERT_EQ(errno, EAGAIN);
            ++full;
            std::this_thread::sleep_for(10ms);
        }
    }
    DWORD n = 99;
    auto t = Clock::now();
    ASSERT_EQ(CurrentPlatform().WriteFile(m_h, chunk.data(), 4, &n), 1);
    auto ms = MsSince(t);
    EXPECT_EQ(n, 0u);
    EXPECT_GE(ms, 440);
    EXPECT_LT(ms, 1000);
}

}  // namespace
