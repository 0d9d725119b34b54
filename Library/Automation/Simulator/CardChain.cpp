/*
 * Simulates a chain of cards behind a pseudo-terminal, so a host program can open the slave path
 * as if it were a real line. Start opens the terminal pair and a wake-up pipe, then runs Serve on
 * a thread. Serve reads 4-byte host frames from the master and asks the chain model for answers
 * under `mutex`. It then applies the active faults and queues the result as chunks, which Pump
 * writes at the 19200-baud rate. Callers read the log, cards, counters and error under the same
 * `mutex` and wait on `changed`. SetFaults and DropLine change shared state and wake the thread
 * through the pipe, and Stop wakes it, joins it and closes every descriptor.
 */
#include "Simulator/CardChain.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "Simulator/ChainModel.h"

namespace morvane::sim {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using detail::Frame;

// 19200 baud with a start bit, 8 data bits and a stop bit: 10 bit times a byte.
constexpr std::chrono::nanoseconds kByteTime{10'000'000'000LL / 19200};
// A partial frame from the host is forgotten after this much silence, so that
// one lost byte does not shift every later frame; the host itself allows no
// more between the bytes of a frame.
constexpr auto kResyncGap = 50ms;
// Upper bound for a fault's `ms` and for the configured processing delay, checked by CheckFault
// and Start.
constexpr int kMaxDelayMs = 60'000;
// A hang-up throws away whatever the host has not read yet, so the line is
// dropped only once the frames before it have been read, or after this long.
constexpr auto kDropWaitLimit = 1s;
// Bytes written to the master reach the slave's input queue a moment later.
constexpr auto kDropSettle = 10ms;
// Upper bound for a fault's `frame` and `count`, checked by CheckFault.
constexpr int kMaxFrameCount = 100'000;

// The line counts as configured when it carries bytes unchanged at 19200 8N1.
// Flow control is not looked at: the host is free to leave it as it was.
bool LineIsRaw19200(const termios& t)
{
    // An input speed of B0 means "same as the output speed" in POSIX termios, so it is accepted
    // too.
    const speed_t in = cfgetispeed(&t);
    if (cfgetospeed(&t) != B19200 || (in != B19200 && in != B0))
        return false;
    // Only 8 data bits, no parity and one stop bit pass.
    if ((t.c_cflag & CSIZE) != CS8 || (t.c_cflag & (PARENB | CSTOPB)))
        return false;
    // Canonical mode, echo or signal characters would hold back, repeat or swallow frame bytes.
    if (t.c_lflag & (ICANON | ECHO | ISIG))
        return false;
    if (t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP))
        return false;
    // Output processing could change the bytes the host writes.
    return !(t.c_oflag & OPOST);
}

// The line's settings as a user would name them, for the note that frames
// are ignored.
std::string DescribeLine(const termios& t)
{
    // Maps speed codes to baud numbers, because a speed_t code is compared by value and is not
    // itself the rate.
    static const std::pair<speed_t, int> kSpeeds[] = {
        {B0, 0},       {B50, 50},       {B75, 75},       {B110, 110},     {B134, 134},       {B150, 150},
        {B200, 200},   {B300, 300},     {B600, 600},     {B1200, 1200},   {B1800, 1800},     {B2400, 2400},
        {B4800, 4800}, {B9600, 9600},   {B19200, 19200}, {B38400, 38400}, {B57600, 57600},   {B115200, 115200},
        {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};
    // The text stays "speed unknown" when the output speed is not in the table.
    std::string text = "speed unknown";
    for (const auto& [code, baud] : kSpeeds)
        if (cfgetospeed(&t) == code)
            text = std::to_string(baud) + " baud";
    const tcflag_t size = t.c_cflag & CSIZE;
    // Any size other than CS5 to CS7 is reported as 8.
    text += size == CS5 ? ", 5" : size == CS6 ? ", 6" : size == CS7 ? ", 7" : ", 8";
    text += " data bits, ";
    text += !(t.c_cflag & PARENB) ? "no parity" : (t.c_cflag & PARODD) ? "odd parity" : "even parity";
    text += (t.c_cflag & CSTOPB) ? ", 2 stop bits" : ", 1 stop bit";
    if (t.c_lflag & ICANON)
        text += ", canonical input";
    if (t.c_lflag & ECHO)
        text += ", echo";
    if (t.c_lflag & ISIG)
        text += ", signal characters";
    if (t.c_iflag & (ICRNL | INLCR | IGNCR))
        text += ", CR/NL translation";
    if (t.c_iflag & ISTRIP)
        text += ", 8th bit stripped";
    if (t.c_oflag & OPOST)
        text += ", output processing";
    return text;
}

// Delay used when a fault's `ms` is -1: 100 ms for a gap, 600 ms for a late answer, 0 for every
// other kind.
int DefaultMs(FaultKind kind)
{
    switch (kind) {
    case FaultKind::Gap:
        return 100;
    case FaultKind::Late:
        return 600;
    default:
        return 0;
    }
}

// One frame (or marker) of an exchange on its way to the line.
struct Outgoing {
    // Frame is a chain answer or an added copy; Drop is a marker that hangs up the line when it
    // reaches the front; Stream repeats its bytes.
    enum class Type { Frame, Drop, Stream };
    Type type = Type::Frame;
    std::vector<std::uint8_t> bytes;
    int answer = 0;  // the chain's answer it came from, counted from 1; 0 for added ones
    // Earliest start of the first byte; the zero default lets it start as soon as the line is
    // free.
    Clock::time_point notBefore{};
    // Silence kept after the line becomes free before this entry may start.
    Clock::duration pauseBefore{};
    int gapAfter = 0;  // bytes sent before the gap; 0 for none
    Clock::duration gap{};
    // Copies a Stream sends in all; 0 for no end.
    int streamCount = 0;
};

// What actually goes to the line: a run of bytes sent at the line rate.
struct Chunk {
    std::vector<std::uint8_t> bytes;
    Clock::time_point notBefore{};
    Clock::duration pauseBefore{};
    // False for the head of a frame split by a gap, so its bytes wait in frameOut and the log
    // records the whole frame once, after the tail.
    bool endsFrame = true;
    bool drop = false;
    bool stream = false;
    int streamLeft = 0;  // copies still to follow; -1 without end
    // The fault generation the stream was queued under; Pump discards copies once this no longer
    // matches.
    unsigned generation = 0;
};

// Faults touch only Frame entries: frame 0 matches every answer, and n matches only the n-th
// answer, counted from 1.
bool Matches(const Fault& f, const Outgoing& o)
{
    return o.type == Outgoing::Type::Frame && (f.frame == 0 || f.frame == o.answer);
}

// Position of the chain's answer `answer` in `outs`, or outs.size().
std::size_t FindAnswer(const std::vector<Outgoing>& outs, int answer)
{
    for (std::size_t i = 0; i < outs.size(); ++i)
        if (outs[i].type == Outgoing::Type::Frame && outs[i].answer == answer)
            return i;
    return outs.size();
}

// Returns the bytes of the last non-empty Frame entry, which may already be truncated, or the
// host's frame when no such entry remains, e.g. after no-answer removed them all.
std::vector<std::uint8_t> LastFrameOr(const std::vector<Outgoing>& outs, const Frame& fallback)
{
    for (auto it = outs.rbegin(); it != outs.rend(); ++it)
        if (it->type == Outgoing::Type::Frame && !it->bytes.empty())
            return it->bytes;
    return {fallback.begin(), fallback.end()};
}

// Faults are applied one after another in list order, so each sees the previous one's result:
// no-answer followed by extra makes the extra copies from the host's frame.
void ApplyFault(const Fault& f, std::vector<Outgoing>& outs, const Frame& hostFrame)
{
    // For example a gap fault with ms=-1 waits DefaultMs(Gap), 100 ms.
    const int ms = f.ms < 0 ? DefaultMs(f.kind) : f.ms;
    const auto delay = std::chrono::milliseconds(ms);
    switch (f.kind) {
    // With frame=0 every answer of the exchange is removed.
    case FaultKind::NoAnswer:
        std::erase_if(outs, [&](const Outgoing& o) { return Matches(f, o); });
        break;
    case FaultKind::BadChecksum:
        for (auto& o : outs)
            if (Matches(f, o) && o.bytes.size() == 4)
                o.bytes[3] ^= 0xFF;
        break;
    case FaultKind::Truncate:
        for (auto& o : outs)
            if (Matches(f, o) && o.bytes.size() > static_cast<std::size_t>(f.bytes))
                o.bytes.resize(static_cast<std::size_t>(f.bytes));
        break;
    case FaultKind::Gap:
        for (auto& o : outs)
            if (Matches(f, o) && o.bytes.size() > static_cast<std::size_t>(f.bytes)) {
                o.gapAfter = f.bytes;
                o.gap = delay;
            }
        break;
    case FaultKind::Late: {
        // With frame=0 the first entry, whatever its type, is delayed; the entries after it go out
        // in queue order, so they follow it.
        std::size_t at = 0;
        if (f.frame != 0)
            at = FindAnswer(outs, f.frame);
        // `at` equals outs.size() when the answer is not found or outs is empty, and then nothing
        // is delayed.
        if (at < outs.size())
            outs[at].notBefore += delay;
        break;
    }
    case FaultKind::Extra: {
        std::size_t at = outs.size();
        Outgoing extra;
        // Copies of a named answer go right after it; otherwise they go at the end as copies of
        // the last frame.
        if (f.frame != 0 && (at = FindAnswer(outs, f.frame)) < outs.size())
            extra.bytes = outs[at++].bytes;
        else
            extra.bytes = LastFrameOr(outs, hostFrame);
        std::vector<Outgoing> extras(static_cast<std::size_t>(f.count), extra);
        // Only the first copy waits `delay` after the line frees; the rest follow back to back.
        extras.front().pauseBefore = delay;
        outs.insert(outs.begin() + static_cast<std::ptrdiff_t>(at), extras.begin(), extras.end());
        break;
    }
    case FaultKind::Stream: {
        Outgoing stream;
        stream.type = Outgoing::Type::Stream;
        // The stream is added last, so it starts after every other entry of the exchange.
        stream.bytes = LastFrameOr(outs, hostFrame);
        stream.streamCount = f.count;
        outs.push_back(std::move(stream));
        break;
    }
    case FaultKind::DropLine: {
        // frame=0 erases every entry and leaves only the drop; a named answer is erased with
        // everything after it; an answer not found erases nothing and the drop goes last.
        const std::size_t at = f.frame == 0 ? 0 : FindAnswer(outs, f.frame);
        outs.erase(outs.begin() + static_cast<std::ptrdiff_t>(at), outs.end());
        Outgoing drop;
        drop.type = Outgoing::Type::Drop;
        outs.push_back(std::move(drop));
        break;
    }
    }
}

// Setting -1 makes repeated calls harmless and lets the `>= 0` checks elsewhere see the descriptor
// as closed.
void CloseFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

}  // namespace

// These names are used for messages and are the only spellings ParseFaultKind accepts.
const char* FaultKindName(FaultKind kind)
{
    switch (kind) {
    case FaultKind::NoAnswer:
        return "no-answer";
    case FaultKind::BadChecksum:
        return "bad-checksum";
    case FaultKind::Truncate:
        return "truncate";
    case FaultKind::Gap:
        return "gap";
    case FaultKind::Extra:
        return "extra";
    case FaultKind::Late:
        return "late";
    case FaultKind::Stream:
        return "stream";
    case FaultKind::DropLine:
        return "drop";
    }
    return "?";
}

std::optional<FaultKind> ParseFaultKind(std::string_view name)
{
    // Matching is exact and case-sensitive against each kind's name.
    for (FaultKind k : {FaultKind::NoAnswer, FaultKind::BadChecksum, FaultKind::Truncate, FaultKind::Gap,
                        FaultKind::Extra, FaultKind::Late, FaultKind::Stream, FaultKind::DropLine})
        if (name == FaultKindName(k))
            return k;
    return std::nullopt;
}

// Returns an empty string for a valid fault, otherwise a message starting with the kind's name.
std::string CheckFault(const Fault& f)
{
    const std::string kind = FaultKindName(f.kind);
    // A kind value outside the enumerators gets the name "?", which does not parse back.
    if (!ParseFaultKind(kind))
        return "unknown fault kind";
    if (f.frame < 0 || f.frame > kMaxFrameCount)
        return kind + ": frame must be 0 to " + std::to_string(kMaxFrameCount);
    if ((f.kind == FaultKind::Truncate || f.kind == FaultKind::Gap) && (f.bytes < 1 || f.bytes > 3))
        return kind + ": bytes must be 1 to 3";
    if (f.kind == FaultKind::Extra && (f.count < 1 || f.count > kMaxFrameCount))
        return kind + ": count must be 1 to " + std::to_string(kMaxFrameCount);
    if (f.kind == FaultKind::Stream && (f.count < 0 || f.count > kMaxFrameCount))
        return kind + ": count must be 0 (without end) to " + std::to_string(kMaxFrameCount);
    // -1 is the "use DefaultMs" value and is allowed.
    if (f.ms != -1 && (f.ms < 0 || f.ms > kMaxDelayMs))
        return kind + ": ms must be 0 to " + std::to_string(kMaxDelayMs);
    if ((f.kind == FaultKind::Gap || f.kind == FaultKind::Late) && f.ms == 0)
        return kind + ": ms must be at least 1";
    if (f.exchanges < 0)
        return kind + ": exchanges must not be negative";
    if (f.skip < 0)
        return kind + ": skip must not be negative";
    return {};
}

// Accepts "kind" alone or "kind:key=value,...", e.g. "gap:frame=2,bytes=1,ms=50". Keys not given
// keep the Fault's own defaults, and a repeated key overwrites the earlier value. A single
// trailing comma ends the loop quietly, while an empty item between two commas has no '=' and is
// rejected.
std::optional<Fault> ParseFault(std::string_view spec, std::string* error)
{
    // Texts from the user are cut, so that a huge one gives a short message.
    auto shown = [](std::string_view text) {
        if (text.size() <= 40)
            return std::string(text);
        // For example a 100-character text shows its first 32 characters followed by "...(100
        // characters)".
        return std::string(text.substr(0, 32)) + "...(" + std::to_string(text.size()) + " characters)";
    };
    auto fail = [&](std::string why) -> std::optional<Fault> {
        if (error)
            *error = "fault '" + shown(spec) + "': " + why;
        return std::nullopt;
    };
    const auto colon = spec.find(':');
    const std::string_view kindName = spec.substr(0, colon);
    const auto kind = ParseFaultKind(kindName);
    if (!kind)
        return fail("unknown fault '" + shown(kindName) +
                    "' (no-answer, bad-checksum, truncate, gap, extra, late, stream, drop)");
    Fault f;
    f.kind = *kind;
    std::string_view rest = colon == std::string_view::npos ? std::string_view{} : spec.substr(colon + 1);
    // "gap:" with nothing after the colon is rejected rather than read as plain "gap".
    if (colon != std::string_view::npos && rest.empty())
        return fail("nothing after ':'");
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        const auto eq = item.find('=');
        if (eq == std::string_view::npos)
            return fail("'" + shown(item) + "' is not KEY=VALUE");
        const std::string_view key = item.substr(0, eq);
        const std::string_view text = item.substr(eq + 1);
        int value = 0;
        // from_chars takes a leading minus but no plus sign or spaces; negative values are left
        // for CheckFault to reject.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || ec != std::errc() || end != text.data() + text.size())
            return fail("'" + shown(text) + "' is not a number");
        if (key == "frame")
            f.frame = value;
        else if (key == "bytes")
            f.bytes = value;
        else if (key == "count")
            f.count = value;
        else if (key == "ms")
            f.ms = value;
        else if (key == "exchanges")
            f.exchanges = value;
        else if (key == "skip")
            f.skip = value;
        else
            return fail("unknown key '" + shown(key) + "'");
    }
    if (std::string why = CheckFault(f); !why.empty())
        return fail(why);
    return f;
}

struct CardChain::Impl {
    explicit Impl(ChainConfig c)
        : config(std::move(c)),
          model(std::clamp(config.cards, 0, 255), config.version)
    {
    }

    // Shared with the callers, under `mutex`.
    ChainConfig config;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::string error;
    std::vector<LogEntry> log;
    detail::ChainModel model;
    std::vector<Fault> faults;
    // Bumped by each SetFaults; HandleFrame and Enqueue carry it so Pump can end streams of an
    // older list.
    unsigned faultGeneration = 0;
    // True when no partial host frame and no queued chunk remain; kept by UpdateIdle and cleared
    // by AddLog.
    bool idle = true;
    // Set by DropLine; Serve acts on it at the top of its next loop.
    bool dropRequested = false;
    // Set only by Drop; the chain never serves again after it.
    bool dropped = false;
    int exchanges = 0;

    // Read by the thread without taking `mutex`.
    std::atomic<bool> stopping{false};
    std::mutex lifecycle;
    bool started = false;
    bool stopped = false;
    std::string slavePath;
    std::thread thread;

    // The descriptors: opened by Start, used by the thread, closed by the
    // thread when the line drops and by Stop after the join.
    int master = -1;
    int slave = -1;
    int wakeRead = -1;
    int wakeWrite = -1;

    // The serving thread's own state.
    std::vector<std::uint8_t> partial;
    // Time of the latest read, for the resync timeout.
    Clock::time_point lastByte{};
    std::deque<Chunk> queue;
    // Reset to 0 whenever a chunk is finished or the queue is cleared.
    std::size_t sent = 0;  // bytes of queue.front() already written
    // Set once the front chunk's start time is fixed, so later wake-ups keep it and do not
    // recompute it.
    bool chunkStarted = false;
    Clock::time_point chunkStart{};
    // When the line finishes the last run written: its paced arrival time, or the write time
    // without pacing.
    Clock::time_point lineFree{};
    // Bytes written for the frame being sent, held until a chunk with endsFrame logs them.
    std::vector<std::uint8_t> frameOut;
    // Set when a write would block; Serve then polls for POLLOUT and Pump waits.
    bool waitWritable = false;
    bool ignoringLine = false;  // onIgnoredLine has been told

    void SetError(std::string text)
    {
        std::lock_guard lock(mutex);
        error = std::move(text);
    }

    // Callers outside the thread take `lifecycle` first, so that Stop cannot
    // close the pipe under them.
    void Wake()
    {
        const char byte = 1;
        if (wakeWrite >= 0) {
            // A full pipe already holds a wake-up: nothing is lost.
            [[maybe_unused]] const ssize_t n = ::write(wakeWrite, &byte, 1);
        }
    }

    // The onLog callback runs after `mutex` is released, so it may call the chain's getters
    // without blocking on that lock.
    void AddLog(bool fromHost, std::vector<std::uint8_t> bytes)
    {
        LogEntry entry{Clock::now(), fromHost, std::move(bytes)};
        {
            std::lock_guard lock(mutex);
            if (config.keepLog)
                log.push_back(entry);
            // A caller that saw the host's frame logged must not find the
            // chain idle before the answers are queued.
            if (fromHost)
                idle = false;
        }
        changed.notify_all();
        if (config.onLog)
            config.onLog(entry);
    }

    // The settings are read through our own slave descriptor, since termios settings belong to the
    // terminal and are shared with the host's descriptor.
    bool HostConfigured() const
    {
        termios t{};
        return slave >= 0 && ::tcgetattr(slave, &t) == 0 && LineIsRaw19200(t);
    }

    void Serve();
    void ReadHost();
    void HandleFrame(const Frame& frame, Clock::time_point received);
    void Enqueue(std::vector<Outgoing> outs, unsigned generation);
    std::optional<Clock::time_point> NextDue();
    // When the last byte of a run starting at `start` has crossed the line.
    // The run is handed over whole then: a host never sees half a frame
    // unless a fault cuts it, even when this thread is held up mid-frame.
    Clock::time_point Arrival(Clock::time_point start, const Chunk& c) const
    {
        return config.pace ? start + kByteTime * static_cast<long>(c.bytes.size()) : start;
    }
    void Pump();
    void Drop();
    void UpdateIdle();
};

// Each pass handles a requested drop, sleeps until the earliest of a wake-up, host input, the
// resync timeout or the next chunk's due time, then reads, flushes a stale partial frame, sends
// what is due and updates `idle`.
void CardChain::Impl::Serve()
{
    while (!stopping.load()) {
        bool dropNow = false;
        {
            std::lock_guard lock(mutex);
            dropNow = dropRequested && !dropped;
        }
        if (dropNow)
            Drop();

        std::optional<Clock::time_point> deadline;
        if (!partial.empty())
            deadline = lastByte + kResyncGap;
        if (auto due = NextDue(); due && (!deadline || *due < *deadline))
            deadline = due;

        // After Drop `master` is -1 and `count` is 1, so only the wake pipe is polled.
        pollfd fds[2] = {{wakeRead, POLLIN, 0}, {master, POLLIN, 0}};
        if (waitWritable)
            fds[1].events |= POLLOUT;
        const nfds_t count = master >= 0 ? 2 : 1;
        timespec ts{};
        // A null timeout blocks until input or a wake-up arrives.
        timespec* timeout = nullptr;
        if (deadline) {
            const auto left = std::max<Clock::duration>(*deadline - Clock::now(), Clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            timeout = &ts;
        }
        if (::ppoll(fds, count, timeout, nullptr) < 0 && errno != EINTR) {
            SetError(std::string("poll: ") + std::strerror(errno));
            break;
        }
        if (fds[0].revents & POLLIN) {
            char drain[64];
            // The pipe is non-blocking, so this loop ends when it is empty.
            while (::read(wakeRead, drain, sizeof drain) > 0) {
            }
        }
        if (stopping.load())
            break;
        if (count == 2 && master >= 0) {
            if (fds[1].revents & POLLOUT)
                waitWritable = false;
            // A hang-up or error goes to ReadHost too, so a failing read ends in Drop instead of a
            // poll that returns at once for ever.
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR))
                ReadHost();
        }
        // For example 3 bytes followed by 50 ms of silence are logged as a host entry and
        // discarded, so the next byte starts a new frame.
        if (!partial.empty() && Clock::now() - lastByte >= kResyncGap) {
            AddLog(true, std::move(partial));
            partial.clear();
        }
        Pump();
        UpdateIdle();
    }
}

void CardChain::Impl::ReadHost()
{
    std::uint8_t buffer[256];
    for (;;) {
        // The master is non-blocking, set by Start, so the loop ends at EAGAIN.
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            // Cannot happen while our own slave descriptor is open; if it does,
            // the line is unusable and polling it would only spin.
            SetError(std::string("line read failed: ") + (n < 0 ? std::strerror(errno) : "end of file"));
            Drop();
            return;
        }
        const auto now = Clock::now();
        // Bytes arriving after a long silence start a new frame even if Serve's timeout pass has
        // not run yet.
        if (!partial.empty() && now - lastByte >= kResyncGap) {
            AddLog(true, std::move(partial));
            partial.clear();
        }
        lastByte = now;
        for (ssize_t i = 0; i < n; ++i) {
            partial.push_back(buffer[i]);
            // Every fourth byte completes a frame: 10 bytes in one read give two frames and leave
            // 2 in `partial`; frames from one read share the time `now`.
            if (partial.size() == 4) {
                const Frame frame{partial[0], partial[1], partial[2], partial[3]};
                partial.clear();
                HandleFrame(frame, now);
            }
        }
    }
}

// Every host frame is logged, even one ignored because the line is not configured.
void CardChain::Impl::HandleFrame(const Frame& frame, Clock::time_point received)
{
    AddLog(true, {frame.begin(), frame.end()});
    if (!HostConfigured()) {
        termios seen{};
        // onIgnoredLine is told once per run of ignored frames; a frame on a configured line ends
        // the run.
        if (!ignoringLine && config.onIgnoredLine && ::tcgetattr(slave, &seen) == 0)
            config.onIgnoredLine(DescribeLine(seen));
        ignoringLine = true;
        return;
    }
    ignoringLine = false;

    std::vector<detail::ModelOutput> answers;
    std::vector<Fault> active;
    unsigned generation;
    {
        std::lock_guard lock(mutex);
        generation = faultGeneration;
        ++exchanges;
        answers = model.Process(frame);
        // A fault with `skip` set sits out that many exchanges first; a positive `exchanges` then
        // limits how many exchanges it acts on, and 0 leaves it active. For example skip=1,
        // exchanges=2 misses exchange 1, acts on 2 and 3, then is removed.
        for (auto it = faults.begin(); it != faults.end();) {
            if (it->skip > 0) {
                --it->skip;
                ++it;
                continue;
            }
            active.push_back(*it);
            if (it->exchanges > 0 && --it->exchanges == 0)
                it = faults.erase(it);
            else
                ++it;
        }
    }

    std::vector<Outgoing> outs;
    int index = 0;
    for (const auto& a : answers) {
        Outgoing o;
        o.bytes.assign(a.frame.begin(), a.frame.end());
        o.answer = ++index;
        // Each answer is due at the frame's receipt plus delayMs times its `cards` value, e.g. 5
        // ms and 3 give 15 ms.
        o.notBefore = received + std::chrono::milliseconds(config.delayMs) * a.cards;
        outs.push_back(std::move(o));
    }
    for (const Fault& f : active)
        ApplyFault(f, outs, frame);
    Enqueue(std::move(outs), generation);
}

// `generation` is that of the faults the exchange was given: a stream ends
// as soon as they are replaced.
void CardChain::Impl::Enqueue(std::vector<Outgoing> outs, unsigned generation)
{
    // New chunks go behind any still queued from earlier exchanges.
    for (auto& o : outs) {
        Chunk c;
        c.notBefore = o.notBefore;
        c.pauseBefore = o.pauseBefore;
        if (o.type == Outgoing::Type::Drop) {
            c.drop = true;
            queue.push_back(std::move(c));
            continue;
        }
        if (o.type == Outgoing::Type::Stream) {
            c.bytes = std::move(o.bytes);
            c.stream = true;
            // For example count 3 queues one copy with streamLeft 2, and count 0 gives -1,
            // repeating with no end.
            c.streamLeft = o.streamCount == 0 ? -1 : o.streamCount - 1;
            c.generation = generation;
            queue.push_back(std::move(c));
            continue;
        }
        // An entry with no bytes gets no chunk and so no log entry.
        if (o.bytes.empty())
            continue;
        if (o.gapAfter > 0) {
            // ApplyFault sets gapAfter only below the frame's size, so the tail is never empty.
            const auto split = o.bytes.begin() + o.gapAfter;
            Chunk tail;
            tail.bytes.assign(split, o.bytes.end());
            // The tail has no notBefore of its own, so it starts `gap` after the head's last byte
            // has crossed.
            tail.pauseBefore = o.gap;
            c.bytes.assign(o.bytes.begin(), split);
            c.endsFrame = false;
            queue.push_back(std::move(c));
            queue.push_back(std::move(tail));
            continue;
        }
        c.bytes = std::move(o.bytes);
        queue.push_back(std::move(c));
    }
}

// An empty result leaves Serve with no chunk deadline; while a write is blocked, POLLOUT wakes it
// instead.
std::optional<Clock::time_point> CardChain::Impl::NextDue()
{
    if (queue.empty() || waitWritable || master < 0)
        return std::nullopt;
    const Chunk& c = queue.front();
    if (c.drop)
        return std::max(lineFree + kDropSettle, Clock::now() + 2ms);
    return Arrival(chunkStarted ? chunkStart : std::max(c.notBefore, lineFree + c.pauseBefore), c);
}

// Writes due chunks in order until the front is not due yet, a write would block, or a drop is
// pending.
void CardChain::Impl::Pump()
{
    while (!queue.empty() && !waitWritable && master >= 0) {
        Chunk& c = queue.front();
        const auto now = Clock::now();
        if (c.drop) {
            if (!chunkStarted) {
                // The drop's wait limit counts from when it reached the front, or from the end of
                // the last run if that is later.
                chunkStart = std::max(lineFree, now);
                chunkStarted = true;
            }
            int unread = 0;
            // TIOCINQ on the slave gives the bytes the host has not read yet; a failing ioctl
            // counts as none.
            if (::ioctl(slave, TIOCINQ, &unread) != 0)
                unread = 0;
            if ((now >= lineFree + kDropSettle && unread == 0) || now >= chunkStart + kDropWaitLimit)
                Drop();
            return;
        }
        // Checked only before the first byte, so a copy already partly written is finished.
        if (c.stream && sent == 0) {
            std::lock_guard lock(mutex);
            if (c.generation != faultGeneration) {
                queue.pop_front();
                continue;
            }
        }
        if (!chunkStarted) {
            chunkStart = std::max(c.notBefore, lineFree + c.pauseBefore);
            chunkStarted = true;
        }
        // With pacing the whole chunk is handed over at its arrival: 4 bytes at about 520.8 µs
        // each arrive about 2.08 ms after chunkStart.
        const auto arrival = Arrival(chunkStart, c);
        if (arrival > now)
            return;
        // After a partial write the loop writes the rest with the same chunkStart and so the same
        // arrival.
        const ssize_t n = ::write(master, c.bytes.data() + sent, c.bytes.size() - sent);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                waitWritable = true;
                return;
            }
            SetError(std::string("line write failed: ") + std::strerror(errno));
            Drop();
            return;
        }
        frameOut.insert(frameOut.end(), c.bytes.begin() + static_cast<std::ptrdiff_t>(sent),
                        c.bytes.begin() + static_cast<std::ptrdiff_t>(sent + static_cast<std::size_t>(n)));
        sent += static_cast<std::size_t>(n);
        // The line's own schedule, not the moment this thread woke: a late
        // wake-up must not push every later frame back too.
        lineFree = config.pace ? arrival : now;
        if (sent < c.bytes.size())
            continue;

        // The head of a split frame leaves its bytes in frameOut so the tail's entry logs all of
        // them.
        if (c.endsFrame) {
            AddLog(false, std::move(frameOut));
            frameOut.clear();
        }
        // Moved out before pop_front, because `c` refers to the front element.
        Chunk done = std::move(c);
        queue.pop_front();
        sent = 0;
        chunkStarted = false;
        // The next copy goes to the back, so answers to later exchanges queued meanwhile go out
        // between copies.
        if (done.stream && done.streamLeft != 0) {
            Chunk next;
            next.bytes = std::move(done.bytes);
            next.stream = true;
            next.streamLeft = done.streamLeft < 0 ? -1 : done.streamLeft - 1;
            next.generation = done.generation;
            queue.push_back(std::move(next));
        }
    }
}

// Closes both ends of the line and discards all pending output and input; afterwards Serve polls
// only the wake pipe.
void CardChain::Impl::Drop()
{
    // Set first, so that a host that sees the hang-up finds it set.
    {
        std::lock_guard lock(mutex);
        dropped = true;
    }
    CloseFd(master);
    CloseFd(slave);
    queue.clear();
    partial.clear();
    frameOut.clear();
    sent = 0;
    chunkStarted = false;
    waitWritable = false;
    changed.notify_all();
}

// Waiters are notified only when the value changes.
void CardChain::Impl::UpdateIdle()
{
    const bool now = partial.empty() && queue.empty();
    bool was;
    {
        std::lock_guard lock(mutex);
        was = idle;
        idle = now;
    }
    if (now != was)
        changed.notify_all();
}

CardChain::CardChain(ChainConfig config) : m_impl(std::make_unique<Impl>(std::move(config))) {}

// Stops the thread before Impl is destroyed.
CardChain::~CardChain()
{
    Stop();
}

// Only the first call can succeed: `started` stays set even when a check or system call fails, so
// a second call reports an error.
bool CardChain::Start()
{
    Impl& d = *m_impl;
    std::lock_guard life(d.lifecycle);
    if (d.started) {
        d.SetError("the chain has already been started");
        return false;
    }
    d.started = true;

    const ChainConfig& c = d.config;
    if (c.cards < 1 || c.cards > 255) {
        d.SetError("the number of cards must be 1 to 255, not " + std::to_string(c.cards));
        return false;
    }
    if (c.delayMs < 0 || c.delayMs > kMaxDelayMs) {
        d.SetError("the processing delay must be 0 to " + std::to_string(kMaxDelayMs) + " ms, not " +
                   std::to_string(c.delayMs));
        return false;
    }
    for (const Fault& f : c.faults)
        if (std::string why = CheckFault(f); !why.empty()) {
            d.SetError(why);
            return false;
        }
    d.faults = c.faults;

    auto fail = [&](const char* what) {
        d.SetError(std::string(what) + ": " + std::strerror(errno));
        CloseFd(d.master);
        CloseFd(d.slave);
        CloseFd(d.wakeRead);
        CloseFd(d.wakeWrite);
        d.slavePath.clear();
        d.stopped = true;
        return false;
    };
    // The standard sequence for a pseudo-terminal: open the master, grant and unlock the slave,
    // then get the slave's path.
    d.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (d.master < 0)
        return fail("posix_openpt");
    if (::grantpt(d.master) != 0)
        return fail("grantpt");
    if (::unlockpt(d.master) != 0)
        return fail("unlockpt");
    char name[128];
    if (::ptsname_r(d.master, name, sizeof name) != 0)
        return fail("ptsname_r");
    d.slavePath = name;
    // Held for the chain's whole life: without an open slave the master
    // reports a hang-up for ever while no host has the line open, and the
    // line's settings would be lost between two hosts.
    d.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (d.slave < 0)
        return fail("open slave");
    // Non-blocking, so ReadHost and Pump return at EAGAIN instead of holding up the serving loop.
    if (::fcntl(d.master, F_SETFL, ::fcntl(d.master, F_GETFL) | O_NONBLOCK) != 0)
        return fail("fcntl");
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail("pipe2");
    d.wakeRead = pipeFds[0];
    d.wakeWrite = pipeFds[1];

    try {
        // The thread holds a reference to Impl; Stop, also called from the destructor, joins it
        // before Impl goes away.
        d.thread = std::thread([&d] { d.Serve(); });
    } catch (const std::system_error& e) {
        // Puts the thread error into errno so `fail` prints it.
        errno = e.code().value();
        return fail("thread");
    }
    return true;
}

// Returns at once when never started or already stopped. `lifecycle` keeps SetFaults and DropLine
// from writing to the pipe while it is closed, and `idle` is forced so WaitIdle callers return.
void CardChain::Stop()
{
    Impl& d = *m_impl;
    std::lock_guard life(d.lifecycle);
    if (!d.started || d.stopped)
        return;
    d.stopped = true;
    d.stopping.store(true);
    d.Wake();
    if (d.thread.joinable())
        d.thread.join();
    CloseFd(d.master);
    CloseFd(d.slave);
    CloseFd(d.wakeRead);
    CloseFd(d.wakeWrite);
    {
        std::lock_guard lock(d.mutex);
        d.idle = true;
    }
    d.changed.notify_all();
}

// Set only by a successful Start; empty before it and after a failed one.
const std::string& CardChain::SlavePath() const
{
    return m_impl->slavePath;
}

std::string CardChain::Error() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->error;
}

std::vector<LogEntry> CardChain::Log() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->log;
}

void CardChain::ClearLog()
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->log.clear();
}

// Counts entries in `log`: with keepLog off the log never grows, so any positive count waits for
// the whole timeout. ClearLog also restarts the count.
bool CardChain::WaitForLog(std::size_t entries, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, timeout, [&] { return m_impl->log.size() >= entries; });
}

// Also returns once the line is dropped.
bool CardChain::WaitIdle(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, timeout, [&] { return m_impl->idle || m_impl->dropped; });
}

std::vector<CardState> CardChain::Cards() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->model.Cards();
}

// The whole list is checked before any of it is used, then replaces the old list. Exchanges
// already queued keep the faults they were given, but the new generation ends any running stream
// before its next copy.
bool CardChain::SetFaults(std::vector<Fault> faults)
{
    for (const Fault& f : faults)
        if (std::string why = CheckFault(f); !why.empty()) {
            m_impl->SetError(why);
            return false;
        }
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->faults = std::move(faults);
        ++m_impl->faultGeneration;
    }
    // The wake-up makes the thread run Pump, which then discards an old stream's next copy.
    std::lock_guard life(m_impl->lifecycle);
    m_impl->Wake();
    return true;
}

// Unlike the drop fault, this hangs up at the top of the thread's next loop without waiting for
// queued frames.
void CardChain::DropLine()
{
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->dropRequested = true;
    }
    std::lock_guard life(m_impl->lifecycle);
    m_impl->Wake();
}

bool CardChain::LineDropped() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->dropped;
}

// Counts only frames answered on a configured line; ignored frames do not count.
int CardChain::Exchanges() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->exchanges;
}

}  // namespace morvane::sim
