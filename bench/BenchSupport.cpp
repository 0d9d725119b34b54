/*
 * Measurement helpers for the benchmarks: duration conversions, per-thread CPU time and context
 * switches, order statistics of a sample, peak resident memory from /proc, and a JSON writer. Json
 * appends to one string as calls arrive. A stack of per-level flags decides where commas go and
 * how deep to indent, so each Begin or BeginArray needs its End or EndArray, innermost first.
 */
#include "BenchSupport.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <sstream>

namespace bench {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::int64_t MonoNs(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

namespace {
double Us(const timeval& t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); }
}  // namespace

ThreadCpu ThreadCpu::Now() {
    ThreadCpu c;
    timespec ts{};
    // The thread CPU clock gives the total; getrusage for this thread (Linux) gives the
    // user/system split and the switch counts.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    c.cpuUs = double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    c.userUs = Us(ru.ru_utime);
    c.systemUs = Us(ru.ru_stime);
    c.voluntarySwitches = ru.ru_nvcsw;
    c.involuntarySwitches = ru.ru_nivcsw;
    return c;
}

// Field by field: Now() after a stretch minus Now() before it gives that stretch's cost.
ThreadCpu ThreadCpu::operator-(const ThreadCpu& e) const {
    ThreadCpu d;
    d.cpuUs = cpuUs - e.cpuUs;
    d.userUs = userUs - e.userUs;
    d.systemUs = systemUs - e.systemUs;
    d.voluntarySwitches = voluntarySwitches - e.voluntarySwitches;
    d.involuntarySwitches = involuntarySwitches - e.involuntarySwitches;
    return d;
}

// Takes the vector by value so sorting leaves the caller's copy alone. Even sizes average the two
// middle values: {4,1,3,2} sorts to 1,2,3,4, m=2, so the median is (2+3)/2 = 2.5. An empty sample
// returns all zeros with n=0.
Stats Summarize(std::vector<double> v) {
    Stats s;
    s.n = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    s.median = v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
    s.min = v.front();
    s.max = v.back();
    s.mean = std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
    return s;
}

double PeakRssMiB(int pid) {
    const std::string path = pid ? "/proc/" + std::to_string(pid) + "/status" : "/proc/self/status";
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // VmHWM is given in kB after the 6-character label; a missing file (process gone) or
        // missing line gives -1.
        if (line.rfind("VmHWM:", 0) == 0) {
            std::istringstream fields(line.substr(6));
            double kib = 0;
            fields >> kib;
            return kib / 1024.0;
        }
    }
    return -1;
}

// Each level of nesting adds two spaces; m_first's bottom entry is the top level, hence size()-1.
void Json::Indent() {
    m_text += '\n';
    m_text.append(2 * (m_first.size() - 1), ' ');
}

// Every entry but the first at its level is preceded by a comma; a null key writes a bare value,
// as inside arrays.
void Json::Key(const char* key) {
    if (!m_first.back()) m_text += ",";
    m_first.back() = false;
    Indent();
    if (key) {
        m_text += "\"";
        m_text += key;
        m_text += "\": ";
    }
}

Json& Json::Begin(const char* key) {
    // The outermost object starts the text with no newline or key.
    if (!m_text.empty()) Key(key);
    m_text += "{";
    m_first.push_back(true);
    return *this;
}

Json& Json::BeginArray(const char* key) {
    Key(key);
    m_text += "[";
    m_first.push_back(true);
    return *this;
}

Json& Json::End() {
    m_first.pop_back();
    Indent();
    m_text += "}";
    return *this;
}

Json& Json::EndArray() {
    m_first.pop_back();
    Indent();
    m_text += "]";
    return *this;
}

Json& Json::Num(const char* key, double value) {
    Key(key);
    // JSON has no NaN or infinity, so they become null; %.6g keeps six significant digits, e.g.
    // 1234567 prints as 1.23457e+06.
    if (!std::isfinite(value)) {
        m_text += "null";
        return *this;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", value);
    m_text += buf;
    return *this;
}

Json& Json::Int(const char* key, long long value) {
    Key(key);
    m_text += std::to_string(value);
    return *this;
}

Json& Json::Str(const char* key, const std::string& value) {
    Key(key);
    m_text += "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') {
            m_text += '\\';
            m_text += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            m_text += buf;
        } else {
            m_text += c;
        }
    }
    m_text += "\"";
    return *this;
}

Json& Json::Bool(const char* key, bool value) {
    Key(key);
    m_text += value ? "true" : "false";
    return *this;
}

Json& Json::Put(const char* key, const Stats& s) {
    Begin(key);
    Num("median", s.median).Num("min", s.min).Num("max", s.max).Num("mean", s.mean).Int("n", (long long)s.n);
    return End();
}

bool Json::WriteFile(const std::string& path) const {
    std::ofstream out(path);
    out << m_text << "\n";
    // False when the file could not be opened or the write failed.
    return bool(out);
}

}  // namespace bench
