// Pseudo-terminals for the serial line: one end of a line held by a test,
// and a pseudo-terminal pair whose far end the test plays.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <termios.h>
#include <vector>

#include "Frames.h"

struct TimedByte {
    std::uint8_t byte;
    std::chrono::steady_clock::time_point at;
};

// One open end of a terminal, non-blocking, closed with the object.
class LineEnd {
public:
    LineEnd() = default;
    explicit LineEnd(int fd) : m_fd(fd) {}
    // Opens `path` as the driver does, without becoming its controlling
    // terminal; not IsOpen() when that fails.
    static LineEnd Open(const std::string& path);
    ~LineEnd() { Close(); }
    LineEnd(LineEnd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    LineEnd& operator=(LineEnd&& other) noexcept;
    LineEnd(const LineEnd&) = delete;
    LineEnd& operator=(const LineEnd&) = delete;

    int Fd() const { return m_fd; }
    bool IsOpen() const { return m_fd >= 0; }
    void Close();

    // Reads until `count` bytes are in, `quiet` passes without a byte, or
    // `limit` passes in all; each byte with the time it came.
    std::vector<TimedByte> ReadTimed(std::size_t count, std::chrono::milliseconds quiet,
                                     std::chrono::milliseconds limit = std::chrono::seconds(5));
    Bytes Read(std::size_t count, std::chrono::milliseconds quiet,
               std::chrono::milliseconds limit = std::chrono::seconds(5));
    // False when the far end did not take every byte within `timeout`.
    bool Write(const Bytes& bytes, std::chrono::milliseconds timeout = std::chrono::seconds(1));
    // Whatever is waiting on the line right now.
    Bytes Drain();
    // True while the far end is still open: no hang-up seen.
    bool FarEndOpen() const;

    bool GetSettings(termios& t) const;
    bool SetSettings(const termios& t);

private:
    int m_fd = -1;
};

// Raw, at 19200 baud: the settings of a line that carries frames. Modes
// other than those cfmakeraw sets are left as they were.
void MakeRawAt19200(termios& t);

// Every setting of the line equal: modes, control characters and speeds.
bool SameLine(const termios& a, const termios& b);

// A pseudo-terminal pair: the driver opens Path(), the test plays the far
// end on the master side. By default the test holds the slave side too, so
// the line keeps its settings and never hangs up while the driver reopens
// it; with DriverOnly the slave side is closed at once and the master sees
// the hang-up the moment the driver lets the port go. Throws
// std::runtime_error when the system gives no pseudo-terminal.
class PtyLine {
public:
    enum SlaveHolder { TestAndDriver, DriverOnly };
    explicit PtyLine(SlaveHolder holder = TestAndDriver);

    const std::string& Path() const { return m_path; }
    int Master() const { return m_master.Fd(); }
    int Slave() const { return m_slave.Fd(); }
    LineEnd& Host() { return m_master; }

    // Up to `count` bytes the host wrote, waiting at most `timeout` in all.
    Bytes Read(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
    // False when the host did not take the bytes within `timeout`.
    bool Write(const Bytes& bytes, std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
    // Everything the host has written and nobody read yet.
    Bytes Drain() { return m_master.Drain(); }
    // True while some process still holds the slave side open.
    bool SlaveHeld() const { return m_master.FarEndOpen(); }

    termios Settings() const;  // of the slave side
    void MakeRaw();            // as the driver leaves it: for bytes written before a send
    void CloseMaster();        // the adapter unplugged

private:
    LineEnd m_master;
    LineEnd m_slave;
    std::string m_path;
};
