"""Runs the soak: long `relayctl --json -` batches on a simulated chain of
cards, on its local line and through ser2net in both forms, watching
relayctl's memory, descriptors and lock files, and judges every result
with checker.py. scripts/soak builds the programs and calls this.

    soak.py --bin DIR --out DIR [--local N] [--net N] [--doc FILE]
"""

import argparse
import ctypes
import json
import os
import random
import signal
import socket
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing left beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checker  # noqa: E402

CARDS = 3
BAUD = 19200
BITS_PER_BYTE = 10  # start bit, 8 data bits, stop bit
SAMPLE_SECONDS = 5.0
SEED = 20


def generate(count, seed):
    """count batch lines of mixed commands. The chain's options are kept to
    bit 0 (a card ignores broadcasts): with bit 1 a broadcast never comes
    back and each costs a 450 ms wait, which would measure the timeout
    rather than the line. The last lines read every card back."""
    r = random.Random(seed)
    final = ["status %d" % a for a in range(1, CARDS + 1)] + ["options %d" % a for a in range(1, CARDS + 1)]
    lines = []

    def card():
        return r.randint(1, CARDS)

    def byte():
        # Numbers in every notation relayctl takes.
        v = r.randint(0, 255)
        return r.choice([str(v), "0x%02x" % v, "0b" + format(v, "08b")])

    makers = [
        (15, lambda: "on %d %d" % (card(), r.randint(1, 8))),
        (15, lambda: "off %d %d" % (card(), r.randint(1, 8))),
        (8, lambda: "set %d %s" % (card(), byte())),
        (7, lambda: "toggle %d %s" % (card(), byte())),
        (3, lambda: "toggle %s" % byte()),
        (4, lambda: "%s %d" % (r.choice(["all-on", "all-off"]), card())),
        (2, lambda: r.choice(["all-on", "all-off"])),
        (20, lambda: "status %d" % card()),
        (4, lambda: "options %d" % card()),
        (2, lambda: "set-options %d %d" % (card(), r.randint(0, 1))),
        (3, lambda: "send %s %d %s" % (r.choice(["NO_OPERATION", "GET_PORT", "SET_PORT", "GET_OPTION",
                                                 "SET_SINGLE", "DEL_SINGLE", "TOGGLE", "2", "8"]),
                                       r.randint(0, CARDS), byte())),
        (0.1, lambda: "setup"),
        (0.5, lambda: "status %d" % r.randint(CARDS + 1, 255)),
        (0.5, lambda: r.choice(["on 1 9", "off 0 0", "set 2 256", "status", "relays 1", "toggle 1 2 3",
                                "set-options 1 4", "send 9 1 0", "on 1 é"])),
    ]
    weights = [w for w, _ in makers]
    while len(lines) < max(0, count - len(final)):
        # A line that repeats the one before puts the same frame on the wire
        # twice: each must still be sent and reported on its own.
        if lines and r.random() < 0.05:
            lines.append(lines[-1])
            continue
        lines.append(r.choices(makers, weights)[0][1]())
    return (lines + final)[:count]


def die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def start(args, **kw):
    return subprocess.Popen(args, preexec_fn=die_with_parent, **kw)


def stop(proc):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def listening(port):
    want = ":%04X" % port
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as fh:
                next(fh)
                for row in fh:
                    f = row.split()
                    if f[1].endswith(want) and f[3] == "0A":
                        return True
        except OSError:
            pass
    return False


def free_ports(n):
    socks = []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        socks.append(s)
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def start_ser2net(line, work):
    """ser2net serving the chain's line on two loopback ports, as the README
    configures it; -u: no UUCP lock of its own in /var/lock."""
    for _ in range(5):
        raw, telnet = free_ports(2)
        config = os.path.join(work, "ser2net.yaml")
        with open(config, "w") as fh:
            fh.write("%%YAML 1.1\n---\n"
                     "connection: &raw\n  accepter: tcp,127.0.0.1,%d\n"
                     "  connector: serialdev,%s,19200n81,local\n  options:\n    chardelay: false\n"
                     "connection: &telnet\n  accepter: telnet(rfc2217),tcp,127.0.0.1,%d\n"
                     "  connector: serialdev,%s,19200n81,local\n  options:\n    chardelay: false\n"
                     % (raw, line, telnet, line))
        log = open(os.path.join(work, "ser2net.log"), "ab")
        proc = start(["ser2net", "-n", "-u", "-c", config, "-P", os.path.join(work, "ser2net.pid")],
                     stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and proc.poll() is None:
            if listening(raw) and listening(telnet):
                return proc, raw, telnet
            time.sleep(0.02)
        stop(proc)
    raise RuntimeError("ser2net did not listen; see %s/ser2net.log" % work)


def proc_status(pid):
    """(VmRSS in kB, open descriptors), or None once the process is gone."""
    try:
        with open("/proc/%d/status" % pid) as fh:
            rss = next(int(l.split()[1]) for l in fh if l.startswith("VmRSS:"))
        fds = len(os.listdir("/proc/%d/fd" % pid))
        return rss, fds
    except (OSError, StopIteration):
        return None


def lock_files(directory):
    return sorted(n for n in os.listdir(directory) if n.startswith("LCK.."))


def var_lock_naming(pids):
    """Lock files in /var/lock that name one of our processes."""
    found = []
    try:
        names = os.listdir("/var/lock")
    except OSError:
        return found
    for n in names:
        try:
            with open(os.path.join("/var/lock", n), "rb") as fh:
                content = fh.read(64)
        except OSError:
            continue
        try:
            if int(content.split()[0]) in pids:
                found.append(n)
        except (ValueError, IndexError):
            pass
    return found


class Sampler(threading.Thread):
    """Every 5 s: relayctl's VmRSS and descriptors, the lock files, and the
    results written so far. The first sample is taken once relayctl has
    written its first result, so that the start is a program that has
    opened its port and is running lines, not one still loading."""

    def __init__(self, pid, results, locks, others):
        super().__init__(daemon=True)
        self.pid, self.results, self.locks, self.others = pid, results, locks, others
        self.samples = []
        self.done = threading.Event()

    def run(self):
        t0 = time.monotonic()
        while not self.done.is_set() and os.path.getsize(self.results) == 0:
            self.done.wait(0.01)
        lines = 0
        with open(self.results, "rb") as fh:
            while True:
                s = proc_status(self.pid)
                if s is None:
                    return
                for chunk in iter(lambda: fh.read(1 << 20), b""):
                    lines += chunk.count(b"\n")
                self.sample(t0, s, lines)
                if self.done.wait(SAMPLE_SECONDS):
                    return

    def sample(self, t0, s, lines):
        self.samples.append({
                "t": round(time.monotonic() - t0, 3), "rssKiB": s[0], "fds": s[1],
                "locks": lock_files(self.locks), "results": lines,
            "others": {name: (proc_status(pid) or (None, None))[0] for name, pid in self.others.items()},
        })


def check_part(work, exit_status):
    with open(os.path.join(work, "commands.txt"), encoding="utf-8") as c, \
            open(os.path.join(work, "results.jsonl"), encoding="utf-8") as r, \
            open(os.path.join(work, "chain.log"), encoding="utf-8", errors="replace") as log:
        return checker.check(CARDS, c, r, log, exit_status)


def run_part(name, count, relayctl, relaysim, out, port_kind):
    work = os.path.join(out, port_kind)
    os.makedirs(work, exist_ok=True)
    locks = os.path.join(work, "locks")
    os.makedirs(locks, exist_ok=True)
    commands = os.path.join(work, "commands.txt")
    with open(commands, "w") as fh:
        fh.write("\n".join(generate(count, SEED)) + "\n")
    results = os.path.join(work, "results.jsonl")
    chain_log = os.path.join(work, "chain.log")
    link = os.path.join(work, "line")
    env = dict(os.environ, MORVANE_LOCK_DIR=locks)

    sim = ser2net = None
    try:
        with open(chain_log, "wb") as log:
            sim = start([relaysim, "--cards", str(CARDS), "--delay", "0", "--link", link],
                        stdout=subprocess.PIPE, stderr=log, env=env)
        line = sim.stdout.readline().decode().strip()
        if not line.startswith("/dev/"):
            raise RuntimeError("relaysim gave no line: %r" % line)
        others = {"relaysim": sim.pid}
        if port_kind == "local":
            port = link
        else:
            ser2net, raw, telnet = start_ser2net(line, work)
            others["ser2net"] = ser2net.pid
            port = "socket://127.0.0.1:%d" % raw if port_kind == "socket" else "rfc2217://127.0.0.1:%d" % telnet
        print("== %s: %d commands on %s" % (name, count, port), file=sys.stderr, flush=True)
        with open(commands, "rb") as stdin, open(results, "wb") as stdout, \
                open(os.path.join(work, "relayctl.stderr"), "wb") as stderr:
            began = time.monotonic()
            proc = start([relayctl, "--port", port, "--json", "-"], stdin=stdin, stdout=stdout, stderr=stderr,
                         env=env)
            sampler = Sampler(proc.pid, results, locks, others)
            sampler.start()
            _, status, usage = os.wait4(proc.pid, 0)
            wall = time.monotonic() - began
            proc.returncode = os.waitstatus_to_exitcode(status)
            sampler.done.set()
            sampler.join()
        locks_after = lock_files(locks)
        pids = {proc.pid, sim.pid} | ({ser2net.pid} if ser2net else set())
    finally:
        stop(ser2net)
        stop(sim)
    locks_var = var_lock_naming(pids)

    verdict = check_part(work, proc.returncode)
    n = verdict.counts
    line_seconds = n["bytes received"] * BITS_PER_BYTE / BAUD
    both_seconds = (n["bytes sent"] + n["bytes received"]) * BITS_PER_BYTE / BAUD
    samples = sampler.samples
    part = {
        "name": name, "port": port_kind, "commands": count, "exitStatus": proc.returncode,
        "wallSeconds": wall, "cpuSeconds": usage.ru_utime + usage.ru_stime, "maxRssKiB": usage.ru_maxrss,
        "lineSeconds": line_seconds, "bothWaysSeconds": both_seconds,
        "samples": samples, "locksAfter": locks_after, "varLockNamingUs": locks_var,
        "counts": n, "problems": verdict.problems, "chainTiming": chain_timing(chain_log),
    }
    with open(os.path.join(work, "part.json"), "w") as fh:
        json.dump(part, fh, indent=1)
    print("   %s: %.1f s, line %.1f s, %d problems, RSS %s -> %s kB, fds %s -> %s"
          % (name, wall, line_seconds, n.get("problems", 0), samples[0]["rssKiB"] if samples else "?",
             samples[-1]["rssKiB"] if samples else "?", samples[0]["fds"] if samples else "?",
             samples[-1]["fds"] if samples else "?"), file=sys.stderr, flush=True)
    return part


def chain_timing(path):
    """From the chain's log (whole milliseconds, so means over many): how
    long the chain took from a frame received to its last answer sent, and
    how long the host took from that answer to its next frame."""
    answers, turnarounds = [], []
    received = sent = None
    with open(path, encoding="utf-8", errors="replace") as fh:
        for line in fh:
            f = line.split()
            if len(f) < 3 or f[1] != "ms":
                continue
            t = int(f[0])
            if f[2] == "recv":
                if received is not None and sent is not None and sent >= received:
                    answers.append(sent - received)
                    turnarounds.append(t - sent)
                received, sent = t, None
            elif f[2] == "sent":
                sent = t
    if not answers:
        return {"answerMs": None, "turnaroundMs": None, "exchanges": 0}
    answers.sort()
    turnarounds.sort()
    n = len(answers)
    return {"answerMs": sum(answers) / n, "turnaroundMs": sum(turnarounds) / n, "exchanges": n,
            "answerP999Ms": answers[int(n * 0.999)], "answerMaxMs": answers[-1],
            "answersFrom30Ms": sum(a >= 30 for a in answers),
            "turnaroundP999Ms": turnarounds[int(n * 0.999)], "turnaroundMaxMs": turnarounds[-1],
            "turnaroundsFrom300Ms": sum(t >= 300 for t in turnarounds)}


def judge(part):
    s = part["samples"]
    n = part["counts"]
    rss_ok = bool(s) and s[-1]["rssKiB"] <= s[0]["rssKiB"] + 1000
    fds_ok = bool(s) and s[-1]["fds"] <= s[0]["fds"]
    locks_ok = not part["locksAfter"] and not part["varLockNamingUs"]
    wrong = n.get("wrong results", n["problems"])
    against = part["lineSeconds"] / part["wallSeconds"]
    return {"rss": rss_ok, "fds": fds_ok, "locks": locks_ok, "wrong": wrong, "findings": n["problems"],
            "lost": n["lost"],
            "twice": n.get("chain received beyond the results", 0) + n["extra results"],
            "against": against, "rate": 0.95 <= against <= 1.05}


def mb(kib):
    return "%.2f" % (kib * 1024 / 1e6)


def section(parts, skipped, meta):
    """The "Soak" section of docs/PERFORMANCE.md."""
    w = []
    w.append("## Soak")
    w.append("")
    w.append("`bash scripts/soak`, a run that ended %s (load average %s at its start, %s at its end, on %d "
             "cores; counts: %s). "
             "Each part is one `relayctl --port PORT --json -` batch of mixed commands (on, off, set, toggle "
             "with and without an address, all-on and all-off to one card and to all, status, options, "
             "set-options, composed frames, a SETUP now and then, lines for a card not on the chain, usage "
             "errors, and 5 %% of lines repeating the one before), read from a file, on a fresh `relaysim "
             "--cards 3 --delay 0` paced at the line rate; the last six lines read every card's relays and "
             "options back. The local part opens the chain's line through a link (so relayctl holds a lock "
             "file in a private `MORVANE_LOCK_DIR`); the network parts go through a real ser2net (%s, "
             "`chardelay: false`, `-u`) on loopback. Every 5 s from relayctl's first result: its `VmRSS` "
             "and open descriptors (`/proc/PID/status`, `/proc/PID/fd`) and the lock files. At the end "
             "`bench/soak/checker.py` judges every result against its own model of the cards: the frame "
             "sent and every answer, `ok`, `value`, the line number (one result a line, none missing, none "
             "extra), and the frames the chain logged as received and sent against those the results imply "
             "(a command done twice shows as a frame received twice). A `setup` line in a batch shows the SETUP "
             "exchange of the opening again and puts nothing on the wire, as relayctl documents; the checker "
             "expects exactly that."
             % (meta["date"], meta["loadStart"], meta["loadEnd"], meta["cores"], meta["scale"],
                meta["ser2net"]))
    w.append("")
    w.append("**The line's rate.** The chain paces what it sends at 19200 baud, 8N1, 10 bit times a byte "
             "(0.521 ms); it has no processing delay (`--delay 0`), and the pseudo-terminal hands it the "
             "host's frame at once. The line's time of a batch is therefore the bytes of every frame the "
             "chain sent back (the answers to its `SETUP` and to each command, taken from the checked "
             "results) times 10 / 19200 s, and the line's rate is the commands over that time. A line that "
             "sends nothing (a usage error, a card not on the chain) costs the line nothing. On a real line "
             "the host's own frames take their time too: the last column gives that time, both ways.")
    w.append("")
    w.append("| Part | Commands | Wall time, s | Commands/s | The line's commands/s | Measured against the line | "
             "RSS start → end (max), MB | Descriptors start → end (max) | Lock files while running → after "
             "| Wrong results (findings) / lost / done twice | Both ways on a real line, s |")
    w.append("|---|---|---|---|---|---|---|---|---|---|---|")
    for p in parts:
        j = judge(p)
        s = p["samples"] or [{"rssKiB": 0, "fds": 0, "locks": []}]
        locks_running = sorted({len(x["locks"]) for x in s})
        w.append("| %s | %d | %.1f | %.1f | %.1f | %.1f %% | %s → %s (%s) | %d → %d (%d) | %s → %d | %d (%d) / %d / %d | %.1f |"
                 % (p["name"], p["commands"], p["wallSeconds"], p["commands"] / p["wallSeconds"],
                    p["commands"] / p["lineSeconds"], 100 * j["against"],
                    mb(s[0]["rssKiB"]), mb(s[-1]["rssKiB"]), mb(max(x["rssKiB"] for x in s)),
                    s[0]["fds"], s[-1]["fds"], max(x["fds"] for x in s),
                    "/".join(str(x) for x in locks_running), len(p["locksAfter"]) + len(p["varLockNamingUs"]),
                    j["wrong"], j["findings"], j["lost"], j["twice"], p["bothWaysSeconds"]))
    for name, why in skipped:
        w.append("| %s | not run: %s | | | | | | | | | |" % (name, why))
    w.append("")
    w.append("| Target | Part | Measured | |")
    w.append("|---|---|---|---|")
    for p in parts:
        j = judge(p)
        s = p["samples"] or [{"rssKiB": 0, "fds": 0}]
        w.append("| RSS flat: end at most start + 1 MB | %s | %+.3f MB | %s |"
                 % (p["name"], (s[-1]["rssKiB"] - s[0]["rssKiB"]) * 1024 / 1e6, met(j["rss"])))
        w.append("| Descriptors flat: end at most start | %s | %+d | %s |"
                 % (p["name"], s[-1]["fds"] - s[0]["fds"], met(j["fds"])))
        w.append("| No lock file left (private directory, and none in /var/lock naming the soak's processes) "
                 "| %s | %d | %s |" % (p["name"], len(p["locksAfter"]) + len(p["varLockNamingUs"]), met(j["locks"])))
        w.append("| 0 wrong results (lost and done twice included) | %s | %d | %s |"
                 % (p["name"], j["wrong"], met(j["findings"] == 0)))
        w.append("| Rate within 5 %% of the line's | %s | %.1f %% of it | %s |"
                 % (p["name"], 100 * j["against"], met(j["rate"])))
    w.append("")
    w.append("Where a command's time goes, from the chain's log (whole milliseconds, means over every "
             "exchange): from the host's frame received to the chain's last answer sent, which the line makes "
             "2.083 ms for one answer frame; and from that answer to the host's next frame, relayctl's turn "
             "(reading the answer, writing the result, reading the next line, writing its frame) with both "
             "passages through the pseudo-terminal, and ser2net where it is in between.")
    w.append("")
    w.append("| Part | Mean time a command, ms | The line's, ms | Chain: frame in to last answer out, mean "
             "(99.9th percentile, max; 30 ms or more) | Host: last answer to next frame, mean (99.9th "
             "percentile, max; 300 ms or more) | Exchanges timed |")
    w.append("|---|---|---|---|---|---|")
    for p in parts:
        c = p["chainTiming"]
        if not c["exchanges"]:
            continue
        w.append("| %s | %.3f | %.3f | %.3f (%d, %d; %d) | %.3f (%d, %d; %d) | %d |"
                 % (p["name"], 1000 * p["wallSeconds"] / p["commands"], 1000 * p["lineSeconds"] / p["commands"],
                    c["answerMs"], c["answerP999Ms"], c["answerMaxMs"], c["answersFrom30Ms"],
                    c["turnaroundMs"], c["turnaroundP999Ms"], c["turnaroundMaxMs"], c["turnaroundsFrom300Ms"],
                    c["exchanges"]))
    w.append("")
    w.append("Per part: %s. CPU is relayctl's own, user and system, from `wait4`. The samples, the commands, "
             "the results, the chain's log and the checker's findings stay in `%s/`."
             % ("; ".join("%s %.1f s CPU (%.3f ms a command), %d samples" %
                          (p["name"], p["cpuSeconds"], 1000 * p["cpuSeconds"] / p["commands"], len(p["samples"]))
                          for p in parts), meta["out"]))
    for p in parts:
        if p["problems"]:
            w.append("")
            w.append("First findings of %s:" % p["name"])
            w.append("")
            for text in p["problems"][:10]:
                w.append("- `%s`" % text.replace("`", "'"))
    return "\n".join(w) + "\n"


def met(ok):
    return "met" if ok else "**missed**"


def write_section(doc, text):
    """Puts the section in place of an earlier one, or before "## Machine"."""
    with open(doc, encoding="utf-8") as fh:
        lines = fh.read().split("\n")
    try:
        first = lines.index("## Soak")
        end = next((i for i in range(first + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
        del lines[first:end]
    except ValueError:
        first = lines.index("## Machine") if "## Machine" in lines else len(lines)
    lines[first:first] = text.split("\n")
    with open(doc, "w", encoding="utf-8") as fh:
        fh.write("\n".join(lines))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--bin", required=True, help="where relayctl and relaysim are")
    p.add_argument("--out", required=True, help="a directory for the raw results")
    p.add_argument("--local", type=int, default=1_000_000)
    p.add_argument("--net", type=int, default=100_000, help="commands for each ser2net form")
    p.add_argument("--service-note", default="no service yet",
                   help="why the part through the chain service (MQTT) is not run")
    p.add_argument("--scale-label", default="the full counts")
    p.add_argument("--doc", help="the file to write the Soak section into")
    p.add_argument("--report-only", action="store_true",
                   help="run nothing; write the section again from the results in --out")
    a = p.parse_args()
    if a.report_only:
        with open(os.path.join(a.out, "meta.json")) as fh:
            meta = json.load(fh)
        parts = []
        for kind in ("local", "socket", "rfc2217"):
            path = os.path.join(a.out, kind, "part.json")
            if os.path.exists(path):
                with open(path) as fh:
                    part = json.load(fh)
                # Judged again, by the checker as it is now.
                verdict = check_part(os.path.dirname(path), part["exitStatus"])
                part["counts"], part["problems"] = verdict.counts, verdict.problems
                part["chainTiming"] = chain_timing(os.path.join(os.path.dirname(path), "chain.log"))
                with open(path, "w") as fh:
                    json.dump(part, fh, indent=1)
                parts.append(part)
        return report(parts, [("chain service (MQTT)", a.service_note)], meta, a)
    relayctl = os.path.join(a.bin, "relayctl")
    relaysim = os.path.join(a.bin, "relaysim")
    os.makedirs(a.out, exist_ok=True)

    with open("/proc/loadavg") as fh:
        load_start = fh.read().split()[0]
    version = subprocess.run(["ser2net", "-v"], capture_output=True, text=True).stdout.split()[-1]
    parts = []
    for name, count, kind in (("local", a.local, "local"), ("ser2net socket://", a.net, "socket"),
                              ("ser2net rfc2217://", a.net, "rfc2217")):
        if count > 0:
            parts.append(run_part(name, count, relayctl, relaysim, a.out, kind))
    with open("/proc/loadavg") as fh:
        load_end = fh.read().split()[0]
    meta = {"date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), "loadStart": load_start,
            "loadEnd": load_end, "cores": os.cpu_count(), "scale": a.scale_label, "ser2net": version,
            "out": os.path.relpath(a.out)}
    with open(os.path.join(a.out, "meta.json"), "w") as fh:
        json.dump(meta, fh, indent=1)
    return report(parts, [("chain service (MQTT)", a.service_note)], meta, a)


def report(parts, skipped, meta, a):
    text = section(parts, skipped, meta)
    with open(os.path.join(a.out, "soak.md"), "w") as fh:
        fh.write(text)
    if a.doc:
        write_section(a.doc, text)
    sys.stdout.write(text)
    bad = [p["name"] for p in parts if judge(p)["findings"] or not judge(p)["locks"]]
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
