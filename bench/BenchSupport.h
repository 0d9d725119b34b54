// Shared pieces of the benchmark programs: clocks, CPU counters, summary
// statistics and a small JSON writer for the figures that the report is
// built from. The driver runs on the test kit's RecordingPlatform, which
// keeps its reports off the terminal; with `keep` at 0 it only counts them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "RecordingPlatform.h"

namespace bench {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d);
// Nanoseconds on the monotonic clock, the one Python's time.monotonic_ns()
// reads too, so that times taken in two processes can be compared.
std::int64_t MonoNs(Clock::time_point t);

// CPU time and context switches of the calling thread.
struct ThreadCpu {
    double cpuUs = 0;  // user plus system, from the thread's CPU clock
    double userUs = 0;
    double systemUs = 0;
    long voluntarySwitches = 0;    // the thread went to sleep
    long involuntarySwitches = 0;  // the thread was preempted
    static ThreadCpu Now();
    ThreadCpu operator-(const ThreadCpu& earlier) const;
};

struct Stats {
    double median = 0;
    double min = 0;
    double max = 0;
    double mean = 0;
    std::size_t n = 0;
};
Stats Summarize(std::vector<double> values);

// Peak resident set of this process (VmHWM) in MiB, or -1.
double PeakRssMiB(int pid = 0);

// Writes JSON by hand: objects and arrays nest, keys come in order.
class Json {
public:
    Json& Begin(const char* key = nullptr);  // an object
    Json& BeginArray(const char* key);
    Json& End();
    Json& EndArray();
    Json& Num(const char* key, double value);
    Json& Int(const char* key, long long value);
    Json& Str(const char* key, const std::string& value);
    Json& Bool(const char* key, bool value);
    Json& Put(const char* key, const Stats& s);  // {median, min, max, mean, n}
    const std::string& Text() const { return m_text; }
    bool WriteFile(const std::string& path) const;

private:
    void Key(const char* key);
    void Indent();
    std::string m_text;
    std::vector<bool> m_first{true};
};

}  // namespace bench
