#!/usr/bin/env python3
"""The rule for which outputs are a run of channels, on recorded outputs:
no program is run.

Usage: run_rule_test.py [unittest arguments]
"""

import unittest

import run_rule
from run_rule import CLOSING, CUT, LAST_REPORT, PAUSE, PROGRESS, READER_SLACK, WHOLE, verdict


class Verdicts(unittest.TestCase):
    """Which stamped outputs count as a run."""

    @staticmethod
    def stamped(lines, after):
        """`lines` stamped half a pause apart up to the last hand-off's, and
        each line after those the seconds given in `after`, in turn, after
        the last of them."""
        body = len(WHOLE) - 2
        stamped = [(k * PAUSE / 2, line) for k, line in enumerate(lines[:body])]
        return stamped + [((body - 1) * PAUSE / 2 + at, line) for at, line in zip(after, lines[body:], strict=True)]

    def test_table(self):
        body = WHOLE[:-2]
        late = [LAST_REPORT, PROGRESS, CLOSING]
        end_late = [LAST_REPORT, CLOSING, PROGRESS]
        cases = [
            ("whole", body + [LAST_REPORT, CLOSING], [0, 0.001], "whole"),
            ("whole, closing line first", body + [CLOSING, LAST_REPORT], [0.001, 0.002], "whole"),
            ("cut", CUT, [0.001], "cut"),
            ("main task held back 150 ms", body + late, [0, 0.100, 0.150], "late"),
            ("the end held back 150 ms", body + end_late, [0, 0.010, 0.100], "late"),
            ("the closing line first, the end held back", body + [CLOSING, LAST_REPORT, PROGRESS],
             [0, 0.001, 0.101], "late"),
            ("a ninth progress line just within the reader's slack", body + late,
             [0, PAUSE - READER_SLACK, 0.150], "late"),
            ("a ninth progress line 1 ms after the report, closing 150 ms", body + late, [0, 0.001, 0.150], None),
            ("a ninth progress line 1 ms after the report, after the closing line", body + end_late,
             [0, 0.001, 0.002], None),
            ("a ninth progress line after the closing line, output lingering", body + end_late,
             [0, 0.010, 0.030], None),
            ("a progress line before the report", body + [PROGRESS, LAST_REPORT, CLOSING], [0.150, 0.150, 0.150],
             None),
            ("a line lost", WHOLE[:5] + WHOLE[6:], [0.001], None),
            ("an extra closing line", WHOLE + [CLOSING], [0, 0.150, 0.150], None),
        ]
        for name, lines, after, want in cases:
            with self.subTest(name):
                self.assertEqual(verdict(self.stamped(lines, after)), want)


class Differences(unittest.TestCase):
    """How the rule names the first line of an output that is no run."""

    def test_table(self):
        lf = [line.replace(b"\r\n", b"\n") for line in WHOLE]
        cases = [
            ("a whole run", WHOLE, None),
            ("LF line ends", lf, "line 1 ends in LF, expected CRLF"),
            ("a lost line", WHOLE[:4] + WHOLE[5:], f"line 5 is {WHOLE[5]!r}, expected {WHOLE[4]!r}"),
            ("stopped short", WHOLE[:7], f"the output stopped after 7 of {len(WHOLE)} lines"),
            ("a closing line twice", WHOLE + [CLOSING], f"line {len(WHOLE) + 1} is {CLOSING!r}, expected {PROGRESS!r}"),
            ("a line after a late run", WHOLE + [PROGRESS, CLOSING],
             f"line {len(WHOLE) + 2} is an extra line after a whole run"),
        ]
        for name, lines, want in cases:
            with self.subTest(name):
                got = run_rule.first_difference(lines)
                if want is None:
                    self.assertIsNone(got)
                else:
                    self.assertIsNotNone(got)
                    self.assertTrue(got.text.startswith(want), got)


if __name__ == "__main__":
    unittest.main()
