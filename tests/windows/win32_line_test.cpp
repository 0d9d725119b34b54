// The Win32 platform on a line: the simulated chain of three cards that
// with-chain serves on a pseudo-terminal, opened by its Windows name
// (MORVANE_TEST_LINE, Z:\dev\pts\N under wine).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "BoxRecorder.h"
#include "Platform.h"
#include "RelayCard.h"

namespace {

using morvane::NativePlatform;
using morvane::Platform;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// Reads the line name from MORVANE_TEST_LINE. A failed assertion in SetUp skips the test body.
class OnTheChain : public testing::Test {
protected:
    void SetUp() override {
        const char* line = std::getenv("MORVANE_TEST_LINE");
        ASSERT_TRUE(line != nullptr && *line != '\0') << "run through tests/windows/with-chain";
        m_line = line;
    }

    // The line's settings, read through a handle of its own.
    DCB SettingsNow() {
        // Opens a handle of its own, so the settings can be read before any card opens the line or
        // after it releases it. On a failed open, a zeroed DCB is returned with only its length
        // set.
        Platform& p = NativePlatform();
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        const HANDLE h = p.CreateFileA(m_line.c_str());
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();
        if (h == INVALID_HANDLE_VALUE) return dcb;
        EXPECT_NE(p.GetCommState(h, &dcb), 0) << ::GetLastError();
        p.CloseHandle(h);
        return dcb;
    }

    std::string m_line;
};

// Copies the frame log by following pNext from GetFrameLog, in list order.
std::vector<RelayFrame> LogOf(CRelayCard& card) {
    std::vector<RelayFrame> frames;
    for (const FrameNode* n = card.GetFrameLog(); n != nullptr; n = n->pNext) frames.push_back(n->Frame);
    return frames;
}

// Writes each frame as command,address,data,checksum separated by spaces, for failure messages.
std::string Shown(const std::vector<RelayFrame>& frames) {
    std::string text;
    for (const auto& f : frames) {
        text += std::to_string(f.Command) + "," + std::to_string(f.Address) + "," + std::to_string(f.Data) + "," +
                std::to_string(f.Checksum) + " ";
    }
    return text;
}

// As much of the settings as a DCB on this line carries.
void ExpectSameLine(const DCB& a, const DCB& b) {
    EXPECT_EQ(a.BaudRate, b.BaudRate);
    EXPECT_EQ(a.ByteSize, b.ByteSize);
    EXPECT_EQ(a.Parity, b.Parity);
    EXPECT_EQ(a.StopBits, b.StopBits);
    EXPECT_EQ(a.fOutX, b.fOutX);
    EXPECT_EQ(a.fInX, b.fInX);
}

TEST_F(OnTheChain, InitLearnsTheChainOnTheLineItSetUp) {
    BoxRecorder boxes;
    CRelayCard card;
    // Times the whole Init, including the closing quiet read that the lower bound below depends
    // on.
    const auto start = Clock::now();
    ASSERT_EQ(card.Init(m_line.c_str()), 1) << boxes.All();
    const auto took = std::chrono::duration_cast<Ms>(Clock::now() - start);

    EXPECT_EQ(card.GetMaxAddress(), 3);
    // Expects one frame, then one per card at addresses 1 to 3, then one at address 4, just past
    // the three cards.
    const std::vector<RelayFrame> setup = {
        {1, 1, 0, 0}, {254, 1, 16, 239}, {254, 2, 16, 236}, {254, 3, 16, 237}, {1, 4, 0, 5}};
    EXPECT_EQ(LogOf(card), setup) << Shown(LogOf(card));
    EXPECT_GE(took.count(), 450) << "the exchange ends with a quiet read of 450 ms";
    EXPECT_LT(took.count(), 2000);

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // Read through the card's own handle, so it shows the settings Init left on the line.
    ASSERT_NE(NativePlatform().GetCommState(card.GetHandle(), &dcb), 0) << ::GetLastError();
    EXPECT_EQ(dcb.BaudRate, 19200u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    EXPECT_EQ(dcb.fOutX, 0u) << "XON/XOFF would swallow data bytes 0x11 and 0x13";
    EXPECT_EQ(dcb.fInX, 0u);

    EXPECT_EQ(card.RelayOn(2, 8), 1) << boxes.All();
    EXPECT_EQ(card.SetRelays(3, 0x13), 1) << boxes.All();
    // The relay switched on at card 2, relay 8, shows as 0x80.
    EXPECT_EQ(card.GetStatusByte(2), 0x80);
    EXPECT_EQ(card.GetStatusByte(3), 0x13) << "0x13 is XOFF: it must come through as data";
    EXPECT_TRUE(boxes.texts.empty()) << boxes.All();
}

// COMMTIMEOUTS is interval, read multiplier, read constant, then the two write values. The first
// case allows 4 × 50 + 250 = 450 ms for a 4-byte read.
TEST_F(OnTheChain, ReadsGiveUpAsTheTimeoutsSay) {
    struct Case {
        const char* what;
        COMMTIMEOUTS timeouts;
        long low, high;  // milliseconds an empty read may take
    } cases[] = {
        {"the driver's: 50 ms between bytes, 4 x 50 + 250 ms in all", {50, 50, 250, 50, 250}, 445, 1000},
        {"a constant only", {0, 0, 100, 0, 0}, 95, 400},
        {"MAXDWORD, 0, 0: what has come, at once", {MAXDWORD, 0, 0, 0, 0}, 0, 100},
    };
    Platform& p = NativePlatform();
    const HANDLE h = p.CreateFileA(m_line.c_str());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(p.SetCommTimeouts(h, &c.timeouts), 0);
        std::vector<long> took;
        for (int i = 0; i < 3; ++i) {
            unsigned char buffer[4];
            // n starts at 99 so that a read that never sets it cannot pass as zero bytes.
            DWORD n = 99;
            const auto start = Clock::now();
            EXPECT_NE(p.ReadFile(h, buffer, 4, &n), 0) << ::GetLastError();
            took.push_back(std::chrono::duration_cast<Ms>(Clock::now() - start).count());
            EXPECT_EQ(n, 0u) << "nobody sent anything";
        }
        // The median of three is checked, so a single slow read cannot fail the case.
        std::sort(took.begin(), took.end());
        EXPECT_GE(took[1], c.low);
        EXPECT_LE(took[1], c.high);
    }
    p.CloseHandle(h);
}

TEST_F(OnTheChain, TheDriverGivesTheLineBackAsItFoundIt) {
    const DCB found = SettingsNow();
    // Init sets 19200, so a line already at that speed would pass without anything being restored.
    ASSERT_NE(found.BaudRate, 19200u) << "the line must start at another speed for this test to show anything";
    {
        BoxRecorder boxes;
        CRelayCard card;
        ASSERT_EQ(card.Init(m_line.c_str()), 1) << boxes.All();
    }
    ExpectSameLine(SettingsNow(), found);
}

TEST_F(OnTheChain, RestoreOpenPortsGivesTheLineBackWhileTheDriverHasIt) {
    const DCB found = SettingsNow();
    ASSERT_NE(found.BaudRate, 19200u);
    BoxRecorder boxes;
    CRelayCard card;
    ASSERT_EQ(card.Init(m_line.c_str()), 1) << boxes.All();

    ::SetLastError(1234);
    morvane::RestoreOpenPorts();
    EXPECT_EQ(::GetLastError(), 1234u) << "a handler that runs at any moment leaves the last error alone";

    DCB now{};
    now.DCBlength = sizeof now;
    ASSERT_NE(NativePlatform().GetCommState(card.GetHandle(), &now), 0) << "the port stays open";
    ExpectSameLine(now, found);
}

}  // namespace
