"""What a test of the device looks like: the dut fixture has just
power-cycled it. Put your own checks of the device here."""


def test_the_device_is_powered(dut):
    relays = dut["chain"].status(dut["card"])
    assert relays & (1 << (dut["relay"] - 1)), "the power relay is off"


def test_each_test_gets_a_fresh_start(dut):
    # A second test: its own power cycle, before it runs.
    assert dut["chain"].status(dut["card"]) & (1 << (dut["relay"] - 1))
