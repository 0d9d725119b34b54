/*
 * Serves a simulated relay-card chain on a pseudo-terminal from one background thread. Start opens
 * the master and slave ends and a wake-up pipe, then runs Serve, which loops on ppoll. The timeout
 * is the nearer of the resync deadline of a partial frame and the schedule's next due time. Bytes
 * from the host are cut into 4-byte frames; each is logged, run through the model and the faults
 * under `mutex`, and queued in the schedule, which Pump writes out when due. The public methods
 * share state under `mutex`, wake the thread through the pipe under `lifecycle`, and wait on
 * `changed`.
 */
#include "CardChain.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "ChainLimits.h"
#include "ChainModel.h"
#include "FaultEffects.h"
#include "LineSchedule.h"

namespace morvane::sim {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using detail::ApplyFault;
using detail::Chunk;
using detail::Frame;
using detail::Outgoing;

// A partial frame from the host is forgotten after this much silence, so that
// one lost byte does not shift every later frame; the host itself allows no
// more between the bytes of a frame.
constexpr auto kResyncGap = 50ms;
using detail::kMaxDelayMs;

// The line counts as configured when it carries bytes unchanged at 19200 8N1.
// Flow control is not looked at: the host is free to leave it as it was.
bool LineIsRaw19200(const termios& t) {
    // An input speed of B0 is accepted because termios takes it to mean the same speed as the
    // output.
    const speed_t in = cfgetispeed(&t);
    if (cfgetospeed(&t) != B19200 || (in != B19200 && in != B0)) return false;
    if ((t.c_cflag & CSIZE) != CS8 || (t.c_cflag & (PARENB | CSTOPB))) return false;
    if (t.c_lflag & (ICANON | ECHO | ISIG)) return false;
    if (t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP)) return false;
    return !(t.c_oflag & OPOST);
}

// The line's settings as a user would name them, for the note that frames
// are ignored.
std::string DescribeLine(const termios& t) {
    // Speed codes with no entry here leave the text as "speed unknown".
    static const std::pair<speed_t, int> kSpeeds[] = {
        {B0, 0},           {B50, 50},         {B75, 75},        {B110, 110},     {B134, 134},     {B150, 150},
        {B200, 200},       {B300, 300},       {B600, 600},      {B1200, 1200},   {B1800, 1800},   {B2400, 2400},
        {B4800, 4800},     {B9600, 9600},     {B19200, 19200},  {B38400, 38400}, {B57600, 57600}, {B115200, 115200},
        {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};
    std::string text = "speed unknown";
    for (const auto& [code, baud] : kSpeeds)
        if (cfgetospeed(&t) == code) text = std::to_string(baud) + " baud";
    const tcflag_t size = t.c_cflag & CSIZE;
    // CSIZE masks to one of four sizes, so the final ", 8" covers CS8.
    text += size == CS5 ? ", 5" : size == CS6 ? ", 6" : size == CS7 ? ", 7" : ", 8";
    text += " data bits, ";
    text += !(t.c_cflag & PARENB) ? "no parity" : (t.c_cflag & PARODD) ? "odd parity" : "even parity";
    text += (t.c_cflag & CSTOPB) ? ", 2 stop bits" : ", 1 stop bit";
    if (t.c_lflag & ICANON) text += ", canonical input";
    if (t.c_lflag & ECHO) text += ", echo";
    if (t.c_lflag & ISIG) text += ", signal characters";
    if (t.c_iflag & (ICRNL | INLCR | IGNCR)) text += ", CR/NL translation";
    if (t.c_iflag & ISTRIP) text += ", 8th bit stripped";
    if (t.c_oflag & OPOST) text += ", output processing";
    return text;
}

// Resetting to -1 makes a second close by Drop, Stop or Start's failure path a no-op.
void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

struct CardChain::Impl {
    // The model gets a clamped card count so that any configuration can be built; Start rejects
    // counts outside 1 to 255 before serving.
    explicit Impl(ChainConfig c)
        : config(std::move(c)), model(std::clamp(config.cards, 0, 255), config.version), schedule(config.pace) {}

    // Shared with the callers, under `mutex`.
    ChainConfig config;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::string error;
    std::vector<LogEntry> log;
    detail::ChainModel model;
    std::vector<Fault> faults;
    // Bumped by SetFaults; queued stream chunks carry the generation they were made under, and
    // Pump discards a stream whose generation no longer matches.
    unsigned faultGeneration = 0;
    // True when no partial frame or queued output remains; AddLog clears it on a host frame,
    // UpdateIdle recomputes it each pass and Stop sets it.
    bool idle = true;
    // Set by DropLine; Serve turns it into one Drop, which sets `dropped`, so it is acted on only
    // once.
    bool dropRequested = false;
    bool dropped = false;
    // Counted only for frames that arrive while the line is raw 19200 8N1.
    int exchanges = 0;

    // Atomic because Serve reads it on every pass without taking `mutex`.
    std::atomic<bool> stopping{false};
    // Serializes Start, Stop and the callers' Wake so the pipe cannot be closed during a write.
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
    // Time of the last read that added bytes; with kResyncGap it decides when `partial` is stale.
    Clock::time_point lastByte{};
    detail::LineSchedule schedule;
    // Bytes of the current outgoing frame actually written so far; logged as one entry when the
    // chunk that ends the frame is written.
    std::vector<std::uint8_t> frameOut;
    // Set when a write would block: adds POLLOUT to the poll and holds Pump and NextDue until the
    // master is writable again.
    bool waitWritable = false;
    bool ignoringLine = false;  // onIgnoredLine has been told

    void SetError(std::string text) {
        std::lock_guard lock(mutex);
        error = std::move(text);
    }

    // Callers outside the thread take `lifecycle` first, so that Stop cannot
    // close the pipe under them.
    void Wake() {
        // Both pipe ends are non-blocking, so Wake never stalls a caller.
        const char byte = 1;
        if (wakeWrite >= 0) {
            // A full pipe already holds a wake-up: nothing is lost.
            [[maybe_unused]] const ssize_t n = ::write(wakeWrite, &byte, 1);
        }
    }

    void AddLog(bool fromHost, std::vector<std::uint8_t> bytes) {
        // `changed` is notified and onLog is called only after `mutex` is released.
        LogEntry entry{Clock::now(), fromHost, std::move(bytes)};
        {
            std::lock_guard lock(mutex);
            if (config.keepLog) log.push_back(entry);
            // A caller that saw the host's frame logged must not find the
            // chain idle before the answers are queued.
            if (fromHost) idle = false;
        }
        changed.notify_all();
        if (config.onLog) config.onLog(entry);
    }

    // The settings are read through the chain's own slave descriptor, which sees the same terminal
    // the host configures.
    bool HostConfigured() const {
        termios t{};
        return slave >= 0 && ::tcgetattr(slave, &t) == 0 && LineIsRaw19200(t);
    }

    void Serve();
    void ReadHost();
    void HandleFrame(const Frame& frame, Clock::time_point received);
    std::optional<Clock::time_point> NextDue();
    void Pump();
    void Drop();
    void UpdateIdle();
};

// Each pass acts on a requested drop, picks a deadline, polls, drains the wake pipe, reads the
// host, logs a stale partial frame, writes what is due and updates `idle`.
void CardChain::Impl::Serve() {
    while (!stopping.load()) {
        bool dropNow = false;
        {
            std::lock_guard lock(mutex);
            dropNow = dropRequested && !dropped;
        }
        if (dropNow) Drop();

        std::optional<Clock::time_point> deadline;
        if (!partial.empty()) deadline = lastByte + kResyncGap;
        // The nearer deadline wins: e.g. a partial frame last fed at t gives t+50 ms, an answer
        // due at t+10 ms lowers it to t+10 ms.
        if (auto due = NextDue(); due && (!deadline || *due < *deadline)) deadline = due;

        pollfd fds[2] = {{wakeRead, POLLIN, 0}, {master, POLLIN, 0}};
        if (waitWritable) fds[1].events |= POLLOUT;
        // After a drop the master is -1, so only the wake pipe is polled, and with no deadline the
        // thread sleeps until Stop wakes it.
        const nfds_t count = master >= 0 ? 2 : 1;
        timespec ts{};
        timespec* timeout = nullptr;
        if (deadline) {
            // A deadline already passed becomes a zero timeout, so ppoll returns at once.
            const auto left = std::max<Clock::duration>(*deadline - Clock::now(), Clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            timeout = &ts;
        }
        // EINTR just starts the next pass; any other poll failure ends serving with the error
        // recorded.
        if (::ppoll(fds, count, timeout, nullptr) < 0 && errno != EINTR) {
            SetError(std::string("poll: ") + std::strerror(errno));
            break;
        }
        if (fds[0].revents & POLLIN) {
            char drain[64];
            // The pipe is non-blocking, so this loop stops once every queued wake-up byte is read.
            while (::read(wakeRead, drain, sizeof drain) > 0) {
            }
        }
        if (stopping.load()) break;
        if (count == 2 && master >= 0) {
            // Writability clears `waitWritable` so that Pump below retries the write.
            if (fds[1].revents & POLLOUT) waitWritable = false;
            // Hang-up and error go to ReadHost too, so a failing read drops the line instead of
            // polling it in a spin.
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) ReadHost();
        }
        // A partial frame silent for kResyncGap is logged on its own as a cut frame, so the next
        // byte starts a new frame.
        if (!partial.empty() && Clock::now() - lastByte >= kResyncGap) {
            AddLog(true, std::move(partial));
            partial.clear();
        }
        Pump();
        UpdateIdle();
    }
}

// The master is non-blocking, so the loop reads until EAGAIN; every frame completed in one read
// gets the same receive time.
void CardChain::Impl::ReadHost() {
    std::uint8_t buffer[256];
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            // Cannot happen while our own slave descriptor is open; if it does,
            // the line is unusable and polling it would only spin.
            SetError(std::string("line read failed: ") + (n < 0 ? std::strerror(errno) : "end of file"));
            Drop();
            return;
        }
        const auto now = Clock::now();
        // The same stale check as in Serve, made before new bytes join the partial frame.
        if (!partial.empty() && now - lastByte >= kResyncGap) {
            AddLog(true, std::move(partial));
            partial.clear();
        }
        lastByte = now;
        // E.g. 6 bytes read with nothing pending: bytes 1-4 form one frame and are handled, bytes
        // 5-6 wait in `partial` for two more.
        for (ssize_t i = 0; i < n; ++i) {
            partial.push_back(buffer[i]);
            if (partial.size() == 4) {
                const Frame frame{partial[0], partial[1], partial[2], partial[3]};
                partial.clear();
                HandleFrame(frame, now);
            }
        }
    }
}

void CardChain::Impl::HandleFrame(const Frame& frame, Clock::time_point received) {
    // Logged before the line check, so the log shows frames even while they are ignored.
    AddLog(true, {frame.begin(), frame.end()});
    if (!HostConfigured()) {
        termios seen{};
        // Reported once per stretch of wrong settings: `ignoringLine` is reset only by a frame
        // that arrives on a configured line.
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
        // The generation is read under the same lock as the faults are chosen, tying queued output
        // to the fault list that shaped it.
        generation = faultGeneration;
        ++exchanges;
        answers = model.Process(frame);
        // A fault with `skip` left uses up one exchange untouched; a positive `exchanges` counts
        // down and removes it at zero, while 0 keeps it. E.g. skip 1, exchanges 2: exchange 1
        // passes clean, exchanges 2 and 3 are faulted, then it is gone.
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
        // Answers are numbered from 1, matching how Fault::frame counts the frames of an exchange.
        o.answer = ++index;
        // The delay grows with the cards the answer passed: with delayMs 1, an answer tagged 3
        // cards is due 3 ms after the host's frame.
        o.notBefore = received + std::chrono::milliseconds(config.delayMs) * a.cards;
        outs.push_back(std::move(o));
    }
    // Faults act on the outgoing frames in list order, each seeing the changes of those before it.
    for (const Fault& f : active) ApplyFault(f, outs, frame);
    schedule.Enqueue(std::move(outs), generation);
}

std::optional<Clock::time_point> CardChain::Impl::NextDue() {
    // While waiting for writability or after a drop there is no timed deadline; POLLOUT or a
    // wake-up ends the wait instead.
    if (schedule.Empty() || waitWritable || master < 0) return std::nullopt;
    return schedule.NextDue(Clock::now());
}

// Writes the front chunk while it is due, stopping when the queue empties, a chunk is not yet due,
// a write would block or the line is dropped.
void CardChain::Impl::Pump() {
    while (!schedule.Empty() && !waitWritable && master >= 0) {
        const Chunk& c = schedule.Front();
        const auto now = Clock::now();
        if (c.drop) {
            int unread = 0;
            // TIOCINQ on the slave counts bytes the host has not read yet; a failed ioctl counts
            // as none left.
            if (::ioctl(slave, TIOCINQ, &unread) != 0) unread = 0;
            if (schedule.DropDue(now, unread == 0)) Drop();
            return;
        }
        // The generation is checked only before a stream chunk's first byte, so a chunk already
        // begun is finished.
        if (c.stream && schedule.Sent() == 0) {
            std::lock_guard lock(mutex);
            if (c.generation != faultGeneration) {
                schedule.Discard();
                continue;
            }
        }
        const auto arrival = schedule.HandOver();
        // Not due yet: NextDue gives Serve the time to come back.
        if (arrival > now) return;
        const std::size_t sent = schedule.Sent();
        // Writes resume at the chunk's `Sent()` offset, since a write may take only part of the
        // bytes.
        const ssize_t n = ::write(master, c.bytes.data() + sent, c.bytes.size() - sent);
        if (n < 0) {
            if (errno == EINTR) continue;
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
        // Taken before the run leaves the queue.
        const bool endsFrame = c.endsFrame;
        if (!schedule.Written(static_cast<std::size_t>(n), arrival, now)) continue;

        if (endsFrame) {
            AddLog(false, std::move(frameOut));
            frameOut.clear();
        }
    }
}

// Clears every piece of the thread's line state so that later passes see an empty queue and no
// master.
void CardChain::Impl::Drop() {
    // Set first, so that a host that sees the hang-up finds it set.
    {
        std::lock_guard lock(mutex);
        dropped = true;
    }
    CloseFd(master);
    CloseFd(slave);
    schedule.Clear();
    partial.clear();
    frameOut.clear();
    waitWritable = false;
    // Waiters in WaitIdle also return on `dropped`.
    changed.notify_all();
}

void CardChain::Impl::UpdateIdle() {
    // Only a change of `idle` is notified.
    const bool now = partial.empty() && schedule.Empty();
    bool was;
    {
        std::lock_guard lock(mutex);
        was = idle;
        idle = now;
    }
    if (now != was) changed.notify_all();
}

CardChain::CardChain(ChainConfig config) : m_impl(std::make_unique<Impl>(std::move(config))) {}

CardChain::~CardChain() { Stop(); }

// `started` is set before the checks, so a Start that failed on the configuration cannot be tried
// again.
bool CardChain::Start() {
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
    // Copied without the mutex: the serving thread does not exist yet.
    d.faults = c.faults;

    // The message is built before any close, so errno still holds the failed call's code;
    // `stopped` makes a later Stop do nothing.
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
    d.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (d.master < 0) return fail("posix_openpt");
    if (::grantpt(d.master) != 0) return fail("grantpt");
    if (::unlockpt(d.master) != 0) return fail("unlockpt");
    char name[128];
    if (::ptsname_r(d.master, name, sizeof name) != 0) return fail("ptsname_r");
    d.slavePath = name;
    // Held for the chain's whole life: without an open slave the master
    // reports a hang-up for ever while no host has the line open, and the
    // line's settings would be lost between two hosts.
    d.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (d.slave < 0) return fail("open slave");
    // Non-blocking, so ReadHost and Pump return on EAGAIN instead of stalling the thread.
    if (::fcntl(d.master, F_SETFL, ::fcntl(d.master, F_GETFL) | O_NONBLOCK) != 0) return fail("fcntl");
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe2");
    d.wakeRead = pipeFds[0];
    d.wakeWrite = pipeFds[1];

    try {
        d.thread = std::thread([&d] { d.Serve(); });
    } catch (const std::system_error& e) {
        // The thread error's code goes into errno so that fail's message reports it.
        errno = e.code().value();
        return fail("thread");
    }
    return true;
}

// Holding `lifecycle` keeps SetFaults and DropLine from writing to the pipe while it closes; the
// join comes before the closes because the thread uses these descriptors.
void CardChain::Stop() {
    Impl& d = *m_impl;
    std::lock_guard life(d.lifecycle);
    if (!d.started || d.stopped) return;
    d.stopped = true;
    d.stopping.store(true);
    d.Wake();
    if (d.thread.joinable()) d.thread.join();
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

// Set only by Start under `lifecycle` and read without a lock.
const std::string& CardChain::SlavePath() const { return m_impl->slavePath; }

std::string CardChain::Error() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->error;
}

std::vector<LogEntry> CardChain::Log() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->log;
}

void CardChain::ClearLog() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->log.clear();
}

bool CardChain::WaitForLog(std::size_t entries, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_impl->mutex);
    // With keepLog off the log never grows, so this succeeds only for 0 entries; ClearLog can make
    // an earlier count unreachable.
    return m_impl->changed.wait_for(lock, timeout, [&] { return m_impl->log.size() >= entries; });
}

bool CardChain::WaitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, timeout, [&] { return m_impl->idle || m_impl->dropped; });
}

std::vector<CardState> CardChain::Cards() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->model.Cards();
}

bool CardChain::SetFaults(std::vector<Fault> faults) {
    // Every fault is checked before anything changes, so one bad fault leaves the list in force.
    for (const Fault& f : faults)
        if (std::string why = CheckFault(f); !why.empty()) {
            m_impl->SetError(why);
            return false;
        }
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->faults = std::move(faults);
        // The new generation ends any stream queued under the old list.
        ++m_impl->faultGeneration;
    }
    std::lock_guard life(m_impl->lifecycle);
    m_impl->Wake();
    return true;
}

// Only requests the drop; the serving thread performs it at the start of its next pass.
void CardChain::DropLine() {
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->dropRequested = true;
    }
    std::lock_guard life(m_impl->lifecycle);
    m_impl->Wake();
}

bool CardChain::LineDropped() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->dropped;
}

int CardChain::Exchanges() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->exchanges;
}

}  // namespace morvane::sim
