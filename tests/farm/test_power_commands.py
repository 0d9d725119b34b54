"""labgrid's ExternalPowerDriver and LAVA's power commands switching "DUT
power" (card 2, relay 8) through relayctl, with the configurations the README
shows: labgrid-env.yaml through labgrid's own Python API, and the device
dictionary's lines of lava-device.jinja2 run as LAVA's dispatcher runs them."""

import concurrent.futures
import os
import shlex
import subprocess
import time

import jinja2
import labgrid
import pytest

from conftest import HERE


class Labgrid:
    def __init__(self, chain, monkeypatch):
        # labgrid runs the commands in its own process's environment.
        for name in ("PATH", "MORVANE_CONFIG", "MORVANE_LOCK_DIR"):
            monkeypatch.setenv(name, chain.env[name])
        self.environment = labgrid.Environment(config_file=os.path.join(HERE, "labgrid-env.yaml"))
        self.driver = self.environment.get_target("main").get_driver("ExternalPowerDriver")
        self.on, self.off, self.cycle = self.driver.on, self.driver.off, self.driver.cycle

    def close(self):
        self.environment.cleanup()


class Lava:
    def __init__(self, chain, monkeypatch):
        with open(os.path.join(HERE, "lava-device.jinja2")) as f:
            device = jinja2.Environment().from_string(f.read()).module
        self.env = chain.env
        self.on = lambda: self.run(device.power_on_command)
        self.off = lambda: self.run(device.power_off_command)
        self.cycle = lambda: self.run(device.hard_reset_command)

    def run(self, command):
        # As the dispatcher does: split as a shell would, run under nice,
        # and a status other than 0 fails the job.
        subprocess.run(["nice", *shlex.split(command)], env=self.env, check=True, timeout=60)

    def close(self):
        pass


@pytest.fixture(params=[Labgrid, Lava], ids=["labgrid", "lava"])
def power(request, make_chain, monkeypatch):
    chain = make_chain(cards=2)
    front = request.param(chain, monkeypatch)
    yield chain, front
    front.close()


DUT = 0x80  # relay 8
OTHERS = 0x05  # card 2's other relays, which no command may change


def cycle_gap_ms(chain):
    """Milliseconds from the card's answer to switching DUT power off to the
    frame switching it on again, in the last cycle on the line."""
    frames = chain.frames()
    off = max(i for i, (_, way, data) in enumerate(frames) if way == "recv" and data[:3] == bytes([7, 2, DUT]))
    answered = next(ms for ms, way, data in frames[off:] if way == "sent" and data[:2] == bytes([0xF8, 2]))
    on = next(ms for ms, way, data in frames[off:] if way == "recv" and data[:3] == bytes([6, 2, DUT]))
    return on - answered


def test_on_off_and_cycle_switch_dut_power_and_nothing_else(power):
    chain, front = power
    chain.relayctl("-p", "rack3", "set", "2", str(OTHERS))

    # Another job has the line: on waits for it rather than failing.
    holder = chain.hold()
    holder.run("status 2")
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        switching = pool.submit(front.on)
        time.sleep(0.3)
        assert not switching.done()
        holder.release()
        switching.result()
    assert chain.status(2) == OTHERS | DUT

    front.off()
    assert chain.status(2) == OTHERS

    front.on()
    front.cycle()
    assert chain.status(2) == OTHERS | DUT
    # The cycle is 1 s off; the bound above leaves room for a loaded machine.
    assert 1000 <= cycle_gap_ms(chain) < 1500


def test_labgrid_fails_the_step_when_the_switch_fails(make_chain, monkeypatch):
    chain = make_chain(cards=2, faults=["no-answer"])
    front = Labgrid(chain, monkeypatch)
    try:
        with pytest.raises(subprocess.CalledProcessError) as failed:
            front.on()
        assert failed.value.returncode == 1
    finally:
        front.close()
