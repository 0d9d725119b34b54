"""A test rig's fixtures: the relay chain, and a device under test whose
power goes through one of its relays. Copy this folder and set your own
chain and power relay:

    pytest --rig-chain rack3 --dut-power 2.8       # or MORVANE_RIG_CHAIN / MORVANE_DUT_POWER

--rig-chain takes what morvane.Chain takes: a port such as /dev/ttyUSB0,
rfc2217://host:7001, or the name of a chain in the configuration file.
"""
import os
import time

import pytest

import morvane


def pytest_addoption(parser):
    group = parser.getgroup("rig", "the relay chain of the test rig")
    group.addoption("--rig-chain", default=os.environ.get("MORVANE_RIG_CHAIN", "rack3"),
                    help="the chain: a port or a configured chain name (default: $MORVANE_RIG_CHAIN or rack3)")
    group.addoption("--dut-power", default=os.environ.get("MORVANE_DUT_POWER", "2.8"),
                    help="CARD.RELAY that switches the device's power (default: $MORVANE_DUT_POWER or 2.8)")
    group.addoption("--dut-off-seconds", type=float, default=0.5,
                    help="how long the device stays without power (default 0.5)")
    group.addoption("--dut-boot-seconds", type=float, default=0.0,
                    help="how long the device takes to start after power comes back (default 0)")


@pytest.fixture(scope="session")
def rig_chain(request):
    """The chain, opened once for the whole run; waits up to 10 s for a
    port that another run still holds."""
    with morvane.Chain(request.config.getoption("--rig-chain"), wait=10) as chain:
        yield chain


@pytest.fixture
def dut(rig_chain, request):
    """A device under test that starts each test from a cold start: its
    power is switched off, left off, switched on again, and given time to
    boot. Afterwards its power stays on, for the next test to cycle."""
    card, relay = (int(part) for part in request.config.getoption("--dut-power").split("."))
    rig_chain.off(card, relay)
    time.sleep(request.config.getoption("--dut-off-seconds"))
    rig_chain.on(card, relay)
    time.sleep(request.config.getoption("--dut-boot-seconds"))
    return {"chain": rig_chain, "card": card, "relay": relay}
