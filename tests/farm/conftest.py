"""A relay chain as a test farm has it: relaysim serving rack3 on a
pseudo-terminal, a configuration file that names it, relayctl on the PATH,
and the UUCP locks in a folder of the test's own.

Every process a test starts carries that lock folder in its environment, so
that the fixture can tell at the end whether one of them is still running."""

import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
# Where relayctl and relaysim were built; CTest passes it.
BIN = os.environ["MORVANE_BIN"]

CONFIG = """\
[chains.rack3]
port = "{port}"
[chains.rack3.relays]
"DUT power" = "2.8"
"Lamp"      = "1.1"
"""

# relaysim's log on standard error: "<ms> ms recv|sent <hex bytes>".
LOG_LINE = re.compile(r"^(\d+) ms (recv|sent) ((?:[0-9A-F]{2} ?)+)$")


class Chain:
    def __init__(self, folder, cards, faults):
        self.folder = folder
        self.link = os.path.join(folder, "line")
        self.locks = os.path.join(folder, "locks")
        os.mkdir(self.locks)
        self.config = os.path.join(folder, "morvane.toml")
        with open(self.config, "w") as f:
            f.write(CONFIG.format(port=self.link))
        self.env = dict(os.environ)
        self.env.update(
            PATH=os.pathsep.join([HERE, BIN, os.environ.get("PATH", "")]),
            MORVANE_CONFIG=self.config,
            MORVANE_LOCK_DIR=self.locks,
        )
        self.holders = []
        self.log_path = os.path.join(folder, "relaysim.log")
        command = [os.path.join(BIN, "relaysim"), "--cards", str(cards), "--link", self.link]
        for fault in faults:
            command += ["--fault", fault]
        with open(self.log_path, "w") as log:
            self.sim = subprocess.Popen(
                command, stdout=subprocess.PIPE, stderr=log, env=self.env, text=True
            )
        self.sim.stdout.readline()
        assert os.path.islink(self.link), "relaysim made no link to its line"

    def relayctl(self, *args):
        result = subprocess.run(
            ["relayctl", *args], env=self.env, capture_output=True, text=True, timeout=60
        )
        assert result.returncode == 0, result.stderr
        return result

    def status(self, card):
        return int(self.relayctl("-p", "rack3", "-q", "status", str(card)).stdout)

    def frames(self):
        """The frames on the line so far: (ms, "recv" or "sent", bytes)."""
        found = []
        with open(self.log_path) as log:
            for line in log:
                m = LOG_LINE.match(line.strip())
                if m:
                    found.append((int(m[1]), m[2], bytes.fromhex(m[3])))
        return found

    def hold(self):
        """Holds the line as another job would: a relayctl batch that has
        opened the port and waits for its next line. Its release() gives the
        port back."""
        self.holders.append(Holder(self))
        return self.holders[-1]

    def stop(self):
        for holder in self.holders:
            if holder.process.poll() is None:
                holder.release()
        self.sim.send_signal(signal.SIGTERM)
        assert self.sim.wait(timeout=10) == 0
        self.sim.stdout.close()


class Holder:
    def __init__(self, chain):
        self.process = subprocess.Popen(
            ["relayctl", "-p", "rack3", "--json", "-"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            env=chain.env,
            text=True,
        )

    def run(self, line):
        """Runs one line and returns its result: the port is held from then
        on, until release()."""
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        result = json.loads(self.process.stdout.readline())
        assert result["ok"], result
        return result

    def release(self):
        if not self.process.stdin.closed:
            self.process.stdin.close()
        assert self.process.wait(timeout=30) == 0
        self.process.stdout.close()


def processes_with(marker):
    """The processes whose environment holds marker (the running ones: a
    zombie has no environment left to read)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if marker in f.read().split(b"\0") and int(entry) != os.getpid():
                    found.append(int(entry))
        except OSError:
            pass
    return found


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, f"gave up waiting for {what}"
        time.sleep(0.05)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def make_chain():
    """make_chain(cards=2, faults=()) starts a chain; at the end it is
    stopped and the test fails if a lock file or one of its processes is
    left behind."""
    chains = []
    with tempfile.TemporaryDirectory(prefix="morvane-farm-") as folder:

        def make(cards=2, faults=()):
            own = os.path.join(folder, str(len(chains)))
            os.mkdir(own)
            chain = Chain(own, cards, faults)
            chains.append(chain)
            return chain

        yield make
        for chain in chains:
            chain.stop()
            assert not os.path.exists(chain.link)
            assert os.listdir(chain.locks) == [], "lock files left behind"
            marker = f"MORVANE_LOCK_DIR={chain.locks}".encode()
            deadline = time.monotonic() + 10
            while (left := processes_with(marker)) and time.monotonic() < deadline:
                time.sleep(0.05)
            # They are this test's own: ended here, so that a failure leaves
            # nothing running on the machine.
            for pid in left:
                os.kill(pid, signal.SIGKILL)
            assert not left, f"processes left behind: {left}"
