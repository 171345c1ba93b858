#!/usr/bin/env python3
"""End-to-end checks of the channels program, run as a child process.

Usage: channels_test.py [unittest arguments] -- COMMAND...

COMMAND runs the program; it may start with an emulator (wine, say), so the
same checks cover a cross-compiled build.
"""

import fcntl
import os
import resource
import subprocess
import sys
import threading
import time
import unittest

COMMAND: list[str] = []

WORDS = [b"the", b"quick", b"brown", b"fox", b"jumps", b"over", b"the", b"lazy", b"dog"]
PAUSE = 0.100
# How late the reader may stamp a line that was written on time.
READER_SLACK = 0.010
# How much longer than its pause a progress line may take to arrive after its
# report line. Idle, the timer's overshoot and the agent's wake-up come to
# well under a millisecond; on a loaded machine the agent, and then the
# reader, may each wait a few scheduler time slices for a core. A pause
# 50 ms too long exceeds it.
LATE_SLACK = 0.040
# How much longer than its eight pauses a whole run may take, from the
# opening line to the last: the agent's start, nine hand-offs and eight
# timer overshoots, each well under a millisecond idle, and the delays of a
# loaded machine, which seldom strike every pause of a run.
RUN_SLACK = 0.100
# Far beyond any run's length; only a hang or a runaway gets near it.
TIMEOUT = 30.0
# Set by the build: the system the program is built for, whether it runs
# under an emulator (qemu, or Wine for Windows), and whether it is built with
# a sanitizer (which reserves address space).
SYSTEM = os.environ.get("E2E_SYSTEM", "Linux")
EMULATED = os.environ.get("E2E_EMULATED") == "1"
SANITIZED = os.environ.get("E2E_SANITIZED") == "1"
# A library to preload that makes standard output take a few bytes per write.
SHORT_WRITES = os.environ.get("E2E_SHORT_WRITES")
# A Windows program that runs another on a full PIPE_NOWAIT pipe, drained slowly.
NOWAIT_PIPE = os.environ.get("E2E_NOWAIT_PIPE")


def expected_lines():
    lines = [b"... main\r\n"]
    for total, word in enumerate(WORDS, 1):
        lines.append(b'agent received "%s", total=%d messages\r\n' % (word, total))
        lines.append(b"agent ...\r\n")
    # The process ends during the ninth pause: its progress line never comes,
    # and the closing line stands in its place.
    lines[-1] = b"... done\r\n"
    return lines


EXPECTED = expected_lines()
# The same run with the agent's report of "dog" cut off: after the last
# hand-off the two tasks run unordered, and the program does not wait for the
# agent, so on a loaded machine the end can come before the agent writes it.
CUT = EXPECTED[:17] + [b"... done\r\n"]
# Said on standard error when a run comes out so; bench/soak.sh counts it.
CUT_NOTE = 'the end came before the agent\'s report of "dog"'


class Run:
    """One run of the program with its standard output on a pipe."""

    def __init__(self, args=(), stdin_bytes=None, env=None):
        start = time.monotonic()
        proc = subprocess.Popen(
            COMMAND + list(args),
            stdin=subprocess.DEVNULL if stdin_bytes is None else subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
        )
        watchdog = threading.Timer(TIMEOUT, proc.kill)
        watchdog.start()
        try:
            if stdin_bytes is not None:
                proc.stdin.write(stdin_bytes)
                proc.stdin.close()
            # (seconds since start, line) for each line as it arrives.
            self.stamped = []
            pending = b""
            while chunk := os.read(proc.stdout.fileno(), 4096):
                now = time.monotonic() - start
                pending += chunk
                while (end := pending.find(b"\n")) >= 0:
                    self.stamped.append((now, pending[: end + 1]))
                    pending = pending[end + 1 :]
            self.eof = time.monotonic() - start
            if pending:
                self.stamped.append((self.eof, pending))
            self.stderr = proc.stderr.read()
            self.status = proc.wait()
        finally:
            watchdog.cancel()
            proc.stdout.close()
            proc.stderr.close()
        self.lines = [line for _, line in self.stamped]


def assert_lines(test, lines):
    """The 19 lines in order, but for the last two, which may come either way;
    or the 18 of a run whose end came before the agent's last report."""
    if lines == CUT:
        print(CUT_NOTE, file=sys.stderr)
        return
    test.assertEqual(len(lines), len(EXPECTED), lines)
    test.assertEqual(lines[:17], EXPECTED[:17])
    test.assertCountEqual(lines[17:], EXPECTED[17:])


class Output(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.result = Run()

    def test_lines_and_status(self):
        assert_lines(self, self.result.lines)
        self.assertEqual(self.result.status, 0)
        self.assertEqual(self.result.stderr, b"")

    def test_bytes(self):
        data = b"".join(self.result.lines)
        self.assertEqual(len(data), 436 if self.result.lines == CUT else 476)
        self.assertNotIn(b"\r\r", data)
        for line in self.result.lines:
            self.assertTrue(line.endswith(b"\r\n"), line)
            self.assertEqual(line.count(b"\n"), 1, line)

    def test_each_pause_lasts_its_100_ms(self):
        stamps = [when for when, _ in self.result.stamped]
        for k in range(8):
            report, progress = stamps[1 + 2 * k], stamps[2 + 2 * k]
            self.assertGreaterEqual(progress - report, PAUSE - READER_SLACK, f"pause {k + 1}")
            self.assertLessEqual(progress - report, PAUSE + LATE_SLACK, f"pause {k + 1}")

    def test_run_lasts_its_eight_pauses(self):
        # From the opening line, so that an emulator's start-up is not counted.
        stamps = [when for when, _ in self.result.stamped]
        self.assertGreaterEqual(stamps[-1] - stamps[0], 8 * PAUSE - READER_SLACK)
        self.assertLessEqual(stamps[-1] - stamps[0], 8 * PAUSE + RUN_SLACK)

    def test_ends_before_a_ninth_progress_line_could_come(self):
        # The agent's ninth pause begins with its report of "dog"; where the
        # end cut that off, the process still ends within a pause of the
        # closing line.
        last = b"... done\r\n" if self.result.lines == CUT else EXPECTED[17]
        since = max(when for when, line in self.result.stamped if line == last)
        self.assertLess(self.result.eof - since, PAUSE)


class LastReport(unittest.TestCase):
    """The agent reports "dog" straight after taking it, so an ordinary run
    shows the report; only now and then, on a loaded machine, does the end
    come first. An agent that loses the report in most runs fails."""

    # Runs, and the most of them that may lose the report. Under two busy
    # cores (bench/soak.sh) at most one run in twenty-five lost it, which
    # makes six losses in ten runs a chance of about 1 in 1,300,000; an agent
    # that always loses it loses all ten.
    RUNS = 10
    MOST_CUT = RUNS // 2

    def test_written_in_most_runs(self):
        cut = 0
        for attempt in range(self.RUNS):
            with self.subTest(run=attempt + 1):
                run = Run()
                assert_lines(self, run.lines)
                cut += run.lines == CUT
        self.assertLessEqual(cut, self.MOST_CUT, f'{cut} of {self.RUNS} runs lost the report of "dog"')


class FailingStdout(unittest.TestCase):
    """A standard output that refuses every write changes neither flow nor status."""

    def run_with_stdout(self, stdout, preexec_fn=None):
        start = time.monotonic()
        proc = subprocess.Popen(COMMAND, stdin=subprocess.DEVNULL, stdout=stdout,
                                stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        try:
            stderr = proc.communicate(timeout=TIMEOUT)[1]
        finally:
            proc.kill()
        took = time.monotonic() - start
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(stderr, b"")
        self.assertGreaterEqual(took, 8 * PAUSE)
        self.assertLess(took, 8 * PAUSE + 5.0)

    def test_closed(self):
        self.run_with_stdout(None, preexec_fn=lambda: os.close(1))

    def test_full_device(self):
        with open("/dev/full", "wb") as full:
            self.run_with_stdout(full)

    def test_pipe_with_no_reader(self):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            self.run_with_stdout(writer)
        finally:
            os.close(writer)


class SlowStdout(unittest.TestCase):
    """Standard output a non-blocking pipe, full until a slow reader catches up:
    the program waits for room and loses no line."""

    def test_no_line_lost(self):
        if SYSTEM == "Linux":
            data, stderr, status = self.linux_pipe()
        elif NOWAIT_PIPE:
            data, stderr, status = self.windows_pipe()
        else:
            self.skipTest(f"no non-blocking pipe to make for {SYSTEM}")
        assert_lines(self, data.splitlines(keepends=True))
        self.assertEqual(status, 0)
        self.assertEqual(stderr, b"")

    def linux_pipe(self):
        """A pipe with O_NONBLOCK, filled: a write to it fails with EAGAIN."""
        reader, writer = os.pipe()
        try:
            fcntl.fcntl(reader, fcntl.F_SETPIPE_SZ, 4096)
            # The file description, non-blocking flag included, is shared with the child.
            os.set_blocking(writer, False)
            filler = 0
            try:
                while True:
                    filler += os.write(writer, b"#" * 4096)
            except BlockingIOError:
                pass
            proc = subprocess.Popen(COMMAND, stdin=subprocess.DEVNULL, stdout=writer, stderr=subprocess.PIPE)
            os.close(writer)
            writer = None
            watchdog = threading.Timer(TIMEOUT, proc.kill)
            watchdog.start()
            try:
                # Let the first lines meet the full pipe, then drain it slowly.
                time.sleep(0.3)
                data = b""
                while chunk := os.read(reader, 64):
                    data += chunk
                    time.sleep(0.002)
                stderr = proc.stderr.read()
                status = proc.wait()
            finally:
                watchdog.cancel()
                proc.stderr.close()
        finally:
            os.close(reader)
            if writer is not None:
                os.close(writer)
        self.assertEqual(data[:filler], b"#" * filler)
        return data[filler:], stderr, status

    def windows_pipe(self):
        """An anonymous pipe in PIPE_NOWAIT mode, filled: a write to it is
        accepted with nothing written. Made, filled and drained by a Windows
        program of the tests, which hands on what the program wrote."""
        *emulator, program = COMMAND
        # Wine's drive Z: is the Linux root.
        windows_program = "Z:" + program.replace("/", "\\")
        proc = subprocess.run(emulator + [NOWAIT_PIPE, windows_program], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=TIMEOUT)
        return proc.stdout, proc.stderr, proc.returncode


@unittest.skipIf(not SHORT_WRITES, "the short-write interposer is not built here (sanitizer or emulator)")
class ShortWrites(unittest.TestCase):
    """Standard output takes each line in pieces, with a stall after each: lines
    still come out whole and unmixed, and the process end cuts none of them."""

    def test_lines_whole(self):
        env = dict(os.environ, LD_PRELOAD=SHORT_WRITES)
        for attempt in range(5):
            with self.subTest(run=attempt + 1):
                run = Run(env=env)
                assert_lines(self, run.lines)
                self.assertEqual(run.status, 0)
                self.assertEqual(run.stderr, b"")


@unittest.skipIf(EMULATED, "an address-space limit would bind the emulator too, which needs more than the program")
@unittest.skipIf(SANITIZED, "a sanitizer reserves more address space than the limit allows")
class AgentCannotStart(unittest.TestCase):
    """With too little address space for a thread's stack the agent cannot be
    started: one line on standard error says so and why, and the status is 1."""

    @staticmethod
    def run_within(limit):
        """One run with its address space limited to `limit` bytes."""
        return subprocess.run(COMMAND, stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT,
                              preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))

    def assert_reported(self, proc, where=None):
        """The opening line, the one line on standard error, and status 1."""
        self.assertEqual(proc.stdout, b"... main\r\n", where)
        self.assertRegex(proc.stderr, rb"\Achannels: cannot start the agent: [^\r\n]+\r\n\Z", where)
        self.assertEqual(proc.returncode, 1, where)

    def test_reported_and_status_1(self):
        self.assert_reported(self.run_within(8000 * 1024))

    def test_reported_at_the_tightest_limits(self):
        """Just above the least address space in which the program can be
        loaded at all, the failed start finds almost no memory left, too
        little even to throw; it must be reported all the same. From a limit
        too small to load the program, in 16 KiB steps, each run either is
        not loaded (status 127, or killed by the loader, before printing
        anything) or reports the failed start; the sweep ends 32 reports in."""
        step = 16 * 1024
        limit = 1024 * 1024
        reports = 0
        while reports < 32:
            proc = self.run_within(limit)
            where = f"at a limit of {limit // 1024} KiB: status {proc.returncode}, {proc.stdout!r}, {proc.stderr!r}"
            if reports == 0 and proc.stdout == b"" and (proc.returncode == 127 or proc.returncode < 0):
                self.assertLess(limit, 64 * 1024 * 1024, "the program was never loaded")
            else:
                self.assert_reported(proc, where)
                reports += 1
            limit += step


class Inputs(unittest.TestCase):
    """The program reads nothing: arguments, input and environment change nothing."""

    def test_nothing_read_changes_the_output(self):
        noisy_env = dict(os.environ, LANG="de_DE.UTF-8", LC_ALL="de_DE.UTF-8", LC_NUMERIC="de_DE.UTF-8",
                         POSIXLY_CORRECT="1", COLUMNS="5")
        cases = {
            "arguments": dict(args=["--help", "-v", "%s%d"]),
            "standard input": dict(stdin_bytes=b"stop\r\nquit\n" * 100),
            "environment": dict(env=noisy_env),
        }
        for name, kwargs in cases.items():
            with self.subTest(name):
                run = Run(**kwargs)
                assert_lines(self, run.lines)
                self.assertEqual(run.status, 0)


if __name__ == "__main__":
    split = sys.argv.index("--")
    COMMAND = sys.argv[split + 1 :]
    unittest.main(argv=sys.argv[:split], verbosity=2)
