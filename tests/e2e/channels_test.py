#!/usr/bin/env python3
"""End-to-end checks of the channels program, run as a child process.

Usage: channels_test.py [--cut-status N] [unittest arguments] -- COMMAND...
       channels_test.py --list

COMMAND runs the program; it may start with an emulator (wine, say), so the
same checks cover a cross-compiled build. --list prints the suites, the
test classes, one a line. --cut-status N exits N rather than 0 when every
test passed and some run lost the agent's report of "dog".

It judges runs by run_rule, beside it, and runs the program through
tools/stamped_run.py; ctest puts tools/ on PYTHONPATH.
"""

import fcntl
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import run_rule
import stamped_run
from run_rule import CLOSING, CUT, LAST_REPORT, PAUSES, PROGRESS, WHOLE, verdict

COMMAND: list[str] = []

# How long the agent pauses, and how late the reader may stamp a line that
# was written on time: the rule's own.
PAUSE = run_rule.PAUSE
READER_SLACK = run_rule.READER_SLACK
# How much longer than its pause a progress line may take to arrive after its
# report line. Idle, the timer's overshoot and the agent's wake-up come to
# well under a millisecond; on a loaded machine the agent, and then the
# reader, may each wait a few scheduler time slices for a core. A pause
# 50 ms too long exceeds it.
LATE_SLACK = 0.040
# How much longer than its eight pauses a whole run may take, from the
# opening line to the agent's last report: the agent's start, nine hand-offs
# and eight timer overshoots, each well under a millisecond idle, and the
# delays of a loaded machine, which seldom strike every pause of a run.
RUN_SLACK = 0.100
# Far beyond any run's length; only a hang or a runaway gets near it.
TIMEOUT = 30.0
# How many more runs a timing check makes when a run fails it (see timed).
RETRIES = 2
# Set by the build: the system the program is built for, whether it runs
# under an emulator (qemu, or Wine for Windows), and the sanitizers it is
# built with, as -fsanitize= names them (they reserve address space).
SYSTEM = os.environ.get("E2E_SYSTEM", "Linux")
EMULATED = os.environ.get("E2E_EMULATED") == "1"
SANITIZERS = [name for name in os.environ.get("E2E_SANITIZERS", "").split(",") if name]
SANITIZED = bool(SANITIZERS)
# A library to preload that makes standard output take a few bytes per write.
SHORT_WRITES = os.environ.get("E2E_SHORT_WRITES")
# A Windows program that runs another on a full PIPE_NOWAIT pipe, drained slowly.
NOWAIT_PIPE = os.environ.get("E2E_NOWAIT_PIPE")
# Whether a run checked so far came out cut (see --cut-status below).
cut_seen = False


def run(args=(), **kwargs):
    """One run of the program, with its standard output on a pipe."""
    return stamped_run.run(COMMAND + list(args), TIMEOUT, **kwargs)


def assert_run(test, result):
    """The lines of a whole run in order, but for the last two, which may come
    either way; or those of a run whose end came before the agent's last
    report; or a whole run's and a ninth progress line, where the main task
    came late to its closing line."""
    global cut_seen
    how = verdict(result.stamped)
    test.assertIsNotNone(how, result.stamped)
    cut_seen |= how == "cut"
    return how


def timed(test, check):
    """Holds `check(result, how)` on the test's run, and on up to RETRIES more
    runs if it fails there, saying so on standard error: a reader or an agent
    held back for a time slice on a busy machine can make one run's stamps
    look wrong, but not every run's, while a program whose timing is wrong
    fails every run the same way. Fails with the first run's failure if no
    run passes."""
    result, how = test.result, test.how
    first = None
    for attempt in range(RETRIES + 1):
        try:
            check(result, how)
            return
        except AssertionError as failure:
            first = first or failure
            if attempt == RETRIES:
                break
            print(f"\n{test.id()}: run {attempt + 1} failed its timing ({failure}); the machine may be "
                  f"busy, so running again ({attempt + 2} of {RETRIES + 1})", file=sys.stderr)
            result = run()
            how = assert_run(test, result)
    raise first


class Output(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.result = run()

    def setUp(self):
        self.how = assert_run(self, self.result)

    def test_lines_and_status(self):
        self.assertEqual(self.result.status, 0)
        self.assertEqual(self.result.stderr, b"")

    def test_bytes(self):
        data = b"".join(self.result.lines)
        whole = len(b"".join(WHOLE))
        self.assertEqual(len(data), {"cut": len(b"".join(CUT)), "whole": whole, "late": whole + len(PROGRESS)}[self.how])
        self.assertNotIn(b"\r\r", data)
        for line in self.result.lines:
            self.assertTrue(line.endswith(b"\r\n"), line)
            self.assertEqual(line.count(b"\n"), 1, line)

    def test_each_pause_lasts_its_100_ms(self):
        # Every pause printed: the eight between the hand-offs, and in a late
        # run the ninth, from the report of "dog" to the ninth progress line.
        def check(result, how):
            stamps = [when for when, _ in result.stamped]
            pauses = [(stamps[1 + 2 * k], stamps[2 + 2 * k]) for k in range(PAUSES)]
            if how == "late":
                lines = result.lines
                ninth = len(lines) - 1 - lines[::-1].index(PROGRESS)
                pauses.append((stamps[lines.index(LAST_REPORT)], stamps[ninth]))
            for k, (report, progress) in enumerate(pauses, 1):
                self.assertGreaterEqual(progress - report, PAUSE - READER_SLACK, f"pause {k}")
                self.assertLessEqual(progress - report, PAUSE + LATE_SLACK, f"pause {k}")

        timed(self, check)

    def test_run_lasts_its_eight_pauses(self):
        # From the opening line, so that an emulator's start-up is not
        # counted, to the last line the main task's pace decides.
        def check(result, how):
            last = CLOSING if how == "cut" else LAST_REPORT
            stamps = dict((line, when) for when, line in result.stamped)
            self.assertGreaterEqual(stamps[last] - stamps[WHOLE[0]], PAUSES * PAUSE - READER_SLACK)
            self.assertLessEqual(stamps[last] - stamps[WHOLE[0]], PAUSES * PAUSE + RUN_SLACK)

        timed(self, check)

    def test_ends_before_a_ninth_progress_line_could_come(self):
        # The agent's ninth pause begins with its report of "dog"; where the
        # end cut that off, or the main task came late, the process still
        # ends within a pause of the closing line.
        def check(result, how):
            last = LAST_REPORT if how == "whole" else CLOSING
            since = max(when for when, line in result.stamped if line == last)
            self.assertLess(result.eof - since, PAUSE)

        timed(self, check)


class LastReport(unittest.TestCase):
    """The agent reports "dog" straight after taking it, so an ordinary run
    shows the report; on a busy machine the end may come first, as nothing
    orders the two (beside a niced parallel build, in up to two runs of
    five). Runs until one shows the report: an agent that always loses it
    fails after RUNS runs, and no load short of one that loses it nearly
    always does."""

    # At most this many runs. Lost in two runs of five, all thirty are lost
    # once in 10^12 tries.
    RUNS = 30

    def test_written_in_some_run(self):
        for attempt in range(self.RUNS):
            if assert_run(self, run()) != "cut":
                return
        self.fail(f'all {self.RUNS} runs lost the report of "dog"')


class FailingStdout(unittest.TestCase):
    """A standard output that refuses every write changes neither flow nor status."""

    def run_with_stdout(self, stdout, preexec_fn=None):
        start = time.monotonic()
        proc = subprocess.run(COMMAND, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                              preexec_fn=stamped_run.fresh_start(preexec_fn), timeout=TIMEOUT)
        took = time.monotonic() - start
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(proc.stderr, b"")
        self.assertGreaterEqual(took, PAUSES * PAUSE)
        self.assertLess(took, PAUSES * PAUSE + 5.0)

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
        # No stamps here: a whole run or a cut one.
        lines = data.splitlines(keepends=True)
        self.assertTrue(run_rule.is_run(lines), lines)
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
            proc = subprocess.Popen(COMMAND, stdin=subprocess.DEVNULL, stdout=writer, stderr=subprocess.PIPE,
                                    preexec_fn=stamped_run.fresh_start())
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
                result = run(env=env)
                assert_run(self, result)
                self.assertEqual(result.status, 0)
                self.assertEqual(result.stderr, b"")


def limited(**limits):
    """A function that starts a child as stamped_run.fresh_start does and
    sets the given resource limits (RLIMIT_ names without the prefix, in
    bytes) before it runs the program."""

    def set_limits():
        for name, value in limits.items():
            resource.setrlimit(getattr(resource, "RLIMIT_" + name.upper()), (value, value))

    return stamped_run.fresh_start(set_limits)


@unittest.skipIf(EMULATED, "an address-space limit would bind the emulator too, which needs more than the program")
@unittest.skipIf(SANITIZED, "a sanitizer reserves more address space than the limit allows")
class AgentCannotStart(unittest.TestCase):
    """With too little address space for a thread's stack the agent cannot be
    started: one line on standard error says so and why, and the status is 1."""

    @staticmethod
    def run_within(limit, **kwargs):
        """One run with its address space limited to `limit` bytes."""
        kwargs.setdefault("capture_output", True)
        return subprocess.run(COMMAND, stdin=subprocess.DEVNULL, timeout=TIMEOUT, preexec_fn=limited(**{"as": limit}),
                              **kwargs)

    def assert_reported(self, proc, where=None):
        """The opening line, the one line on standard error, and status 1."""
        self.assertEqual(proc.stdout, WHOLE[0], where)
        self.assertRegex(proc.stderr, rb"\Achannels: cannot start the agent: [^\r\n]+\r\n\Z", where)
        self.assertEqual(proc.returncode, 1, where)

    def test_reported_at_every_limit_too_tight_for_it(self):
        """Just above the least address space in which the program can be
        loaded at all, the failed start finds almost no memory left, too
        little even to throw; it must be reported all the same. From a limit
        too small to load the program, in 4 KiB steps, each run either is not
        loaded (status 127, or killed by the loader, before printing
        anything), or reports the failed start, or (once the agent's stack
        fits) runs whole, which ends the sweep; some run on the way reports.
        At a limit that reports, with standard error a file that cannot grow,
        the line is lost and the status is still 1."""
        step = 4 * 1024
        limit = 1024 * 1024
        reported = []
        while True:
            proc = self.run_within(limit)
            where = f"at a limit of {limit // 1024} KiB: status {proc.returncode}, {proc.stdout!r}, {proc.stderr!r}"
            if proc.returncode == 0:
                self.assertTrue(run_rule.is_run(proc.stdout.splitlines(keepends=True)), where)
                break
            if not reported and proc.stdout == b"" and (proc.returncode == 127 or proc.returncode < 0):
                self.assertLess(limit, 64 * 1024 * 1024, "the program was never loaded")
            else:
                self.assert_reported(proc, where)
                reported.append(limit)
            limit += step
        self.assertTrue(reported, "no limit both loads the program and is too tight for the agent's stack")
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = subprocess.run(COMMAND, stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=TIMEOUT,
                                  preexec_fn=limited(**{"as": reported[-1], "fsize": 0}))
            self.assertEqual(proc.returncode, 1)


@unittest.skipIf(EMULATED, "the limits would bind the emulator too, which needs more than the program")
@unittest.skipIf(SANITIZED, "a sanitizer reserves more address space than the limit allows")
class TightLimits(unittest.TestCase):
    """Limits a user or a shell may set on memory: neither decides whether
    the agent can start."""

    def test_runs_whole(self):
        cases = {
            "a stack limit of 64 GiB": dict(stack=64 << 30),
            "an address space of 10,000,000 bytes": {"as": 10_000_000},
        }
        for name, limits in cases.items():
            with self.subTest(name):
                result = stamped_run.run(COMMAND, TIMEOUT, preexec_fn=limited(**limits))
                assert_run(self, result)
                self.assertEqual(result.status, 0)
                self.assertEqual(result.stderr, b"")

# The most static TLS that qemu-user, which reads the tunable for its own
# threads as well, starts a thread with: 200000 bytes fail its own start.
EMULATOR_STATIC_TLS = 131072


@unittest.skipIf(SYSTEM != "Linux", "the tunable is glibc's")
class StaticTls(unittest.TestCase):
    """However much static TLS the process carries (preloaded libraries with
    initial-exec TLS, or the loader told to reserve more), the C library
    takes it out of each thread's stack: the agent still gets the stack it
    needs, and the run is whole."""

    def test_runs_whole(self):
        # None; just under, at and past what once left the agent too little
        # to run (58000) or to start (61000); far beyond, but for the
        # emulator, which the tunable binds too.
        sizes = [0, 58000, 59000, 60000, 131072, 1048576]
        for size in [size for size in sizes if not EMULATED or size <= EMULATOR_STATIC_TLS]:
            with self.subTest(optional_static_tls=size):
                result = run(env=dict(os.environ, GLIBC_TUNABLES=f"glibc.rtld.optional_static_tls={size}"))
                assert_run(self, result)
                self.assertEqual(result.status, 0)
                self.assertEqual(result.stderr, b"")


# A monotonic clock this far ahead no longer fits a 32-bit time_t.
PAST_32_BIT_SECONDS = 2**31


@unittest.skipIf(SYSTEM != "Linux", "a time namespace is Linux's")
class PastA32BitClock(Output):
    """The whole run, every check of Output included, with the monotonic
    clock past what 32 bits of seconds hold (in a time namespace): a 32-bit
    build must keep time in 64 bits, and pause as long as anywhere else."""

    @classmethod
    def setUpClass(cls):
        namespace = ["unshare", "--time", f"--monotonic={PAST_32_BIT_SECONDS}", "--fork", "--"]
        try:
            probe = subprocess.run(namespace + [sys.executable, "-c", "import time; print(time.monotonic())"],
                                   capture_output=True, text=True, timeout=TIMEOUT)
        except FileNotFoundError:
            raise unittest.SkipTest("no unshare here (util-linux)") from None
        if probe.returncode != 0:
            raise unittest.SkipTest(f"cannot make a time namespace here: {probe.stderr.strip()}")
        if float(probe.stdout) < PAST_32_BIT_SECONDS:
            raise unittest.SkipTest(f"the namespace's clock is not past 2**31 s: {probe.stdout.strip()}")
        cls.result = stamped_run.run(namespace + COMMAND, TIMEOUT)


@unittest.skipIf(SYSTEM == "Windows", "a file-size limit is a POSIX one")
@unittest.skipIf("thread" in SANITIZERS, "ThreadSanitizer's runtime writes a file of its own as it starts, past the limit")
class FileSizeLimit(unittest.TestCase):
    """A write past the process's file-size limit fails; it never ends the process."""

    def test_output_to_a_file_that_cannot_grow(self):
        """Standard output a file under a size limit: the file holds the
        output up to the limit, and the program goes on to exit 0."""
        whole = b"".join(WHOLE)
        for limit in (0, 100, len(whole)):  # nothing; inside the fourth line; exactly a whole run
            with self.subTest(limit=limit), tempfile.TemporaryFile() as out:
                proc = subprocess.run(COMMAND, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
                                      timeout=TIMEOUT, preexec_fn=limited(fsize=limit))
                out.seek(0)
                data = out.read()
                self.assertEqual(proc.returncode, 0)
                self.assertEqual(proc.stderr, b"")
                if limit < len(whole):
                    self.assertEqual(data, whole[:limit])
                else:
                    self.assertTrue(run_rule.is_run(data.splitlines(keepends=True)), data)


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
                result = run(**kwargs)
                assert_run(self, result)
                self.assertEqual(result.status, 0)


def suites():
    """The names of the test classes in this file, each a suite of its own."""
    module = sys.modules[__name__]
    return [name for name, value in vars(module).items()
            if isinstance(value, type) and issubclass(value, unittest.TestCase) and value.__module__ == __name__]


if __name__ == "__main__":
    # --list: print each suite's name, one a line (the build asks for them).
    # --cut-status N: exit N, not 0, when every test passed and a run came
    # out cut, so that a caller counting such runs learns it from the status.
    if sys.argv[1:] == ["--list"]:
        print(*suites(), sep="\n")
        sys.exit(0)
    args, COMMAND = stamped_run.split_command(sys.argv, __doc__)
    cut_status = 0
    if "--cut-status" in args:
        at = args.index("--cut-status")
        cut_status = int(args[at + 1])
        del args[at : at + 2]
    passed = unittest.main(argv=args, verbosity=2, exit=False).result.wasSuccessful()
    sys.exit(1 if not passed else cut_status if cut_seen else 0)
