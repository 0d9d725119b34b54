// The dialog: start to first shown on a simulated chain of 3 cards, peak
// resident memory, and RefreshFrameList with 256 rows.
//
// Usage: bench_dialog --out FILE [--runs N] [--morvane PATH]
// Each run starts this program again as a child (offscreen platform), which
// runs the dialog as the application does and reports on its standard
// output; the parent times the start from just before the spawn. With
// --morvane, the peak resident memory of the real program is read as well.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QPaintEvent>
#include <QShowEvent>
#include <QTableWidget>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "MorvaneApp.h"
#include "MorvaneDlg.h"
#include "CardChain.h"

// This is the parent's environment, copied into each child's with the platform forced to
// offscreen.
extern char** environ;

using namespace bench;

namespace {

// Each refresh measurement is timed this many times, after one untimed warm-up fill.
constexpr int kRefreshReps = 30;
constexpr int kRows = 256;  // the frame sent and 255 answers

// The dialog as the application runs it, with clocks on its first show and
// first paint; once painted it measures the frame list and ends itself.
class TimedDlg : public CMorvaneDlg {
public:
    using CMorvaneDlg::CMorvaneDlg;

    // Clock readings around OnInitDialog and at the first show and first paint, plus what Measure
    // collects; Child reads them after DoModal returns.
    Clock::time_point initStart, initEnd, shown, painted;
    bool isShown = false, isPainted = false;
    double rssShownMiB = 0, rssEndMiB = 0;
    std::vector<double> refreshMs, refreshPaintMs;
    int rows = 0;

    // Brackets the base class's init; main subtracts the setup exchange from this span to get
    // init_rest_ms.
    BOOL OnInitDialog() override {
        initStart = Clock::now();
        const BOOL r = CMorvaneDlg::OnInitDialog();
        initEnd = Clock::now();
        return r;
    }

protected:
    void showEvent(QShowEvent* e) override {
        // Only the first show is timed.
        if (!isShown) {
            shown = Clock::now();
            isShown = true;
            // Offscreen, a dialog may never be painted: do not wait for ever.
            QTimer::singleShot(2000, this, [this] { Measure(); });
        }
        CMorvaneDlg::showEvent(e);
    }
    void paintEvent(QPaintEvent* e) override {
        CMorvaneDlg::paintEvent(e);
        if (!isPainted) {
            painted = Clock::now();
            isPainted = true;
            // Measuring is queued rather than run here, so it starts after this paint has
            // returned.
            QTimer::singleShot(0, this, [this] { Measure(); });
        }
    }

private:
    bool m_measured = false;

    // Both the paint path and the show timer call this, and the flag makes the second call do
    // nothing. done(IDOK) at the end closes the dialog so DoModal returns.
    void Measure() {
        if (m_measured) return;
        m_measured = true;
        rssShownMiB = PeakRssMiB();
        CRelayCard& card = RelayCard();
        // Appends frames until the log holds kRows nodes, recounting the list each pass so frames
        // already there are included. Frame n carries command 254, address n, data 0x10 and their
        // XOR as checksum: for n=1, 0xFE^0x01^0x10 = 0xEF.
        while (true) {
            int n = 0;
            for (FrameNode* node = card.GetFrameLog(); node; node = node->pNext) ++n;
            if (n >= kRows) break;
            const BYTE address = static_cast<BYTE>(n);
            card.AppendReadFrame(254, address, 0x10, static_cast<BYTE>(254 ^ address ^ 0x10));
        }
        auto* frames = qobject_cast<QTableWidget*>(morvane::dlg::GetDlgItem(*this, IDC_FRAMES));
        RefreshFrameList();  // the first fill: item allocation warms up
        for (int i = 0; i < kRefreshReps; ++i) {
            const auto t0 = Clock::now();
            RefreshFrameList();
            refreshMs.push_back(Ms(Clock::now() - t0));
        }
        // The second series times the refresh plus a synchronous repaint, so painting the rows is
        // included.
        for (int i = 0; i < kRefreshReps; ++i) {
            const auto t0 = Clock::now();
            RefreshFrameList();
            frames->repaint();
            refreshPaintMs.push_back(Ms(Clock::now() - t0));
        }
        // Rows in the table after the last refresh; main reports those of the last good run.
        rows = frames->rowCount();
        rssEndMiB = PeakRssMiB();
        done(IDOK);
    }
};

int Child(int argc, char** argv) {
    // Taken before QApplication exists, so spawn-to-main and QApplication's own cost can be told
    // apart.
    const auto mainStart = Clock::now();
    QApplication app(argc, argv);
    const auto appReady = Clock::now();

    morvane::sim::ChainConfig config;
    config.cards = 3;
    morvane::sim::CardChain chain(config);
    // A child that exits non-zero yields no result in RunChild, so the run is counted as failed.
    if (!chain.Start()) {
        std::fprintf(stderr, "bench_dialog: chain: %s\n", chain.Error().c_str());
        return 1;
    }
    const auto chainReady = Clock::now();
    RecordingPlatform timing;  // reports are counted, never shown
    // With keep at 0 reports are only counted in debugCount; timeCalls fills timedCalls, which the
    // setup span below is taken from.
    timing.keep = 0;
    timing.timeCalls = true;
    morvane::ScopedPlatform installed(timing);
    QCoreApplication::setOrganizationName(QStringLiteral("Velmora"));

    double setupMs = 0;
    int reports = 0;
    std::ostringstream out;
    {
        // The dialog lives in this block, so it is destroyed before the chain stops.
        TimedDlg dlg(nullptr, chain.SlavePath());
        const auto constructed = Clock::now();
        dlg.DoModal();
        // The SETUP of the start-up: from its write to the end of its
        // final empty read.
        Clock::time_point writeStart{}, lastRead{};
        bool haveWrite = false;
        // The first timed write starts the span, and each later read moves its end. The first
        // zero-byte read after the write closes it. Without any write, both times stay at the
        // epoch and setup_ms is 0.
        for (const auto& c : timing.timedCalls) {
            if (c.write && !haveWrite) {
                writeStart = c.start;
                haveWrite = true;
            } else if (!c.write && haveWrite) {
                lastRead = c.end;
                if (c.bytes == 0) break;
            }
        }
        setupMs = Ms(lastRead - writeStart);
        reports = static_cast<int>(timing.debugCount);
        // Where the start-up SETUP's time went, by the chain's log: until
        // the chain had the frame, and from its last byte to the return.
        std::optional<Clock::time_point> received, lastSent;
        // Entries past lastRead end the scan; received is the first entry from the host, lastSent
        // the last from the chain after it.
        for (const auto& e : chain.Log()) {
            if (e.time > lastRead) break;
            if (e.fromHost && !received) received = e.time;
            if (!e.fromHost && received) lastSent = e.time;
        }
        // Without both times, the three setup_* lines are left out and main reads them as -1.
        if (received && lastSent) {
            out << "setup_to_chain_ms " << Ms(*received - writeStart) << "\n"
                << "setup_chain_ms " << Ms(*lastSent - *received) << "\n"
                << "setup_tail_ms " << Ms(lastRead - *lastSent) << "\n";
        }
        // Offscreen, the dialog may be shown but never painted; then the show time stands for
        // first shown.
        const auto firstShown = dlg.isPainted ? dlg.painted : dlg.shown;
        // Prints one "name value" pair per line; bools print as 1 or 0, and the refresh lines
        // repeat once per repetition, which RunChild's multimap keeps.
        out << "main_ns " << MonoNs(mainStart) << "\n"
            << "app_ready_ns " << MonoNs(appReady) << "\n"
            << "chain_ready_ns " << MonoNs(chainReady) << "\n"
            << "constructed_ns " << MonoNs(constructed) << "\n"
            << "shown_ns " << MonoNs(dlg.shown) << "\n"
            << "first_shown_ns " << MonoNs(firstShown) << "\n"
            << "painted " << dlg.isPainted << "\n"
            << "init_start_ns " << MonoNs(dlg.initStart) << "\n"
            << "init_end_ns " << MonoNs(dlg.initEnd) << "\n"
            << "setup_ms " << setupMs << "\n"
            << "max_address " << int(dlg.RelayCard().GetMaxAddress()) << "\n"
            << "reports " << reports << "\n"
            << "rows " << dlg.rows << "\n"
            << "rss_shown_mib " << dlg.rssShownMiB << "\n"
            << "rss_end_mib " << dlg.rssEndMiB << "\n";
        for (double v : dlg.refreshMs) out << "refresh_ms " << v << "\n";
        for (double v : dlg.refreshPaintMs) out << "refresh_paint_ms " << v << "\n";
    }
    chain.Stop();
    // Printed only after the chain stops, as a single block the parent reads to end of file.
    std::fputs(out.str().c_str(), stdout);
    return 0;
}

// Every variable but QT_QPA_PLATFORM is kept (16 is the length of its "QT_QPA_PLATFORM=" prefix),
// then offscreen is added. The returned pointers point into `storage`, which must outlive them and
// is filled completely before any pointer is taken.
std::vector<char*> OffscreenEnv(std::vector<std::string>& storage) {
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0) storage.emplace_back(*e);
    storage.emplace_back("QT_QPA_PLATFORM=offscreen");
    std::vector<char*> env;
    for (auto& s : storage) env.push_back(s.data());
    env.push_back(nullptr);
    return env;
}

// Runs the child once; its report as name -> values, plus "spawn_ns".
std::multimap<std::string, double> RunChild(const char* self) {
    std::multimap<std::string, double> result;
    int fds[2];
    // Any failure before or after the spawn returns an empty map, which main counts as a failed
    // run.
    if (pipe(fds) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, and the child closes the read end.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> storage;
    std::vector<char*> env = OffscreenEnv(storage);
    char arg0[] = "bench_dialog";
    char arg1[] = "--child";
    char* args[] = {arg0, arg1, nullptr};
    pid_t pid = 0;
    // spawn_ns is taken just before posix_spawn, the zero every child time is measured from.
    const auto spawn = Clock::now();
    const int rc = posix_spawn(&pid, self, &actions, nullptr, args, env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its write end, or read() below never sees end of file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return result;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, std::size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A crash or non-zero exit throws away whatever was printed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return result;
    // Reading stops at the first value that is not a number.
    std::istringstream in(text);
    std::string key;
    double value;
    while (in >> key >> value) result.emplace(key, value);
    result.emplace("spawn_ns", double(MonoNs(spawn)));
    return result;
}

// Peak resident memory of `morvane --simulate 3`, read once it has been up
// for `settle`.
double MorvaneRss(const std::string& path, std::chrono::milliseconds settle) {
    std::vector<std::string> storage;
    std::vector<char*> env = OffscreenEnv(storage);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The program's error output is discarded; its standard output is left as it is.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string arg0 = path, arg1 = "--simulate", arg2 = "3";
    char* args[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, args, env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    // VmHWM is a peak, so reading it after `settle` covers start-up's highest use; a process
    // already gone gives -1.
    std::this_thread::sleep_for(settle);
    const double rss = PeakRssMiB(pid);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    return rss;
}

// Returns every value under `key`, in the order the child printed them.
std::vector<double> All(const std::multimap<std::string, double>& m, const std::string& key) {
    std::vector<double> v;
    auto [a, b] = m.equal_range(key);
    for (auto it = a; it != b; ++it) v.push_back(it->second);
    return v;
}

// -1 marks a key the child did not print.
double One(const std::multimap<std::string, double>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? -1 : it->second;
}

}  // namespace

int main(int argc, char** argv) {
    // The parent re-runs this same binary with --child, and that branch does the timed work.
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return Child(argc, argv);

    std::string outPath, morvane;
    int runs = 7;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--out" && i + 1 < argc)
            outPath = argv[++i];
        else if (a == "--runs" && i + 1 < argc)
            runs = std::atoi(argv[++i]);
        else if (a == "--morvane" && i + 1 < argc)
            morvane = argv[++i];
        else {
            std::fprintf(stderr, "usage: bench_dialog --out FILE [--runs N] [--morvane PATH]\n");
            return 2;
        }
    }
    // atoi gives 0 for text that is not a number, so such a --runs is refused here too.
    if (outPath.empty() || runs < 1) {
        std::fprintf(stderr, "usage: bench_dialog --out FILE [--runs N] [--morvane PATH]\n");
        return 2;
    }

    std::vector<double> toShown, toMain, qapp, chainStart, construct, build, initRest, showToPaint, setup, setupToChain,
        setupChain, setupTail, ours, rssShown, rssEnd, refresh, refreshPaint;
    int good = 0, painted = 0, reports = 0, rows = 0, maxAddress = -1;
    for (int i = 0; i < runs; ++i) {
        // /proc/self/exe names this program's own file, so the child is the same build.
        const auto r = RunChild("/proc/self/exe");
        if (r.empty()) {
            std::fprintf(stderr, "bench_dialog: run %d failed\n", i + 1);
            continue;
        }
        ++good;
        const double spawn = One(r, "spawn_ns");
        // Child times are monotonic nanoseconds; subtracting spawn_ns and dividing by 1e6 gives ms
        // since the spawn, e.g. 1.5e9 - 1.42e9 = 8e7 ns = 80 ms.
        const double shownMs = (One(r, "first_shown_ns") - spawn) / 1e6;
        toShown.push_back(shownMs);
        toMain.push_back((One(r, "main_ns") - spawn) / 1e6);
        qapp.push_back((One(r, "app_ready_ns") - One(r, "main_ns")) / 1e6);
        chainStart.push_back((One(r, "chain_ready_ns") - One(r, "app_ready_ns")) / 1e6);
        construct.push_back((One(r, "constructed_ns") - One(r, "chain_ready_ns")) / 1e6);
        build.push_back((One(r, "init_start_ns") - One(r, "constructed_ns")) / 1e6);
        // init_rest is the OnInitDialog span minus the setup exchange; `ours` below is time to
        // first shown minus the same exchange.
        initRest.push_back((One(r, "init_end_ns") - One(r, "init_start_ns")) / 1e6 - One(r, "setup_ms"));
        showToPaint.push_back((One(r, "first_shown_ns") - One(r, "init_end_ns")) / 1e6);
        setup.push_back(One(r, "setup_ms"));
        setupToChain.push_back(One(r, "setup_to_chain_ms"));
        setupChain.push_back(One(r, "setup_chain_ms"));
        setupTail.push_back(One(r, "setup_tail_ms"));
        ours.push_back(shownMs - One(r, "setup_ms"));
        rssShown.push_back(One(r, "rss_shown_mib"));
        rssEnd.push_back(One(r, "rss_end_mib"));
        // painted prints as 1 or 0, so this counts painted runs.
        painted += One(r, "painted") > 0;
        reports += int(One(r, "reports"));
        // rows and max_address keep the last good run's values.
        rows = int(One(r, "rows"));
        maxAddress = int(One(r, "max_address"));
        for (double v : All(r, "refresh_ms")) refresh.push_back(v);
        for (double v : All(r, "refresh_paint_ms")) refreshPaint.push_back(v);
        std::fprintf(stderr, "  run %d: shown after %.1f ms\n", i + 1, shownMs);
    }
    std::vector<double> morvaneRss;
    // Three separate launches, each read after 1.5 s.
    if (!morvane.empty())
        for (int i = 0; i < 3; ++i) morvaneRss.push_back(MorvaneRss(morvane, std::chrono::milliseconds(1500)));

    Json j;
    j.Begin();
    j.Int("runs", runs).Int("good", good).Int("painted", painted).Int("reports", reports);
    j.Int("rows", rows).Int("max_address", maxAddress);
    // A list with no values, as when every run failed or --morvane was not given, summarizes to
    // zeros with n = 0.
    j.Put("start_to_shown_ms", Summarize(toShown));
    j.Put("spawn_to_main_ms", Summarize(toMain));
    j.Put("qapplication_ms", Summarize(qapp));
    j.Put("chain_start_ms", Summarize(chainStart));
    j.Put("dialog_constructor_ms", Summarize(construct));
    j.Put("controls_ms", Summarize(build));
    j.Put("init_rest_ms", Summarize(initRest));
    j.Put("show_to_paint_ms", Summarize(showToPaint));
    j.Put("setup_exchange_ms", Summarize(setup));
    j.Put("setup_to_chain_ms", Summarize(setupToChain));
    j.Put("setup_chain_ms", Summarize(setupChain));
    j.Put("setup_tail_ms", Summarize(setupTail));
    j.Put("ours_ms", Summarize(ours));
    j.Put("rss_shown_mib", Summarize(rssShown));
    j.Put("rss_end_mib", Summarize(rssEnd));
    j.Put("refresh_ms", Summarize(refresh));
    j.Put("refresh_paint_ms", Summarize(refreshPaint));
    j.Put("morvane_rss_mib", Summarize(morvaneRss));
    j.End();
    // Exit 1 when the file could not be written or any run failed.
    return j.WriteFile(outPath) && good == runs ? 0 : 1;
}
