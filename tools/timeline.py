#!/usr/bin/env python3
"""Draws one run of channels as an SVG timeline.

Runs the program (or reads a trace recorded earlier), stamps each line with
the time it arrived, checks that the lines are a run of this program, and
draws the two tasks as lanes: each hand-off an arrow from the main task to
the agent, the agent's pauses as bars, the main task's waits in its sends
shaded, and the closing line and the end of the process marked.

  timeline.py -o run.svg [--save-trace run.jsonl] -- COMMAND...
  timeline.py -o run.svg --trace run.jsonl

A trace is JSON Lines: {"ms": t, "line": text} for each line as printed,
then {"ms": t, "exit": status} for the end of the process; t counts from
the program's start. A trace that is not a run of the program gets an error
naming its first bad record, and no picture.
"""

import argparse
import json
import sys
from dataclasses import dataclass

import channels_run

OPENING = channels_run.OPENING.decode("ascii")
CLOSING = channels_run.CLOSING.decode("ascii")
PROGRESS = channels_run.PROGRESS.decode("ascii")
REPORTS = [line.decode("ascii") for line in channels_run.REPORTS]
# The word each report names, between its double quotes.
WORDS = [line.split('"')[1] for line in REPORTS]
PAUSE_MS = 100
# A run takes under a second; a command still running after this is killed.
TIMEOUT = 30.0


def report(k):
    return REPORTS[k - 1]


class TraceError(Exception):
    pass


@dataclass
class Run:
    """The times, in ms from the start, of what one run printed."""
    opening: float
    reports: list  # report k at reports[k - 1]
    progress: list  # progress line k at progress[k - 1], one per pause
    closing: float
    end: float
    status: int


def record(command):
    """Runs `command` and returns its trace."""
    run = channels_run.run(command, TIMEOUT)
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
    """Returns the Run that `trace` records, or raises TraceError naming its first bad record."""
    want = [line.decode("ascii") for line in channels_run.WHOLE]
    lines = []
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
            if len(lines) < len(want):
                raise TraceError(f"record {n}: the process ended before line {len(lines) + 1}, {want[len(lines)]!r}")
            break
        k = len(lines)
        if k == len(want):
            raise TraceError(f"record {n}: an extra line after the closing lines: {rec.get('line')!r}")
        line = rec.get("line")
        # The last two lines are written by the two tasks with nothing ordering them.
        unordered = len(want) - 2
        allowed = set(want[unordered:]) - {l for _, l in lines[unordered:]} if k >= unordered else {want[k]}
        if line not in allowed:
            wanted = " or ".join(repr(a) for a in sorted(allowed))
            raise TraceError(f"record {n}: expected {wanted}, found {line!r}")
        lines.append((rec["ms"], line))
    else:
        raise TraceError(f"record {len(trace) + 1}: the trace ends without the end of the process")

    at = {}
    for ms, line in lines:
        at.setdefault(line, []).append(ms)
    return Run(
        opening=at[OPENING][0],
        reports=[at[report(k)][0] for k in range(1, channels_run.WORD_COUNT + 1)],
        progress=at[PROGRESS],
        closing=at[CLOSING][0],
        end=trace[-1]["ms"],
        status=trace[-1]["exit"],
    )


def esc(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def draw(run):
    """Returns the SVG picture of `run`."""
    width, left, right = 800, 92, 780
    main_y, agent_y, axis_y = 78, 160, 200
    span = 100 * ((int(run.reports[-1]) + PAUSE_MS + 99) // 100)
    x = lambda ms: left + (right - left) * ms / span
    f = lambda v: f"{v:.1f}"
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {width} 250" width="{width}" height="250" '
        'font-family="Helvetica, Arial, sans-serif" font-size="12">',
        "<title>One run of channels: nine hand-offs over a rendezvous channel</title>",
        '<defs><marker id="head" viewBox="0 0 8 8" refX="7" refY="4" markerWidth="7" markerHeight="7" '
        'orient="auto"><path d="M0,0 L8,4 L0,8 z" fill="#333"/></marker>'
        '<pattern id="cut" width="6" height="6" patternUnits="userSpaceOnUse" patternTransform="rotate(45)">'
        '<rect width="3" height="6" fill="#9fc5e8"/></pattern></defs>',
        '<rect width="100%" height="100%" fill="#fff"/>',
        '<text x="12" y="24" font-size="14" font-weight="bold">One run of channels: each word waits for the agent</text>',
    ]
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
    # The agent pauses between each report line and its progress line; the
    # last pause is cut off by the end of the process.
    for k, (begin, done) in enumerate(zip(run.reports, run.progress), 1):
        out.append(f'<rect class="pause" data-word="{k}" x="{f(x(begin))}" y="{agent_y - 9}" '
                   f'width="{f(x(done) - x(begin))}" height="18" fill="#6fa8dc" stroke="#fff"/>')
    cut = run.reports[-1]
    out.append(f'<rect x="{f(x(cut))}" y="{agent_y - 9}" width="{f(x(run.end) - x(cut))}" height="18" '
               'fill="url(#cut)"/>')
    out.append(f'<rect class="pause cut" data-word="{len(run.reports)}" x="{f(x(cut))}" y="{agent_y - 9}" '
               f'width="{f(x(cut + PAUSE_MS) - x(cut))}" height="18" fill="none" stroke="#6fa8dc" '
               'stroke-dasharray="4,3"/>')
    out.append(f'<text x="{f(x(cut + PAUSE_MS / 2))}" y="{agent_y + 4}" font-size="11" fill="#555" '
               'text-anchor="middle">cut off</text>')

    for k, taken in enumerate(run.reports, 1):
        label = f"{WORDS[k - 1]} {k}"
        out.append(f'<line class="handoff" data-label="{label}" x1="{f(x(taken))}" y1="{main_y + 10}" '
                   f'x2="{f(x(taken))}" y2="{agent_y - 11}" stroke="#333" stroke-width="1.5" '
                   'marker-end="url(#head)"/>')
        out.append(f'<text class="handoff-label" x="{f(x(taken) + 4)}" y="{(main_y + agent_y) // 2 + 4}" '
                   f'font-size="11">{esc(WORDS[k - 1])} <tspan fill="#777">{k}</tspan></text>')

    out.append(f'<circle class="opening" cx="{f(x(run.opening))}" cy="{main_y}" r="3.5" fill="#333"/>')
    out.append(f'<text x="{f(x(run.opening) + 6)}" y="{main_y - 16}" font-size="11">... main</text>')
    out.append(f'<circle class="closing" cx="{f(x(run.closing))}" cy="{main_y}" r="3.5" fill="#333"/>')
    out.append(f'<text x="{f(x(run.closing) - 6)}" y="{main_y - 16}" font-size="11" '
               'text-anchor="end">... done</text>')
    out.append(f'<line class="end" x1="{f(x(run.end))}" y1="44" x2="{f(x(run.end))}" y2="{axis_y}" '
               'stroke="#c00" stroke-width="1.5"/>')
    out.append(f'<text x="{f(x(run.end) - 4)}" y="42" font-size="11" fill="#c00" text-anchor="end">'
               f'process ends, status {run.status}</text>')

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
    out.append("</svg>")
    return "\n".join(out) + "\n"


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
    with open(opts.output, "w", encoding="utf-8") as f:
        f.write(draw(run))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
