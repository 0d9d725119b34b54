// Starting and stopping the chain, what it leaves behind, and its timing.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "SimTestSupport.h"

using namespace simtest;
using morvane::sim::CardChain;
using morvane::sim::ChainConfig;
using morvane::sim::Fault;
using morvane::sim::FaultKind;

namespace {

const Bytes kSetup = FrameBytes(1, 1, 0);

int Entries(const char* dir) {
    int n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

int OpenDescriptors() { return Entries("/proc/self/fd"); }

int Threads() { return Entries("/proc/self/task"); }

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::chrono::microseconds CpuTime() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

TEST(ChainLifecycle, StopLeavesNoThreadDescriptorOrLineBehind) {
    // Threads are counted against the count while serving: a sanitizer's
    // runtime may start one of its own along with the first thread.
    const int fds = OpenDescriptors();
    std::string path;
    int serving = 0;
    {
        CardChain chain(FastConfig(2));
        ASSERT_TRUE(chain.Start()) << chain.Error();
        path = chain.SlavePath();
        EXPECT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
        EXPECT_TRUE(Exists(path));
        serving = Threads();
        {
            RawHost host(path);
            Exchange(chain, host, kSetup);
        }
        chain.Stop();
        chain.Stop();  // a second Stop, and the destructor after it, do nothing
        EXPECT_FALSE(Exists(path));
        EXPECT_EQ(Threads(), serving - 1);
        EXPECT_EQ(OpenDescriptors(), fds);
    }
    {
        CardChain chain(FastConfig(2));  // stopped by its destructor alone
        ASSERT_TRUE(chain.Start()) << chain.Error();
        path = chain.SlavePath();
        serving = Threads();
    }
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(Threads(), serving - 1);
    EXPECT_EQ(OpenDescriptors(), fds);
}

TEST(ChainLifecycle, StartsOnce) {
    CardChain chain(FastConfig(1));
    ASSERT_TRUE(chain.Start()) << chain.Error();
    const std::string path = chain.SlavePath();
    EXPECT_FALSE(chain.Start());
    EXPECT_NE(chain.Error(), "");
    EXPECT_EQ(chain.SlavePath(), path);
    RawHost host(path);
    EXPECT_EQ(Exchange(chain, host, kSetup).size(), 8u) << "the first start keeps serving";
}

TEST(ChainLifecycle, BadConfigurationIsRefused) {
    auto with = [](int cards, int delayMs, std::vector<Fault> faults = {}) {
        ChainConfig c;
        c.cards = cards;
        c.delayMs = delayMs;
        c.faults = std::move(faults);
        return c;
    };
    Fault truncateAll;
    truncateAll.kind = FaultKind::Truncate;
    truncateAll.bytes = 0;
    const struct {
        const char* name;
        ChainConfig config;
        const char* error;
    } cases[] = {
        {"NoCards", with(0, 1), "1 to 255"},        {"TooManyCards", with(256, 1), "1 to 255"},
        {"NegativeCards", with(-3, 1), "1 to 255"}, {"NegativeDelay", with(3, -1), "delay"},
        {"EndlessDelay", with(3, 60'001), "delay"}, {"UnsoundFault", with(3, 1, {truncateAll}), "bytes"},
    };
    const int fds = OpenDescriptors();
    const int threads = Threads();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CardChain chain(c.config);
        EXPECT_FALSE(chain.Start());
        EXPECT_NE(chain.Error().find(c.error), std::string::npos) << chain.Error();
        EXPECT_EQ(chain.SlavePath(), "");
        EXPECT_EQ(OpenDescriptors(), fds);
        EXPECT_EQ(Threads(), threads);
    }
}

// The chain keeps the line open for itself: with no host on it, a bare
// master would report a hang-up on every poll and the thread would spin. A
// second host finds the settings the first one left.
TEST(ChainLifecycle, IdleWithoutAHostAndServesTheNextOne) {
    CardChain chain(FastConfig(1));
    ASSERT_TRUE(chain.Start()) << chain.Error();
    {
        RawHost host(chain.SlavePath());
        Exchange(chain, host, kSetup);
    }
    const auto cpu = CpuTime();
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(CpuTime() - cpu, 50ms) << "the serving thread spins while no host has the line open";

    RawHost again(chain.SlavePath(), /*configure=*/false);
    EXPECT_EQ(Hex(Exchange(chain, again, FrameBytes(2, 1, 0))), Hex(FrameBytes(253, 1, 0)));
}

// Stopping must not wait for a stream to end, whether the host reads it or
// the line is full because nobody does.
TEST(ChainLifecycle, StopIsPromptInTheMiddleOfAStream) {
    for (bool hostReads : {true, false}) {
        SCOPED_TRACE(hostReads ? "host reading" : "nobody reading");
        ChainConfig config = FastConfig(1);
        config.pace = hostReads;
        Fault stream;
        stream.kind = FaultKind::Stream;
        stream.count = 0;
        config.faults = {stream};
        CardChain chain(config);
        ASSERT_TRUE(chain.Start()) << chain.Error();
        RawHost host(chain.SlavePath());
        host.Write(kSetup);
        std::atomic<bool> done{false};
        std::atomic<std::size_t> received{0};
        std::thread reader;
        if (hostReads)
            reader = std::thread([&] {
                while (!done) received += host.Read(4096, 50ms, 100ms).size();
            });
        // Under way: read by the host, or filling the line until it is full.
        const auto limit = Clock::now() + 3s;
        while (Clock::now() < limit && (hostReads ? received < 40u * 4 : chain.Log().size() < 200u))
            std::this_thread::sleep_for(10ms);
        const auto before = Clock::now();
        chain.Stop();
        // An endless stream would hold a Stop that waited for it for ever.
        EXPECT_LT(Clock::now() - before, 1s);
        done = true;
        if (reader.joinable()) reader.join();
        if (hostReads) {
            EXPECT_GE(received, 40u * 4) << "the stream was flowing";
        }
    }
}

TEST(ChainTiming, PacedBytesTakeTheLineTime) {
    ChainConfig config = FastConfig(3);
    config.pace = true;
    CardChain chain(config);
    ASSERT_TRUE(chain.Start()) << chain.Error();
    RawHost host(chain.SlavePath());
    const auto sent = Clock::now();
    host.Write(kSetup);
    const auto got = host.ReadTimed(16, 1s);
    ASSERT_EQ(got.size(), 16u);
    // A frame of 40 bit times at 19200 baud takes 2.08 ms; four take 8.3 ms.
    EXPECT_GE(got.front().at - sent, 2ms);
    EXPECT_GE(got.back().at - sent, 8ms);
    EXPECT_LT(got.back().at - sent, 1s);
}

TEST(ChainTiming, EachCardAddsItsProcessingDelay) {
    ChainConfig config = FastConfig(3);
    config.delayMs = 100;
    CardChain chain(config);
    ASSERT_TRUE(chain.Start()) << chain.Error();
    RawHost host(chain.SlavePath());
    const auto sent = Clock::now();
    host.Write(kSetup);
    const auto got = host.ReadTimed(16, 1s);
    ASSERT_EQ(got.size(), 16u);
    // Card k answers after k delays; the frame passed on by the last card
    // leaves with the last answer. The upper bounds leave room for a busy
    // machine, not for a delay counted twice.
    for (int k = 1; k <= 4; ++k) {
        SCOPED_TRACE(k);
        const auto at = got[static_cast<std::size_t>(4 * k - 1)].at - sent;
        const int cards = std::min(k, 3);
        EXPECT_GE(at, std::chrono::milliseconds(100 * cards - 1));
        EXPECT_LT(at, std::chrono::milliseconds(100 * cards + 250));
    }
}

}  // namespace
