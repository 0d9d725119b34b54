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


if __name__ == "__main__":
    unittest.main()
