#!/usr/bin/env python3
"""An exchange as a user would script it without Morvane, with
python3-serial. By default the SETUP exchange: write the frame, then read
four bytes at a time (timeout 0.45 s, 0.05 s between bytes) until a read
brings nothing, checking each answer's checksum. With --frame and --answers
one card operation as a script that knows what to expect does it: write the
frame, read that many four-byte answers, and go on.

Prints one line per exchange: start and end on the monotonic clock in ns,
the process CPU time it took in ns, and the number of answers read. The
first exchange warms up and is not printed.
"""
import argparse
import sys
import time

import serial


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", required=True)
    parser.add_argument("--exchanges", type=int, default=30)
    parser.add_argument("--frame", default="01010000", help="the frame to send, in hexadecimal")
    parser.add_argument("--answers", type=int, default=0,
                        help="answers to read; 0 reads until the line is quiet")
    args = parser.parse_args()

    # A name such as rfc2217://HOST:PORT or socket://HOST:PORT reaches a line
    # on another machine, as the user's own script would reach it.
    line = serial.serial_for_url(args.port, 19200, bytesize=serial.EIGHTBITS, parity=serial.PARITY_NONE,
                         stopbits=serial.STOPBITS_ONE, timeout=0.45, inter_byte_timeout=0.05)
    sent = bytes.fromhex(args.frame)
    for i in range(args.exchanges + 1):
        cpu0 = time.process_time_ns()
        t0 = time.monotonic_ns()
        line.write(sent)
        answers = []
        while not args.answers or len(answers) < args.answers:
            frame = line.read(4)
            if not frame:
                break
            if len(frame) != 4 or frame[3] != frame[0] ^ frame[1] ^ frame[2]:
                print("bad answer: %s" % frame.hex(), file=sys.stderr)
                break
            answers.append(frame)
        t1 = time.monotonic_ns()
        cpu1 = time.process_time_ns()
        if i:
            print(t0, t1, cpu1 - cpu0, len(answers), flush=True)
    line.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
