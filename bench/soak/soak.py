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
    opened its port and is running lines, not one still loading. `watched`
    names other processes whose VmRSS and descriptors are taken too; of
    `others`, VmRSS only."""

    def __init__(self, pid, results, locks, others, watched=None):
        super().__init__(daemon=True)
        self.pid, self.results, self.locks, self.others = pid, results, locks, others
        self.watched = watched or {}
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
        for name, pid in self.watched.items():
            self.samples[-1][name] = dict(zip(("rssKiB", "fds"), proc_status(pid) or (None, None)))


def check_part(work, exit_status):
    with open(os.path.join(work, "commands.txt"), encoding="utf-8") as c, \
            open(os.path.join(work, "results.jsonl"), encoding="utf-8") as r, \
            open(os.path.join(work, "chain.log"), encoding="utf-8", errors="replace") as log:
        return checker.check(CARDS, c, r, log, exit_status)


def prepare_part(out, sub, count):
    """The part's folder with its private lock folder and its commands."""
    work = os.path.join(out, sub)
    locks = os.path.join(work, "locks")
    os.makedirs(locks, exist_ok=True)
    commands = os.path.join(work, "commands.txt")
    with open(commands, "w") as fh:
        fh.write("\n".join(generate(count, SEED)) + "\n")
    return work, locks, commands


def run_part(name, count, relayctl, relaysim, out, port_kind):
    work, locks, commands = prepare_part(out, port_kind, count)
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


CHAIN = "soak"
BROKER_DOWN_SECONDS = 1.0
LINE_DOWN_SECONDS = 2.0


def start_broker(work, port):
    """mosquitto on 127.0.0.1:port; the same configuration on a restart."""
    config = os.path.join(work, "mosquitto.conf")
    with open(config, "w") as fh:
        fh.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\nset_tcp_nodelay true\n" % port)
    log = open(os.path.join(work, "mosquitto.log"), "ab")
    proc = start(["/usr/sbin/mosquitto", "-c", config], stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    log.close()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and proc.poll() is None:
        if listening(port):
            return proc
        time.sleep(0.02)
    stop(proc)
    raise RuntimeError("mosquitto did not listen on %d; see %s/mosquitto.log" % (port, work))


def start_chain(relaysim, link, log_path, env):
    with open(log_path, "wb") as log:
        sim = start([relaysim, "--cards", str(CARDS), "--delay", "0", "--link", link],
                    stdout=subprocess.PIPE, stderr=log, env=env)
    line = sim.stdout.readline().decode().strip()
    if not line.startswith("/dev/"):
        stop(sim)
        raise RuntimeError("relaysim gave no line: %r" % line)
    return sim


class ResultsWatch:
    """Reads the results as relayctl writes them: how many, the last line
    number, and whether an ok result has come since a mark."""

    def __init__(self, path):
        self.fh = open(path, "rb")
        self.rest = b""
        self.count = 0
        self.last_line = 0
        self.last_ok_line = 0

    def poll(self):
        self.rest += self.fh.read()
        *whole, self.rest = self.rest.split(b"\n")
        for raw in whole:
            self.count += 1
            try:
                r = json.loads(raw)
            except ValueError:
                continue
            if isinstance(r.get("line"), int):
                self.last_line = r["line"]
                if r.get("ok") is True:
                    self.last_ok_line = r["line"]

    def close(self):
        self.fh.close()


class Events:
    """A third of the way through the batch, the broker is stopped (SIGTERM)
    and started again on its port; two thirds of the way, the chain's line
    is taken away and a fresh chain brought back under its name (or in the
    order `order` gives: "broker", "line", spread evenly). Each event
    is kept with the last line whose result had come before it and the
    first line that was ok after it. Run on the main thread: what it starts
    again dies with the thread that started it (PR_SET_PDEATHSIG)."""

    def __init__(self, count, results, order, broker, bring_back_broker, take_line, bring_back_line):
        # Set once relayctl has ended; its status is another thread's to
        # reap, so it is not polled from here.
        self.finished = threading.Event()
        self.count = count
        self.watch = ResultsWatch(results)
        known = {"broker": ("broker restart", broker, bring_back_broker, BROKER_DOWN_SECONDS),
                 "line": ("line loss", take_line, bring_back_line, LINE_DOWN_SECONDS)}
        self.plan = [(known[k][0], (i + 1) * count // (len(order) + 1)) + known[k][1:] for i, k in enumerate(order)]
        self.events = []
        self.error = None

    def alive(self):
        return not self.finished.is_set()

    def run(self):
        try:
            for name, at, take, bring_back, down in self.plan:
                while self.alive() and self.watch.count < at:
                    time.sleep(0.02)
                    self.watch.poll()
                if not self.alive():
                    self.events.append({"event": name, "reached": False})
                    continue
                self.watch.poll()
                e = {"event": name, "reached": True, "lastLineBefore": self.watch.last_line}
                began = time.monotonic()
                take()
                time.sleep(down)
                bring_back()
                e["downSeconds"] = round(time.monotonic() - began, 3)
                self.watch.poll()
                mark = self.watch.last_line
                while self.alive():
                    self.watch.poll()
                    if self.watch.last_ok_line > mark:
                        break
                    time.sleep(0.01)
                self.watch.poll()
                e["firstOkLineAfter"] = self.watch.last_ok_line if self.watch.last_ok_line > mark else None
                e["secondsToFirstOk"] = round(time.monotonic() - began, 3)
                self.events.append(e)
        except Exception as exc:  # reported with the part, the batch runs on
            self.error = repr(exc)
        finally:
            self.watch.close()


def wait_for_service(relayctl, url, env, work):
    """Until the service answers for the chain: a usage error costs the
    chain no frame, and the service answers it with exit status 2."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        r = subprocess.run([relayctl, "--port", url, "--json", "-"], input=b"on 1 9\n", capture_output=True,
                           env=env)
        if r.returncode == 2:
            return
        time.sleep(0.2)
    raise RuntimeError("morvaned did not serve chain %s; see %s/morvaned.stderr" % (CHAIN, work))


def run_service_part(name, count, bins, out, order=("broker", "line")):
    relayctl, relaysim, morvaned = (os.path.join(bins, p) for p in ("relayctl", "relaysim", "morvaned"))
    work, locks, commands = prepare_part(out, "service", count)
    results = os.path.join(work, "results.jsonl")
    link = os.path.join(work, "line")
    # No configuration file of the user's: the soak's chain and broker only.
    env = dict(os.environ, MORVANE_LOCK_DIR=locks, XDG_CONFIG_HOME=work)
    env.pop("MORVANE_CONFIG", None)
    chain_logs = [os.path.join(work, "chain.log")]
    port = free_ports(1)[0]
    url = "mqtt://127.0.0.1:%d/%s" % (port, CHAIN)
    held = {"broker": None, "sim": None, "service": None}
    try:
        held["broker"] = start_broker(work, port)
        held["sim"] = start_chain(relaysim, link, chain_logs[0], env)
        with open(os.path.join(work, "morvaned.stderr"), "wb") as log:
            held["service"] = start([morvaned, "--broker", "mqtt://127.0.0.1:%d" % port, "--chain",
                                     "%s=%s" % (CHAIN, link), "--name", "soak"],
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env)
        wait_for_service(relayctl, url, env, work)

        def broker_down():
            stop(held["broker"])

        def broker_up():
            held["broker"] = start_broker(work, port)

        def line_down():
            stop(held["sim"])

        def line_up():
            chain_logs.append(os.path.join(work, "chain-%d.log" % (len(chain_logs) + 1)))
            held["sim"] = start_chain(relaysim, link, chain_logs[-1], env)

        print("== %s: %d commands on %s" % (name, count, url), file=sys.stderr, flush=True)
        with open(commands, "rb") as stdin, open(results, "wb") as stdout, \
                open(os.path.join(work, "relayctl.stderr"), "wb") as stderr:
            began = time.monotonic()
            proc = start([relayctl, "--port", url, "--json", "-"], stdin=stdin, stdout=stdout, stderr=stderr,
                         env=env)
            sampler = Sampler(proc.pid, results, locks, {}, {"morvaned": held["service"].pid})
            sampler.start()
            events = Events(count, results, order, broker_down, broker_up, line_down, line_up)
            ended = {}

            def reap():
                _, status, ended["usage"] = os.wait4(proc.pid, 0)
                ended["wall"] = time.monotonic() - began
                proc.returncode = os.waitstatus_to_exitcode(status)
                events.finished.set()

            reaper = threading.Thread(target=reap, daemon=True)
            reaper.start()
            events.run()
            reaper.join()
            wall, usage = ended["wall"], ended["usage"]
            sampler.done.set()
            sampler.join()
        service = held["service"]
        service_end = proc_status(service.pid)
        stop(service)
        service_status = service.returncode
        locks_after = lock_files(locks)
        pids = {proc.pid, service.pid, held["sim"].pid}
    finally:
        for key in ("service", "sim", "broker"):
            stop(held[key])
    locks_var = var_lock_naming(pids)

    verdict = check_service_part(work, chain_logs, proc.returncode)
    n = verdict.counts
    line_seconds = n["bytes received"] * BITS_PER_BYTE / BAUD
    both_seconds = (n["bytes sent"] + n["bytes received"]) * BITS_PER_BYTE / BAUD
    samples = sampler.samples
    part = {
        "name": name, "port": "service", "commands": count, "exitStatus": proc.returncode,
        "wallSeconds": wall, "cpuSeconds": usage.ru_utime + usage.ru_stime, "maxRssKiB": usage.ru_maxrss,
        "lineSeconds": line_seconds, "bothWaysSeconds": both_seconds,
        "samples": samples, "locksAfter": locks_after, "varLockNamingUs": locks_var,
        "counts": n, "problems": verdict.problems, "chainTiming": chain_timing(chain_logs[0]),
        "chainLogs": [os.path.basename(p) for p in chain_logs], "events": events.events,
        "eventOrder": list(order), "eventError": events.error, "failed": verdict.failed,
        "serviceExitStatus": service_status, "serviceAtEnd": service_end, "lastResult": last_result(results),
    }
    with open(os.path.join(work, "part.json"), "w") as fh:
        json.dump(part, fh, indent=1)
    print("   %s: %.1f s, %d problems, events %s" % (name, wall, n.get("problems", 0), events.events),
          file=sys.stderr, flush=True)
    return part


def last_result(path):
    last = None
    with open(path, "rb") as fh:
        for raw in fh:
            last = raw
    try:
        return json.loads(last) if last else None
    except ValueError:
        return None


def check_service_part(work, chain_logs, exit_status):
    logs = [open(p, encoding="utf-8", errors="replace") for p in chain_logs]
    try:
        with open(os.path.join(work, "commands.txt"), encoding="utf-8") as c, \
                open(os.path.join(work, "results.jsonl"), encoding="utf-8") as r:
            return checker.check_service(CARDS, c, r, logs, exit_status)
    finally:
        for fh in logs:
            fh.close()


def failed_by_event(part):
    """The lines that failed, by the event they fell in: from the last line
    answered before it to the first line ok after it."""
    windows = [(e["event"], e["lastLineBefore"], e.get("firstOkLineAfter") or float("inf"))
               for e in part["events"] if e.get("reached")]
    counts = {name: {"not sent": 0, "as the line went": 0} for name, _, _ in windows}
    counts["outside the events"] = {"not sent": 0, "as the line went": 0}
    for line, how in part["failed"]:
        where = next((name for name, low, high in windows if low < line <= high), "outside the events")
        counts[where][how] += 1
    return counts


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
            "twice": n.get("chain received beyond the results", n.get("done twice or done though failed", 0))
            + n["extra results"],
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
        # A batch that ended early is measured over the lines it answered.
        answered = p["counts"].get("results", p["commands"])
        shown = "%d" % p["commands"] if answered == p["commands"] else "%d (%d answered)" % (p["commands"], answered)
        w.append("| %s | %s | %.1f | %.1f | %.1f | %.1f %% | %s → %s (%s) | %d → %d (%d) | %s → %d | %d (%d) / %d / %d | %.1f |"
                 % (p["name"], shown, p["wallSeconds"], answered / p["wallSeconds"],
                    answered / max(p["lineSeconds"], 1e-9), 100 * j["against"],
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
    service = [p for p in parts if p["port"] == "service"]
    for p in service:
        w.extend(service_section(p))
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
                 % (p["name"], 1000 * p["wallSeconds"] / max(p["counts"].get("results", p["commands"]), 1),
                    1000 * p["lineSeconds"] / max(p["counts"].get("results", p["commands"]), 1),
                    c["answerMs"], c["answerP999Ms"], c["answerMaxMs"], c["answersFrom30Ms"],
                    c["turnaroundMs"], c["turnaroundP999Ms"], c["turnaroundMaxMs"], c["turnaroundsFrom300Ms"],
                    c["exchanges"]))
    w.append("")
    w.append("Per part: %s. CPU is relayctl's own, user and system, from `wait4`. The samples, the commands, "
             "the results, the chain's log and the checker's findings stay in `%s/`."
             % ("; ".join("%s %.1f s CPU (%.3f ms a command), %d samples" %
                          (p["name"], p["cpuSeconds"], 1000 * p["cpuSeconds"] / max(p["counts"].get("results", p["commands"]), 1), len(p["samples"]))
                          for p in parts), meta["out"]))
    for p in parts:
        if p["problems"]:
            w.append("")
            w.append("First findings of %s:" % p["name"])
            w.append("")
            for text in p["problems"][:10]:
                w.append("- `%s`" % text.replace("`", "'"))
    return "\n".join(w) + "\n"


def service_section(p):
    """The part through the chain service: its events, the lines that failed
    in each, and morvaned's memory and descriptors."""
    w = [""]
    happening = {"broker": "the broker was stopped (SIGTERM) and, %.0f s later, started again on its port"
                           % BROKER_DOWN_SECONDS,
                 "line": "the chain's line was taken away (relaysim stopped, its link gone) and, %.0f s later, a "
                         "fresh chain brought back under the same name" % LINE_DOWN_SECONDS}
    order = p.get("eventOrder", ["broker", "line"])
    when = "; ".join("when %d/%d of the results had come, %s" % (i + 1, len(order) + 1, happening[k])
                     for i, k in enumerate(order))
    w.append("**Through the chain service.** A mosquitto of the soak's own on a free loopback port "
             "(`persistence false`, `set_tcp_nodelay true`), `morvaned --chain %s=LINK` on a `relaysim --cards 3 "
             "--delay 0` behind a link, and one `relayctl --port mqtt://127.0.0.1:PORT/%s --json -` batch; %s. "
             "The checker reads every chain's log in turn: each ok result must be one exchange that chain really "
             "had, with the answers of its cards' model, the service's own SETUP and reads of every card set "
             "apart; a failed line must not have reached the chain, unless it was the very exchange in which the "
             "line went. The line's time counts every frame the chains sent, the service's reads included; the "
             "lock file is morvaned's, which gives it back while the line is away."
             % (CHAIN, CHAIN, when))
    w.append("")
    w.append("| Event | Last line answered before | First line ok after | Down, s | To the first ok line, s | "
             "Lines failed, not sent | Lines failed as the line went |")
    w.append("|---|---|---|---|---|---|---|")
    by_event = failed_by_event(p)
    for e in p["events"]:
        if not e.get("reached"):
            w.append("| %s | not reached: relayctl had ended | | | | | |" % e["event"])
            continue
        f = by_event[e["event"]]
        w.append("| %s | %d | %s | %.2f | %.2f | %d | %d |"
                 % (e["event"], e["lastLineBefore"], e.get("firstOkLineAfter") or "none", e["downSeconds"],
                    e["secondsToFirstOk"], f["not sent"], f["as the line went"]))
    f = by_event["outside the events"]
    w.append("| outside the events | | | | | %d | %d |" % (f["not sent"], f["as the line went"]))
    s = [x for x in p["samples"] if (x.get("morvaned") or {}).get("rssKiB") is not None]
    w.append("")
    if s:
        first, last = s[0]["morvaned"], s[-1]["morvaned"]
        w.append("morvaned, the process that runs for good here, sampled with relayctl: RSS %s → %s MB (max %s), "
                 "descriptors %d → %d (max %d); %d results of relayctl's; the service's exit status on SIGTERM %s. "
                 "Targets: RSS end at most start + 1 MB: %+.3f MB, %s; descriptors end at most start: %+d, %s."
                 % (mb(first["rssKiB"]), mb(last["rssKiB"]), mb(max(x["morvaned"]["rssKiB"] for x in s)),
                    first["fds"], last["fds"], max(x["morvaned"]["fds"] for x in s), p["counts"]["results"],
                    p.get("serviceExitStatus"), (last["rssKiB"] - first["rssKiB"]) * 1024 / 1e6,
                    met(last["rssKiB"] <= first["rssKiB"] + 1000), last["fds"] - first["fds"],
                    met(last["fds"] <= first["fds"])))
    last = p.get("lastResult") or {}
    if p["counts"].get("results", p["commands"]) < p["commands"]:
        w.append("")
        w.append("relayctl ended its batch after line %s of %d, exit status %d; its last result's errors: `%s`."
                 % (last.get("line"), p["commands"], p["exitStatus"],
                    "; ".join(last.get("errors") or []).replace("`", "'")))
    if p.get("eventError"):
        w.append("")
        w.append("The events stopped on an error: `%s`." % p["eventError"])
    return w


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
    p.add_argument("--service", type=int, default=100_000,
                   help="commands through the chain service (MQTT), 0: not run")
    p.add_argument("--service-events", default="broker,line",
                   help="the events of the service part in their order: broker (a restart), line (a loss)")
    p.add_argument("--service-note", default="not asked for",
                   help="why the part through the chain service (MQTT) is not run, when it is not")
    p.add_argument("--scale-label", default="the full counts")
    p.add_argument("--doc", help="the file to write the Soak section into")
    p.add_argument("--report-only", action="store_true",
                   help="run nothing; write the section again from the results in --out")
    a = p.parse_args()
    if a.report_only:
        with open(os.path.join(a.out, "meta.json")) as fh:
            meta = json.load(fh)
        parts = []
        for kind in ("local", "socket", "rfc2217", "service"):
            path = os.path.join(a.out, kind, "part.json")
            if os.path.exists(path):
                with open(path) as fh:
                    part = json.load(fh)
                # Judged again, by the checker as it is now.
                work = os.path.dirname(path)
                if kind == "service":
                    verdict = check_service_part(work, [os.path.join(work, n) for n in part["chainLogs"]],
                                                 part["exitStatus"])
                    part["failed"] = verdict.failed
                    part["lastResult"] = last_result(os.path.join(work, "results.jsonl"))
                else:
                    verdict = check_part(work, part["exitStatus"])
                part["counts"], part["problems"] = verdict.counts, verdict.problems
                part["chainTiming"] = chain_timing(os.path.join(work, "chain.log"))
                with open(path, "w") as fh:
                    json.dump(part, fh, indent=1)
                parts.append(part)
        skipped = [] if any(p["port"] == "service" for p in parts) else [("chain service (MQTT)", a.service_note)]
        return report(parts, skipped, meta, a)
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
    skipped = []
    if a.service <= 0:
        skipped.append(("chain service (MQTT)", a.service_note))
    elif not os.path.exists(os.path.join(a.bin, "morvaned")):
        skipped.append(("chain service (MQTT)", "no morvaned in " + a.bin))
    else:
        order = tuple(e for e in a.service_events.split(",") if e)
        if not order or any(e not in ("broker", "line") for e in order):
            p.error("--service-events: broker and line, comma-separated")
        parts.append(run_service_part("chain service (MQTT)", a.service, a.bin, a.out, order))
    with open("/proc/loadavg") as fh:
        load_end = fh.read().split()[0]
    meta = {"date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), "loadStart": load_start,
            "loadEnd": load_end, "cores": os.cpu_count(), "scale": a.scale_label, "ser2net": version,
            "out": os.path.relpath(a.out)}
    with open(os.path.join(a.out, "meta.json"), "w") as fh:
        json.dump(meta, fh, indent=1)
    return report(parts, skipped, meta, a)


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
