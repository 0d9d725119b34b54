// Exchange timing on the simulated chain against the line's own cost, the
// accuracy of the read timeouts, the CPU an exchange takes, and the same
// exchange made by a reference peer written with python3-serial.
//
// Usage: bench_exchange --out FILE [--peer SCRIPT [--python PATH]] [--relayctl PATH] [--quick] [--only-ser2net]
//        | --profile N
// Writes the figures as JSON to FILE; scripts/bench turns them into the
// performance report.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "PtyLine.h"
#include "Ser2netServer.h"
#include "RelayCard.h"
#include "CardChain.h"

using namespace bench;
using morvane::sim::CardChain;
using morvane::sim::ChainConfig;

namespace {

// 19200 baud, a start bit, 8 data bits, a stop bit.
constexpr double kByteMs = 10.0 * 1000.0 / 19200.0;
constexpr double kFrameMs = 4 * kByteMs;
constexpr double kQuietMs = 450.0;
constexpr int kCardDelayMs = 1;  // the chain's default processing delay

int g_samples = 15;          // per chain size
int g_cpuExchanges = 100;    // 3-card SETUP, also the 3-card timing samples
int g_timeoutSamples = 20;   // each timeout case
int g_peerExchanges = 30;    // the reference peer
int g_operations = 30;       // one card operation, each way
int g_quietOperations = 12;  // ... with the quiet read
int g_batchCommands = 100;   // ... in a relayctl batch
int g_opens = 15;            // ... opening the port, each way over ser2net

// When the last answer's last byte leaves the chain, counted from the moment
// the chain has the host's frame, by the chain's own line model: answer j
// may start once the j-th card's delay has passed and the line is free, and
// its four bytes then take their wire time. `cards[j]` is how many cards the
// host's frame went through before answer j left.
double IdealAnswersMs(const std::vector<int>& cards) {
    double lineFree = 0;
    for (int c : cards) lineFree = std::max<double>(c * kCardDelayMs, lineFree) + kFrameMs;
    return lineFree;
}

std::vector<int> SetupAnswers(int cards) {
    std::vector<int> v;
    for (int k = 1; k <= cards; ++k) v.push_back(k);
    v.push_back(cards);  // the SETUP frame the last card passes on
    return v;
}

int LogLength(CRelayCard& card) {
    int n = 0;
    for (FrameNode* node = card.GetFrameLog()->pNext; node; node = node->pNext) ++n;
    return n;
}

struct Sample {
    double wall = 0;       // the exchange, call to return
    double tail = 0;       // last byte the chain sent to the return
    double toChain = 0;    // call to the chain having the host's frame
    double chainLate = 0;  // the chain's last byte later than its line model
    ThreadCpu cpu;
    int frames = 0;
    bool ok = false;
};

Sample Exchange(CRelayCard& card, CardChain& chain, double idealAnswers) {
    chain.ClearLog();
    Sample s;
    const ThreadCpu c0 = ThreadCpu::Now();
    const auto t0 = Clock::now();
    s.ok = card.SendWriteFrame() != 0;
    const auto t1 = Clock::now();
    s.cpu = ThreadCpu::Now() - c0;
    s.wall = Ms(t1 - t0);
    s.frames = LogLength(card);
    std::optional<Clock::time_point> received, lastSent;
    for (const auto& e : chain.Log()) {
        if (e.fromHost && !received) received = e.time;
        if (!e.fromHost) lastSent = e.time;
    }
    if (received && lastSent) {
        s.toChain = Ms(*received - t0);
        s.tail = Ms(t1 - *lastSent);
        s.chainLate = Ms(*lastSent - *received) - idealAnswers;
    } else {
        s.ok = false;
    }
    return s;
}

struct Case {
    std::string label;
    int cards;
    BYTE command;
    BYTE address;
    std::vector<int> answers;
};

struct CaseResult {
    Case c;
    std::vector<Sample> samples;
    int reports = 0;
};

struct ChainRun {
    std::unique_ptr<CardChain> chain;
    std::unique_ptr<CRelayCard> card;
    std::string error;
};

ChainRun OpenChain(int cards, bool pace = true) {
    ChainRun r;
    ChainConfig config;
    config.cards = cards;
    config.delayMs = kCardDelayMs;
    config.pace = pace;
    r.chain = std::make_unique<CardChain>(std::move(config));
    if (!r.chain->Start()) {
        r.error = r.chain->Error();
        return r;
    }
    r.card = std::make_unique<CRelayCard>();
    if (!r.card->Init(r.chain->SlavePath().c_str())) r.error = "Init failed";
    return r;
}

CaseResult RunCase(const Case& c, int samples, RecordingPlatform& quiet, ChainRun* keep = nullptr) {
    CaseResult result{c, {}, 0};
    ChainRun run = OpenChain(c.cards);
    if (!run.error.empty()) {
        std::fprintf(stderr, "bench_exchange: %s: %s\n", c.label.c_str(), run.error.c_str());
        return result;
    }
    CRelayCard& card = *run.card;
    card.SetWriteCommand(c.command);
    card.SetWriteAddress(c.address);
    card.SetWriteData(0);
    const std::size_t reportsBefore = quiet.debugCount;
    const double ideal = IdealAnswersMs(c.answers);
    Exchange(card, *run.chain, ideal);  // warm-up: caches, first allocations
    for (int i = 0; i < samples; ++i) result.samples.push_back(Exchange(card, *run.chain, ideal));
    result.reports = static_cast<int>(quiet.debugCount - reportsBefore);
    std::fprintf(stderr, "  %-20s %d samples\n", c.label.c_str(), samples);
    if (keep) *keep = std::move(run);
    return result;
}

void PutCase(Json& j, const CaseResult& r) {
    const double ideal = IdealAnswersMs(r.c.answers) + kQuietMs;
    std::vector<double> wall, over, overPct, tail, toChain, late, ours, cpu, wakeups;
    int ok = 0, frames = -1;
    bool framesSteady = true;
    for (const Sample& s : r.samples) {
        ok += s.ok;
        if (frames >= 0 && frames != s.frames) framesSteady = false;
        frames = s.frames;
        wall.push_back(s.wall);
        over.push_back(s.wall - ideal);
        overPct.push_back(100.0 * (s.wall - ideal) / ideal);
        tail.push_back(s.tail);
        toChain.push_back(s.toChain);
        late.push_back(s.chainLate);
        ours.push_back(s.tail - kQuietMs);
        cpu.push_back(s.cpu.cpuUs);
        wakeups.push_back(double(s.cpu.voluntarySwitches));
    }
    j.Begin();
    j.Str("label", r.c.label).Int("cards", r.c.cards).Int("command", r.c.command).Int("address", r.c.address);
    j.Int("answers", (long long)r.c.answers.size()).Int("frames_logged", frames).Bool("frames_steady", framesSteady);
    j.Int("ok", ok).Int("reports", r.reports);
    j.Num("wire_ms", double(r.c.answers.size()) * kFrameMs);
    j.Num("card_delays_ms", r.c.answers.back() * kCardDelayMs);
    j.Num("ideal_ms", ideal);
    j.Put("wall_ms", Summarize(wall));
    j.Put("overhead_ms", Summarize(over));
    j.Put("overhead_pct", Summarize(overPct));
    j.Put("tail_ms", Summarize(tail));
    j.Put("ours_ms", Summarize(ours));
    j.Put("to_chain_ms", Summarize(toChain));
    j.Put("chain_late_ms", Summarize(late));
    j.Put("cpu_us", Summarize(cpu));
    j.Put("wakeups", Summarize(wakeups));
    j.End();
}

// ---------------------------------------------------------------------------
// Timeouts, on a pseudo-terminal of our own whose far end we play by hand.

// A pseudo-terminal, or none (said why) when the system has none to give:
// the figures that need it are then left empty.
std::unique_ptr<PtyLine> OpenPty() {
    try {
        return std::make_unique<PtyLine>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_exchange: %s\n", e.what());
        return nullptr;
    }
}

void SleepUntil(Clock::time_point t) { std::this_thread::sleep_until(t); }

struct QuietResult {
    std::vector<double> wall, over, cpu, wakeups, preempted;
    int ok = 0;
};

// A GET_PORT broadcast with nothing on the line: the write, then the final
// empty read. Nothing answers, so the wall time is the quiet read.
QuietResult QuietReads(int samples) {
    QuietResult r;
    const auto pty = OpenPty();
    if (!pty) return r;
    CRelayCard card;
    card.Init(pty->Path().c_str());  // its SETUP is not answered either
    card.SetWriteCommand(GET_PORT);
    card.SetWriteAddress(0);
    card.SendWriteFrame();  // warm-up
    for (int i = 0; i < samples; ++i) {
        const ThreadCpu c0 = ThreadCpu::Now();
        const auto t0 = Clock::now();
        const BOOL ok = card.SendWriteFrame();
        const auto t1 = Clock::now();
        const ThreadCpu c = ThreadCpu::Now() - c0;
        r.ok += ok && LogLength(card) == 0;
        r.wall.push_back(Ms(t1 - t0));
        r.over.push_back(Ms(t1 - t0) - kQuietMs);
        r.cpu.push_back(c.cpuUs);
        r.wakeups.push_back(double(c.voluntarySwitches));
        r.preempted.push_back(double(c.involuntarySwitches));
        // Keep the host's frames from piling up in the line.
        pty->Drain();
    }
    return r;
}

struct GapResult {
    int gapMs = 0;
    int samples = 0;
    int framesWhole = 0;            // the read returned all four bytes
    int framesEnded = 0;            // the read returned the two bytes before the gap
    std::vector<double> actualGap;  // between our two writes
    std::vector<double> afterLast;  // whole frame: last byte to the read's return
    std::vector<double> silence;    // ended frame: byte before the gap to the read's return
};

// The far end answers a GET_PORT broadcast with two bytes, waits `gapMs`,
// then sends the other two.
GapResult Gap(int gapMs, int samples) {
    GapResult r;
    r.gapMs = gapMs;
    r.samples = samples;
    const auto pty = OpenPty();
    if (!pty) return r;
    RecordingPlatform timing;
    timing.keep = 0;
    timing.timeCalls = true;
    morvane::ScopedPlatform installed(timing);
    CRelayCard card;
    card.Init(pty->Path().c_str());
    card.SetWriteCommand(GET_PORT);
    card.SetWriteAddress(0);
    pty->Drain();

    std::atomic<bool> stop{false};
    std::vector<std::pair<Clock::time_point, Clock::time_point>> written(static_cast<std::size_t>(samples));
    std::atomic<int> done{-1};
    std::thread peer([&] {
        const unsigned char answer[4] = {253, 0, 0x5A, 253 ^ 0 ^ 0x5A};
        for (int i = 0; i < samples && !stop; ++i) {
            if (pty->Read(4, std::chrono::milliseconds(3000)).size() != 4) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            [[maybe_unused]] ssize_t n = write(pty->Master(), answer, 2);
            const auto t2 = Clock::now();
            SleepUntil(t2 + std::chrono::milliseconds(gapMs));
            n = write(pty->Master(), answer + 2, 2);
            written[std::size_t(i)] = {t2, Clock::now()};
            done = i;
        }
    });

    for (int i = 0; i < samples; ++i) {
        timing.timedCalls.clear();
        card.SendWriteFrame();
        // The two late bytes of an ended frame are no part of the next
        // sample: wait for them and drop them from the line.
        const auto limit = Clock::now() + std::chrono::seconds(2);
        while (done < i && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        tcflush(pty->Slave(), TCIFLUSH);
        if (done < i) break;
        const auto [t2, t4] = written[std::size_t(i)];
        r.actualGap.push_back(Ms(t4 - t2));
        for (const auto& c : timing.timedCalls) {
            if (c.write || c.bytes == 0) continue;
            if (c.bytes == 4) {
                ++r.framesWhole;
                r.afterLast.push_back(Ms(c.end - t4));
            } else if (c.bytes == 2) {
                ++r.framesEnded;
                r.silence.push_back(Ms(c.end - t2));
            }
            break;
        }
    }
    stop = true;
    peer.join();
    return r;
}

// How late a poll that times out returns, waited in one piece, in two, and
// as the driver waits: Linux lets a poll or select timer fire up to 0.1 % of
// its timeout late (at least the thread's timer slack, 50 us), so one poll of
// 450 ms may end 0.45 ms after its deadline, while a poll ended 20 ms early
// and a ppoll of the last 20 ms to the nanosecond end within some 0.07 ms of
// it; a timer descriptor is not stretched at all.
struct SlackResult {
    std::vector<double> onePoll, twoStep, timer;
};

SlackResult PollSlack(int samples) {
    SlackResult r;
    const auto pty = OpenPty();
    if (!pty) return r;
    for (int i = 0; i < samples; ++i) {
        pollfd p{pty->Slave(), POLLIN, 0};
        auto t0 = Clock::now();
        poll(&p, 1, int(kQuietMs));
        r.onePoll.push_back(Ms(Clock::now() - t0) - kQuietMs);

        t0 = Clock::now();
        const auto deadline = t0 + std::chrono::milliseconds(int(kQuietMs));
        poll(&p, 1, int(kQuietMs) - 20);
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
        if (left > 0) {
            timespec ts{time_t(left / 1'000'000'000), long(left % 1'000'000'000)};
            ppoll(&p, 1, &ts, nullptr);
        }
        r.twoStep.push_back(Ms(Clock::now() - t0) - kQuietMs);

        // The driver's way: one poll on the line and a timer descriptor
        // armed at the deadline.
        const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
        if (timer < 0) continue;
        t0 = Clock::now();
        const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            (t0 + std::chrono::milliseconds(int(kQuietMs))).time_since_epoch())
                            .count();
        itimerspec its{};
        its.it_value = {time_t(at / 1'000'000'000), long(at % 1'000'000'000)};
        timerfd_settime(timer, TFD_TIMER_ABSTIME, &its, nullptr);
        pollfd both[2] = {{pty->Slave(), POLLIN, 0}, {timer, POLLIN, 0}};
        poll(both, 2, -1);
        r.timer.push_back(Ms(Clock::now() - t0) - kQuietMs);
        close(timer);
    }
    return r;
}

// ---------------------------------------------------------------------------
// The reference peer: the same SETUP written with python3-serial, run as a
// program of its own on the same chain.

struct PeerExchange {
    std::int64_t start = 0, end = 0, cpu = 0;
    int frames = 0;
};

std::vector<PeerExchange> RunPeer(const std::string& python, const std::string& script, const std::string& port,
                                  int exchanges, std::string& error, const std::string& extra = "") {
    std::vector<PeerExchange> out;
    std::string cmd = "'";
    cmd += python;
    cmd += "' '";
    cmd += script;
    cmd += "' --port '";
    cmd += port;
    cmd += "' --exchanges ";
    cmd += std::to_string(exchanges);
    cmd += extra;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        error = "cannot start python3";
        return out;
    }
    char line[256];
    while (std::fgets(line, sizeof line, p)) {
        PeerExchange e;
        if (std::sscanf(line, "%ld %ld %ld %d", &e.start, &e.end, &e.cpu, &e.frames) == 4) out.push_back(e);
    }
    const int status = pclose(p);
    if (status != 0) error = "the reference peer ended with status " + std::to_string(status);
    return out;
}

// ---------------------------------------------------------------------------
// One card operation (relay 1 of card 1 on, SET_SINGLE) on one 3-card chain,
// every way it can be made, one after the other in the same run: the driver
// ending the exchange when the answer is in and on the quiet line, the plain
// python3-serial script, relayctl as a process, and relayctl driven line by
// line as a coprocess.

constexpr unsigned char kOperation[4] = {6, 1, 1, 6};

// A program of ours started with its standard input and output as pipes.
struct Spawned {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
};

Spawned SpawnPiped(const std::vector<std::string>& args) {
    Spawned s;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return s;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return s;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&s.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) s.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    s.in = in[1];
    s.out = out[0];
    return s;
}

int Reap(Spawned& s) {
    if (s.in >= 0) close(s.in);
    if (s.out >= 0) close(s.out);
    int status = -1;
    if (s.pid > 0) waitpid(s.pid, &status, 0);
    s = Spawned{};
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One line of output, waited for at most 5 s.
bool ReadResultLine(int fd, std::string& line) {
    line.clear();
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        if (read(fd, &c, 1) != 1) return false;
        if (c == '\n') return true;
        line += c;
    }
    return false;
}

struct OperationRun {
    std::vector<double> wall, cpu;
    int ok = 0;
    std::string error;
};

OperationRun DriverOperations(const std::string& port, CRelayCard::ExchangeEnd end, int samples) {
    OperationRun r;
    CRelayCard card;
    card.SetExchangeEnd(end);
    if (!card.Init(port.c_str())) {
        r.error = "Init failed";
        return r;
    }
    card.RelayOn(1, 1);  // warm-up
    for (int i = 0; i < samples; ++i) {
        const ThreadCpu c0 = ThreadCpu::Now();
        const auto t0 = Clock::now();
        const BOOL ok = card.RelayOn(1, 1);
        const auto t1 = Clock::now();
        r.cpu.push_back((ThreadCpu::Now() - c0).cpuUs);
        r.wall.push_back(Ms(t1 - t0));
        r.ok += ok && LogLength(card) == 1;
    }
    return r;
}

OperationRun RelayctlProcesses(const std::string& relayctl, const std::string& port, int runs) {
    OperationRun r;
    for (int i = 0; i <= runs; ++i) {
        const auto t0 = Clock::now();
        Spawned s = SpawnPiped({relayctl, "--port", port, "--quiet", "on", "1", "1"});
        if (s.pid <= 0) {
            r.error = "cannot start relayctl";
            return r;
        }
        close(s.in);
        s.in = -1;
        const int status = Reap(s);
        const auto t1 = Clock::now();
        if (i == 0) continue;  // warm-up: the program's pages into the cache
        r.wall.push_back(Ms(t1 - t0));
        r.ok += status == 0;
    }
    return r;
}

// relayctl as a coprocess: a command written, its result read, the next.
// Its first command is not timed: it waits for the open and the SETUP.
OperationRun RelayctlBatch(const std::string& relayctl, const std::string& port, int commands, double& wholeMs) {
    OperationRun r;
    const auto start = Clock::now();
    Spawned s = SpawnPiped({relayctl, "--port", port, "--json", "-"});
    if (s.pid <= 0) {
        r.error = "cannot start relayctl";
        return r;
    }
    const std::string command = "on 1 1\n";
    std::string line;
    for (int i = 0; i <= commands; ++i) {
        const auto t0 = Clock::now();
        if (write(s.in, command.data(), command.size()) != ssize_t(command.size()) || !ReadResultLine(s.out, line)) {
            r.error = "relayctl gave no result";
            break;
        }
        const auto t1 = Clock::now();
        if (i == 0) continue;
        r.wall.push_back(Ms(t1 - t0));
        r.ok += line.find("\"ok\":true") != std::string::npos;
    }
    const int status = Reap(s);
    wholeMs = Ms(Clock::now() - start);
    if (status != 0 && r.error.empty()) r.error = "relayctl ended with status " + std::to_string(status);
    return r;
}

void PutRun(Json& j, const char* key, const OperationRun& r) {
    j.Begin(key);
    j.Int("ok", r.ok).Str("error", r.error);
    j.Put("wall_ms", Summarize(r.wall));
    j.Put("cpu_us", Summarize(r.cpu));
    j.End();
}

// The python3-serial script making the operation `samples` times on `port`
// (a device or a URL).
OperationRun PythonOperations(const std::string& python, const std::string& peerScript, const std::string& url,
                              int samples) {
    OperationRun py;
    const auto peer = RunPeer(python, peerScript, url, samples, py.error, " --frame 06010106 --answers 1");
    for (const PeerExchange& e : peer) {
        py.wall.push_back(double(e.end - e.start) / 1e6);
        py.cpu.push_back(double(e.cpu) / 1e3);
        py.ok += e.frames == 1;
    }
    return py;
}

void OneOperation(Json& j, const std::string& python, const std::string& peerScript, const std::string& relayctl,
                  int samples, int quietSamples, int batchCommands) {
    ChainConfig config;
    config.cards = 3;
    config.delayMs = kCardDelayMs;
    CardChain chain(std::move(config));
    j.Begin("operation");
    j.Str("label", "SET_SINGLE, relay 1 of card 1 of 3");
    // A real line carries the host's frame too; the simulated chain has it
    // at once and answers at the line rate.
    j.Num("line_limit_ms", kFrameMs + kCardDelayMs + kFrameMs);
    j.Num("chain_floor_ms", kCardDelayMs + kFrameMs);
    if (!chain.Start()) {
        j.Str("error", chain.Error());
        j.End();
        return;
    }
    const std::string port = chain.SlavePath();
    std::fprintf(stderr, "  driver, answers in\n");
    PutRun(j, "driver_answers_in", DriverOperations(port, CRelayCard::ExchangeEnd::AnswersIn, samples));
    std::fprintf(stderr, "  driver, quiet line\n");
    PutRun(j, "driver_quiet_line", DriverOperations(port, CRelayCard::ExchangeEnd::QuietLine, quietSamples));
    if (!peerScript.empty()) {
        std::fprintf(stderr, "  python3-serial\n");
        PutRun(j, "python", PythonOperations(python, peerScript, port, samples));
    }
    if (!relayctl.empty()) {
        std::fprintf(stderr, "  relayctl as a process\n");
        PutRun(j, "relayctl_process", RelayctlProcesses(relayctl, port, samples));
        std::fprintf(stderr, "  relayctl batch\n");
        double wholeMs = 0;
        const OperationRun batch = RelayctlBatch(relayctl, port, batchCommands, wholeMs);
        PutRun(j, "relayctl_batch", batch);
        j.Int("batch_commands", batchCommands).Num("batch_whole_ms", wholeMs);
    }
    j.End();
}

// ---------------------------------------------------------------------------
// The same card operation on a chain behind ser2net on this machine, raw TCP
// and RFC 2217, beside the local pseudo-terminal it serves, with ser2net's
// default character delay and without it. Also what opening each way costs
// (Init: connect, negotiation, settings, SETUP), the part a relayctl process
// pays once per run.

// `pause`: how long the line is left alone before each open. ser2net keeps
// a line for a moment after its client has gone, and a client that comes
// back at once waits for that.
OperationRun DriverOpens(const std::string& port, int samples, std::chrono::milliseconds pause) {
    OperationRun r;
    for (int i = 0; i <= samples; ++i) {
        std::this_thread::sleep_for(pause);
        CRelayCard card;
        card.SetExchangeEnd(CRelayCard::ExchangeEnd::AnswersIn);
        const auto t0 = Clock::now();
        const BOOL ok = card.Init(port.c_str());
        const auto t1 = Clock::now();
        if (i == 0) continue;  // warm-up
        r.wall.push_back(Ms(t1 - t0));
        r.ok += ok != 0;
    }
    return r;
}

void OverSer2net(Json& j, const std::string& python, const std::string& peerScript, int samples, int opens) {
    j.Begin("ser2net");
    j.Str("label", "SET_SINGLE, relay 1 of card 1 of 3");
    if (testsupport::Ser2netServer::Program().empty()) {
        j.Str("error", "ser2net is not installed");
        j.End();
        return;
    }
    ChainConfig config;
    config.cards = 3;
    config.delayMs = kCardDelayMs;
    CardChain chain(std::move(config));
    if (!chain.Start()) {
        j.Str("error", chain.Error());
        j.End();
        return;
    }
    const std::string local = chain.SlavePath();
    j.BeginArray("ways");
    auto way = [&](const std::string& label, const std::string& kind, const std::string& port,
                   const std::string& pythonUrl) {
        std::fprintf(stderr, "  %s\n", label.c_str());
        j.Begin();
        j.Str("label", label).Str("kind", kind);
        PutRun(j, "driver", DriverOperations(port, CRelayCard::ExchangeEnd::AnswersIn, samples));
        PutRun(j, "open", DriverOpens(port, opens, std::chrono::milliseconds(0)));
        PutRun(j, "open_idle", DriverOpens(port, opens, std::chrono::milliseconds(200)));
        if (!peerScript.empty()) PutRun(j, "python", PythonOperations(python, peerScript, pythonUrl, samples));
        j.End();
    };
    way("local pseudo-terminal", "local", local, local);
    for (bool chardelay : {true, false}) {
        testsupport::Ser2netServer::Options options;
        options.device = local;
        options.chardelay = chardelay;
        testsupport::Ser2netServer server(options);
        if (!server.Start()) {
            j.EndArray();
            j.Str("error", server.Error());
            j.End();
            return;
        }
        const std::string delay = chardelay ? "ser2net's default character delay" : "chardelay: false";
        way("socket://, " + delay, "socket", server.SocketName(), server.SocketName());
        // python3-serial waits for answers to its line control that ser2net
        // never sends on a pseudo-terminal, unless told not to.
        way("rfc2217://, " + delay, "rfc2217", server.Rfc2217Name(), server.Rfc2217Name() + "?ign_set_control");
    }
    j.EndArray();
    j.End();
}

}  // namespace

int main(int argc, char** argv) {
    // Debian's interpreter, the one that python3-serial is installed for.
    std::string outPath, peerScript, relayctl, python = "/usr/bin/python3";
    int profileExchanges = 0;
    bool onlySer2net = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--out" && i + 1 < argc)
            outPath = argv[++i];
        else if (a == "--peer" && i + 1 < argc)
            peerScript = argv[++i];
        else if (a == "--python" && i + 1 < argc)
            python = argv[++i];
        else if (a == "--relayctl" && i + 1 < argc)
            relayctl = argv[++i];
        else if (a == "--profile" && i + 1 < argc)
            profileExchanges = std::atoi(argv[++i]);
        else if (a == "--quick") {
            g_samples = 3;
            g_cpuExchanges = 5;
            g_timeoutSamples = 3;
            g_peerExchanges = 3;
            g_operations = 5;
            g_quietOperations = 2;
            g_batchCommands = 10;
            g_opens = 3;
        } else if (a == "--only-ser2net") {
            onlySer2net = true;
        } else {
            std::fprintf(stderr,
                         "usage: bench_exchange --out FILE [--peer SCRIPT [--python PATH]] [--relayctl PATH] [--quick] "
                         "[--only-ser2net] "
                         "| --profile N\n");
            return 2;
        }
    }
    // Only the 3-card SETUP, for valgrind: instructions counted inside
    // CRelayCard::SendWriteFrame are the driver's whole cost in user space.
    if (profileExchanges > 0) {
        RecordingPlatform quiet;
        quiet.keep = 0;
        morvane::ScopedPlatform installed(quiet);
        ChainRun run = OpenChain(3);
        if (!run.error.empty()) return 1;
        run.card->SetWriteCommand(SETUP);
        run.card->SetWriteAddress(1);
        int ok = 0;
        for (int i = 0; i < profileExchanges; ++i) ok += run.card->SendWriteFrame() != 0 && LogLength(*run.card) == 4;
        std::printf("%d of %d exchanges complete\n", ok, profileExchanges);
        return ok == profileExchanges ? 0 : 1;
    }
    if (outPath.empty()) {
        std::fprintf(stderr,
                     "usage: bench_exchange --out FILE [--peer SCRIPT [--python PATH]] [--relayctl PATH] [--quick] "
                     "[--only-ser2net] | "
                     "--profile N\n");
        return 2;
    }

    RecordingPlatform quiet;
    quiet.keep = 0;
    morvane::ScopedPlatform installed(quiet);
    Json j;
    j.Begin();
    j.Num("byte_ms", kByteMs).Num("frame_ms", kFrameMs).Num("quiet_ms", kQuietMs).Int("card_delay_ms", kCardDelayMs);
    if (onlySer2net) {
        OverSer2net(j, python, peerScript, g_operations, g_opens);
        j.End();
        return j.WriteFile(outPath) ? 0 : 1;
    }

    // 1 and 3. Exchange time against the line's cost, and its CPU.
    std::fprintf(stderr, "exchanges on the simulated chain\n");
    j.BeginArray("exchanges");
    ChainRun three;
    const CaseResult setup3 = RunCase({"SETUP, 3 cards", 3, SETUP, 1, SetupAnswers(3)}, g_cpuExchanges, quiet, &three);
    for (int cards : {1, 8, 64, 255}) {
        const CaseResult r = RunCase({"SETUP, " + std::to_string(cards) + (cards == 1 ? " card" : " cards"), cards,
                                      SETUP, 1, SetupAnswers(cards)},
                                     g_samples, quiet);
        if (cards == 8) PutCase(j, setup3);
        PutCase(j, r);
    }
    PutCase(j, RunCase({"GET_PORT, card 3 of 3", 3, GET_PORT, 3, {3}}, g_samples, quiet));
    j.EndArray();

    // 2. Timeout accuracy.
    std::fprintf(stderr, "timeouts\n");
    {
        QuietResult q = QuietReads(g_timeoutSamples);
        j.Begin("quiet_read");
        j.Int("ok", q.ok);
        j.Put("wall_ms", Summarize(q.wall));
        j.Put("overshoot_ms", Summarize(q.over));
        j.Put("cpu_us", Summarize(q.cpu));
        j.Put("wakeups", Summarize(q.wakeups));
        j.Put("preempted", Summarize(q.preempted));
        j.End();
    }
    {
        SlackResult slack = PollSlack(g_timeoutSamples / 2 > 0 ? g_timeoutSamples / 2 : 1);
        j.Begin("poll_slack");
        j.Put("one_poll_ms", Summarize(slack.onePoll));
        j.Put("two_step_ms", Summarize(slack.twoStep));
        j.Put("timer_ms", Summarize(slack.timer));
        j.End();
    }
    j.BeginArray("gaps");
    for (int gap : {45, 55}) {
        GapResult g = Gap(gap, g_timeoutSamples);
        j.Begin();
        j.Int("gap_ms", g.gapMs).Int("samples", g.samples).Int("frames_whole", g.framesWhole);
        j.Int("frames_ended", g.framesEnded);
        j.Put("actual_gap_ms", Summarize(g.actualGap));
        j.Put("after_last_ms", Summarize(g.afterLast));
        j.Put("silence_ms", Summarize(g.silence));
        j.End();
    }
    j.EndArray();

    // 3. The same 3-card SETUP with the answers in one burst, as a receive
    // FIFO or a USB adapter hands them over: CPU against wake-ups.
    {
        ChainRun run = OpenChain(3, false);
        if (run.error.empty()) {
            CRelayCard& card = *run.card;
            card.SetWriteCommand(SETUP);
            card.SetWriteAddress(1);
            Exchange(card, *run.chain, 0);
            std::vector<double> cpu, wakeups;
            int ok = 0;
            for (int i = 0; i < g_samples; ++i) {
                const Sample s = Exchange(card, *run.chain, 0);
                ok += s.ok && s.frames == 4;
                cpu.push_back(s.cpu.cpuUs);
                wakeups.push_back(double(s.cpu.voluntarySwitches));
            }
            j.Begin("burst");
            j.Str("label", "SETUP, 3 cards, answers in one burst").Int("ok", ok);
            j.Put("cpu_us", Summarize(cpu));
            j.Put("wakeups", Summarize(wakeups));
            j.End();
        }
    }

    // 4. The reference peer on the 3-card chain that the CPU run used.
    if (!peerScript.empty() && three.chain) {
        std::fprintf(stderr, "reference peer\n");
        CardChain& chain = *three.chain;
        three.card.reset();  // gives the line back
        chain.ClearLog();
        std::string error;
        const std::vector<PeerExchange> peer = RunPeer(python, peerScript, chain.SlavePath(), g_peerExchanges, error);
        const auto log = chain.Log();
        std::vector<double> wall, tail, over, cpu;
        int complete = 0;
        for (const PeerExchange& e : peer) {
            std::int64_t last = 0;
            for (const auto& entry : log) {
                const std::int64_t t = MonoNs(entry.time);
                if (!entry.fromHost && t >= e.start && t <= e.end) last = t;
            }
            if (!last) continue;
            complete += e.frames == 4;
            wall.push_back(double(e.end - e.start) / 1e6);
            tail.push_back(double(e.end - last) / 1e6);
            over.push_back(double(e.end - last) / 1e6 - kQuietMs);
            cpu.push_back(double(e.cpu) / 1e3);
        }
        j.Begin("reference");
        j.Str("error", error).Int("exchanges", (long long)wall.size()).Int("complete", complete);
        j.Put("wall_ms", Summarize(wall));
        j.Put("tail_ms", Summarize(tail));
        j.Put("overshoot_ms", Summarize(over));
        j.Put("cpu_us", Summarize(cpu));
        j.End();
    }
    // 5. One card operation, every way.
    std::fprintf(stderr, "one card operation\n");
    OneOperation(j, python, peerScript, relayctl, g_operations, g_quietOperations, g_batchCommands);
    // 7. The same operation over ser2net.
    std::fprintf(stderr, "one card operation over ser2net\n");
    OverSer2net(j, python, peerScript, g_operations, g_opens);
    j.Int("reports", static_cast<long long>(quiet.debugCount));
    j.End();
    if (!j.WriteFile(outPath)) {
        std::fprintf(stderr, "bench_exchange: cannot write %s\n", outPath.c_str());
        return 1;
    }
    return 0;
}
