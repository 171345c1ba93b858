#!/usr/bin/env python3
"""Draws one run of channels as an SVG timeline.

Runs the program (or reads a trace recorded earlier), stamps each line with
the time it arrived, judges the lines by the rule every check of a run uses
(tests/e2e/run_rule.py), and draws the two tasks as lanes: each hand-off an
arrow from the main task to the agent, the agent's pauses as bars, the main
task's waits in its sends shaded, and the closing line and the end of the
process marked. Every shape of a run is drawn, a lost report of "dog" and a
ninth progress line marked for what they are.

  timeline.py -o run.svg [--save-trace run.jsonl] -- COMMAND...
  timeline.py -o run.svg --trace run.jsonl

A trace is JSON Lines: {"ms": t, "line": text} for each line as printed,
then {"ms": t, "exit": status} for the end of the process (a negative status
is the signal that ended it); t counts from the program's start. A run that
stopped short (killed, say) is drawn as far as it came, and said so in one
line, with its exit status or signal; the tool then exits 1. So does a run
that printed every line but ended wrong: with a status other than 0, by a
signal, or not at once after its closing line (a hang); it is drawn, and one
line says what was wrong. A trace that is no run gets an error naming its
first bad record and how it differs, no picture, and exit status 1. A bad
argument exits 2.
"""

import argparse
import json
import os
import sys
from dataclasses import dataclass

import stamped_run
import svg
from svg import esc

# The rule a run is judged by is the end-to-end checks' own, kept with them.
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import run_rule  # noqa: E402  (found through the path just appended)

# The word each report names, between its double quotes.
WORDS = [line.decode("ascii").split('"')[1] for line in run_rule.REPORTS]
PAUSE_MS = round(run_rule.PAUSE * 1000)
# A run takes under a second; a command still running after this is killed.
TIMEOUT = 30.0
# How long after its closing line (or the report of "dog" where that came
# last) a process may take to end: it ends at once, and a loaded machine
# delays that by time slices, never by a second.
HANG_MS = 1000.0


class TraceError(Exception):
    pass


@dataclass
class Run:
    """The times, in ms from the start, of what one run printed."""
    kind: str  # "whole", "cut" (the report of "dog" lost), "late" (a ninth progress line) or "short"
    lines: int  # how many lines came
    opening: float | None
    reports: list  # report k at reports[k - 1], as far as they came
    progress: list  # progress line k at progress[k - 1], as far as they came
    closing: float | None
    end: float
    status: int


def record(command):
    """Runs `command` and returns its trace."""
    run = stamped_run.run(command, TIMEOUT)
    trace = [{"ms": round(when * 1e3, 3), "line": line.decode("ascii", "replace")} for when, line in run.stamped]
    trace.append({"ms": round(run.eof * 1e3, 3), "exit": run.status})
    return trace


def read_trace(path):
    """Returns the records of the trace file at `path`."""
    trace = []
    with open(path, encoding="ascii", errors="replace") as f:
        for n, text in enumerate(f, 1):
            try:
                trace.append(json.loads(text))
            except json.JSONDecodeError:
                raise TraceError(f"record {n}: not a JSON record: {text.rstrip()!r}") from None
    return trace


def check(trace):
    """Returns the Run that `trace` records, or raises TraceError naming its
    first bad record. A run that stopped short is returned, of kind "short"."""
    stamped = []
    last_ms = 0.0
    for n, rec in enumerate(trace, 1):
        if not isinstance(rec, dict) or not isinstance(rec.get("ms"), (int, float)):
            raise TraceError(f"record {n}: not a stamped record: {rec!r}")
        if rec["ms"] < last_ms:
            raise TraceError(f"record {n}: stamped {rec['ms']} ms, before the record above it")
        last_ms = rec["ms"]
        if "exit" in rec:
            if n != len(trace):
                raise TraceError(f"record {n}: the process ended, yet more records follow")
            if not isinstance(rec["exit"], int) or isinstance(rec["exit"], bool):
                raise TraceError(f"record {n}: an exit status that is not a number: {rec['exit']!r}")
            break
        if not isinstance(rec.get("line"), str):
            raise TraceError(f"record {n}: neither a line nor the end of the process: {rec!r}")
        stamped.append((rec["ms"] / 1e3, rec["line"].encode("ascii", "replace")))
    else:
        raise TraceError(f"record {len(trace) + 1}: the trace ends without the end of the process")

    lines = [line for _, line in stamped]
    end, status = trace[-1]["ms"], trace[-1]["exit"]
    kind = run_rule.verdict(stamped)
    if kind is None:
        difference = run_rule.first_difference(lines)
        if difference is None:  # a run's shape, but a ninth progress line not earned
            ninth = len(lines) - 1 - lines[::-1].index(run_rule.PROGRESS)
            raise TraceError(f"record {ninth + 1}: a ninth progress line, yet the main task was not a whole "
                             'pause late after the report of "dog"')
        if difference.line:
            raise TraceError(f"record {difference.line}: {difference.text}")
        kind = "short"

    at = {}
    for when, line in stamped:
        at.setdefault(line, []).append(when * 1e3)
    reports = []
    for line in run_rule.REPORTS:
        if line not in at:
            break
        reports.append(at[line][0])
    return Run(
        kind=kind,
        lines=len(lines),
        opening=at.get(run_rule.OPENING, [None])[0],
        reports=reports,
        progress=at.get(run_rule.PROGRESS, []),
        closing=at.get(run_rule.CLOSING, [None])[0],
        end=end,
        status=status,
    )


def draw(run):
    """Returns the SVG picture of `run`."""
    width, left, right = 800, 92, 780
    main_y, agent_y, axis_y = 78, 160, 200
    last = max([run.end] + [ms + PAUSE_MS for ms in run.reports[-1:]])
    span = 100 * ((int(last) + 99) // 100)
    x = lambda ms: left + (right - left) * ms / span
    f = lambda v: f"{v:.1f}"
    # A pause the end cut off is hatched.
    hatch = ('<pattern id="cut" width="6" height="6" patternUnits="userSpaceOnUse" patternTransform="rotate(45)">'
             '<rect width="3" height="6" fill="#9fc5e8"/></pattern>')
    out = ['<text x="12" y="24" font-size="14" font-weight="bold">One run of channels: each word waits for the agent</text>']
    for name, y in (("main task", main_y), ("agent", agent_y)):
        out.append(f'<rect class="lane" x="{left}" y="{y - 12}" width="{right - left}" height="24" fill="#f3f3f3"/>')
        out.append(f'<text x="12" y="{y + 4}" font-weight="bold">{name}</text>')

    # The main task waits in each send from the moment it offers the word
    # until the agent takes it: the first from the start, each later one from
    # the hand-off before.
    offered = [run.opening] + run.reports[:-1]
    for k, (begin, taken) in enumerate(zip(offered, run.reports), 1):
        out.append(f'<rect class="wait" data-word="{k}" x="{f(x(begin))}" y="{main_y - 9}" '
                   f'width="{f(x(taken) - x(begin))}" height="18" fill="#f6c26b" stroke="#fff"/>')
    # The agent pauses between each report line and its progress line.
    for k, (begin, done) in enumerate(zip(run.reports, run.progress), 1):
        out.append(f'<rect class="pause" data-word="{k}" x="{f(x(begin))}" y="{agent_y - 9}" '
                   f'width="{f(x(done) - x(begin))}" height="18" fill="#6fa8dc" stroke="#fff"/>')
    if len(run.progress) < len(run.reports):
        # The last pause is cut off by the end of the process.
        cut = run.reports[-1]
        out.append(f'<rect x="{f(x(cut))}" y="{agent_y - 9}" width="{f(x(run.end) - x(cut))}" height="18" '
                   'fill="url(#cut)"/>')
        out.append(f'<rect class="pause cut" data-word="{len(run.reports)}" x="{f(x(cut))}" y="{agent_y - 9}" '
                   f'width="{f(x(cut + PAUSE_MS) - x(cut))}" height="18" fill="none" stroke="#6fa8dc" '
                   'stroke-dasharray="4,3"/>')
        out.append(f'<text x="{f(x(cut + PAUSE_MS / 2))}" y="{agent_y + 4}" font-size="11" fill="#555" '
                   'text-anchor="middle">cut off</text>')
    if run.kind == "late":
        # The main task came to its closing line a whole pause late, and the
        # agent finished its last pause.
        out.append(f'<text class="late" x="{f(x(run.progress[-1]) + 4)}" y="{agent_y + 26}" font-size="11" '
                   'fill="#555">a ninth progress line: the main task came late</text>')
    if run.kind == "cut":
        # The last word was taken (the closing line says so), but the end came
        # before the agent's report of it.
        lost = esc(f'report of "{WORDS[-1]}" lost: the end came first')
        out.append(f'<text class="lost" x="{f(x(run.closing) - 4)}" y="{agent_y + 26}" font-size="11" '
                   f'fill="#555" text-anchor="end">{lost}</text>')

    for k, taken in enumerate(run.reports, 1):
        label = f"{WORDS[k - 1]} {k}"
        out.append(f'<line class="handoff" data-label="{label}" x1="{f(x(taken))}" y1="{main_y + 10}" '
                   f'x2="{f(x(taken))}" y2="{agent_y - 11}" stroke="#333" stroke-width="1.5" '
                   'marker-end="url(#head)"/>')
        out.append(f'<text class="handoff-label" x="{f(x(taken) + 4)}" y="{(main_y + agent_y) // 2 + 4}" '
                   f'font-size="11">{esc(WORDS[k - 1])} <tspan fill="#777">{k}</tspan></text>')

    if run.opening is not None:
        out.append(f'<circle class="opening" cx="{f(x(run.opening))}" cy="{main_y}" r="3.5" fill="#333"/>')
        out.append(f'<text x="{f(x(run.opening) + 6)}" y="{main_y - 16}" font-size="11">... main</text>')
    if run.closing is not None:
        out.append(f'<circle class="closing" cx="{f(x(run.closing))}" cy="{main_y}" r="3.5" fill="#333"/>')
        out.append(f'<text x="{f(x(run.closing) - 6)}" y="{main_y - 16}" font-size="11" '
                   'text-anchor="end">... done</text>')
    out.append(f'<line class="end" x1="{f(x(run.end))}" y1="44" x2="{f(x(run.end))}" y2="{axis_y}" '
               'stroke="#c00" stroke-width="1.5"/>')
    ended = "process ends" if run.kind != "short" else f"process ends after {run.lines} of {len(run_rule.WHOLE)} lines"
    out.append(f'<text x="{f(x(run.end) - 4)}" y="42" font-size="11" fill="#c00" text-anchor="end">'
               f'{ended}, {stamped_run.describe_status(run.status)}</text>')

    out.append(f'<line x1="{left}" y1="{axis_y}" x2="{right}" y2="{axis_y}" stroke="#333"/>')
    for ms in range(0, span + 1, 100):
        out.append(f'<line x1="{f(x(ms))}" y1="{axis_y}" x2="{f(x(ms))}" y2="{axis_y + 4}" stroke="#333"/>')
        out.append(f'<text x="{f(x(ms))}" y="{axis_y + 16}" font-size="10" text-anchor="middle">{ms}</text>')
    out.append(f'<text x="{right}" y="{axis_y + 30}" font-size="10" text-anchor="end">ms from start</text>')

    legend = (("#f6c26b", "main task waits in send"), ("#6fa8dc", "agent pauses 100 ms"))
    for i, (colour, text) in enumerate(legend):
        lx = left + 190 * i
        out.append(f'<rect x="{lx}" y="{axis_y + 35}" width="14" height="10" fill="{colour}"/>')
        out.append(f'<text x="{lx + 19}" y="{axis_y + 44}" font-size="11">{text}</text>')
    out.append(f'<text x="{left + 380}" y="{axis_y + 44}" font-size="11">arrow: the agent takes a word '
               '(word, total)</text>')
    return svg.document(width, 250, "One run of channels: nine hand-offs over a rendezvous channel", out,
                        defs=(svg.ARROWHEAD, hatch))


def main(argv):
    args, command = argv, []
    if "--" in argv:
        cut = argv.index("--")
        args, command = argv[:cut], argv[cut + 1 :]
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        usage="%(prog)s -o SVG [--save-trace TRACE] -- COMMAND...\n"
        "       %(prog)s -o SVG --trace TRACE",
    )
    def one_line_error(message):
        print(f"timeline.py: {message} (see --help)", file=sys.stderr)
        sys.exit(2)

    parser.error = one_line_error
    parser.add_argument("-o", "--output", required=True, help="the SVG file to write")
    parser.add_argument("--trace", help="draw this recorded trace instead of running a command")
    parser.add_argument("--save-trace", help="also write the recorded trace here")
    opts = parser.parse_args(args)
    if bool(opts.trace) == bool(command):
        parser.error("give either --trace FILE or -- COMMAND...")

    if opts.trace:
        try:
            trace = read_trace(opts.trace)
        except TraceError as e:
            print(f"timeline: {opts.trace}: {e}", file=sys.stderr)
            return 1
    else:
        try:
            trace = record(command)
        except OSError as e:
            print(f"timeline: cannot run {command[0]}: {e.strerror} (is the program built?)", file=sys.stderr)
            return 1
        if opts.save_trace:
            with open(opts.save_trace, "w", encoding="ascii") as f:
                f.writelines(json.dumps(rec) + "\n" for rec in trace)
    try:
        run = check(trace)
    except TraceError as e:
        print(f"timeline: not a run of channels: {e}", file=sys.stderr)
        return 1
    if run.lines == 0:
        print(f"timeline: the run printed nothing, then {stamped_run.describe_status(run.status)}; no picture",
              file=sys.stderr)
        return 1
    with open(opts.output, "w", encoding="utf-8") as f:
        f.write(draw(run))
    if run.kind == "short":
        print(f"timeline: the run stopped short: {run.lines} of {len(run_rule.WHOLE)} lines came, then "
              f"{stamped_run.describe_status(run.status)}; drawn as far as it came", file=sys.stderr)
        return 1
    wrong = ending_wrong(run)
    if wrong:
        print(f"timeline: the run ended wrong: {wrong}; drawn all the same", file=sys.stderr)
        return 1
    return 0


def ending_wrong(run):
    """What was wrong with how a run that printed every line ended, in words,
    or None: a status other than 0, a signal, or a hang after its last line."""
    if run.status != 0:
        return stamped_run.describe_status(run.status)
    last = max(t for t in [run.closing] + run.reports + run.progress if t is not None)
    if run.end - last > HANG_MS:
        return f"the process ended {run.end - last:.0f} ms after its last line, where it ends at once (a hang)"
    return None


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
