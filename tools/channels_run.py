"""What a run of channels prints, and one run of it with each line stamped
with the time it arrived.

tools/expected_output.txt holds the bytes of a whole run, as it comes out when
the agent's report of "dog" precedes the closing line. Everything that checks
a run's output reads it from there, through this module or, in shell, from the
file itself.

  channels_run.py FILE   exits 0 if FILE holds a run's output: a whole run
                         (its last two lines either way round), or one whose
                         end came before the agent's report of "dog"
"""

import os
import signal
import subprocess
import sys
import threading
import time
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
# A run whose end came before the agent's report of "dog": after the last
# hand-off the two tasks run unordered, and the program does not wait for
# the agent.
CUT = WHOLE[:-2] + [CLOSING]


def is_run(lines):
    """Whether `lines` are a whole run (the last two either way round) or a cut one."""
    return lines == CUT or (lines[:-2] == WHOLE[:-2] and sorted(lines[-2:]) == sorted(WHOLE[-2:]))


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


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], "rb") as f:
        got = f.read().splitlines(keepends=True)
    if not is_run(got):
        print(f"{sys.argv[1]} is not a run of channels:", *got, sep="\n  ", file=sys.stderr)
        sys.exit(1)
