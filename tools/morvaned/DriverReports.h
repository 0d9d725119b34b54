// The driver reports each failure through one process-wide hook. Every
// chain runs on a thread of its own, so the service's hook hands a report to
// the collector of the thread that made it, and nothing of it reaches
// standard error: the service logs changes of state, not every failed
// exchange of a chain that is away.
#pragma once

#include <string>
#include <vector>

#include "Outcome.h"

namespace morvaned {

// The service still takes the driver's reports as the text its hook gets:
// "ERROR: 2: CRelayCard::Init : CreateFile.\n\r...", taken apart; its own
// messages ("relayctl: ...") are given whole as their text.
relayctl::ErrorDetail DetailOf(const std::string& text, bool own = false);
// The same report as one line: "ERROR: 2: CRelayCard::Init : CreateFile. No
// such file or directory", without a system text for code 0.
std::string ReportLine(const std::string& text, bool own = false);
// A driver report for standard error, as relayctl writes it: a check that
// made no system call has no system error to show, only its place.
std::string ReportForTerminal(const std::string& text);

// Installs the hook and a platform that keeps the driver's debug output off
// standard error. Call once, before any chain starts.
void InstallDriverReportHook();

// Collects the reports the calling thread's driver makes while it lives.
class ReportCollector {
public:
    ReportCollector();
    ~ReportCollector();
    ReportCollector(const ReportCollector&) = delete;
    ReportCollector& operator=(const ReportCollector&) = delete;

    const std::vector<std::string>& Reports() const { return m_reports; }
    void Clear() { m_reports.clear(); }
    void Add(std::string report) { m_reports.push_back(std::move(report)); }

private:
    std::vector<std::string> m_reports;
    ReportCollector* m_previous;
};

}  // namespace morvaned
