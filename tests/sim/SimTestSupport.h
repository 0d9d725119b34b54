// What the chain's tests share beyond the test kit: an exchange through the
// chain's line that waits on the chain instead of a quiet line, and a chain
// that answers at once.
#pragma once

// The chain's tests poll, read and set the line themselves too.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "CardChain.h"
#include "TestSupport.h"

namespace simtest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One exchange: writes `frame`, waits until the chain has logged it and sent
// everything it had to, and reads as many bytes as the chain logged sending.
// No quiet line has to be waited out.
inline Bytes Exchange(morvane::sim::CardChain& chain, RawHost& host, const Bytes& frame) {
    const std::size_t before = chain.Log().size();
    host.Write(frame);
    EXPECT_TRUE(chain.WaitForLog(before + 1, 2s)) << "the chain never logged the frame";
    EXPECT_TRUE(chain.WaitIdle(5s)) << "the chain never fell idle";
    const auto log = chain.Log();
    std::size_t sent = 0;
    for (std::size_t i = before; i < log.size(); ++i)
        if (!log[i].fromHost) sent += log[i].bytes.size();
    return host.Read(sent, 2s);
}

inline morvane::sim::ChainConfig FastConfig(int cards) {
    morvane::sim::ChainConfig c;
    c.cards = cards;
    c.delayMs = 0;
    c.pace = false;
    return c;
}

}  // namespace simtest
