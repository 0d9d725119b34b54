// A host on the simulated line that speaks raw bytes, for the chain's tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CardChain.h"

namespace simtest {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline Bytes Frame(std::uint8_t command, std::uint8_t address, std::uint8_t data)
{
    return {command, address, data, static_cast<std::uint8_t>(command ^ address ^ data)};
}

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct TimedByte {
    std::uint8_t byte;
    Clock::time_point at;
};

class RawHost {
public:
    // Opens the line as the driver does; `configure` sets raw 19200 8N1.
    explicit RawHost(const std::string& path, bool configure = true)
    {
        m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0)
            ADD_FAILURE() << "cannot open " << path;
        else if (configure)
            Configure();
    }
    ~RawHost()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RawHost(const RawHost&) = delete;
    RawHost& operator=(const RawHost&) = delete;

    int Fd() const { return m_fd; }

    // Raw 19200 8N1, then `tweak` on top of it.
    void Configure(const std::function<void(termios&)>& tweak = {})
    {
        termios t{};
        ASSERT_EQ(::tcgetattr(m_fd, &t), 0);
        ::cfmakeraw(&t);
        ::cfsetispeed(&t, B19200);
        ::cfsetospeed(&t, B19200);
        t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB | CSTOPB)) | CS8 | CREAD | CLOCAL;
        if (tweak)
            tweak(t);
        ASSERT_EQ(::tcsetattr(m_fd, TCSANOW, &t), 0);
    }

    void Write(const Bytes& bytes)
    {
        ASSERT_EQ(::write(m_fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Reads until `count` bytes are in, `quiet` passes without a byte, or
    // `limit` passes in all.
    std::vector<TimedByte> ReadTimed(std::size_t count, std::chrono::milliseconds quiet,
                                     std::chrono::milliseconds limit = 5s)
    {
        std::vector<TimedByte> got;
        const auto end = Clock::now() + limit;
        auto last = Clock::now();
        while (got.size() < count) {
            const auto now = Clock::now();
            const auto until = std::min(end, last + quiet);
            if (now >= until)
                break;
            pollfd p{m_fd, POLLIN, 0};
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
            if (::poll(&p, 1, static_cast<int>(ms)) <= 0)
                continue;
            if (!(p.revents & POLLIN))
                break;
            std::uint8_t buffer[256];
            const ssize_t n = ::read(m_fd, buffer, std::min(sizeof buffer, count - got.size()));
            if (n <= 0)
                break;
            last = Clock::now();
            for (ssize_t i = 0; i < n; ++i)
                got.push_back({buffer[i], last});
        }
        return got;
    }

    Bytes Read(std::size_t count, std::chrono::milliseconds quiet, std::chrono::milliseconds limit = 5s)
    {
        Bytes bytes;
        for (const auto& t : ReadTimed(count, quiet, limit))
            bytes.push_back(t.byte);
        return bytes;
    }

    // Whatever is waiting on the line right now.
    Bytes Drain()
    {
        Bytes bytes;
        std::uint8_t buffer[4096];
        ssize_t n;
        while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0)
            bytes.insert(bytes.end(), buffer, buffer + n);
        return bytes;
    }

private:
    int m_fd = -1;
};

// One exchange: writes `frame`, waits until the chain has logged it and sent
// everything it had to, and reads as many bytes as the chain logged sending.
// No quiet line has to be waited out.
inline Bytes Exchange(morvane::sim::CardChain& chain, RawHost& host, const Bytes& frame)
{
    const std::size_t before = chain.Log().size();
    host.Write(frame);
    EXPECT_TRUE(chain.WaitForLog(before + 1, 2s)) << "the chain never logged the frame";
    EXPECT_TRUE(chain.WaitIdle(5s)) << "the chain never fell idle";
    const auto log = chain.Log();
    std::size_t sent = 0;
    for (std::size_t i = before; i < log.size(); ++i)
        if (!log[i].fromHost)
            sent += log[i].bytes.size();
    return host.Read(sent, 2s);
}

inline morvane::sim::ChainConfig FastConfig(int cards)
{
    morvane::sim::ChainConfig c;
    c.cards = cards;
    c.delayMs = 0;
    c.pace = false;
    return c;
}

inline std::string Hex(const Bytes& bytes)
{
    std::string s;
    char b[4];
    for (auto x : bytes) {
        std::snprintf(b, sizeof b, "%02X ", x);
        s += b;
    }
    return s;
}

}  // namespace simtest
