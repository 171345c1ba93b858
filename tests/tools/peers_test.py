#!/usr/bin/env python3
"""Checks the peer benchmark's script (bench/peers.py) on figures made up
here: its command line, the medians and ratios of its tables, and its plot.
Measuring itself is left to the benchmark.

Usage: peers_test.py [unittest arguments]
It reads bench/peers.py, which ctest puts on PYTHONPATH.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

import peers

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
SCRIPT = os.path.join(ROOT, "bench", "peers.py")
FIGURES = os.path.join(ROOT, "docs", "peers.json")

# Three rounds of two shapes: ours is always half crossbeam's median, except
# at 8:1 beside the hog, where one of crossbeam's runs failed.
RESULTS = {
    "handoffs": 240000,
    "fiber_share": 10,
    "rounds": 3,
    "load_average_1min": [0.5, 1.5],
    "machine": "2 CPUs, a test",
    "date": "2026-12-16",
    "runs": {
        "quiet": {"1:1": {"ours": [100, 300, 200], "crossbeam": [400, 380, 900]},
                  "8:1": {"ours": [50, 60, 70], "crossbeam": [120, 1, 1000]}},
        "hog": {"1:1": {"ours": [1000, 3000, 2000], "crossbeam": [4000, 3000, 5000]},
                "8:1": {"ours": [500, 600, 700], "crossbeam": [1200, None, 1200]}},
    },
}


def run(*args):
    return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True, check=False)


class CommandLine(unittest.TestCase):
    def test_help_and_bad_arguments(self):
        """--help prints the usage; a bad argument gives one line and status 2."""
        done = run("--help")
        self.assertEqual(done.returncode, 0)
        self.assertIn("Usage: bench/peers.py", done.stdout)
        for args, says in [
            (["--no-such-flag"], "no option --no-such-flag"),
            (["--rounds", "0"], "--rounds takes a positive number"),
            (["--rounds"], "--rounds needs a value"),
            (["--shapes", "1:x"], "a shape is SENDERS:RECEIVERS"),
            (["--peers", "ours,rust"], "no peer 'rust'"),
            (["--also", "ours=/bin/true"], "--also takes NAME=PATH with a new NAME"),
            (["--handoffs", "1001"], "--handoffs must divide"),
        ]:
            with self.subTest(args=args):
                done = run(*args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(says, done.stderr)

    def test_a_failed_peer_build_is_named(self):
        """A peer whose toolchain is there but whose build fails ends the run
        with status 1 and a line naming the build, not a traceback."""
        with tempfile.TemporaryDirectory() as tools:
            fake = os.path.join(tools, "go")
            with open(fake, "w", encoding="utf-8") as f:
                f.write("#!/bin/sh\necho 'go: the build broke' >&2\nexit 1\n")
            os.chmod(fake, 0o755)
            done = subprocess.run([sys.executable, SCRIPT, "--peers", "go", "--program", sys.executable],
                                  capture_output=True, text=True, check=False,
                                  env=dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"]))
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("go: the build broke", done.stderr)  # the fake build did run
        self.assertIn("peers.py: building the go peer failed", done.stderr)
        self.assertNotIn("Traceback", done.stderr)


class Report(unittest.TestCase):
    def test_tables_give_medians_and_ratios(self):
        """Each figure is the median of the rounds, a failed run shows as
        failed, and ours is given as a ratio to each peer."""
        text = peers.tables(RESULTS)
        quiet, hog = text.split("beside one CPU hog")
        self.assertIn("| ours | 200 | 60 |", quiet)
        self.assertIn("| crossbeam | 400 | 120 |", quiet)
        self.assertIn("| ours ÷ crossbeam | 0.50 | 0.50 |", quiet)
        self.assertIn("| crossbeam | 4000 | failed |", hog)
        self.assertIn("| ours ÷ crossbeam | 0.50 | - |", hog)

    def test_ours_is_compared_wherever_it_stands(self):
        """The ratios are of ours to every other peer, whatever order the
        peers were named in (--peers crossbeam,ours)."""
        reordered = json.loads(json.dumps(RESULTS))
        for by_shape in reordered["runs"].values():
            for shape, figures in by_shape.items():
                by_shape[shape] = {"crossbeam": figures["crossbeam"], "ours": figures["ours"]}
        text = peers.tables(reordered)
        self.assertIn("| ours ÷ crossbeam | 0.50 | 0.50 |", text)
        self.assertNotIn("ours ÷ ours", text)

    def test_like_is_compared_with_like(self):
        """Our threads are compared with the thread peers and our coroutines
        with the task peers, never across: go and asio are coro's peers,
        go-locked ours."""
        mixed = {"handoffs": 240000, "rounds": 1, "load_average_1min": [0.5, 0.5], "machine": "a test",
                 "date": "2026-12-18",
                 "runs": {load: {"1:1": {"ours": [300], "coro": [40], "go": [160], "go-locked": [3000],
                                         "fiber-one": [200], "asio": [400]}}
                          for load in ("quiet", "hog")}}
        text = peers.summary(mixed)
        self.assertIn("| ours ÷ go-locked, quiet | 0.10 |", text)
        self.assertIn("| coro ÷ go, quiet | 0.25 |", text)
        self.assertIn("| coro ÷ fiber-one, beside a hog | 0.20 |", text)
        self.assertIn("| coro ÷ asio, quiet | 0.10 |", text)
        self.assertNotIn("ours ÷ go,", text)
        self.assertNotIn("ours ÷ asio", text)
        self.assertNotIn("coro ÷ go-locked", text)
        self.assertNotIn("ours ÷ coro", text)

    def test_plot_has_a_bar_per_figure(self):
        """--plot draws from a saved file: one bar for each load, shape and
        peer that has a figure, its height on the log scale in order."""
        with tempfile.TemporaryDirectory() as out:
            saved = os.path.join(out, "saved.json")
            with open(saved, "w", encoding="utf-8") as f:
                json.dump(RESULTS, f)
            done = run("--plot", saved, "--out", out)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(os.path.join(out, "peers.svg"), encoding="utf-8") as f:
                picture = f.read()
        bars = re.findall(r'<rect x="[^"]*" y="([^"]*)"[^>]*><title>([^<]*)</title>', picture)
        self.assertEqual(len(bars), 7)  # 2 loads x 2 shapes x 2 peers, less the failed one
        heights = {title: float(y) for y, title in bars}
        # A larger figure stands higher, so its top is nearer the picture's top.
        self.assertLess(heights["ours, 1:1, quiet: 200 ns"], heights["ours, 8:1, quiet: 60 ns"])
        self.assertLess(heights["crossbeam, 1:1, beside one CPU hog (stress-ng --cpu 1): 4000 ns"],
                        heights["ours, 1:1, beside one CPU hog (stress-ng --cpu 1): 2000 ns"])


class Documents(unittest.TestCase):
    """The committed plot and the performance write-up's table are what the
    committed figures give, so that none of the three can drift."""

    def setUp(self):
        with open(FIGURES, encoding="utf-8") as f:
            self.results = json.load(f)

    def test_plot_is_drawn_from_the_figures(self):
        with open(os.path.join(ROOT, "docs", "peers.svg"), encoding="utf-8") as f:
            self.assertEqual(f.read(), peers.plot(self.results),
                             "docs/peers.svg is stale: redraw it with bench/peers.py --plot docs/peers.json --out docs")

    def test_write_up_shows_the_figures_ratios(self):
        with open(os.path.join(ROOT, "docs", "performance.md"), encoding="utf-8") as f:
            self.assertIn(peers.summary(self.results), f.read(),
                          "docs/performance.md's table of ratios is not what docs/peers.json gives; "
                          "paste the table bench/peers.py --plot docs/peers.json prints")


if __name__ == "__main__":
    unittest.main()
