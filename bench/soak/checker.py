"""Judges a soak run: every result of a `relayctl --json -` batch against
what its input line implies for a chain of cards, and the chain's own log of
the frames it received and sent against those results.

The cards are modelled here from the protocol alone, on purpose apart from
Simulator/ and from relayctl: a fault shared by the simulator and the driver
must not pass as agreement.

    checker.py --cards 3 --commands FILE --results FILE [--chain-log FILE] [--exit-status N]
    checker.py --service --cards 3 --commands FILE --results FILE --chain-log FILE... [--exit-status N]

With --service the batch went through the chain service, and each
--chain-log is the log of one chain in turn (the line taken away and a
fresh chain brought back under its name).

Prints one JSON object with the counts and the first problems found; exit
status 0 when nothing was wrong, 1 otherwise.
"""

import argparse
import json
import re
import sys

NOP, SETUP, GET_PORT, SET_PORT, GET_OPTION, SET_OPTION, SET_SINGLE, DEL_SINGLE, TOGGLE = range(9)
COMMAND_CODES = {
    "NO_OPERATION": NOP, "SETUP": SETUP, "GET_PORT": GET_PORT, "SET_PORT": SET_PORT,
    "GET_OPTION": GET_OPTION, "SET_OPTION": SET_OPTION, "SET_SINGLE": SET_SINGLE,
    "DEL_SINGLE": DEL_SINGLE, "TOGGLE": TOGGLE,
}
CARD_VERSION = 0x10
LINE_LIMIT = 1024


def frame(command, address, data):
    return (command, address, data, command ^ address ^ data)


class Chain:
    """Cards 1..N on one line, as the host sees them through the first."""

    def __init__(self, cards):
        self.relays = [0] * cards
        self.options = [0] * cards
        self.address = [None] * cards  # none before the first SETUP

    def exchange(self, sent):
        """The frames that come back for one frame sent. relayctl completes
        every checksum and sends no command above TOGGLE, so the cards'
        answers to such frames are not modelled."""
        answers = []
        moving = sent
        for k in range(len(self.relays)):
            command, address, data, _ = moving
            if command == SETUP:
                self.address[k] = address
                answers.append(frame(0xFE, address, CARD_VERSION))
                moving = frame(SETUP, (address + 1) & 0xFF, 0)
            elif self.address[k] is None:
                continue
            elif address == 0:
                if not self.options[k] & 1:
                    self.act(k, command, data)
                if self.options[k] & 2:
                    return answers
            elif address == self.address[k]:
                answers.append(frame(0xFF - command, address, self.act(k, command, data)))
                return answers
        answers.append(moving)
        return answers

    def act(self, k, command, data):
        """Carries out a command on card k; the data byte of its answer."""
        if command == SET_PORT:
            self.relays[k] = data
        elif command == SET_SINGLE:
            self.relays[k] |= data
        elif command == DEL_SINGLE:
            self.relays[k] &= ~data & 0xFF
        elif command == TOGGLE:
            self.relays[k] ^= data
        elif command == SET_OPTION:
            self.options[k] = data & 3
        if command == NOP:
            return 0
        if command in (GET_OPTION, SET_OPTION):
            return self.options[k]
        return self.relays[k]


class Usage(Exception):
    pass


def number(word, low=0, high=255):
    if re.fullmatch(r"0|[1-9][0-9]*", word):
        value = int(word)
    elif re.fullmatch(r"0[xX][0-9a-fA-F]+", word):
        value = int(word[2:], 16)
    elif re.fullmatch(r"0[bB][01]+", word):
        value = int(word[2:], 2)
    else:
        raise Usage("not a number: %r" % word)
    if not low <= value <= high:
        raise Usage("out of range: %r" % word)
    return value


def parse(text):
    """(command name, frame to send, whether the answer's data is the value).

    Raises Usage for a line relayctl must refuse without sending."""
    if len(text) > LINE_LIMIT:
        raise Usage("line too long")
    words = text.split()
    if not words:
        raise Usage("empty")
    name, args = words[0], words[1:]

    def want(n):
        if len(args) != n:
            raise Usage("%s takes %d arguments" % (name, n))

    if name in ("setup", "SETUP"):
        want(0)
        return "setup", frame(SETUP, 1, 0), "highest"
    if name in ("on", "off"):
        want(2)
        mask = 1 << (number(args[1], 1, 8) - 1)
        return name, frame(SET_SINGLE if name == "on" else DEL_SINGLE, number(args[0]), mask), "card"
    if name in ("all-on", "all-off"):
        if len(args) > 1:
            raise Usage("too many arguments")
        address = number(args[0]) if args else 0
        return name, frame(SET_PORT, address, 0xFF if name == "all-on" else 0), "card"
    if name in ("toggle", "TOGGLE"):
        if len(args) not in (1, 2):
            raise Usage("toggle takes 1 or 2 arguments")
        address = number(args[0]) if len(args) == 2 else 0
        return "toggle", frame(TOGGLE, address, number(args[-1])), "card"
    if name in ("set", "SET_PORT"):
        want(2)
        return "set", frame(SET_PORT, number(args[0]), number(args[1])), "card"
    if name in ("status", "GET_PORT"):
        want(1)
        return "status", frame(GET_PORT, number(args[0]), 0), "query"
    if name in ("set-options", "SET_OPTION"):
        want(2)
        return "set-options", frame(SET_OPTION, number(args[0]), number(args[1], 0, 3)), None
    if name in ("options", "GET_OPTION"):
        want(1)
        return "options", frame(GET_OPTION, number(args[0]), 0), "query"
    if name == "send":
        want(3)
        command = COMMAND_CODES.get(args[0])
        if command is None:
            command = number(args[0], 0, 8)
        return "send", frame(command, number(args[1]), number(args[2])), None
    raise Usage("unknown command %r" % name)


def expected_value(kind, sent, answers, highest):
    if kind == "highest":
        return highest
    if kind == "query" or (kind == "card" and sent[1] != 0):
        return answers[0][2]
    return None


class Verdict:
    def __init__(self):
        self.problems = []
        self.counts = {"lines": 0, "results": 0, "lost": 0, "extra results": 0, "wrong results": 0,
                       "problems": 0, "ok": 0, "refused as expected": 0}

    def problem(self, text):
        if len(self.problems) < 50:
            self.problems.append(text)
        self.counts["problems"] += 1


class Results:
    """The results in order, each parsed once; a line that is not JSON is
    a problem of its own."""

    def __init__(self, lines, verdict):
        self.lines, self.v, self.pending = iter(lines), verdict, None

    def peek(self):
        while self.pending is None:
            raw = next(self.lines, None)
            if raw is None:
                return None
            self.v.counts["results"] += 1
            try:
                self.pending = json.loads(raw)
            except ValueError as e:
                self.v.problem("a result that is not JSON (%s): %.120s" % (e, raw))
                continue
            if not isinstance(self.pending.get("line"), int):
                self.v.problem("a result without a line number: %.120s" % raw)
                self.pending = None
        return self.pending

    def take(self):
        got, self.pending = self.pending, None
        return got


def check(cards, commands, results, chain_log=None, exit_status=None):
    """commands: the input lines; results: the output lines (text);
    chain_log: the chain's log lines; judged in one pass each."""
    v = Verdict()
    chain = Chain(cards)
    opening = chain.exchange(frame(SETUP, 1, 0))
    highest = opening[-1][1] - 1 if opening and opening[-1][0] == SETUP else 0
    wire_sent = bytearray(frame(SETUP, 1, 0))
    wire_received = bytearray(b"".join(bytes(a) for a in opening))
    worst = 0
    pending = Results(results, v)
    before = 0  # findings before the line judged last

    for number_, text in enumerate(commands, start=1):
        stripped = text.rstrip("\n").strip()
        if not stripped or stripped.startswith("#"):
            continue
        v.counts["lines"] += 1
        if before != v.counts["problems"]:
            v.counts["wrong results"] += 1
        before = v.counts["problems"]
        # Results come in the input's order: one for an earlier line is
        # one too many, one for a later line means this line's was lost.
        while pending.peek() is not None and pending.peek()["line"] < number_:
            v.counts["extra results"] += 1
            v.problem("line %d: a second or misplaced result for line %d" % (number_, pending.take()["line"]))
        if pending.peek() is None or pending.peek()["line"] > number_:
            v.counts["lost"] += 1
            v.problem("line %d: no result" % number_)
            got = None
        else:
            got = pending.take()
        try:
            name, sent, kind = parse(stripped)
        except Usage:
            worst = max(worst, 2)
            if got is not None:
                if got.get("ok") is not False or got.get("frames") != []:
                    v.problem("line %d: %r must be refused without a frame; got ok=%r, %d frames"
                              % (number_, stripped, got.get("ok"), len(got.get("frames") or [])))
                else:
                    v.counts["refused as expected"] += 1
            continue
        address = sent[1]
        if address > highest:
            worst = max(worst, 1)
            if got is not None:
                if got.get("ok") is not False or got.get("frames") != []:
                    v.problem("line %d: card %d is not on the chain; got ok=%r, %d frames"
                              % (number_, address, got.get("ok"), len(got.get("frames") or [])))
                else:
                    v.counts["refused as expected"] += 1
            continue
        if name == "setup":
            # A batch sends SETUP once, when it opens the port; its `setup`
            # lines show that exchange again and put nothing on the wire.
            answers = opening
            v.counts["setup lines shown from the opening"] = v.counts.get("setup lines shown from the opening", 0) + 1
        else:
            # The chain carries the command out whether or not its result
            # reached us: the states of later lines depend on it.
            answers = chain.exchange(sent)
            wire_sent += bytes(sent)
            for a in answers:
                wire_received += bytes(a)
        if got is None:
            continue
        if got.get("command") != name:
            v.problem("line %d: command %r, expected %r" % (number_, got.get("command"), name))
        want_frames = [("sent", sent)] + [("received", a) for a in answers]
        got_frames = [(f.get("direction"), tuple(f.get("bytes") or ())) for f in got.get("frames") or []]
        if got_frames != want_frames:
            v.problem("line %d: %r frames %s, expected %s" % (number_, stripped, fmt(got_frames), fmt(want_frames)))
        if any(f.get("refused") for f in got.get("frames") or []):
            v.problem("line %d: a frame marked refused" % number_)
        want_value = expected_value(kind, sent, answers, highest)
        if got.get("value") != want_value:
            v.problem("line %d: %r value %r, expected %r" % (number_, stripped, got.get("value"), want_value))
        if got.get("highestAddress") != highest:
            v.problem("line %d: highestAddress %r, expected %r" % (number_, got.get("highestAddress"), highest))
        if got.get("ok") is not True:
            v.problem("line %d: %r ok=%r, errors %r" % (number_, stripped, got.get("ok"), got.get("errors")))
        else:
            v.counts["ok"] += 1
    if before != v.counts["problems"]:
        v.counts["wrong results"] += 1
    while pending.peek() is not None:
        v.counts["extra results"] += 1
        v.problem("a result beyond the input's lines, for line %d" % pending.take()["line"])

    v.counts["frames sent"] = len(wire_sent) // 4
    v.counts["frames received"] = len(wire_received) // 4
    v.counts["bytes sent"] = len(wire_sent)
    v.counts["bytes received"] = len(wire_received)
    v.counts["final relays"] = list(chain.relays)
    v.counts["final options"] = list(chain.options)
    if exit_status is not None and exit_status != worst:
        v.problem("exit status %d, expected %d" % (exit_status, worst))
    if chain_log is not None:
        check_chain_log(v, chain_log, wire_sent, wire_received)
    return v


LOG_LINE = re.compile(r"^\d+ ms (recv|sent) ((?:[0-9A-F]{2} ?)+)$")


def check_chain_log(v, lines, wire_sent, wire_received):
    """The chain's log holds each frame the host sent once, in order, and
    each answer it gave: a frame received twice is a command done twice."""
    seen = {"recv": bytearray(), "sent": bytearray()}
    for line in lines:
        m = LOG_LINE.match(line.rstrip("\n"))
        if not m:
            if not re.match(r"relaysim: \d+ cards on ", line):
                v.problem("chain log: %.120s" % line.rstrip())
            continue
        data = bytes(int(b, 16) for b in m.group(2).split())
        if len(data) != 4:
            v.problem("chain log: a partial frame: %s" % line.rstrip())
            continue
        seen[m.group(1)] += data
    v.counts["chain received"] = len(seen["recv"]) // 4
    v.counts["chain sent"] = len(seen["sent"]) // 4
    v.counts["chain received beyond the results"] = max(0, v.counts["chain received"] - v.counts["frames sent"])
    for what, got, want in (("received", seen["recv"], wire_sent), ("sent", seen["sent"], wire_received)):
        if got == want:
            continue
        first = next((i for i in range(0, min(len(got), len(want)), 4) if got[i:i + 4] != want[i:i + 4]),
                     min(len(got), len(want)))
        v.problem("chain %s %d frames, the results imply %d; first difference at frame %d: %s against %s"
                  % (what, len(got) // 4, len(want) // 4, first // 4 + 1,
                     fmt1(got[first:first + 4]) or "none", fmt1(want[first:first + 4]) or "none"))


SETUP_FRAME = frame(SETUP, 1, 0)


class Exchange:
    """One frame the chain received and the answers it sent after it."""

    def __init__(self, instance, sent):
        self.instance, self.sent, self.answers = instance, sent, []
        self.model = None  # the answers the cards' model gives
        self.vanished = False  # the last exchange of a chain that was then taken away


def chain_exchanges(v, logs, cards):
    """The exchanges of every chain in turn (a line taken away and brought
    back is a fresh chain of cards: unaddressed, every relay off), each
    checked against the model run over everything that chain received."""
    found = []
    for instance, lines in enumerate(logs):
        mine = []
        for line in lines:
            m = LOG_LINE.match(line.rstrip("\n"))
            if not m:
                if not re.match(r"relaysim: \d+ cards on ", line):
                    v.problem("chain %d log: %.120s" % (instance + 1, line.rstrip()))
                continue
            data = tuple(int(b, 16) for b in m.group(2).split())
            if len(data) != 4:
                v.problem("chain %d log: a partial frame: %s" % (instance + 1, line.rstrip()))
                continue
            if m.group(1) == "recv":
                mine.append(Exchange(instance, data))
            elif mine:
                mine[-1].answers.append(data)
            else:
                v.problem("chain %d sent %s before it received anything" % (instance + 1, fmt1(data)))
        model = Chain(cards)
        for e in mine:
            e.model = model.exchange(e.sent)
        if mine and instance < len(logs) - 1:
            mine[-1].vanished = True
        for e in mine:
            # The line can go between a frame and its answers.
            cut = e.vanished and e.answers == e.model[:len(e.answers)]
            if e.answers != e.model and not cut:
                v.problem("chain %d answered %s with %s; the cards' model gives %s"
                          % (instance + 1, fmt1(e.sent), fmt(("sent", a) for a in e.answers),
                             fmt(("sent", a) for a in e.model)))
        found += mine
    return found


class Claim:
    """A line whose frame went out as its result tells: ok (it must be one
    exchange of the chain), or failed showing its frame sent (it may be)."""

    def __init__(self, number, text, name, sent, kind, got, ok):
        self.number, self.text, self.name, self.sent, self.kind, self.got, self.ok = \
            number, text, name, sent, kind, got, ok
        self.exchange = None


class Wire:
    """The chains' exchanges, claimed in order by the results. The service
    puts frames of its own between the results' frames: a SETUP followed by
    a read of every card when it opens the line, and a read of every card
    (GET_PORT 1..N in a row) after a broadcast, a composed frame, and now and
    then; a run cut short is one only where its chain was taken away. A
    read changes nothing, so a `status` line's read and the service's reads
    of the same card look alike: the reads between two other frames are
    shared out between the lines' and whole runs of the service's so that as
    few as possible are left over."""

    LOOKAHEAD = 256

    def __init__(self, exchanges, highest, v):
        self.ex, self.v = exchanges, v
        self.reads = [frame(GET_PORT, k, 0) for k in range(1, highest + 1)]
        self.at = 0
        self.pending = []  # the read lines since the last other frame claimed
        self.service = 0
        self.unclaimed = 0

    def is_read(self, sent):
        return sent in self.reads

    def run(self, i, end):
        """The length of the service's own run at i (before end), 0 if none."""
        ex = self.ex
        want = ([SETUP_FRAME] if ex[i].sent == SETUP_FRAME else []) + self.reads
        n = 0
        while n < len(want) and i + n < end and ex[i + n].instance == ex[i].instance and ex[i + n].sent == want[n]:
            n += 1
        return n if n == len(want) or (n and ex[i + n - 1].vanished) else 0

    def add(self, claim):
        if self.is_read(claim.sent):
            self.pending.append(claim)
            return
        had = self.ex[self.at - 1].instance if self.at else 0
        j = self.at
        limit = min(len(self.ex), self.at + self.LOOKAHEAD)
        while j < limit:
            e = self.ex[j]
            if e.sent == claim.sent:
                break
            if not claim.ok and not self.is_read(e.sent) and e.sent != SETUP_FRAME:
                return  # a failed line claims only the next frame that is not a read
            j += 1
        else:
            return
        if not claim.ok and self.ex[j].instance != had:
            # The same frame on the chain brought back is a later line's.
            return
        self.share(self.at, j)
        claim.exchange = self.ex[j]
        self.at = j + 1

    def finish(self):
        self.share(self.at, len(self.ex))
        self.at = len(self.ex)

    def share(self, start, end):
        """Shares the exchanges start..end out between the pending read
        lines and the service's runs; what is left over is a finding. A long
        stretch (thousands of reads with no other frame between) is shared
        out a window at a time, each window's first half kept."""
        reads = self.pending
        self.pending = []
        p0 = r0 = 0
        window = 60
        while True:
            rest = reads[r0:]
            final = len(rest) <= window or (end - start - p0 + 1) * (len(rest) + 1) <= 40_000
            chunk = rest if final else rest[:window]
            stop = end if final else min(end, start + p0 + 2 * window + 16)
            step = self.weigh(start + p0, stop, chunk, final)
            p, r = self.follow(start + p0, stop - start - p0, chunk, step, len(chunk) if final else window // 2)
            p0, r0 = p0 + p, r0 + r
            if final:
                return

    def weigh(self, start, end, reads, final):
        """step[p][r]: the cheapest way on from ex[start + p] and reads[r],
        in findings. Outside the last window, what is after the window's
        reads is the next window's, and costs nothing here."""
        ex = self.ex
        n, m = end - start, len(reads)
        INF = float("inf")
        cost = [[INF] * (m + 1) for _ in range(n + 1)]
        step = [[None] * (m + 1) for _ in range(n + 1)]
        for p in range(n, -1, -1):
            for r in range(m, -1, -1):
                if (p == n or not final) and r == m:
                    cost[p][r] = 0
                    continue
                # In this order where findings tie: the line's own exchange
                # before the service's, a finding on the line before one on
                # the wire.
                options = []
                if r < m and p < n and ex[start + p].sent == reads[r].sent:
                    done = 0 if reads[r].ok or ex[start + p].vanished else 1
                    options.append((done + cost[p + 1][r + 1], "claimed", 1))
                if p < n:
                    length = self.run(start + p, end)
                    if length:
                        options.append((cost[p + length][r], "service", length))
                if r < m:
                    # A read line that was ok and has no exchange is a finding;
                    # one that failed has simply not reached the chain.
                    options.append(((1 if reads[r].ok else 0) + cost[p][r + 1], "not received", 0))
                if p < n:
                    options.append((1 + cost[p + 1][r], "left over", 1))
                best = min(options, key=lambda o: o[0])
                cost[p][r], step[p][r] = best[0], best
        return step

    def follow(self, start, n, reads, step, until):
        """Takes the steps from the start until `until` reads are placed
        (and, for the last window, every exchange); how far it went."""
        p = r = 0
        while r < until or (until == len(reads) and p < n and step[p][r] is not None):
            _, how, length = step[p][r]
            if how == "service":
                self.service += length
                p += length
            elif how == "left over":
                self.unclaimed += 1
                self.v.problem("%s: the chain received %s for no result that was ok: done twice, or done for "
                               "a line reported failed"
                               % ("before line %d" % reads[r].number if r < len(reads) else "after line %s" % (
                                   reads[-1].number if reads else "?"), fmt1(self.ex[start + p].sent)))
                p += 1
            elif how == "not received":
                r += 1
            else:
                reads[r].exchange = self.ex[start + p]
                p += 1
                r += 1
        return p, r


def from_service(got):
    return any(d.get("location") == "morvaned" for d in got.get("errorDetails") or [])


def check_service(cards, commands, results, chain_logs, exit_status=None):
    """Judges a batch run through the chain service, where the broker may
    restart and the line vanish and come back (a fresh chain on each log of
    chain_logs). A line may fail only where it did not reach the chain, or
    where the chain it reached was taken away in that very exchange; every
    ok result must be an exchange the chain really had, once, with the
    answers the cards give."""
    v = Verdict()
    v.counts.update({"failed, not sent": 0, "failed as the line went": 0, "service frames": 0,
                     "done twice or done though failed": 0})
    v.failed = []  # (line, how)
    opening = Chain(cards).exchange(SETUP_FRAME)
    highest = opening[-1][1] - 1 if opening and opening[-1][0] == SETUP else 0
    wire = Wire(chain_exchanges(v, chain_logs, cards), highest, v)
    worst = 0
    pending = Results(results, v)
    claims = []
    bad = set()

    def problem(number, text):
        bad.add(number)
        v.problem(text)

    def not_sent(number):
        v.counts["failed, not sent"] += 1
        v.failed.append((number, "not sent"))

    for number_, text in enumerate(commands, start=1):
        stripped = text.rstrip("\n").strip()
        if not stripped or stripped.startswith("#"):
            continue
        v.counts["lines"] += 1
        while pending.peek() is not None and pending.peek()["line"] < number_:
            v.counts["extra results"] += 1
            problem(number_, "line %d: a second or misplaced result for line %d" % (number_, pending.take()["line"]))
        if pending.peek() is None or pending.peek()["line"] > number_:
            v.counts["lost"] += 1
            problem(number_, "line %d: no result" % number_)
            continue
        got = pending.take()
        got_frames = [(f.get("direction"), tuple(f.get("bytes") or ())) for f in got.get("frames") or []]
        if got.get("ok") is not True:
            worst = max(worst, 1)
        try:
            name, sent, kind = parse(stripped)
        except Usage:
            if got.get("ok") is not False or got_frames:
                problem(number_, "line %d: %r must be refused without a frame; got ok=%r, %d frames"
                        % (number_, stripped, got.get("ok"), len(got_frames)))
            elif from_service(got):
                not_sent(number_)
            else:
                worst = 2
                v.counts["refused as expected"] += 1
            continue
        if sent[1] > highest:
            if got.get("ok") is not False or got_frames:
                problem(number_, "line %d: card %d is not on the chain; got ok=%r, %d frames"
                        % (number_, sent[1], got.get("ok"), len(got_frames)))
            elif from_service(got):
                not_sent(number_)
            else:
                v.counts["refused as expected"] += 1
            continue
        ok = got.get("ok") is True
        if ok and got.get("command") != name:
            problem(number_, "line %d: command %r, expected %r" % (number_, got.get("command"), name))
        if not ok and got_frames and got_frames[0] != ("sent", sent):
            problem(number_, "line %d: %r failed showing %s sent" % (number_, stripped, fmt(got_frames[:1])))
        if name == "setup" or (not ok and not got_frames):
            # A result without frames says nothing went out; if something
            # did, no result claims it and the wire shows it. A `setup` line
            # shows the service's own SETUP and sends nothing.
            if not ok:
                not_sent(number_)
            else:
                check_answered(v, problem, number_, stripped, got, got_frames, sent, kind, opening, highest)
            continue
        c = Claim(number_, stripped, name, sent, kind, got, ok)
        claims.append(c)
        wire.add(c)
    while pending.peek() is not None:
        v.counts["extra results"] += 1
        problem(None, "a result beyond the input's lines, for line %d" % pending.take()["line"])
    wire.finish()

    for c in claims:
        e = c.exchange
        if not c.ok:
            if e is None:
                not_sent(c.number)
            elif e.vanished:
                v.counts["failed as the line went"] += 1
                v.failed.append((c.number, "as the line went"))
            else:
                problem(c.number, "line %d: %r reported failed (%s), but the chain received it and answered %s"
                        % (c.number, c.text, "; ".join(c.got.get("errors") or []),
                           fmt(("sent", a) for a in e.answers)))
        elif e is None:
            problem(c.number, "line %d: %r reported ok, but the chain never received %s"
                    % (c.number, c.text, fmt1(c.sent)))
        else:
            got_frames = [(f.get("direction"), tuple(f.get("bytes") or ())) for f in c.got.get("frames") or []]
            check_answered(v, problem, c.number, c.text, c.got, got_frames, c.sent, c.kind, e.model, highest)
    v.failed.sort()
    v.counts["wrong results"] = len(bad) + wire.unclaimed
    v.counts["service frames"] = wire.service
    v.counts["done twice or done though failed"] = wire.unclaimed
    v.counts["chain received"] = len(wire.ex)
    v.counts["frames received"] = sum(len(e.answers) for e in wire.ex)
    v.counts["bytes received"] = 4 * v.counts["frames received"]
    v.counts["bytes sent"] = 4 * len(wire.ex)
    v.counts["chains"] = len(chain_logs)
    v.counts["final relays"], v.counts["final options"] = final_states(wire.ex, cards, len(chain_logs) - 1)
    if exit_status is not None and exit_status != worst:
        v.problem("exit status %d, expected %d" % (exit_status, worst))
    return v


def check_answered(v, problem, number, text, got, got_frames, sent, kind, answers, highest):
    """An ok result against the answers its exchange had."""
    want_frames = [("sent", sent)] + [("received", a) for a in answers]
    if got_frames != want_frames:
        problem(number, "line %d: %r frames %s, expected %s" % (number, text, fmt(got_frames), fmt(want_frames)))
    want_value = expected_value(kind, sent, answers, highest)
    if got.get("value") != want_value:
        problem(number, "line %d: %r value %r, expected %r" % (number, text, got.get("value"), want_value))
    if got.get("highestAddress") != highest:
        problem(number, "line %d: highestAddress %r, expected %r" % (number, got.get("highestAddress"), highest))
    v.counts["ok"] += 1


def final_states(exchanges, cards, last):
    """The relays and options of the last chain, as its cards' model has them."""
    model = Chain(cards)
    for e in exchanges:
        if e.instance == last:
            model.exchange(e.sent)
    return list(model.relays), list(model.options)


def fmt1(f):
    return " ".join("%02X" % b for b in f)


def fmt(frames):
    return "[" + ", ".join("%s %s" % (d, fmt1(f)) for d, f in frames) + "]"


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--cards", type=int, required=True)
    p.add_argument("--commands", required=True)
    p.add_argument("--results", required=True)
    p.add_argument("--chain-log", action="append", default=[])
    p.add_argument("--exit-status", type=int)
    p.add_argument("--service", action="store_true", help="the batch went through the chain service")
    a = p.parse_args()
    if not a.service and len(a.chain_log) > 1:
        p.error("one --chain-log without --service")
    with open(a.commands, encoding="utf-8") as commands, open(a.results, encoding="utf-8") as results:
        logs = [open(path, encoding="utf-8", errors="replace") for path in a.chain_log]
        if a.service:
            v = check_service(a.cards, commands, results, logs, a.exit_status)
        else:
            v = check(a.cards, commands, results, logs[0] if logs else None, a.exit_status)
        for log in logs:
            log.close()
    found = {"counts": v.counts, "problems": v.problems}
    if a.service:
        found["failed"] = v.failed
    json.dump(found, sys.stdout, indent=1)
    print()
    return 1 if v.problems else 0


if __name__ == "__main__":
    sys.exit(main())
