#!/usr/bin/env python3
"""What a run of channels prints, and the one rule for which outputs are a
run of it.

expected_output.txt, beside this file, holds the bytes of a whole run, as it
comes out when the agent's report of "dog" precedes the closing line.
Everything that checks a run's output reads it from there, and judges it by
this module's rule: the end-to-end checks, the timeline, the soak and CI.

Usage: run_rule.py FILE   exits 0 if FILE holds a run's output (any shape
                          the rule accepts; see SHAPES), or 1, naming the
                          first line that differs and how
       run_rule.py --help
"""

import os
import sys
from dataclasses import dataclass

EXPECTED_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "expected_output.txt")

with open(EXPECTED_FILE, "rb") as _f:
    WHOLE = _f.read().splitlines(keepends=True)

OPENING = WHOLE[0]
CLOSING = WHOLE[-1]
PROGRESS = WHOLE[2]
# The agent's report of the last word, which nothing orders against the
# closing line.
LAST_REPORT = WHOLE[-2]
# The agent's report of word k, from 1.
REPORTS = WHOLE[1:-1:2]
# The words handed over, and the pauses a whole run shows between a report
# and its progress line (the last pause is cut off by the end).
WORD_COUNT = len(REPORTS)
PAUSES = WORD_COUNT - 1

# The outputs a run may make, by name. After the last hand-off the two tasks
# run unordered and the program does not wait for the agent: its report of
# "dog" and the closing line come either way round ("whole"), or the end comes
# first and the report is lost ("cut"); and a main task held back for a whole
# pause after the last hand-off lets the agent print its ninth progress line
# ("late"), which a run has earned only where the stamps show that delay (see
# verdict).
BODY = WHOLE[:-2]
CUT = BODY + [CLOSING]
SHAPES = [
    ("whole", WHOLE),
    ("whole", BODY + [CLOSING, LAST_REPORT]),
    ("cut", CUT),
    ("late", BODY + [LAST_REPORT, PROGRESS, CLOSING]),
    ("late", BODY + [LAST_REPORT, CLOSING, PROGRESS]),
    ("late", BODY + [CLOSING, LAST_REPORT, PROGRESS]),
]
# How long the agent pauses, and how late a reader may stamp a line written
# on time: a line stamped late makes the interval that it starts look short.
# On a machine whose cores are all busy (stress-ng --cpu 2 on two cores) the
# reader waits for a core now and then: 11 ms was seen. A pause of 50 ms
# still falls short of the bound it sets.
PAUSE = 0.100
READER_SLACK = 0.040


def shape(lines):
    """The name of the shape `lines` have ("whole", "cut" or "late"), or None."""
    return next((name for name, want in SHAPES if lines == want), None)


def is_run(lines):
    """Whether `lines`, unstamped, have a shape of a run. Only stamps can show
    that a late run earned its ninth progress line; verdict judges that."""
    return shape(lines) is not None


def verdict(stamped):
    """How the run whose lines arrived as `stamped` ((seconds, line) pairs)
    came out: "whole", "cut", "late", or None if
    it is no run. A late run must have earned its ninth progress line: the
    line itself came a whole pause, less the reader's slack, after the report
    of "dog", whether before the closing line or after it."""
    lines = [line for _, line in stamped]
    how = shape(lines)
    if how != "late":
        return how
    reported = stamped[lines.index(LAST_REPORT)][0]
    ninth = stamped[len(lines) - 1 - lines[::-1].index(PROGRESS)][0]
    return "late" if ninth - reported >= PAUSE - READER_SLACK else None


@dataclass
class Difference:
    """Where an output first parts from every shape of a run."""

    line: int  # the line, counted from 1; 0 if the output is the start of a run that stopped short
    text: str  # how it differs, in words


def first_difference(lines):
    """The Difference between `lines` and the nearest shape of a run, or None
    if they are a run."""
    if is_run(lines):
        return None
    candidates = [want for _, want in SHAPES]
    for k, line in enumerate(lines):
        expected = sorted({want[k] for want in candidates if k < len(want)})
        if line in expected:
            candidates = [want for want in candidates if k < len(want) and want[k] == line]
            continue
        if not expected:
            return Difference(k + 1, f"line {k + 1} is an extra line after a whole run: {line!r}")
        text = line.rstrip(b"\r\n")
        for want in expected:
            if text == want.rstrip(b"\r\n"):
                return Difference(k + 1, f"line {k + 1} ends in {ending(line)}, expected {ending(want)}")
        return Difference(k + 1, f"line {k + 1} is {line!r}, expected " + " or ".join(repr(w) for w in expected))
    return Difference(0, f"the output stopped after {len(lines)} of {len(WHOLE)} lines")


def ending(line):
    """How `line` ends, in words: CRLF, LF, CR or nothing."""
    for end, name in ((b"\r\n", "CRLF"), (b"\n", "LF"), (b"\r", "CR")):
        if line.endswith(end):
            return name
    return "no line end"


def main(argv):
    if argv in (["-h"], ["--help"]):
        print(__doc__.strip())
        return 0
    if len(argv) != 1 or argv[0].startswith("-"):
        print("run_rule.py: give one FILE, the output of a run (see --help)", file=sys.stderr)
        return 2
    try:
        with open(argv[0], "rb") as f:
            got = f.read().splitlines(keepends=True)
    except OSError as e:
        print(f"run_rule.py: cannot read {argv[0]}: {e.strerror}", file=sys.stderr)
        return 2
    difference = first_difference(got)
    if difference is not None:
        print(f"{argv[0]} is not a run of channels: {difference.text}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
