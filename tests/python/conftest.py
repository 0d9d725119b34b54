"""The simulated chain for the module's tests: relaysim on a pseudo-terminal,
reached through a link of the test's own so that the port has a lock file,
in a lock directory of the test's own."""
import os
import pathlib
import subprocess
import time

import pytest

RELAYSIM = os.environ.get("MORVANE_RELAYSIM", "relaysim")


class Sim:
    def __init__(self, tmp: pathlib.Path, cards=3, faults=(), pace=True):
        self.port = str(tmp / "relays")
        self.lock_dir = tmp / "locks"
        self.lock_dir.mkdir()
        self.log = tmp / "relaysim.log"
        args = [RELAYSIM, "--cards", str(cards), "--link", self.port]
        if not pace:
            args += ["--no-pace", "--delay", "0"]
        for fault in faults:
            args += ["--fault", fault]
        self._err = open(self.log, "w")
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self._err, text=True)
        self.line = self.process.stdout.readline().strip()
        assert self.line, "relaysim gave no line"
        deadline = time.monotonic() + 5
        while not os.path.lexists(self.port) and time.monotonic() < deadline:
            time.sleep(0.01)

    @property
    def lock_file(self) -> pathlib.Path:
        # The lock is named after the link's path, '/' made '_'.
        return self.lock_dir / ("LCK.." + self.port.replace("/", "_"))

    def received(self):
        """The frames relaysim received, as lists of four bytes, in order."""
        frames = []
        for entry in self.log.read_text().splitlines():
            parts = entry.split()
            if len(parts) == 7 and parts[2] == "recv":
                frames.append([int(b, 16) for b in parts[3:]])
        return frames

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(5)
        self.process.stdout.close()
        self._err.close()


@pytest.fixture
def make_sim(tmp_path, monkeypatch):
    monkeypatch.setenv("MORVANE_LOCK_DIR", str(tmp_path / "locks"))
    made = []

    def make(**kwargs):
        sim = Sim(tmp_path, **kwargs)
        made.append(sim)
        return sim

    yield make
    for sim in made:
        sim.stop()


@pytest.fixture
def sim(make_sim):
    return make_sim()
