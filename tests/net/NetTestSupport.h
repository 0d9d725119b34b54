// What the tests of ports behind ser2net share: the simulated chain on a
// pseudo-terminal, a real ser2net serving it, and the driver's reports.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "Ser2netServer.h"
#include "CardChain.h"
#include "TestSupport.h"

namespace nettest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Reports = std::vector<std::string>;

enum class Form { Socket, Rfc2217 };

inline std::string FormName(const testing::TestParamInfo<Form>& info) {
    return info.param == Form::Socket ? "Socket" : "Rfc2217";
}

inline long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// One read of a frame from a line that stays quiet: it brings nothing and
// ends within the bounds of a local line's quiet read. Returns its length.
inline long long ExpectQuietRead(morvane::Platform& p, HANDLE h) {
    BYTE buf[4];
    DWORD n = 99;
    const auto t = Clock::now();
    EXPECT_EQ(p.ReadFile(h, buf, 4, &n), 1);
    const auto ms = MsSince(t);
    EXPECT_EQ(n, 0u);
    EXPECT_GE(ms, 450);
    EXPECT_LT(ms, 1000) << "the quiet read, not a wait for ever";
    return ms;
}

// The system's code a report carries: "ERROR: <code>: ...".
inline long CodeOf(const std::string& boxText) {
    return boxText.rfind("ERROR: ", 0) == 0 ? std::strtol(boxText.c_str() + 7, nullptr, 10) : -1;
}

// The settings of the line as ser2net has set them, read on the chain's
// side of the pseudo-terminal.
inline termios LineSettings(const std::string& slavePath) {
    termios t{};
    const int fd = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::tcgetattr(fd, &t);
        ::close(fd);
    }
    return t;
}

// A chain of three cards, and ser2net serving its line: at 19200 8N1 for
// socket:// clients, at 9600 8N1 for rfc2217:// clients until they set it.
class ServedChain : public testing::Test {
protected:
    void SetUp() override { Serve({}); }

    // Starts the chain and ser2net, with the options' device filled in.
    void Serve(testsupport::Ser2netServer::Options options) {
        ASSERT_FALSE(testsupport::Ser2netServer::Program().empty())
            << "ser2net is not installed: scripts/deps test installs it";
        if (!chain) {
            chain = std::make_unique<morvane::sim::CardChain>();
            ASSERT_TRUE(chain->Start()) << chain->Error();
        }
        options.device = chain->SlavePath();
        server.reset();
        server = std::make_unique<testsupport::Ser2netServer>(options);
        ASSERT_TRUE(server->Start()) << server->Error();
    }

    void TearDown() override { platform.events.clear(); }

    // The port name of `form`, once ser2net is ready for a new client: it
    // lets the line go only a moment after the last client has gone, and
    // until then refuses the next one.
    std::string Port(Form form) {
        EXPECT_TRUE(server->WaitHoldsLine(false, 3s)) << "ser2net still holds the line";
        return form == Form::Socket ? server->SocketName() : server->Rfc2217Name();
    }

    std::unique_ptr<morvane::sim::CardChain> chain;
    std::unique_ptr<testsupport::Ser2netServer> server;
    RecordingPlatform platform;
    morvane::ScopedPlatform scope{platform};
};

}  // namespace nettest
