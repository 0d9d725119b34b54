#!/usr/bin/env python3
"""Writes docs/PERFORMANCE.md from the figures that scripts/bench gathered.
Sections of the file that it does not write itself (the soak's) are kept."""
import argparse
import json
import os
import platform
import re
import subprocess
import sys

QUIET_MS = 450.0


def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def read(path, default=""):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return default


def run(cmd):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, check=False).stdout.strip()
    except OSError:
        return ""


def f(v, digits=2):
    return "n/a" if v is None else "%.*f" % (digits, v)


def mmm(s, digits=2):
    """median (min to max)"""
    if not s or not s.get("n"):
        return "n/a"
    return "%s (%s to %s)" % (f(s["median"], digits), f(s["min"], digits), f(s["max"], digits))


def verdict(ok):
    return "met" if ok else "**missed**"


def machine(results, build):
    cpu = ""
    for line in read("/proc/cpuinfo").splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    mem = ""
    for line in read("/proc/meminfo").splitlines():
        if line.startswith("MemTotal"):
            mem = "%.1f GiB" % (int(line.split()[1]) / 1024 / 1024)
    osname = ""
    for line in read("/etc/os-release").splitlines():
        if line.startswith("PRETTY_NAME="):
            osname = line.split("=", 1)[1].strip('"')
    cache = read(os.path.join(build, "CMakeCache.txt"))
    compiler = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.*)$", cache, re.M)
    compiler = run([compiler.group(1), "--version"]).splitlines()[0] if compiler else ""
    versions = {}
    for pkg in ("qt6-base-dev", "python3-serial", "libbenchmark-dev", "ser2net"):
        versions[pkg] = run(["dpkg-query", "-W", "-f=${Version}", pkg]) or "not installed"
    python = run(["/usr/bin/python3", "--version"])
    commit = run(["git", "rev-parse", "--short", "HEAD"])
    # Sources measured that differ from the commit, so that a reader knows
    # what the figures belong to.
    changed = [l.split(None, 1)[1] for l in run(["git", "status", "--porcelain", "--", "Library", "bench"]).splitlines()
               if len(l.split(None, 1)) == 2 and not l.startswith("??")]
    if changed:
        commit += ", with local changes to " + ", ".join("`%s`" % c for c in changed)
    load_start = read(os.path.join(results, "load-start")).split()[:3]
    load_end = read(os.path.join(results, "load-end")).split()[:3]
    rows = [
        ("Date", read(os.path.join(results, "date"))),
        ("Commit", commit),
        ("Processor", "%s, %d cores" % (cpu, os.cpu_count() or 0)),
        ("Memory", mem),
        ("System", "%s, Linux %s" % (osname, platform.release())),
        ("Compiler", "%s, Release build (-O3)" % compiler),
        ("Qt", versions["qt6-base-dev"] + ", offscreen platform"),
        ("Reference peer", "%s, python3-serial %s" % (python, versions["python3-serial"])),
        ("Google Benchmark", versions["libbenchmark-dev"]),
        ("ser2net", versions["ser2net"]),
        ("Load average (1, 5, 15 min)", "%s at the start, %s at the end" % (" ".join(load_start), " ".join(load_end))),
    ]
    return rows, load_start


def wall_median(section, run):
    """The median wall time of one run of a section, or None when it has no samples."""
    s_ = (section.get(run) or {}).get("wall_ms") or {}
    return s_.get("median") if s_.get("n") else None


def callgrind(results):
    text = read(os.path.join(results, "callgrind.log"))
    m = re.search(r"Collected\s*:\s*([\d,]+)", text)
    return int(m.group(1).replace(",", "")) / 10 if m else None


def strace(results):
    """Calls of the driver's thread on the port per exchange, and its
    timed-out polls. strace -ff wrote one file per thread; the process's own
    (the lowest number) is the driver's thread."""
    files = sorted((f for f in os.listdir(results) if re.match(r"strace\.\d+$", f)),
                   key=lambda f: int(f.split(".")[1]))
    if not files:
        return None
    lines = read(os.path.join(results, files[0])).splitlines()
    pattern = re.compile(r"^\S+\s+(\w+)\((.*)\)\s+=\s+(.*?)\s+<([\d.]+)>$")
    port = None
    polls = reads = writes = 0
    quiet = []
    for line in lines:
        m = pattern.match(line)
        if not m:
            continue
        call, args, ret, took = m.group(1), m.group(2), m.group(3), float(m.group(4))
        fd = re.match(r"\[?\{?(?:fd=)?(\d+)", args)
        fd = fd.group(1) if fd else None
        if port is None:
            # The port is where the first SETUP frame goes.
            if call == "write" and '"\\1\\1\\0\\0", 4' in args:
                port = fd
                writes += 1
            continue
        if fd != port:
            continue
        if call in ("poll", "ppoll"):
            polls += 1
            # A wait that ended without a byte: a timeout, or (the driver's
            # way) the timer descriptor beside the port.
            port_ready = re.search(r"\{fd=%s, revents=" % port, ret) is not None
            if ret.startswith("0 (Timeout)") or (ret.startswith("1 ") and not port_ready):
                timeout = args.rsplit(",", 1)[1].strip()
                quiet.append((timeout, took * 1000))
        elif call == "read":
            reads += 1
        elif call == "write":
            writes += 1
    # The profile run makes 5 exchanges, and Init one more; only exchanges
    # end on a quiet read, so count them by it.
    exchanges = sum(1 for _, slept in quiet if slept >= 400) or 1
    return {"exchanges": exchanges, "polls": polls / exchanges, "reads": reads / exchanges,
            "writes": writes / exchanges, "quiet": quiet}


def micro_rows(micro):
    rows = {}
    for b in micro.get("benchmarks", []) if micro else []:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"]
        scale = {"ns": 1, "us": 1e3, "ms": 1e6}[b.get("time_unit", "ns")]
        rows.setdefault(name, {"real": [], "cpu": []})
        rows[name]["real"].append(b["real_time"] * scale)
        rows[name]["cpu"].append(b["cpu_time"] * scale)
    out = []
    for name, v in rows.items():
        cpu = sorted(v["cpu"])
        real = sorted(v["real"])
        out.append((name, cpu[len(cpu) // 2], cpu[0], cpu[-1], real[len(real) // 2]))
    return out


def ns(v):
    if v >= 1e6:
        return "%.2f ms" % (v / 1e6)
    if v >= 1e3:
        return "%.2f µs" % (v / 1e3)
    return "%.1f ns" % v


def service_section(sv):
    """The chain service on MQTT: its lines of the report, or None when bench_service did not run."""
    if not sv:
        return None
    lines = []
    w = lines.append
    st = sv.get("set_to_state") or {}
    svc, drv = st.get("service_ms") or {}, st.get("driver_ms") or {}
    eight = sv.get("eight_clients_one_chain") or {}
    sixteen = sv.get("sixteen_chains") or {}
    proc = sv.get("relayctl_process") or {}
    rows = []
    if svc and drv:
        dm, dp = svc["median"] - drv["median"], svc["p99"] - drv["p99"]
        rows.append(("set → retained state, median / p99 (%d sets)" % svc["n"],
                     "%s / %s ms" % (f(svc["median"]), f(svc["p99"])),
                     "driver's operation %s / %s ms" % (f(drv["median"]), f(drv["p99"])),
                     "%+.2f / %+.2f ms (target ≤ +1 / +2): %s" % (dm, dp, verdict(dm <= 1.0 and dp <= 2.0))))
    if eight:
        share = 100.0 * eight["commands_per_s"] / eight["line_commands_per_s"] if eight.get("line_commands_per_s") else 0
        lost = eight["sent"] - eight["states"]
        rows.append(("8 clients on one chain (%d sets)" % eight["sent"],
                     "%s commands/s" % f(eight["commands_per_s"], 0),
                     "the line %s/s (the driver back to back)" % f(eight["line_commands_per_s"], 0),
                     "%s %%, %d lost (target ≥ 95 %%, 0): %s" % (f(share, 0), lost, verdict(share >= 95 and lost == 0))))
    if sixteen:
        rows.append(("16 chains, one service (%d sets)" % sixteen["sent"],
                     "%s commands/s" % f(sixteen["commands_per_s"], 0),
                     "CPU %s ms a command, peak RSS %s MiB" % (f(sixteen["cpu_ms_per_command"], 3),
                                                               f(sixteen["rss_mib"], 1)),
                     "%d of %d states" % (sixteen["states"], sixteen["sent"])))
    if proc:
        mq, lo = proc.get("mqtt_ms") or {}, proc.get("local_ms") or {}
        rows.append(("`relayctl -p mqtt://… -q status 1`, one process (%d runs)" % mq.get("n", 0),
                     "%s ms median" % f(mq.get("median")),
                     "local relayctl with its SETUP %s ms" % f(lo.get("median")),
                     "target ≤ 12 ms: %s" % verdict(mq.get("median", 1e9) <= 12.0)))
    w("| What | Through morvaned | Beside it, same run | Against the target |")
    w("|---|---|---|---|")
    for r in rows:
        w("| %s |" % " | ".join(r))
    return lines


def split_sections(text):
    """The text as [heading, lines] pairs: the part before the first "## "
    heading (heading None), then one pair for each such heading. A "## " line
    inside a fenced code block is code, not a heading."""
    sections = [[None, []]]
    fenced = False
    for line in text.split("\n"):
        if line.startswith("```"):
            fenced = not fenced
        elif line.startswith("## ") and not fenced:
            sections.append([line, []])
        sections[-1][1].append(line)
    return sections


def keep_other_sections(old_text, new_text):
    """The new report with every section of the old one that the new one has
    no heading for: sections another program writes into the file (the soak's
    "## Soak") or that someone added by hand. Each goes after the section it
    followed in the old file, or after the nearest one before that which the
    new report still has."""
    new = split_sections(new_text)
    generated = {heading for heading, _ in new}
    kept_after = {}
    anchor = None
    for heading, lines in split_sections(old_text):
        if heading in generated:
            anchor = heading
        else:
            kept_after.setdefault(anchor, []).append(lines)
    out = []
    for heading, lines in new:
        for chunk in [lines] + kept_after.get(heading, []):
            while chunk and not chunk[-1].strip():
                chunk = chunk[:-1]
            if chunk:
                out.append("\n".join(chunk))
    return "\n\n".join(out) + "\n"


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--results", required=True)
    p.add_argument("--build", required=True)
    p.add_argument("--out", required=True)
    a = p.parse_args()

    ex = load(os.path.join(a.results, "exchange.json")) or {}
    dl = load(os.path.join(a.results, "dialog.json")) or {}
    mc = load(os.path.join(a.results, "micro.json"))
    sv = load(os.path.join(a.results, "service.json"))
    rows, load_start = machine(a.results, a.build)
    instr = callgrind(a.results)
    trace = strace(a.results)

    exchanges = {e["label"]: e for e in ex.get("exchanges", [])}
    s3 = exchanges.get("SETUP, 3 cards")
    s255 = exchanges.get("SETUP, 255 cards")
    quiet = ex.get("quiet_read")
    gaps = {g["gap_ms"]: g for g in ex.get("gaps", [])}
    ref = ex.get("reference")
    op = ex.get("operation") or {}
    net = ex.get("ser2net") or {}
    net_ways = net.get("ways") or []

    out = []
    w = out.append
    w("# Performance")
    w("")
    complete = bool(ex and dl and mc)
    w("What an exchange with a chain of relay cards costs, measured against what the line itself makes it "
      "cost, with the CPU it takes, a reference peer written the way a user would script it, one card "
      "operation made every way, the dialog's start-up and memory, and micro-benchmarks of the hot paths. "
      "Every figure below comes from one run of %s; timings are the median of repeated runs with the minimum "
      "and maximum beside it, and every ratio compares figures of that same run."
      % ("`scripts/bench`" if complete else
         "a part of `scripts/bench` (the parts that did not run say so, and their figures are not carried over "
         "from an earlier run)"))
    w("")
    w("## The line's own cost")
    w("")
    w("At 19200 baud with 8 data bits, no parity and one stop bit a byte takes 10 bit times, %.3f ms, and a "
      "frame of four bytes %.3f ms. An exchange that ends on a quiet line cannot return before 450 ms of "
      "silence after the last byte the chain sent. The **ideal** of an exchange is therefore the wire time of "
      "the answers, the cards' processing delays (%d ms a card in the simulated chain) where the line does "
      "not already hide them, and the 450 ms. The simulated chain on its pseudo-terminal paces its answers at "
      "the line rate but receives the host's frame at once, so the ideal counts the answers' wire time only; "
      "on a real line the host's own frame adds its %.2f ms to both the wall time and the ideal."
      % (ex.get("byte_ms", 0), ex.get("frame_ms", 0), ex.get("card_delay_ms", 1), ex.get("frame_ms", 0)))
    w("")

    # Targets.
    targets = []
    if s3:
        tail_ok = s3["tail_ms"]["median"] >= QUIET_MS and s3["tail_ms"]["median"] <= QUIET_MS + 2
        targets.append(("Last byte from the chain to the return of the exchange, median (3-card SETUP)",
                        "450 to 452 ms", f(s3["tail_ms"]["median"], 3) + " ms", verdict(tail_ok)))
        targets.append(("Overhead above the ideal, 3-card SETUP, median", "at most 1 ms",
                        f(s3["overhead_ms"]["median"], 3) + " ms", verdict(s3["overhead_ms"]["median"] <= 1.0)))
    if s255:
        targets.append(("Overhead above the ideal, 255-card SETUP, median", "at most 1 %",
                        f(s255["overhead_pct"]["median"], 2) + " % (" + f(s255["overhead_ms"]["median"], 1) + " ms)",
                        verdict(s255["overhead_pct"]["median"] <= 1.0)))
        ours = s255["ours_ms"]["median"]
        targets.append(("… of which the driver's part (last byte to return, less 450 ms), 255 cards", "at most 1 %",
                        "%s %% (%s ms)" % (f(100 * ours / s255["ideal_ms"], 3), f(ours, 3)),
                        verdict(100 * ours / s255["ideal_ms"] <= 1.0)))
    if s3:
        targets.append(("CPU per 3-card SETUP, user plus system, median of %d" % s3["cpu_us"]["n"], "under 0.3 ms",
                        f(s3["cpu_us"]["median"] / 1000, 3) + " ms", verdict(s3["cpu_us"]["median"] < 300)))
    if quiet:
        targets.append(("Wake-ups while waiting out the quiet time (no card), per exchange", "no spinning",
                        "%s (max %s), %s ms CPU" % (f(quiet["wakeups"]["median"], 0), f(quiet["wakeups"]["max"], 0),
                                                    f(quiet["cpu_us"]["median"] / 1000, 3)),
                        verdict(quiet["wakeups"]["max"] <= 3)))
    if 45 in gaps and 55 in gaps:
        g45, g55 = gaps[45], gaps[55]
        targets.append(("A 45 ms gap inside a frame does not end it", "%d of %d" % (g45["samples"], g45["samples"]),
                        "%d of %d" % (g45["frames_whole"], g45["samples"]),
                        verdict(g45["frames_whole"] == g45["samples"])))
        targets.append(("A 55 ms gap inside a frame ends it", "%d of %d" % (g55["samples"], g55["samples"]),
                        "%d of %d" % (g55["frames_ended"], g55["samples"]),
                        verdict(g55["frames_ended"] == g55["samples"])))
    # One card operation, every way.
    m_fast, m_py, m_proc, m_batch = (wall_median(op, "driver_answers_in"), wall_median(op, "python"),
                                     wall_median(op, "relayctl_process"), wall_median(op, "relayctl_batch"))
    if m_fast is not None and m_py is not None:
        targets.append(("One card operation: the driver with `AnswersIn` against the python3-serial script, "
                        "difference of the medians", "at most 0.5 ms", f(m_fast - m_py, 3) + " ms",
                        verdict(m_fast - m_py <= 0.5)))
    if m_proc is not None:
        targets.append(("`relayctl` as a process, one command with its start and `SETUP`, median", "under 40 ms",
                        f(m_proc, 1) + " ms", verdict(m_proc < 40)))
    if m_batch is not None and m_fast is not None:
        targets.append(("Per command in a `relayctl -` batch, against the driver's own exchange", "at most 1 ms more",
                        "%s ms (%s against %s)" % (f(m_batch - m_fast, 3), f(m_batch, 3), f(m_fast, 3)),
                        verdict(m_batch - m_fast <= 1.0)))

    # The same operation over ser2net, against the local line it serves.
    local_way = next((w_ for w_ in net_ways if w_.get("kind") == "local"), None)
    m_local = wall_median(local_way, "driver") if local_way else None
    for way in net_ways:
        m_way = wall_median(way, "driver")
        if way.get("kind") == "local" or m_way is None or m_local is None:
            continue
        targets.append(("One card operation over ser2net on this machine, %s, against the local "
                        "pseudo-terminal, difference of the medians" % way["label"], "at most 1 ms",
                        "%s ms (%s against %s)" % (f(m_way - m_local, 3), f(m_way, 3), f(m_local, 3)),
                        verdict(m_way - m_local <= 1.0)))

    # The dialog's start-up SETUP on 3 cards costs the line what a 3-card
    # SETUP costs; everything above that ideal is ours.
    setup_ideal = s3["ideal_ms"] if s3 else None
    if dl.get("start_to_shown_ms") and setup_ideal:
        ours = dl["start_to_shown_ms"]["median"] - setup_ideal
        targets.append(("Dialog: start to first shown, less the ideal of its 3-card SETUP (%s ms), median"
                        % f(setup_ideal), "under 150 ms", f(ours, 1) + " ms", verdict(ours < 150)))
    if dl.get("rss_end_mib"):
        rss = max(dl["rss_end_mib"]["max"], (dl.get("morvane_rss_mib") or {}).get("max", 0))
        targets.append(("Dialog: peak resident memory, worst run", "under 60 MB",
                        "%s MiB (%s MB)" % (f(rss, 1), f(rss * 1.048576, 1)), verdict(rss * 1.048576 < 60)))
    if dl.get("refresh_ms"):
        targets.append(("Dialog: `RefreshFrameList` with 256 rows, median", "under 5 ms",
                        f(dl["refresh_ms"]["median"], 3) + " ms", verdict(dl["refresh_ms"]["median"] < 5)))

    w("## Targets")
    w("")
    w("| Figure | Target | Measured | |")
    w("|---|---|---|---|")
    for t in targets:
        w("| %s | %s | %s | %s |" % t)
    w("")

    # One operation.
    w("## One card operation, every way")
    w("")
    if op.get("driver_answers_in"):
        w("%s, on one simulated chain of 3 cards (line-rate pacing, %d ms processing delay a card), made every way "
          "one after the other in this run. The **line's limit** is the host's frame out, the card's delay and its "
          "answer back, %s ms; the simulated chain has the host's frame at once (a pseudo-terminal does not pace "
          "it), so on it nothing can take less than the delay and the answer, %s ms. The python3-serial script "
          "(`bench/reference_peer.py --frame 06010106 --answers 1`) opens the port once, writes 4 bytes and reads "
          "4. The driver is timed around `RelayOn(1, 1)`; `relayctl` as a process from its spawn to its exit, "
          "with its open, its `SETUP` and the command; the batch per command, from writing the line to reading "
          "its JSON result, with relayctl driven as a coprocess. ms."
          % (op.get("label", ""), ex.get("card_delay_ms", 1), f(op.get("line_limit_ms"), 2),
             f(op.get("chain_floor_ms"), 2)))
        w("")
        w("| Way | Samples | Wall time, median (min to max) | Complete | CPU per operation, median µs |")
        w("|---|---|---|---|---|")
        w("| The line's limit (frame out, card delay, frame back) | | %s | | |" % f(op.get("line_limit_ms"), 3))
        w("| The simulated chain's floor (card delay, frame back) | | %s | | |" % f(op.get("chain_floor_ms"), 3))
        rows_op = [("python3-serial script (open once, write 4, read 4)", "python"),
                   ("Driver, `ExchangeEnd::AnswersIn`", "driver_answers_in"),
                   ("Driver, `ExchangeEnd::QuietLine` (the dialog's default)", "driver_quiet_line"),
                   ("`relayctl --port PTY on 1 1` as a process", "relayctl_process"),
                   ("Per command in a `relayctl -` batch of %d" % op.get("batch_commands", 0), "relayctl_batch")]
        for label, key in rows_op:
            r = op.get(key)
            if not r:
                continue
            cpu = r.get("cpu_us") or {}
            w("| %s | %d | %s | %d of %d%s | %s |" % (
                label, r["wall_ms"]["n"], mmm(r["wall_ms"], 3), r["ok"], r["wall_ms"]["n"],
                ", " + r["error"] if r.get("error") else "", f(cpu.get("median"), 0) if cpu.get("n") else ""))
        w("")
        if op.get("batch_whole_ms"):
            w("The whole batch, spawn to exit with its open, `SETUP` and %d timed commands after an untimed first: "
              "%s ms." % (op.get("batch_commands", 0), f(op["batch_whole_ms"], 1)))
            w("")
    else:
        w("This part did not run%s." % (": " + op["error"] if op.get("error") else ""))
        w("")

    w("## One card operation over ser2net")
    w("")
    if net_ways:
        w("%s, the driver with `ExchangeEnd::AnswersIn`, on one simulated chain of 3 cards served by a real "
          "ser2net (%s) on this machine, over raw TCP (`socket://`) and Telnet with Com Port Control "
          "(`rfc2217://`), beside the same operation on the pseudo-terminal that ser2net serves; with ser2net's "
          "default configuration, which holds what the line brings for the time of two characters before passing "
          "it on (`chardelay`), and with `chardelay: false` on both connections. python3-serial runs the same "
          "operation through `serial_for_url` (`?ign_set_control` for RFC 2217, without which it waits for "
          "answers ser2net does not send). **Open** is `Init`: connect, Telnet negotiation and line settings for "
          "RFC 2217, the purge and a 3-card `SETUP`; once right after the previous client closed, as "
          "relayctl runs in a loop do, and once with the line left alone for 200 ms before. ms, median "
          "(min to max)." % (net.get("label", ""), dict(rows).get("ser2net", "")))
        w("")
        w("| Way | Driver, one operation | Against local | python3-serial, one operation | Open, at once | "
          "Open, 200 ms later |")
        w("|---|---|---|---|---|---|")
        for way in net_ways:
            m_way = wall_median(way, "driver")
            diff = "" if way.get("kind") == "local" or m_way is None or m_local is None else \
                "%+.3f" % (m_way - m_local)
            cells = []
            for key in ("driver", "python", "open", "open_idle"):
                r = way.get(key)
                if not r or not (r.get("wall_ms") or {}).get("n"):
                    cells.append(r.get("error", "") if r else "")
                    continue
                cell = mmm(r["wall_ms"], 3)
                if r["ok"] != r["wall_ms"]["n"]:
                    cell += " (%d of %d complete)" % (r["ok"], r["wall_ms"]["n"])
                cells.append(cell)
            w("| %s | %s | %s | %s | %s | %s |" % (way["label"], cells[0], diff, cells[1], cells[2], cells[3]))
        w("")
    else:
        w("This part did not run%s." % (": " + net["error"] if net.get("error") else ""))
        w("")

    # 1. Exchanges.
    w("## 1. Exchange time against the ideal")
    w("")
    w("The driver against the simulated chain (line-rate pacing, %d ms processing delay a card) on a "
      "pseudo-terminal. Each exchange is one `SendWriteFrame`, timed from the call to its return. "
      "**Last byte → return** runs from the moment the chain wrote the last byte of its last answer to the "
      "return of the exchange: the protocol fixes it at 450 ms, and what lies above that is the driver's. "
      "Times in ms." % ex.get("card_delay_ms", 1))
    w("")
    w("| Exchange | Answers | Samples | Wall time | Ideal | Overhead | Overhead % | Last byte → return |")
    w("|---|---|---|---|---|---|---|---|")
    for e in ex.get("exchanges", []):
        w("| %s | %d | %d | %s | %s | %s | %s | %s |" % (
            e["label"], e["frames_logged"], e["wall_ms"]["n"], mmm(e["wall_ms"]), f(e["ideal_ms"]),
            mmm(e["overhead_ms"], 3), f(e["overhead_pct"]["median"], 3), mmm(e["tail_ms"], 3)))
    w("")
    w("Where the overhead goes (medians, ms): the pseudo-terminal and the chain's thread before the chain has "
      "the host's frame; the chain's answers later than its own line model; and the driver's part, the last "
      "byte to the return less 450 ms. Every exchange was checked: all answers logged and accepted, no "
      "report.")
    w("")
    w("| Exchange | To the chain | Chain later than its line model | Driver | Exchanges complete | Reports |")
    w("|---|---|---|---|---|---|")
    for e in ex.get("exchanges", []):
        w("| %s | %s | %s | %s | %d of %d | %d |" % (
            e["label"], f(e["to_chain_ms"]["median"], 3), f(e["chain_late_ms"]["median"], 3),
            f(e["ours_ms"]["median"], 3), e["ok"], e["wall_ms"]["n"], e["reports"]))
    w("")

    # 2. Timeouts.
    w("## 2. Timeout accuracy")
    w("")
    if quiet:
        w("The quiet read with no card on the line: a `GET_PORT` broadcast on a pseudo-terminal whose far end "
          "never answers, %d samples. The exchange is the write and the final empty read, so its wall time less "
          "450 ms is the overshoot of the quiet read." % quiet["wall_ms"]["n"])
        w("")
        w("| | Median | Worst | Best |")
        w("|---|---|---|---|")
        w("| Exchange wall time, ms | %s | %s | %s |" % (f(quiet["wall_ms"]["median"], 3), f(quiet["wall_ms"]["max"], 3),
                                                       f(quiet["wall_ms"]["min"], 3)))
        w("| Overshoot beyond 450 ms, ms | %s | %s | %s |" % (f(quiet["overshoot_ms"]["median"], 3),
                                                             f(quiet["overshoot_ms"]["max"], 3),
                                                             f(quiet["overshoot_ms"]["min"], 3)))
        w("")
    slack = ex.get("poll_slack")
    if slack and slack["one_poll_ms"]["n"]:
        w("Where the quiet read's overshoot comes from: a bare `poll` of 450 ms on a silent line, against the "
          "same wait made as a `poll` to 20 ms before the deadline and a `ppoll` of the rest to the nanosecond, "
          "and as one `poll` of the line with a timer descriptor armed at the deadline, which is how the driver "
          "waits (%d samples each; overshoot in ms)." % slack["one_poll_ms"]["n"])
        w("")
        w("| Wait | Overshoot, median (min to max) |")
        w("|---|---|")
        w("| One `poll` of 450 ms | %s |" % mmm(slack["one_poll_ms"], 3))
        w("| `poll` of 430 ms, then `ppoll` to the deadline | %s |" % mmm(slack["two_step_ms"], 3))
        if (slack.get("timer_ms") or {}).get("n"):
            w("| One `poll` of the line and a timer descriptor armed at the deadline (the driver's wait) | %s |"
              % mmm(slack["timer_ms"], 3))
        w("")
    if gaps:
        w("The 50 ms limit between the bytes of a frame: the far end (our own pseudo-terminal, played by a "
          "thread of the benchmark) answers with two bytes, waits, then sends the other two. The driver's read "
          "calls are timed through its platform seam.")
        w("")
        w("| Gap | Samples | Gap as sent, ms | Frames read whole | Frames ended at the gap | Read returned, ms |")
        w("|---|---|---|---|---|---|")
        for gap in sorted(gaps):
            g = gaps[gap]
            if g["frames_whole"]:
                after = "%s after the last byte (worst %s)" % (f(g["after_last_ms"]["median"], 3),
                                                               f(g["after_last_ms"]["max"], 3))
            else:
                after = "%s after the byte before the gap (worst %s)" % (f(g["silence_ms"]["median"], 3),
                                                                         f(g["silence_ms"]["max"], 3))
            w("| %d ms | %d | %s | %d | %d | %s |" % (gap, g["samples"], mmm(g["actual_gap_ms"], 3),
                                                     g["frames_whole"], g["frames_ended"], after))
        w("")

    # 3. CPU.
    w("## 3. CPU")
    w("")
    w("CPU time of the calling thread (user plus system, from the thread's CPU clock) per exchange, in µs, and "
      "its wake-ups (voluntary context switches, from `getrusage`). The chain serves on a thread of its own, "
      "which is not counted.")
    w("")
    w("| Exchange | Samples | CPU, median (min to max) | Bytes received | Wake-ups, median | CPU per wake-up |")
    w("|---|---|---|---|---|---|")
    for e in ex.get("exchanges", []):
        wk = e["wakeups"]["median"]
        w("| %s | %d | %s | %d | %s | %s |" % (e["label"], e["cpu_us"]["n"], mmm(e["cpu_us"], 0),
                                               4 * e["frames_logged"], f(wk, 0),
                                               f(e["cpu_us"]["median"] / wk, 1) if wk else "n/a"))
    burst = ex.get("burst")
    if burst and burst["cpu_us"]["n"]:
        wk = burst["wakeups"]["median"]
        w("| %s (chain not paced) | %d | %s | 16 | %s | %s |" % (
            burst["label"], burst["cpu_us"]["n"], mmm(burst["cpu_us"], 0), f(wk, 0),
            f(burst["cpu_us"]["median"] / wk, 1) if wk else "n/a"))
    if quiet:
        wk = quiet["wakeups"]["median"]
        w("| Quiet read, no card | %d | %s | 0 | %s | %s |" % (quiet["cpu_us"]["n"], mmm(quiet["cpu_us"], 0), f(wk, 0),
                                                            f(quiet["cpu_us"]["median"] / wk, 1) if wk else "n/a"))
    w("")
    if quiet:
        w("While it waits out the quiet time the thread sleeps, never spins: %s voluntary context switch(es) "
          "per exchange (worst %s) and %s preemption(s)."
          % (f(quiet["wakeups"]["median"], 0), f(quiet["wakeups"]["max"], 0), f(quiet["preempted"]["median"], 0)))
    if instr:
        w("The driver's own work in user space, counted by callgrind inside `SendWriteFrame` over ten 3-card "
          "`SETUP` exchanges: **%s instructions an exchange**." % format(int(instr), ","))
    if trace:
        q = ", ".join(("`poll` of the port and the timer slept %.1f ms" % d) if t == "-1" else
                      ("`poll` %s ms slept %.1f ms" % (t, d)) for t, d in trace["quiet"][:3])
        w("Its system calls, traced with `strace -ff -T` on the same exchange (%d exchanges): %.1f `poll`, %.1f "
          "`read` and %.1f `write` calls an exchange on the driver's thread; the quiet reads: %s."
          % (trace["exchanges"], trace["polls"], trace["reads"], trace["writes"], q))
    w("")

    # 4. Reference.
    w("## 4. Reference peer")
    w("")
    if ref and ref.get("exchanges"):
        w("`bench/reference_peer.py`: the 3-card `SETUP` written the way a user would script it with Debian's "
          "python3-serial (read 4 bytes, timeout 0.45 s, inter-byte timeout 0.05 s, loop until nothing comes, "
          "checksum checked), run on the same simulated chain right after the driver's %d exchanges. "
          "CPU is the Python process's CPU time for the exchange; the driver's is its thread's."
          % (s3["cpu_us"]["n"] if s3 else 0))
        w("")
        w("| | Morvane driver | python3-serial | Ratio (Python / driver) |")
        w("|---|---|---|---|")
        if s3:
            w("| Exchanges | %d | %d (%d complete) | |" % (s3["wall_ms"]["n"], ref["exchanges"], ref["complete"]))
            w("| Wall time, ms | %s | %s | %s |" % (mmm(s3["wall_ms"], 3), mmm(ref["wall_ms"], 3),
                                                   f(ref["wall_ms"]["median"] / s3["wall_ms"]["median"], 4)))
            w("| Quiet-time overshoot (last byte → return, less 450 ms), ms | %s | %s | %s |" % (
                mmm(s3["ours_ms"], 3), mmm(ref["overshoot_ms"], 3),
                f(ref["overshoot_ms"]["median"] / s3["ours_ms"]["median"], 2) if s3["ours_ms"]["median"] > 0 else "n/a"))
            w("| CPU per exchange, µs | %s | %s | %s |" % (mmm(s3["cpu_us"], 0), mmm(ref["cpu_us"], 0),
                                                         f(ref["cpu_us"]["median"] / s3["cpu_us"]["median"], 2)))
        if ref.get("error"):
            w("")
            w("The reference peer reported: %s." % ref["error"])
    else:
        w("The reference peer did not run%s." % (": " + ref["error"] if ref and ref.get("error") else ""))
    w("")

    # 5. Dialog.
    w("## 5. The dialog")
    w("")
    if dl.get("good"):
        w("`bench_dialog` starts itself again %d times as a child on the offscreen platform; the child runs the "
          "dialog as the application does (a `CMorvaneDlg` on a simulated chain of 3 cards, served in the "
          "process as `morvane --simulate 3` serves it) and notes the moment of the dialog's first paint; the "
          "parent times from just before the spawn. The start-up `SETUP` exchange is timed at the driver's "
          "platform seam, from its write to the end of its final empty read. ms." % dl["good"])
        w("")
        w("| | Median (min to max) |")
        w("|---|---|")
        w("| Start to first shown | %s |" % mmm(dl["start_to_shown_ms"], 1))
        w("| … the start-up `SETUP` exchange in it | %s |" % mmm(dl["setup_exchange_ms"], 1))
        if setup_ideal:
            st = dl["start_to_shown_ms"]
            w("| … **ours: start to first shown less the exchange's ideal, %s ms** | %s (%s to %s) |" % (
                f(setup_ideal), f(st["median"] - setup_ideal, 1), f(st["min"] - setup_ideal, 1),
                f(st["max"] - setup_ideal, 1)))
        w("| … start to first shown less the exchange as measured | %s |" % mmm(dl["ours_ms"], 1))
        w("| Spawn to `main` (loading the program and its libraries) | %s |" % mmm(dl["spawn_to_main_ms"], 1))
        w("| `QApplication` | %s |" % mmm(dl["qapplication_ms"], 1))
        w("| Starting the simulated chain | %s |" % mmm(dl["chain_start_ms"], 2))
        w("| The dialog's constructor (icon) | %s |" % mmm(dl["dialog_constructor_ms"], 1))
        w("| The controls from the template, up to `OnInitDialog` | %s |" % mmm(dl["controls_ms"], 1))
        w("| The rest of `OnInitDialog` beside the exchange | %s |" % mmm(dl["init_rest_ms"], 1))
        w("| From `OnInitDialog` to the first paint | %s |" % mmm(dl["show_to_paint_ms"], 1))
        w("| Start-up `SETUP`: the chain's part (answers on the line) | %s |" % mmm(dl["setup_chain_ms"], 2))
        w("| Start-up `SETUP`: last byte → return | %s |" % mmm(dl["setup_tail_ms"], 2))
        w("")
        w("| Memory | Median (min to max) |")
        w("|---|---|")
        w("| Peak resident (VmHWM) when first shown, MiB | %s |" % mmm(dl["rss_shown_mib"], 1))
        w("| Peak resident after the 256-row list, MiB | %s |" % mmm(dl["rss_end_mib"], 1))
        if dl.get("morvane_rss_mib", {}).get("n"):
            w("| Peak resident of `morvane --simulate 3` 1.5 s after its start, MiB | %s |"
              % mmm(dl["morvane_rss_mib"], 1))
        w("")
        w("`RefreshFrameList` with %d rows (the frame sent and 255 answers), %d calls in each run: the call "
          "alone, and the call followed by an immediate repaint of the list." % (dl["rows"], dl["refresh_ms"]["n"] // max(dl["good"], 1)))
        w("")
        w("| | Median (min to max), ms |")
        w("|---|---|")
        w("| `RefreshFrameList` | %s |" % mmm(dl["refresh_ms"], 3))
        w("| `RefreshFrameList` and repaint | %s |" % mmm(dl["refresh_paint_ms"], 3))
    else:
        w("The dialog's benchmark did not run.")
    w("")

    # 6. Micro.
    w("## 6. Micro-benchmarks")
    w("")
    rows_m = micro_rows(mc)
    if rows_m:
        reps = len(next(iter(mc["benchmarks"]))) and max(
            (b.get("repetitions", 1) for b in mc["benchmarks"]), default=1)
        w("Google Benchmark, %d repetitions; CPU time per iteration (median, min to max) and the wall time's "
          "median. Debian builds the library without `NDEBUG`, which it warns about; that touches its own "
          "bookkeeping, not the code measured." % reps)
        w("")
        w("| Benchmark | CPU, median | min | max | Wall, median |")
        w("|---|---|---|---|---|")
        for name, med, lo, hi, real in rows_m:
            w("| `%s` | %s | %s | %s | %s |" % (name, ns(med), ns(lo), ns(hi), ns(real)))
        w("")
        w("`CheckResponse` is given as command sent / answer accepted; the refused answer (a bad checksum) goes "
          "through the error reporter, with the report itself dropped. `LogAppend256` appends 256 answers to an "
          "empty log, `LogClear256` frees them, `LogAppendAndClear256` does both as one exchange of a full "
          "chain does.")
    else:
        w("The micro-benchmarks did not run.")
    w("")

    w("## 7. morvaned, the chain service on MQTT")
    w("")
    section = service_section(sv)
    if section:
        w("A real mosquitto (`set_tcp_nodelay true`) on 127.0.0.1, simulated chains, the service as a process and "
          "clients on libmosquitto with TCP_NODELAY. A set is timed from its publication to the arrival of the "
          "retained state it causes; the driver's operation is the same switch by `CRelayCard` on a chain of its "
          "own; the line's rate is the 8 clients' operations made back to back by the driver.")
        w("")
        for line in section:
            w(line)
    else:
        w("bench_service did not run.")
    w("")

    notes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "NOTES.md")
    if os.path.exists(notes):
        w(read(notes))
        w("")

    w("## Machine")
    w("")
    w("| | |")
    w("|---|---|")
    for k, v in rows:
        w("| %s | %s |" % (k, v))
    w("")
    try:
        busy = float(load_start[0]) > (os.cpu_count() or 1)
    except (IndexError, ValueError):
        busy = False
    if busy:
        w("The machine was shared and busy while this ran (see the load average): wall times and, more so, "
          "CPU times per wake-up are higher than on an idle machine.")
        w("")
    w("## Running the benchmarks")
    w("")
    w("```sh")
    w("scripts/bench           # builds bench/ in build-bench/ (Release) and runs everything, about 5 minutes")
    w("scripts/bench --quick   # a few samples each, to try the machinery")
    w("```")
    w("")
    w("It writes this file. The raw figures stay in `build-bench/results/` (JSON from each program, the "
      "callgrind profile and the system-call trace). The programs can also be run alone: "
      "`build-bench/bin/bench_exchange --out FILE --peer bench/reference_peer.py --relayctl build-bench/bin/relayctl`, "
      "`build-bench/bin/bench_dialog --out FILE --morvane build-bench/bin/morvane`, and "
      "`build-bench/bin/bench_micro` with Google Benchmark's own flags. The benchmarks are not tests: "
      "CI does not run them.")
    text = "\n".join(out) + "\n"
    try:
        with open(a.out, encoding="utf-8") as fh:
            text = keep_other_sections(fh.read(), text)
    except FileNotFoundError:
        pass
    with open(a.out, "w", encoding="utf-8") as fh:
        fh.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
