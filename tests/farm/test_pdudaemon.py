"""pdudaemon switching the relays of two cards on one line through relayctl,
with the configuration the README shows (pdudaemon.conf), asked through its
HTTP listener as a farm's workers ask it."""

import concurrent.futures
import http.client
import json
import os
import shutil
import signal
import subprocess
import time

import pytest

from conftest import HERE, free_port, wait_until

# Debian installs it in /usr/sbin, which a user's PATH may lack.
PDUDAEMON = shutil.which("pdudaemon", path=os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin"]))


class Daemon:
    def __init__(self, chain):
        assert PDUDAEMON, "pdudaemon is not installed (scripts/deps test installs it)"
        with open(os.path.join(HERE, "pdudaemon.conf")) as f:
            settings = json.load(f)
        self.log_path = os.path.join(chain.folder, "pdudaemon.log")
        # Another program may take the free port before pdudaemon binds it;
        # pdudaemon then ends, and another port is tried.
        for _ in range(3):
            self.port = free_port()
            settings["daemon"]["port"] = self.port
            conf = os.path.join(chain.folder, "pdudaemon.conf")
            with open(conf, "w") as f:
                json.dump(settings, f)
            with open(self.log_path, "w") as log:
                self.process = subprocess.Popen(
                    [PDUDAEMON, "--conf", conf], stdout=log, stderr=subprocess.STDOUT, env=chain.env
                )
            listening = f"Listening on 127.0.0.1:{self.port}"
            # Its start alone, loading every PDU driver it has, takes seconds.
            wait_until(lambda: listening in self.log() or self.process.poll() is not None, 120, "pdudaemon to listen")
            if self.process.poll() is None:
                return
        pytest.fail("pdudaemon did not start:\n" + self.log())

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def request(self, action, **query):
        """One HTTP request; pdudaemon answers when its command has ended."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=90)
        try:
            path = f"/power/control/{action}?" + "&".join(f"{k}={v}" for k, v in query.items())
            connection.request("GET", path)
            response = connection.getresponse()
            return response.status, response.read().decode()
        finally:
            connection.close()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=30)


@pytest.fixture
def pdudaemon():
    daemons = []

    def start(chain):
        daemons.append(Daemon(chain))
        return daemons[-1]

    yield start
    for daemon in daemons:
        daemon.stop()


ACCEPTED = (200, "OK - accepted request\n")


@pytest.mark.parametrize(
    "action, before, after",
    [
        # Relay 3 of card 1 and relay 8 of card 2 switch; the others stay.
        ("on", (0x01, 0x10), (0x05, 0x90)),
        ("off", (0x05, 0x90), (0x01, 0x10)),
    ],
)
def test_requests_for_two_cards_at_once_wait_for_a_busy_line_and_both_switch(make_chain, pdudaemon, action, before, after):
    chain = make_chain(cards=2)
    daemon = pdudaemon(chain)
    holder = chain.hold()
    holder.run(f"set 1 {before[0]}")
    holder.run(f"set 2 {before[1]}")

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        requests = [
            pool.submit(daemon.request, action, hostname="rack3-card1", port=3),
            pool.submit(daemon.request, action, hostname="rack3-card2", port=8),
        ]
        # Both relayctl runs wait for the line while another job has it;
        # without --wait they would have failed at once, and pdudaemon
        # would have answered OK all the same.
        time.sleep(0.5)
        assert not any(r.done() for r in requests), daemon.log()
        holder.release()
        assert [r.result() for r in requests] == [ACCEPTED, ACCEPTED]

    assert (chain.status(1), chain.status(2)) == after, daemon.log()


@pytest.mark.parametrize(
    "faults, port, status",
    [
        ((), 9, 2),  # a relay no card has: relayctl's usage error
        (("no-answer",), 1, 1),  # a chain that does not answer
    ],
)
def test_a_failed_switch_is_answered_ok_but_logged_by_the_wrapper(make_chain, pdudaemon, faults, port, status):
    chain = make_chain(cards=2, faults=faults)
    daemon = pdudaemon(chain)
    assert daemon.request("on", hostname="rack3-card1", port=port) == ACCEPTED
    assert f"pdu-relayctl: relayctl --wait=30 -q -p rack3 on 1 {port} failed with exit status {status}" in daemon.log()
