// morvaned on a real mosquitto and simulated chains: set -> state against
// the driver's own operation on a chain of the same kind, 8 clients on one
// chain against the line's rate, 16 chains in one service (commands a
// second, CPU a command, memory), and relayctl through the service as a
// process against relayctl on a local line. One run, figures side by side.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "ChildProcess.h"
#include "RelayCard.h"
#include "ServiceFixture.h"

using namespace std::chrono_literals;
using bench::Ms;
using servicetest::Bench;
using servicetest::Client;
using servicetest::Message;

namespace {

struct Percentiles {
    double median = 0, p99 = 0, min = 0, max = 0;
    std::size_t n = 0;
};

// Takes the samples by value, so sorting leaves the caller's vector alone; an empty input returns
// the all-zero summary with n 0. With an even count the median averages the two middle values, so
// {1,2,3,4} gives 2.5. The p99 index is floor(0.99·n) clamped to n−1: with n 200 that is index
// 198, the second largest, and with n 20 it is index 19, the maximum itself.
Percentiles Summarize(std::vector<double> v) {
    Percentiles p;
    if (v.empty()) return p;
    std::sort(v.begin(), v.end());
    p.n = v.size();
    p.min = v.front();
    p.max = v.back();
    p.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    p.p99 = v[std::min(v.size() - 1, static_cast<std::size_t>(0.99 * static_cast<double>(v.size())))];
    return p;
}

// Writes one nested object under `key` holding the five figures; its Begin and End pair up, so the
// surrounding object stays balanced.
void Put(bench::Json& j, const char* key, const Percentiles& p) {
    j.Begin(key).Num("median", p.median).Num("p99", p.p99).Num("min", p.min).Num("max", p.max).Int("n", p.n).End();
}

// User plus system CPU of a process, in milliseconds.
double ProcessCpuMs(pid_t pid) {
    // The command name in parentheses may itself hold spaces or ')', so parsing starts after the
    // last ')'. Skipping ") " puts the stream at field 3, so counting from 3 reaches utime at 14
    // and stime at 15. Ticks become milliseconds through _SC_CLK_TCK: 250 ticks at 100 Hz give
    // 2500 ms. A missing or empty stat file gives -1.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Returns false, so helpers can `return Fail(...)`; main writes `return Fail(...), 1` to turn the
// same report into exit status 1.
bool Fail(const std::string& what) {
    std::fprintf(stderr, "bench_service: %s\n", what.c_str());
    return false;
}

// Starts the broker, `chains` chains of `cards` cards, the service on the
// first `served` of them; returns when they are online.
bool Serve(Bench& b, Client& watcher, int chains, int cards, int served) {
    // Chains are named c0, c1, ..., and only the first `served` reach the service as --chain
    // name=link, so the others stay free for the driver to open directly. The watcher subscribes
    // before the service starts, so no status message can slip past it, and each served chain gets
    // up to 20 s to report "online".
    std::string error;
    if (!b.StartBroker(&error)) return Fail(error);
    std::vector<std::string> args = {"--poll", "600", "--no-discovery"};
    for (int c = 0; c < chains; ++c) {
        const std::string name = "c" + std::to_string(c);
        if (!b.StartChain({name, cards}, &error)) return Fail(error);
        if (c < served) {
            args.push_back("--chain");
            args.push_back(name + "=" + b.LinkOf(name));
        }
    }
    if (!watcher.Connect(b.GetBroker().Port(), &error)) return Fail(error);
    watcher.Subscribe("morvane/#");
    if (!b.StartService(args, &error)) return Fail(error);
    for (int c = 0; c < served; ++c) {
        if (!watcher.WaitFor(0, "morvane/c" + std::to_string(c) + "/status", "online", 20s))
            return Fail("chain c" + std::to_string(c) + " not online");
    }
    return true;
}

// Each client switches a relay of its own `sets` times, all at once; the
// figures: commands a second from the first set to the last state, and
// the states that never came.
struct Burst {
    // Runs from the first publish to the arrival of the latest state; 0 when no state came.
    double seconds = 0;
    std::size_t sent = 0;
    std::size_t states = 0;
    std::size_t errors = 0;  // error answers: sets refused or failed
};

// One client and one thread per relay. `from` marks the watcher's count before anything is
// published, so only this burst's messages are counted. Sets alternate ON, OFF, starting with ON.
Burst RunBurst(Bench& b, Client& watcher, const std::vector<std::string>& relays, int sets) {
    std::vector<std::unique_ptr<Client>> clients;
    std::string error;
    for (std::size_t i = 0; i < relays.size(); ++i) {
        clients.push_back(std::make_unique<Client>("burst" + std::to_string(i)));
        if (!clients.back()->Connect(b.GetBroker().Port(), &error)) Fail(error);
    }
    const std::size_t from = watcher.Count();
    const auto start = bench::Clock::now();
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < relays.size(); ++i) {
        // `i` is captured by value because the loop variable moves on; clients and relays are
        // captured by reference and outlive the threads, which are all joined before use.
        senders.emplace_back([&, i] {
            for (int k = 0; k < sets; ++k) clients[i]->Publish(relays[i] + "/set", k % 2 == 0 ? "ON" : "OFF");
        });
    }
    for (auto& t : senders) t.join();
    // Matches only the exact state topics of this burst's relays; states from any other relay on
    // the watcher are not counted.
    auto isState = [&](const Message& m) {
        return std::any_of(relays.begin(), relays.end(), [&](const std::string& r) { return m.topic == r + "/state"; });
    };
    Burst burst;
    burst.sent = relays.size() * static_cast<std::size_t>(sets);
    // Every set is answered: by its state, or by an error.
    watcher.WaitForCount(
        from, [&](const Message& m) { return isState(m) || m.topic.ends_with("/error"); }, burst.sent, 120s);
    // Starting at `start` keeps seconds at 0 when no state arrives, and the rate figures in main
    // guard against that.
    bench::Clock::time_point last = start;
    for (const auto& m : watcher.Since(from)) {
        if (m.topic.ends_with("/error")) {
            ++burst.errors;
            std::fprintf(stderr, "bench_service: %s\n", m.payload.c_str());
        }
        if (!isState(m)) continue;
        ++burst.states;
        last = std::max(last, m.at);
    }
    // For example, 8 relays × 150 sets whose last state lands 2.5 s after the start give 1200
    // states over 2.5 s, 480 commands a second.
    burst.seconds = std::chrono::duration<double>(last - start).count();
    return burst;
}

// From the fork to the end of the child.
Percentiles TimeProcess(const std::string& program, const std::vector<std::string>& args, int runs, int* failures) {
    // Each run is timed from just before the spawn until the child ends, waiting at most 10 s. A
    // nonzero status counts as a failure, but its time is still kept in the figures.
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = bench::Clock::now();
        const auto result = testsupport::Finish(testsupport::Spawn(program, args), 10s);
        ms.push_back(Ms(bench::Clock::now() - start));
        if (result.status != 0) ++*failures;
    }
    return Summarize(ms);
}

}  // namespace

// Runs three scenarios, each in its own block, so every Bench and its clients are torn down before
// the next one starts. The figures go into one JSON object, which is written to `out` and printed
// on stdout.
int main(int argc, char** argv) {
    std::string out = "service.json";
    std::string relayctl;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else if (a == "--relayctl" && i + 1 < argc) {
            relayctl = argv[++i];
        } else if (a == "--quick") {
            quick = true;
        } else {
            std::fprintf(stderr, "usage: bench_service [--out FILE] [--relayctl PATH] [--quick]\n");
            return 2;
        }
    }
    // --quick cuts every sample count; here 20 against 200.
    const int samples = quick ? 20 : 200;
    bench::Json j;
    j.Begin();

    {
        // set -> state, and the driver's own operation on a chain of its own.
        Bench b;
        Client watcher("watcher");
        // Two chains of three cards, with the service only on c0, so c1 stays free for the driver
        // below.
        if (!Serve(b, watcher, 2, 3, 1)) return 1;
        Client client("client");
        std::string error;
        if (!client.Connect(b.GetBroker().Port(), &error)) return Fail(error), 1;
        std::vector<double> viaService;
        for (int i = 0; i < samples; ++i) {
            const std::string payload = i % 2 == 0 ? "ON" : "OFF";
            // Taking `from` before the publish makes WaitFor match only a state that arrives after
            // this set. Because the payload alternates, each awaited state differs from the one
            // before it.
            const std::size_t from = watcher.Count();
            const auto start = bench::Clock::now();
            client.Publish("morvane/c0/1/1/set", payload);
            const auto state = watcher.WaitFor(from, "morvane/c0/1/1/state", payload, 5s);
            if (!state) return Fail("no state for set " + std::to_string(i)), 1;
            // Measures from the publish to the state's arrival time as the watcher stamped it.
            viaService.push_back(Ms(state->at - start));
        }
        std::vector<double> driver;
        {
            CRelayCard card;
            // The driver opens c1 directly and times each RelayOn/RelayOff call, alternating the
            // same way the service samples do.
            card.SetExchangeEnd(CRelayCard::ExchangeEnd::AnswersIn);
            if (!card.Init(b.LinkOf("c1").c_str())) return Fail("cannot open c1"), 1;
            for (int i = 0; i < samples; ++i) {
                const auto start = bench::Clock::now();
                const BOOL ok = i % 2 == 0 ? card.RelayOn(1, 1) : card.RelayOff(1, 1);
                driver.push_back(Ms(bench::Clock::now() - start));
                if (!ok) return Fail("driver operation failed"), 1;
            }
        }
        const auto service = Summarize(viaService);
        const auto op = Summarize(driver);
        j.Begin("set_to_state");
        Put(j, "service_ms", service);
        Put(j, "driver_ms", op);
        j.End();

        if (!relayctl.empty()) {
            const int runs = quick ? 5 : 50;
            int failures = 0;
            // Points relayctl at the broker and chain c0, the chain the service holds.
            const std::string url = "mqtt://127.0.0.1:" + std::to_string(b.GetBroker().Port()) + "/c0";
            // The children find the bench's locks, where the service holds its own.
            ::setenv("MORVANE_LOCK_DIR", b.LockDir().c_str(), 1);
            // Both runs add to the same failure count, so the reported "failures" covers remote
            // and local together.
            const auto remote = TimeProcess(relayctl, {"-p", url, "-q", "status", "1"}, runs, &failures);
            const auto local = TimeProcess(relayctl, {"-p", b.LinkOf("c1"), "-q", "status", "1"}, runs, &failures);
            ::unsetenv("MORVANE_LOCK_DIR");
            j.Begin("relayctl_process");
            Put(j, "mqtt_ms", remote);
            Put(j, "local_ms", local);
            j.Int("failures", failures);
            j.End();
        }
    }

    {
        // 8 clients on one chain of 2 cards; beside it, the same operations
        // back to back by the driver on a chain of the same shape: the rate
        // the line allows.
        Bench b;
        Client watcher("watcher");
        // Two chains of two cards, with the service only on c0; c1 gives the driver a line of the
        // same shape.
        if (!Serve(b, watcher, 2, 2, 1)) return 1;
        const int sets = quick ? 25 : 150;
        std::vector<std::string> relays;
        // Addresses alternate 1, 2 and relays run 1 to 8, so c=3 gives morvane/c0/2/4; each client
        // owns a relay of its own.
        for (int c = 0; c < 8; ++c)
            relays.push_back("morvane/c0/" + std::to_string(c % 2 + 1) + "/" + std::to_string(c + 1));
        const Burst burst = RunBurst(b, watcher, relays, sets);
        double lineRate = 0;
        {
            CRelayCard card;
            card.SetExchangeEnd(CRelayCard::ExchangeEnd::AnswersIn);
            if (!card.Init(b.LinkOf("c1").c_str())) return Fail("cannot open c1"), 1;
            const auto start = bench::Clock::now();
            for (int k = 0; k < sets; ++k) {
                for (int c = 0; c < 8; ++c) {
                    const auto address = static_cast<BYTE>(c % 2 + 1);
                    const auto relay = static_cast<BYTE>(c + 1);
                    if (!(k % 2 == 0 ? card.RelayOn(address, relay) : card.RelayOff(address, relay)))
                        return Fail("driver operation failed"), 1;
                }
            }
            // Eight operations per round: with sets 150, 1200 operations over 6 s give 200 a
            // second.
            lineRate = 8.0 * sets / std::chrono::duration<double>(bench::Clock::now() - start).count();
        }
        // The rate counts states received, not sets sent, and is 0 when no state came.
        j.Begin("eight_clients_one_chain")
            .Int("sent", burst.sent)
            .Int("states", burst.states)
            .Int("errors", burst.errors)
            .Num("seconds", burst.seconds)
            .Num("commands_per_s", burst.seconds > 0 ? burst.states / burst.seconds : 0)
            .Num("line_commands_per_s", lineRate)
            .End();
    }

    {
        // 16 chains of one card, a client on each.
        Bench b;
        Client watcher("watcher");
        // Sixteen chains of one card each, all sixteen served by the one service process.
        if (!Serve(b, watcher, 16, 1, 16)) return 1;
        std::vector<std::string> relays;
        for (int c = 0; c < 16; ++c) relays.push_back("morvane/c" + std::to_string(c) + "/1/1");
        const pid_t pid = b.ServiceProcess().Pid();
        // Service CPU is read before and after the burst; the difference is what the burst cost
        // the process.
        const double cpuBefore = ProcessCpuMs(pid);
        const Burst burst = RunBurst(b, watcher, relays, quick ? 25 : 300);
        const double cpu = ProcessCpuMs(pid) - cpuBefore;
        // CPU per command divides by the states received, so refused or unanswered sets do not
        // dilute the figure.
        j.Begin("sixteen_chains")
            .Int("sent", burst.sent)
            .Int("states", burst.states)
            .Int("errors", burst.errors)
            .Num("seconds", burst.seconds)
            .Num("commands_per_s", burst.seconds > 0 ? burst.states / burst.seconds : 0)
            .Num("cpu_ms_per_command", burst.states ? cpu / static_cast<double>(burst.states) : 0)
            .Num("rss_mib", bench::PeakRssMiB(pid))
            .End();
    }
    // Closes the top-level object opened by j.Begin() before the first scenario.
    j.End();
    if (!j.WriteFile(out)) return Fail("cannot write " + out), 1;
    std::fputs(j.Text().c_str(), stdout);
    return 0;
}
