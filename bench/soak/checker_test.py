"""The soak's checker must see each kind of fault it is there for. A small
batch on 3 cards, its results and the chain's log written out by hand from
the protocol, then spoilt one way at a time.

    python3 bench/soak/checker_test.py
"""

import json
import os
import sys
import unittest

sys.dont_write_bytecode = True  # nothing left beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checker  # noqa: E402

COMMANDS = [
    "on 2 8",
    "toggle 0x0f",       # every card: 1 and 3 at 0x0F, 2 at 0x8F
    "status 2",
    "set-options 1 1",   # card 1 no longer acts on broadcasts
    "all-on",            # so only cards 2 and 3 go to 0xFF
    "status 1",
    "# a comment takes a line number and gets no result",
    "on 1 9",            # a usage error: nothing sent
    "status 7",          # not on the chain: nothing sent
    "setup",             # shows the opening SETUP again, sends nothing
    "status 3",
    "status 3",          # the same frame twice on the wire: both sent
]

OPENING = [[1, 1, 0, 0], [254, 1, 16, 239], [254, 2, 16, 236], [254, 3, 16, 237], [1, 4, 0, 5]]


def result(line, command, frames=(), value=None, ok=True):
    directions = ["sent"] + ["received"] * (len(frames) - 1)
    return {"command": command, "line": line, "highestAddress": 3, "ok": ok, "value": value,
            "frames": [{"direction": d, "bytes": f, "refused": False} for d, f in zip(directions, frames)]}


RESULTS = [
    result(1, "on", [[6, 2, 128, 132], [249, 2, 128, 123]], 128),
    result(2, "toggle", [[8, 0, 15, 7], [8, 0, 15, 7]]),
    result(3, "status", [[2, 2, 0, 0], [253, 2, 143, 112]], 143),
    result(4, "set-options", [[5, 1, 1, 5], [250, 1, 1, 250]]),
    result(5, "all-on", [[3, 0, 255, 252], [3, 0, 255, 252]]),
    result(6, "status", [[2, 1, 0, 3], [253, 1, 15, 243]], 15),
    result(8, "on", ok=False),
    result(9, "status", ok=False),
    result(10, "setup", OPENING, 3),
    result(11, "status", [[2, 3, 0, 1], [253, 3, 255, 1]], 255),
    result(12, "status", [[2, 3, 0, 1], [253, 3, 255, 1]], 255),
]

CHAIN_LOG = ["relaysim: 3 cards on /dev/pts/9"] + [
    "%d ms %s %s" % (i, d, " ".join("%02X" % b for b in f)) for i, (d, f) in enumerate(
        [("recv", OPENING[0])] + [("sent", f) for f in OPENING[1:]]
        + [(d, f) for r in RESULTS if r["command"] != "setup"
           for d, f in zip(("recv", "sent"), (x["bytes"] for x in r["frames"]))])]


def run(results=None, log=None, exit_status=2):
    lines = [json.dumps(r) if isinstance(r, dict) else r for r in (RESULTS if results is None else results)]
    return checker.check(3, COMMANDS, lines, CHAIN_LOG if log is None else log, exit_status)


def with_result(index, **changes):
    spoilt = [dict(r) for r in RESULTS]
    spoilt[index].update(changes)
    return spoilt


class Checker(unittest.TestCase):
    def test_a_sound_run_passes_and_its_final_states_are_the_protocols(self):
        v = run()
        self.assertEqual(v.problems, [])
        self.assertEqual(v.counts["lines"], 11)
        self.assertEqual(v.counts["refused as expected"], 2)
        self.assertEqual(v.counts["final relays"], [0x0F, 0xFF, 0xFF])
        self.assertEqual(v.counts["final options"], [1, 0, 0])
        # The opening SETUP and seven commands; the usage error, the card
        # not on the chain and the batch's `setup` send nothing.
        self.assertEqual((v.counts["frames sent"], v.counts["frames received"]), (1 + 8, 4 + 8))

    def test_each_fault_is_found(self):
        cases = [
            ("a result lost", RESULTS[:2] + RESULTS[3:], None, 2, "line 3: no result"),
            ("the last result lost", RESULTS[:-1], None, 2, "line 12: no result"),
            ("a result twice", RESULTS[:3] + RESULTS[2:], None, 2, "second or misplaced result for line 3"),
            ("a result past the input", RESULTS + [result(13, "status")], None, 2, "beyond the input"),
            ("results out of order", RESULTS[:2] + [RESULTS[3], RESULTS[2]] + RESULTS[4:], None, 2, "no result"),
            ("a wrong relay byte", with_result(5, value=255), None, 2, "value 255, expected 15"),
            ("a value after a broadcast", with_result(1, value=15), None, 2, "value 15, expected None"),
            ("a failure reported", with_result(0, ok=False), None, 2, "ok=False"),
            ("a usage error carried out", with_result(6, ok=True), None, 2, "must be refused"),
            ("a card not on the chain answered", with_result(7, frames=RESULTS[2]["frames"]), None, 2,
             "not on the chain"),
            ("a broadcast without its echo", with_result(1, frames=RESULTS[1]["frames"][:1]), None, 2, "frames"),
            ("an answer from the wrong card", with_result(2, frames=RESULTS[5]["frames"]), None, 2, "frames"),
            ("another command's name", with_result(0, command="off"), None, 2, "command 'off'"),
            ("a result that is not JSON", RESULTS[:4] + ["{\"line\": 5,"] + RESULTS[5:], None, 2, "not JSON"),
            ("a command done twice", None, CHAIN_LOG[:8] + CHAIN_LOG[6:], 2, "chain received 10 frames, the results imply 9"),
            ("a repeated line sent once", None, CHAIN_LOG[:-2], 2, "chain received 8 frames, the results imply 9"),
            ("an answer the chain never sent", None, CHAIN_LOG[:-1], 2, "chain sent 11 frames, the results imply 12"),
            ("a partial frame on the line", None, CHAIN_LOG + ["99 ms recv 02 03"], 2, "partial frame"),
            ("a wrong exit status", None, None, 0, "exit status 0, expected 2"),
        ]
        for name, results, log, status, finding in cases:
            with self.subTest(name):
                v = run(results, log, status)
                self.assertTrue(any(finding in p for p in v.problems), v.problems)

    def test_a_result_with_several_findings_is_one_wrong_result(self):
        # As a timed-out answer shows: no answer frame, no value, ok false.
        v = run(with_result(0, ok=False, value=None, frames=RESULTS[0]["frames"][:1]))
        self.assertEqual((v.counts["problems"], v.counts["wrong results"]), (3, 1))
        v = run(with_result(10, ok=False))  # the last line
        self.assertEqual((v.counts["problems"], v.counts["wrong results"]), (1, 1))



# Through the chain service: the same 3 cards, a line that fails while the
# broker is away, the line taken away in the middle of an exchange and a
# fresh chain (every relay off) brought back under its name.
SERVICE_COMMANDS = [
    "on 2 8",
    "toggle 0x0f",       # a broadcast: the service reads every card after it
    "status 2",          # the broker is away: nothing sent
    "status 2",
    "on 1 9",            # a usage error, refused by the service
    "set 1 0x55",        # the line goes after the chain has the frame
    "set 1 0x55",        # refused at once: the chain is offline
    "set 1 0x55",        # on the fresh chain
    "status 1",
    "setup",             # the service's own SETUP shown again
]


def f(command, address, data):
    return [command, address, data, command ^ address ^ data]


def read(card, relays):
    return [("recv", f(2, card, 0)), ("sent", f(253, card, relays))]


def opened(relays):
    """The service's SETUP and its read of every card."""
    return [("recv", OPENING[0])] + [("sent", a) for a in OPENING[1:]] + [
        x for card, r in enumerate(relays, start=1) for x in read(card, r)]


def log(exchanges):
    return ["relaysim: 3 cards on /dev/pts/9"] + [
        "%d ms %s %s" % (i, d, " ".join("%02X" % b for b in fr)) for i, (d, fr) in enumerate(exchanges)]


CHAIN_1 = opened([0, 0, 0]) + [
    ("recv", f(6, 2, 128)), ("sent", f(249, 2, 128)),
    ("recv", f(8, 0, 15)), ("sent", f(8, 0, 15)),
] + read(1, 0x0F) + read(2, 0x8F) + read(3, 0x0F) + read(2, 0x8F) + [
    ("recv", f(3, 1, 0x55)),                  # and nothing more: the line is gone
]
CHAIN_2 = opened([0, 0, 0]) + [
    ("recv", f(3, 1, 0x55)), ("sent", f(252, 1, 0x55)),
] + read(1, 0x55)


def refused(line, command, by="morvaned"):
    r = result(line, command, ok=False)
    r["errorDetails"] = [{"location": by, "code": None, "text": "chain soak is offline"}]
    return r


SERVICE_RESULTS = [
    result(1, "on", [f(6, 2, 128), f(249, 2, 128)], 128),
    result(2, "toggle", [f(8, 0, 15), f(8, 0, 15)]),
    refused(3, None, by="relayctl"),
    result(4, "status", [f(2, 2, 0), f(253, 2, 0x8F)], 0x8F),
    refused(5, "on", by="CommandLine"),
    result(6, "set", [f(3, 1, 0x55)], ok=False),
    refused(7, "set"),
    result(8, "set", [f(3, 1, 0x55), f(252, 1, 0x55)], 0x55),
    result(9, "status", [f(2, 1, 0), f(253, 1, 0x55)], 0x55),
    result(10, "setup", OPENING, 3),
]


def serve(results=None, chains=None, exit_status=2):
    lines = [json.dumps(r) if isinstance(r, dict) else r
             for r in (SERVICE_RESULTS if results is None else results)]
    logs = [log(c) for c in ((CHAIN_1, CHAIN_2) if chains is None else chains)]
    return checker.check_service(3, SERVICE_COMMANDS, lines, logs, exit_status)


def with_service_result(index, **changes):
    spoilt = [dict(r) for r in SERVICE_RESULTS]
    spoilt[index].update(changes)
    return spoilt


class ThroughTheService(unittest.TestCase):
    def test_a_sound_run_passes_with_each_failure_where_it_belongs(self):
        v = serve()
        self.assertEqual(v.problems, [])
        self.assertEqual(v.failed, [(3, "not sent"), (6, "as the line went"), (7, "not sent")])
        self.assertEqual((v.counts["ok"], v.counts["refused as expected"]), (6, 1))
        # Two openings of four frames each, and the reads after the toggle.
        self.assertEqual(v.counts["service frames"], 11)
        self.assertEqual(v.counts["final relays"], [0x55, 0, 0])

    def test_a_frame_lost_with_the_line_is_not_sent_and_not_the_next_chains(self):
        # The chain never had line 6's frame; line 8's identical frame on the
        # chain brought back is not line 6's to claim.
        v = serve(chains=(CHAIN_1[:-1], CHAIN_2))
        self.assertEqual(v.problems, [])
        self.assertEqual(v.failed, [(3, "not sent"), (6, "not sent"), (7, "not sent")])

    def test_each_fault_is_found(self):
        twice = CHAIN_1[:13] + CHAIN_1[11:]      # `on 2 8` received twice
        cases = [
            ("ok, but the chain never had it", None, (CHAIN_1, CHAIN_2[:-4] + CHAIN_2[-2:]),
             "line 8: 'set 1 0x55' reported ok, but the chain never received"),
            ("a command done twice", None, (twice, CHAIN_2), "for no result that was ok"),
            ("a line reported failed without frames that the chain did",
             None, (CHAIN_1[:-3] + read(2, 0x8F) + CHAIN_1[-3:], CHAIN_2), "for no result that was ok"),
            ("a line reported failed that the chain did and answered",
             with_service_result(3, ok=False, value=None, frames=SERVICE_RESULTS[3]["frames"][:1]), None,
             "line 4: 'status 2' reported failed"),
            ("a failure showing another frame sent",
             with_service_result(5, frames=[{"direction": "sent", "bytes": f(2, 1, 0)}]), None, "failed showing"),
            # What a model carried over from the chain that went would read.
            ("a chain brought back with the old relays", None,
             (CHAIN_1, opened([0x55, 0x8F, 0x0F]) + CHAIN_2[11:]), "the cards' model gives"),
            ("a chain that answers against the cards", None,
             (CHAIN_1[:-3] + read(2, 0x8E) + CHAIN_1[-1:], CHAIN_2), "the cards' model gives"),
            ("a wrong value", with_service_result(8, value=0), None, "value 0, expected 85"),
            ("a read of the service's cut short inside the chain", None,
             (CHAIN_1[:19] + CHAIN_1[21:], CHAIN_2), "for no result that was ok"),
            ("a result lost", SERVICE_RESULTS[:3] + SERVICE_RESULTS[4:], None, "line 4: no result"),
            ("a usage error carried out", with_service_result(4, ok=True), None, "must be refused"),
            ("a wrong exit status", None, None, "exit status 1, expected 2"),
        ]
        for name, results, chains, finding in cases:
            with self.subTest(name):
                v = serve(results, chains, 1 if name == "a wrong exit status" else 2)
                self.assertTrue(any(finding in p for p in v.problems), v.problems)


    def test_the_lines_reads_and_the_services_are_told_apart(self):
        # Three `status` lines in a row read cards 1 to 3 as the service's
        # run of reads does; after the broadcast the service's run comes
        # first, then the lines' own.
        commands = ["status 1", "status 2", "status 3", "toggle 1", "status 1", "status 2"]
        lines = [json.dumps(r) for r in [
            result(1, "status", [f(2, 1, 0), f(253, 1, 0)], 0),
            result(2, "status", [f(2, 2, 0), f(253, 2, 0)], 0),
            result(3, "status", [f(2, 3, 0), f(253, 3, 0)], 0),
            result(4, "toggle", [f(8, 0, 1), f(8, 0, 1)]),
            result(5, "status", [f(2, 1, 0), f(253, 1, 1)], 1),
            result(6, "status", [f(2, 2, 0), f(253, 2, 1)], 1),
        ]]
        chain = opened([0, 0, 0]) + read(1, 0) + read(2, 0) + read(3, 0) + [
            ("recv", f(8, 0, 1)), ("sent", f(8, 0, 1))] + read(1, 1) + read(2, 1) + read(3, 1) + read(1, 1)
        cases = [
            ("sound", chain + read(2, 1), None, (6, 7)),
            ("a line's read missing", chain, "line 6: 'status 2' reported ok, but the chain never received", None),
            ("a read of no one's", chain + read(2, 1) + read(3, 1), "for no result that was ok", None),
        ]
        for name, exchanges, finding, counts in cases:
            with self.subTest(name):
                v = checker.check_service(3, commands, lines, [log(exchanges)], 0)
                if finding is None:
                    self.assertEqual(v.problems, [])
                    self.assertEqual((v.counts["ok"], v.counts["service frames"]), counts)
                else:
                    self.assertTrue(any(finding in p for p in v.problems), v.problems)


    def test_a_batch_of_nothing_but_reads(self):
        # As a program that polls its cards does: with no other frame to
        # hold on to, the reads are shared out a window at a time.
        count = 300
        commands = ["status %d" % (1 + i % 3) for i in range(count)]
        lines = [json.dumps(result(i + 1, "status", [f(2, 1 + i % 3, 0), f(253, 1 + i % 3, 0)], 0))
                 for i in range(count)]
        reads = [x for i in range(count) for x in read(1 + i % 3, 0)]
        cases = [
            ("sound", reads, None),
            ("one read missing", reads[:400] + reads[402:], "reported ok, but the chain never received"),
            ("one read twice", reads[:400] + reads[398:], "for no result that was ok"),
        ]
        for name, exchanges, finding in cases:
            with self.subTest(name):
                v = checker.check_service(3, commands, lines, [log(opened([0, 0, 0]) + exchanges)], 0)
                if finding is None:
                    self.assertEqual(v.problems, [])
                    self.assertEqual(v.counts["ok"], count)
                else:
                    self.assertTrue(any(finding in p for p in v.problems), v.problems[:3])


if __name__ == "__main__":
    unittest.main()
