#!/usr/bin/env python3
"""One run of a command with each line of its standard output stamped with
the time it arrived, as the end-to-end checks and the timeline take it.

A module only: run_rule.py (tests/e2e) says which outputs are a run.
"""

import os
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass


def describe_status(status):
    """An exit status as subprocess gives it, in words."""
    if status < 0:
        try:
            name = signal.Signals(-status).name
        except ValueError:
            name = "an unknown signal"
        return f"killed by signal {-status} ({name})"
    return f"exit status {status}"


def fresh_start(then=None):
    """A function for subprocess's preexec_fn that gives the child no blocked
    signal, whatever mask this process inherited, then calls `then` (if
    given). subprocess already puts back the default action of the signals a
    write raises, which Python ignores for itself; a signal left blocked
    would make a write that ought to raise it fail quietly instead, and a
    check that the program deals with it would pass without testing it."""

    def start():
        signal.pthread_sigmask(signal.SIG_SETMASK, [])
        if then is not None:
            then()

    return start


@dataclass
class Run:
    """One run of a command with its standard output on a pipe."""

    stamped: list  # (seconds since the start, line) for each line as it arrived
    eof: float  # seconds from the start to the end of the output
    status: int
    stderr: bytes

    @property
    def lines(self):
        return [line for _, line in self.stamped]


def run(command, timeout, stdin_bytes=None, env=None, preexec_fn=None):
    """Runs `command`, stamping each line of its standard output as it
    arrives; kills it if it is still running `timeout` seconds after its
    start. The child starts as fresh_start makes it, then runs `preexec_fn`."""
    start = time.monotonic()
    proc = subprocess.Popen(
        command,
        stdin=subprocess.DEVNULL if stdin_bytes is None else subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=env,
        preexec_fn=fresh_start(preexec_fn),
    )
    watchdog = threading.Timer(timeout, proc.kill)
    watchdog.start()
    try:
        if stdin_bytes is not None:
            proc.stdin.write(stdin_bytes)
            proc.stdin.close()
        # The standard error is read beside standard output, so that a
        # command that fills it cannot stall.
        stderr = []
        err_reader = threading.Thread(target=lambda: stderr.append(proc.stderr.read()))
        err_reader.start()
        stamped = []
        pending = b""
        while chunk := os.read(proc.stdout.fileno(), 4096):
            now = time.monotonic() - start
            pending += chunk
            while (end := pending.find(b"\n")) >= 0:
                stamped.append((now, pending[: end + 1]))
                pending = pending[end + 1 :]
        eof = time.monotonic() - start
        if pending:
            stamped.append((eof, pending))
        err_reader.join()
        status = proc.wait()
    finally:
        watchdog.cancel()
        proc.stdout.close()
        proc.stderr.close()
    return Run(stamped, eof, status, stderr[0] if stderr else b"")


def split_command(argv, usage):
    """Splits a test script's `argv` at "--" into its own arguments (the
    script's name first) and the command that runs the program after. With
    no "--", prints `usage` and exits 0 for -h or --help, or exits 2 saying
    that the command is missing."""
    name = os.path.basename(argv[0])
    if "--" not in argv:
        if any(arg in ("-h", "--help") for arg in argv[1:]):
            print(usage.strip())
            sys.exit(0)
        print(f"{name}: no command after --; see --help", file=sys.stderr)
        sys.exit(2)
    split = argv.index("--")
    return argv[:split], argv[split + 1 :]
