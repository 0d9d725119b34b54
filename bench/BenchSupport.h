// Shared pieces of the benchmark programs: clocks, CPU counters, summary
// statistics, a platform that keeps the driver's reports off the terminal,
// and a small JSON writer for the figures that the report is built from.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ForwardingPlatform.h"

namespace bench {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d);
// Nanoseconds on the monotonic clock, the one Python's time.monotonic_ns()
// reads too, so that times taken in two processes can be compared.
std::int64_t MonoNs(Clock::time_point t);

// CPU time and context switches of the calling thread.
struct ThreadCpu {
    double cpuUs = 0;       // user plus system, from the thread's CPU clock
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

// Installs itself for its life. Reports are counted and dropped: the driver
// still formats each one, but nothing reaches the terminal and nothing waits.
class QuietPlatform : public ForwardingPlatform {
public:
    QuietPlatform();
    ~QuietPlatform() override;
    void OutputDebugStringA(const char* text) override;
    int MessageBoxA(const char* text, const char* caption) override;
    int Reports() const { return m_reports; }
    std::string LastReport() const { return m_last; }

private:
    morvane::Platform* m_previous;
    int m_reports = 0;
    std::string m_last;
};

// As QuietPlatform, and keeps the start, end and byte count of every read
// and the start of every write, to see where inside an exchange time goes.
class TimingPlatform : public QuietPlatform {
public:
    struct Call {
        Clock::time_point start;
        Clock::time_point end;
        DWORD bytes;
        BOOL result;
        bool write;
    };
    BOOL ReadFile(HANDLE h, void* buffer, DWORD count, DWORD* read) override;
    BOOL WriteFile(HANDLE h, const void* buffer, DWORD count, DWORD* written) override;
    std::vector<Call> calls;
};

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
