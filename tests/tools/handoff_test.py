#!/usr/bin/env python3
"""Holds the hand-off picture's description (docs/handoff.json) against the
channel's code, and the picture (docs/handoff.svg) against the description,
so that neither can drift.

Usage: handoff_test.py [unittest arguments]
It reads tools/handoff.py, which ctest puts on PYTHONPATH.
"""

import os
import re
import sys
import unittest

import handoff

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
CHANNEL = os.path.join(ROOT, "library", "include", "channels", "channel.h")
PICTURE = os.path.join(ROOT, "docs", "handoff.svg")


def body(source, function):
    """The body of the member function `function` in `source`, from its
    opening brace to the matching closing one."""
    found = re.search(rf"\b{re.escape(function)}\([^;{{]*\)[^;{{]*\{{", source)
    if found is None:
        return None
    depth, start = 0, found.end() - 1
    for at in range(start, len(source)):
        depth += {"{": 1, "}": -1}.get(source[at], 0)
        if depth == 0:
            return source[start : at + 1]
    return None


class Description(unittest.TestCase):
    def setUp(self):
        with open(CHANNEL, encoding="utf-8") as f:
            self.source = f.read()
        self.description = handoff.load()

    def test_each_step_is_in_its_function_in_order(self):
        """Each step's code is in the function it names, and the steps one
        thread takes in one function come in the order the function has them."""
        for order in self.description["orders"]:
            reached = {}  # (thread, function): where the last step's code was found
            for n, step in enumerate(order["steps"], 1):
                where = f'{order["title"]}, step {n}: {step["function"]}: {step["code"]}'
                with self.subTest(where):
                    code = body(self.source, step["function"])
                    self.assertIsNotNone(code, f"no function {step['function']} in channel.h")
                    key = (step["thread"], step["function"])
                    at = code.find(step["code"], reached.get(key, 0))
                    self.assertGreaterEqual(at, 0, "not in the function, or not after the step before it there")
                    reached[key] = at + len(step["code"])

    def test_states_are_the_waiters(self):
        """The states the picture shows are the waiter's, and every state a
        step sets is one of them."""
        declared = re.findall(r"inline constexpr std::uint32_t (\w+) = \d+;", self.source)
        self.assertEqual(self.description["states"], declared)
        for order in self.description["orders"]:
            for step in order["steps"]:
                if "state" in step:
                    self.assertIn(step["state"], self.description["states"])

    def test_both_orders_hand_over_once_and_wake_once(self):
        for order in self.description["orders"]:
            with self.subTest(order["title"]):
                self.assertEqual(sum(1 for s in order["steps"] if s.get("handoff")), 1)
                self.assertEqual(sum(1 for s in order["steps"] if s.get("wake")), 1)
                self.assertEqual({s["thread"] for s in order["steps"]}, {"sender", "receiver"})


class Picture(unittest.TestCase):
    def test_the_committed_picture_is_drawn_from_the_description(self):
        with open(PICTURE, encoding="utf-8") as f:
            committed = f.read()
        self.assertEqual(committed, handoff.draw(handoff.load()),
                         "docs/handoff.svg differs from its description: tools/handoff.py -o docs/handoff.svg")


if __name__ == "__main__":
    if any(arg in ("-h", "--help") for arg in sys.argv[1:]):
        print(__doc__.strip())
        sys.exit(0)
    unittest.main(verbosity=2)
