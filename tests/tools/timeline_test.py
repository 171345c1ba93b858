#!/usr/bin/env python3
"""Checks of tools/timeline.py: what it draws from a recorded run, and how it
refuses a trace that is not a run of channels.

Usage: timeline_test.py [unittest arguments] -- COMMAND...
COMMAND runs channels (optionally behind an emulator) for the live check.
It reads run_rule (tests/e2e) and stamped_run (tools/), which ctest puts on
PYTHONPATH.
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

import run_rule
import stamped_run

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "..", "tools", "timeline.py")
# When each line of one recorded run arrived, and when the process ended;
# the lines themselves are the expected output's.
FIXTURE = os.path.join(HERE, "recorded_times.json")
SVG = "{http://www.w3.org/2000/svg}"
COMMAND: list[str] = []



def load_fixture():
    """The recorded run as a trace, as timeline.py --save-trace writes one."""
    with open(FIXTURE, encoding="ascii") as f:
        times = json.load(f)
    trace = [{"ms": ms, "line": line.decode("ascii")} for ms, line in zip(times["line_ms"], run_rule.WHOLE)]
    return trace + [{"ms": times["exit_ms"], "exit": times["status"]}]


class Timeline(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.svg = os.path.join(self.dir.name, "run.svg")

    def tool(self, *args):
        return subprocess.run([sys.executable, TOOL, "-o", self.svg, *args], capture_output=True, text=True)

    def draw(self, trace):
        path = os.path.join(self.dir.name, "trace.jsonl")
        with open(path, "w", encoding="ascii") as f:
            f.writelines(json.dumps(rec) + "\n" for rec in trace)
        return self.tool("--trace", path)

    def drawn(self, cls):
        root = ET.parse(self.svg).getroot()
        return [e for e in root.iter() if e.get("class") == cls]

    def test_draws_each_hand_off_pause_and_the_end(self):
        result = self.draw(load_fixture())
        self.assertEqual(result.returncode, 0, result.stderr)
        arrows = self.drawn("handoff")
        # Each hand-off labelled with the word its report names, and its total.
        words = [line.split(b'"')[1].decode("ascii") for line in run_rule.REPORTS]
        self.assertEqual([a.get("data-label") for a in arrows], [f"{w} {k}" for k, w in enumerate(words, 1)])
        xs = [float(a.get("x1")) for a in arrows]
        self.assertEqual(xs, sorted(xs))
        self.assertEqual(len(self.drawn("pause")), run_rule.PAUSES)
        self.assertEqual(len(self.drawn("pause cut")), 1)
        self.assertEqual(len(self.drawn("wait")), run_rule.WORD_COUNT)
        [end] = self.drawn("end")
        self.assertGreater(float(end.get("x1")), xs[-1])
        self.assertEqual(len(self.drawn("closing")), 1)

    def test_draws_every_shape_of_a_run(self):
        """Each shape the run rule accepts is drawn, with what marks it."""
        words = run_rule.WORD_COUNT

        def swapped_last_two(t):
            # The last two lines; the last record is the end of the process.
            t[-3]["line"], t[-2]["line"] = t[-2]["line"], t[-3]["line"]
            return t

        def report_lost(t):
            return t[:-3] + t[-2:]

        def main_task_late(t):
            dog, closing, end = t[-3:]
            progress = dict(line=run_rule.PROGRESS.decode("ascii"), ms=dog["ms"] + 101)
            return t[:-3] + [dog, progress, dict(closing, ms=dog["ms"] + 102), dict(end, ms=dog["ms"] + 103)]

        cases = {
            "whole": (lambda t: t, words, "pause cut"),
            "closing line first": (swapped_last_two, words, "pause cut"),
            'the report of "dog" lost': (report_lost, words - 1, "lost"),
            "a ninth progress line, the main task late": (main_task_late, words, "late"),
        }
        for name, (shape, handoffs, mark) in cases.items():
            with self.subTest(name):
                result = self.draw(shape(load_fixture()))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(len(self.drawn("handoff")), handoffs)
                self.assertEqual(len(self.drawn(mark)), 1)
                os.remove(self.svg)

    def test_explains_a_run_that_stopped_short(self):
        """A run killed after 0.35 s: one line with how many lines came and
        the signal, and the picture as far as it came."""
        trace = load_fixture()[:7] + [{"ms": 350.0, "exit": -9}]
        result = self.draw(trace)
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, rf"\Atimeline: the run stopped short: 7 of {len(run_rule.WHOLE)} "
                                         r"lines came, then killed by signal 9 \(SIGKILL\); drawn as far as it came\n\Z")
        self.assertEqual(len(self.drawn("handoff")), 3)

    def test_says_when_a_whole_run_ended_wrong(self):
        """A run that printed every line but then failed, was killed, or hung
        is drawn, and one line says what was wrong; the tool exits 1."""

        def ended(status=None, late_ms=None):
            def spoil(t):
                if status is not None:
                    t[-1]["exit"] = status
                if late_ms is not None:
                    t[-1]["ms"] = t[-2]["ms"] + late_ms
                return t
            return spoil

        cases = {
            "exit status 1": (ended(status=1), r"exit status 1"),
            "a segmentation fault": (ended(status=-11), r"killed by signal 11 \(SIGSEGV\)"),
            "a hang of 5 s after the closing line": (ended(late_ms=5000), r"the process ended 5000 ms after its last line"),
        }
        for name, (spoil, says) in cases.items():
            with self.subTest(name):
                result = self.draw(spoil(load_fixture()))
                self.assertEqual(result.returncode, 1)
                self.assertRegex(result.stderr, rf"\Atimeline: the run ended wrong: {says}.*; drawn all the same\n\Z")
                self.assertEqual(len(self.drawn("handoff")), run_rule.WORD_COUNT)
                os.remove(self.svg)
        # An exit status of true is no number: the trace is refused.
        result = self.draw(ended(status=True)(load_fixture()))
        self.assertEqual(result.returncode, 1)
        self.assertIn("an exit status that is not a number", result.stderr)

    def test_refuses_a_trace_that_is_not_a_run(self):
        def without(n):
            return lambda t: t[: n - 1] + t[n:]

        def swapped(a, b):
            def swap(t):
                t[a - 1]["line"], t[b - 1]["line"] = t[b - 1]["line"], t[a - 1]["line"]
                return t
            return swap

        lines = len(run_rule.WHOLE)

        def extra_line(t):
            return t[:lines] + [dict(t[lines - 1], line=t[2]["line"])] + t[lines:]  # a progress line

        def wrong_total(t):
            t[3]["line"] = t[3]["line"].replace("total=2", "total=3")
            return t

        def backwards(t):
            t[6]["ms"] = t[5]["ms"] - 1
            return t

        cases = {
            "a missing line": (without(5), "record 5:"),
            "lines out of order": (swapped(4, 6), "record 4:"),
            "an extra line": (extra_line, f"record {lines + 1}:"),
            "a wrong total": (wrong_total, "record 4:"),
            "time running backwards": (backwards, "record 7:"),
            "no end of the process": (lambda t: t[:-1], f"record {lines + 1}:"),
        }
        for name, (spoil, first_bad) in cases.items():
            with self.subTest(name):
                result = self.draw(spoil(load_fixture()))
                self.assertEqual(result.returncode, 1)
                self.assertIn(first_bad, result.stderr)
                self.assertFalse(os.path.exists(self.svg), "drew a picture of a bad trace")

    def test_a_program_that_is_not_there_is_named(self):
        result = self.tool("--", os.path.join(self.dir.name, "no-such-program"))
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, r"\Atimeline: cannot run .*no-such-program: .*\n\Z")
        self.assertFalse(os.path.exists(self.svg))

    def test_draws_a_live_run(self):
        """Whatever shape the run takes: its report of "dog" may be lost."""
        result = self.tool("--", *COMMAND)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(len(self.drawn("handoff")), (run_rule.WORD_COUNT - 1, run_rule.WORD_COUNT))


if __name__ == "__main__":
    args, COMMAND = stamped_run.split_command(sys.argv, __doc__)
    unittest.main(argv=args, verbosity=2)
