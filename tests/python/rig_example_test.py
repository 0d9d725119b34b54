"""examples/pytest_rig as a test engineer runs it: against relaysim, each
test's device power-cycled (off, then on) on the relay given."""
import os
import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "pytest_rig"


def test_the_rig_power_cycles_the_device_before_each_test(sim):
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(EXAMPLE),
         "--rig-chain", sim.port, "--dut-power", "3.5", "--dut-off-seconds", "0.05"],
        capture_output=True, text=True, env=os.environ, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "2 passed" in run.stdout
    frames = sim.received()
    off, on = [7, 3, 0x10, 0x14], [6, 3, 0x10, 0x15]
    switching = [f for f in frames if f in (off, on)]
    assert switching == [off, on, off, on], frames
