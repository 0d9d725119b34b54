// The chain answers only a host whose line is raw 19200 8N1, as a real card
// would: at another speed or framing, or through a cooked line, nothing
// useful would reach it.
#include <gtest/gtest.h>

#include "SimTestSupport.h"

using namespace simtest;
using morvane::sim::CardChain;

namespace {

const Bytes kSetup = FrameBytes(1, 1, 0);
const Bytes kSetupAnswer = Concat({FrameBytes(254, 1, 0x10), FrameBytes(1, 2, 0)});

// Nothing comes back: the chain logs the frame, counts no exchange, and the
// line stays quiet for longer than the chain would take to answer.
void ExpectIgnored(CardChain& chain, RawHost& host) {
    const std::size_t before = chain.Log().size();
    const int exchanges = chain.Exchanges();
    host.Write(kSetup);
    ASSERT_TRUE(chain.WaitForLog(before + 1, 2s));
    EXPECT_TRUE(chain.WaitIdle(2s));
    EXPECT_EQ(Hex(host.Read(1, 100ms)), "");
    EXPECT_EQ(chain.Log().size(), before + 1);
    EXPECT_EQ(chain.Exchanges(), exchanges);
    for (const auto& card : chain.Cards()) EXPECT_FALSE(card.addressed);
}

TEST(LineSettings, AHostThatNeverConfiguredTheLineGetsNothing) {
    CardChain chain(FastConfig(1));
    ASSERT_TRUE(chain.Start()) << chain.Error();
    RawHost host(chain.SlavePath(), /*configure=*/false);
    ExpectIgnored(chain, host);

    // Configured later on the same open line, the host is answered.
    host.Configure();
    EXPECT_EQ(Hex(Exchange(chain, host, kSetup)), Hex(kSetupAnswer));
}

struct Setting {
    const char* name;
    std::function<void(termios&)> tweak;
};

std::ostream& operator<<(std::ostream& os, const Setting& s) { return os << s.name; }

// Data bits and parity are missing: Linux keeps a pseudo-terminal at 8 bits
// without parity whatever the host asks, so no host can get them wrong here.
const Setting kWrongSettings[] = {
    {"Speed9600",
     [](termios& t) {
         cfsetispeed(&t, B9600);
         cfsetospeed(&t, B9600);
     }},
    {"InputSpeedDiffers", [](termios& t) { cfsetispeed(&t, B38400); }},
    {"TwoStopBits", [](termios& t) { t.c_cflag |= CSTOPB; }},
    {"Canonical", [](termios& t) { t.c_lflag |= ICANON; }},
    {"Echo", [](termios& t) { t.c_lflag |= ECHO; }},
    {"Signals", [](termios& t) { t.c_lflag |= ISIG; }},
    {"CarriageReturnTranslated", [](termios& t) { t.c_iflag |= ICRNL; }},
    {"Stripped", [](termios& t) { t.c_iflag |= ISTRIP; }},
    {"OutputProcessed", [](termios& t) { t.c_oflag |= OPOST; }},
};

class WrongSettingTest : public ::testing::TestWithParam<Setting> {};

TEST_P(WrongSettingTest, IsNotAnswered) {
    CardChain chain(FastConfig(1));
    ASSERT_TRUE(chain.Start()) << chain.Error();
    RawHost host(chain.SlavePath(), /*configure=*/false);
    host.Configure(GetParam().tweak);
    ExpectIgnored(chain, host);
}

INSTANTIATE_TEST_SUITE_P(Line, WrongSettingTest, ::testing::ValuesIn(kWrongSettings),
                         [](const auto& info) { return std::string(info.param.name); });

// Flow control is the host's own business and changes nothing; an input
// speed of 0 means "the same as the output speed".
TEST(LineSettings, FlowControlAndAnInputSpeedOfZeroAreAccepted) {
    for (const Setting& s : {Setting{"SoftwareFlowControl", [](termios& t) { t.c_iflag |= IXON | IXOFF; }},
                             Setting{"InputSpeedZero", [](termios& t) { cfsetispeed(&t, B0); }}}) {
        SCOPED_TRACE(s.name);
        CardChain chain(FastConfig(1));
        ASSERT_TRUE(chain.Start()) << chain.Error();
        RawHost host(chain.SlavePath(), /*configure=*/false);
        host.Configure(s.tweak);
        EXPECT_EQ(Hex(Exchange(chain, host, kSetup)), Hex(kSetupAnswer));
    }
}

}  // namespace
