#!/usr/bin/env python3
"""One relay switched from Python: morvane's chain.on(card, relay) against
python3-serial writing the same frame and reading the 4-byte answer, on the
same simulated chain, in the same run. The two take turns in blocks (each
holds the port exclusively while it measures), so that a change of the
machine's load falls on both.

    PYTHONPATH=build/python python/benchmark/chain_on.py [--relaysim build/bin/relaysim] [--samples 60]

Prints the median of each, in milliseconds, and their difference.
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time

import serial

import morvane


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--relaysim", default="build/bin/relaysim")
    parser.add_argument("--samples", type=int, default=60, help="of each, at least 30 (default 60)")
    parser.add_argument("--block", type=int, default=10, help="samples of one before the other takes its turn")
    args = parser.parse_args()
    if args.samples < 30:
        parser.error("--samples: at least 30")

    with tempfile.TemporaryDirectory() as tmp:
        os.environ["MORVANE_LOCK_DIR"] = tmp
        sim = subprocess.Popen([args.relaysim, "--cards", "3"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
        try:
            line = sim.stdout.readline().strip()
            # SET_SINGLE, card 1, relay 1; the card answers 249, 1, relays.
            frame = bytes([6, 1, 1, 6 ^ 1 ^ 1])
            driver, python = [], []
            while len(driver) < args.samples:
                with morvane.Chain(line) as chain:
                    chain.on(1, 1)  # the first exchange after an open is not the one measured
                    for _ in range(args.block):
                        started = time.perf_counter()
                        chain.on(1, 1)
                        driver.append(time.perf_counter() - started)
                with serial.Serial(line, 19200, timeout=0.45) as port:
                    port.write(frame)
                    port.read(4)
                    for _ in range(args.block):
                        started = time.perf_counter()
                        port.write(frame)
                        answer = port.read(4)
                        python.append(time.perf_counter() - started)
                        assert answer[0] == 255 - 6, answer
        finally:
            sim.terminate()
            sim.wait()

    d, p = statistics.median(driver) * 1000, statistics.median(python) * 1000
    print("samples: %d each, relaysim paced at 19200 baud, 3 cards, 1 ms card delay" % len(driver))
    print("morvane chain.on:             median %.3f ms (min %.3f)" % (d, min(driver) * 1000))
    print("python3-serial write + read:  median %.3f ms (min %.3f)" % (p, min(python) * 1000))
    print("difference:                   %+.3f ms" % (d - p))


if __name__ == "__main__":
    main()
