"""The morvane module against relaysim: every operation, every error kind,
the context manager giving the port back, and the GIL let go during the
exchanges."""
import os
import shutil
import socket
import subprocess
import sys
import termios
import threading
import time

import pytest

import morvane


# operation, card 2's relays afterwards (from 0x0F), card 1's (from 0x00),
# the frame the chain received for it
SWITCHING = [
    ("on", lambda c: c.on(2, 8), 0x8F, 0x00, [6, 2, 0x80, 0x84]),
    ("off", lambda c: c.off(2, 1), 0x0E, 0x00, [7, 2, 0x01, 0x04]),
    ("all_on", lambda c: c.all_on(2), 0xFF, 0x00, [3, 2, 0xFF, 0xFE]),
    ("all_off", lambda c: c.all_off(2), 0x00, 0x00, [3, 2, 0x00, 0x01]),
    ("toggle", lambda c: c.toggle(2, 0x81), 0x8E, 0x00, [8, 2, 0x81, 0x8B]),
    ("set", lambda c: c.set(2, 0x5A), 0x5A, 0x00, [3, 2, 0x5A, 0x5B]),
    ("on every card", lambda c: c.on(0, 8), 0x8F, 0x80, [6, 0, 0x80, 0x86]),
]


@pytest.mark.parametrize("name,operation,card2,card1,frame", SWITCHING, ids=[s[0] for s in SWITCHING])
def test_switching_reaches_the_card(sim, name, operation, card2, card1, frame):
    with morvane.Chain(sim.port) as chain:
        assert chain.cards == 3
        chain.set(2, 0x0F)
        operation(chain)
        assert chain.status(2) == card2
        assert chain.status(1) == card1
    assert frame in sim.received()


def test_options_pulse_and_send(sim):
    with morvane.Chain(sim.port) as chain:
        chain.set_options(3, 2)
        assert chain.options(3) == 2

        started = time.monotonic()
        chain.pulse(1, 4, 0.2)
        assert time.monotonic() - started >= 0.2
        assert chain.status(1) == 0
        received = sim.received()
        on, off = received.index([6, 1, 0x08, 0x0F]), received.index([7, 1, 0x08, 0x0E])
        assert on < off

        chain.set(2, 0x5A)
        assert chain.send("GET_PORT", 2, 0) == [(2, 2, 0, 0, "sent"), (253, 2, 0x5A, 253 ^ 2 ^ 0x5A, "accepted")]
        assert chain.send(2, 2, 0) == chain.send("get_port", 2, 0)


def test_send_shows_a_refused_answer(make_sim):
    sim = make_sim(faults=["bad-checksum:frame=1,skip=1"])
    with morvane.Chain(sim.port) as chain:
        frames = chain.send("GET_PORT", 2, 0)
    assert [f[4] for f in frames] == ["sent", "refused"]


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.on(4, 1),
        lambda c: c.on(1, 0),
        lambda c: c.off(1, 9),
        lambda c: c.status(0),
        lambda c: c.toggle(1, 256),
        lambda c: c.set(-1, 0),
        lambda c: c.set_options(1, 4),
        lambda c: c.pulse(1, 1, -1),
        lambda c: c.send("SETUP", 1, 256),
        lambda c: c.send("NO_SUCH_COMMAND", 1, 0),
        lambda c: c.send(9, 1, 0),
    ],
    ids=["card", "relay0", "relay9", "broadcast status", "mask", "negative card", "options", "seconds",
         "data", "command name", "command code"],
)
def test_arguments_out_of_range_raise_value_error_before_sending(sim, call):
    with morvane.Chain(sim.port) as chain:
        before = len(sim.received())
        with pytest.raises(ValueError):
            call(chain)
        chain.status(1)  # the next exchange is the next frame received
        time.sleep(0.05)
        assert len(sim.received()) == before + 1


def test_a_missing_port_is_not_found(sim):
    with pytest.raises(morvane.Error) as caught:
        morvane.Chain(sim.port + "-missing")
    e = caught.value
    assert (e.kind, e.location, e.code, e.text) == (
        "PortNotFound", "CRelayCard::Init : CreateFile", 2, "No such file or directory")


def test_a_held_port_is_busy_with_its_holder(sim):
    holder = subprocess.Popen(["sleep", "60"])
    try:
        sim.lock_file.write_text("%10d\n" % holder.pid)
        with pytest.raises(morvane.PortBusy) as caught:
            morvane.Chain(sim.port)
        assert caught.value.kind == "PortBusy"
        assert caught.value.holder_pid == holder.pid
        # Waiting: the holder goes after 0.3 s, and the port opens.
        def end_holder():
            holder.kill()
            holder.wait()

        threading.Timer(0.3, end_holder).start()
        started = time.monotonic()
        with morvane.Chain(sim.port, wait=5) as chain:
            assert chain.cards == 3
        assert 0.3 <= time.monotonic() - started < 4
    finally:
        holder.kill()
        holder.wait()


def test_a_port_not_ours_is_permission_denied(sim):
    # Root ignores file modes: the open is tried by a process that gave up root.
    script = (
        "import morvane\n"
        "try:\n"
        "    morvane.Chain(%r)\n"
        "except morvane.Error as e:\n"
        "    print(e.kind)\n" % sim.line
    )
    if os.geteuid() == 0:
        def drop():
            os.setgid(65534)
            os.setuid(65534)
        run = subprocess.run([sys.executable, "-c", script], preexec_fn=drop, capture_output=True, text=True)
    else:
        os.chmod(sim.line, 0)
        run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert run.stdout.strip() == "PermissionDenied", run.stderr


def test_no_answer(make_sim):
    silent = make_sim(faults=["no-answer"])
    with pytest.raises(morvane.NoAnswer) as caught:
        morvane.Chain(silent.port)
    assert caught.value.kind == "NoAnswer"


def test_a_card_that_stays_silent(make_sim):
    sim = make_sim(faults=["no-answer:skip=1"])
    with morvane.Chain(sim.port) as chain:
        with pytest.raises(morvane.NoAnswer):
            chain.on(2, 1)


def test_a_refused_answer_says_why(make_sim):
    sim = make_sim(faults=["bad-checksum:frame=1,skip=1"])
    with morvane.Chain(sim.port) as chain:
        with pytest.raises(morvane.AnswerRefused) as caught:
            chain.status(2)
    assert caught.value.reason == "the checksum is wrong"
    assert caught.value.location == "CRelayCard::CheckResponse : Checksumerror"


def test_a_lost_line(sim):
    with morvane.Chain(sim.port) as chain:
        chain.on(1, 1)
        sim.stop()
        with pytest.raises(morvane.Error) as caught:
            chain.on(1, 2)
        assert caught.value.kind == "LineLost"


def test_unsupported_ports(sim, tmp_path):
    plain = tmp_path / "not-a-terminal"
    plain.write_text("")
    for port, answers_in in ((str(plain), True), ("mqtt://127.0.0.1:1/rack3", False)):
        with pytest.raises(morvane.Error) as caught:
            morvane.Chain(port, answers_in=answers_in)
        assert caught.value.kind == "Unsupported", port


def test_nothing_on_standard_error(sim):
    script = (
        "import morvane\n"
        "c = morvane.Chain(%r)\n"
        "try:\n"
        "    morvane.Chain(%r)\n"
        "except morvane.Error:\n"
        "    pass\n"
        "c.close()\n" % (sim.port, sim.port + "-missing")
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=os.environ)
    assert run.returncode == 0
    assert run.stderr == ""


def test_the_port_is_given_back(sim):
    # Settings as another program left them: 9600 7E1.
    fd = os.open(sim.line, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        odd = termios.tcgetattr(fd)
        odd[4] = odd[5] = termios.B9600
        odd[2] = (odd[2] & ~termios.CSIZE) | termios.CS7 | termios.PARENB
        termios.tcsetattr(fd, termios.TCSANOW, odd)
        before = termios.tcgetattr(fd)
        with morvane.Chain(sim.port) as chain:
            assert sim.lock_file.exists()
            assert termios.tcgetattr(fd) != before
        assert not sim.lock_file.exists()
        assert termios.tcgetattr(fd) == before

        chain = morvane.Chain(sim.port)
        chain.close()
        chain.close()
        assert chain.closed
        assert not sim.lock_file.exists()
        assert termios.tcgetattr(fd) == before
        with pytest.raises(ValueError):
            chain.on(1, 1)
    finally:
        os.close(fd)


def test_exchanges_run_without_the_gil(tmp_path_factory, monkeypatch):
    # The quiet read holds each exchange 450 ms inside the driver: with the
    # GIL held there, two threads on two chains would take twice as long as
    # one.
    from conftest import Sim
    lock_dir = tmp_path_factory.mktemp("locks")
    monkeypatch.setenv("MORVANE_LOCK_DIR", str(lock_dir))
    sims = [Sim(tmp_path_factory.mktemp("sim")) for _ in range(2)]
    try:
        chains = [morvane.Chain(s.port, answers_in=False) for s in sims]

        def work(chain):
            for _ in range(2):
                chain.on(1, 1)

        started = time.monotonic()
        work(chains[0])
        alone = time.monotonic() - started

        threads = [threading.Thread(target=work, args=(c,)) for c in chains]
        started = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        together = time.monotonic() - started
        for c in chains:
            c.close()
        # Held, the GIL would make it about 2 x alone.
        assert together < 1.5 * alone, (alone, together)
    finally:
        for s in sims:
            s.stop()


def test_a_chain_of_the_configuration_file_by_name(sim, tmp_path):
    config = tmp_path / "morvane.toml"
    config.write_text(f'[chains.rack3]\nport = "{sim.port}"\n[chains.rack3.relays]\n"DUT power" = "2.8"\n')
    with morvane.Chain("rack3", config=str(config)) as chain:
        assert chain.cards == 3
        chain.on(2, 8)
    assert sim.received()[-1] == [6, 2, 0x80, 0x84]
    # A name that is no chain is a port name; a file with an error raises
    # before anything is opened.
    with pytest.raises(morvane.Error):
        morvane.Chain("rack4", config=str(config))
    config.write_text('[chains.rack3]\nport = 7\n')
    with pytest.raises(ValueError, match=r"morvane\.toml:2"):
        morvane.Chain("rack3", config=str(config))


MORVANED = os.environ.get("MORVANE_MORVANED")
MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"


@pytest.mark.skipif(not MORVANED, reason="no morvaned in this build (Linux only)")
def test_a_served_chain_over_mqtt(make_sim, tmp_path):
    # card 2 stays silent once, after the service's SETUP and its first
    # reading of the three cards
    sim = make_sim(faults=["no-answer:exchanges=1,skip=4"])
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    conf = tmp_path / "mosquitto.conf"
    conf.write_text(
        "listener %d 127.0.0.1\nallow_anonymous true\npersistence false\nset_tcp_nodelay true\n" % port
    )
    log = open(tmp_path / "services.log", "w")
    broker = subprocess.Popen([MOSQUITTO, "-c", str(conf)], stdout=log, stderr=log)
    service = subprocess.Popen(
        [MORVANED, "--broker", "mqtt://127.0.0.1:%d" % port, "--name", "pytest",
         "--chain", "lab1=" + sim.port, "--poll", "600", "--no-discovery"],
        stdout=log, stderr=log)
    url = "mqtt://127.0.0.1:%d/lab1" % port
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                chain = morvane.Chain(url)
                break
            except morvane.Error as e:
                # Until the service has come no service answers; then, on a
                # busy machine, its chain can still be opening: offline.
                assert e.kind == "PortNotFound" or (e.kind == "LineLost" and "is offline" in str(e)), e
                assert time.monotonic() < deadline, e
                time.sleep(0.05)
        with chain:
            assert chain.cards == 3
            assert chain.port == url
            with pytest.raises(morvane.NoAnswer):
                chain.status(2)
            chain.on(2, 8)
            assert chain.status(2) == 0x80
            assert chain.send("GET_PORT", 2, 0) == [(2, 2, 0, 0, "sent"), (253, 2, 0x80, 0x7F, "accepted")]
            with pytest.raises(ValueError):
                chain.status(4)
            sim.stop()
            with pytest.raises(morvane.Error) as caught:
                chain.on(1, 1)
            assert caught.value.kind == "LineLost"
        with pytest.raises(morvane.Error) as caught:
            morvane.Chain("mqtt://127.0.0.1:%d/lab2" % port)
        assert caught.value.kind == "PortNotFound"
        assert "no service answers for chain lab2" in str(caught.value)
    finally:
        for process in (service, broker):
            process.terminate()
            process.wait(10)
        log.close()
