#!/usr/bin/env python3
"""Draws one hand-off over the rendezvous channel, in both orders, as an SVG
picture: who waits, the waiter's states, what is done under the lock, and
when each side returns. It draws docs/handoff.json, which names the code of
each step (tests/tools/handoff_test.py holds the two together).

Usage: handoff.py [-o SVG]   writes the picture to SVG (default: standard output)
       handoff.py --help
"""

import argparse
import json
import os
import sys

import svg
from svg import esc

DESCRIPTION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "handoff.json")

LANE = 360  # width of each thread's column
LEFT = {"sender": 40, "receiver": 40 + LANE + 60}
WIDTH = LEFT["receiver"] + LANE + 40
ROW = 40  # height of a step's row
STATE_COLOURS = {"waiting": "#f6c26b", "asleep": "#9fc5e8", "done": "#93c47d"}


def load(path=DESCRIPTION):
    """The description of the hand-off."""
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def draw_order(order, top, out):
    """Draws one order's steps from `top`; returns the height used."""
    out.append(f'<text x="20" y="{top + 20}" font-size="15" font-weight="bold">{esc(order["title"])}</text>')
    head = top + 36
    for thread, left in LEFT.items():
        out.append(f'<text x="{left + LANE / 2}" y="{head + 14}" text-anchor="middle" font-weight="bold">'
                   f"{thread}</text>")
    first = head + 24
    steps = order["steps"]
    bottom = first + ROW * len(steps)
    for left in LEFT.values():
        out.append(f'<line x1="{left + LANE / 2}" y1="{first}" x2="{left + LANE / 2}" y2="{bottom}" '
                   'stroke="#bbb" stroke-dasharray="3,3"/>')
    for n, step in enumerate(steps):
        y = first + ROW * n
        left = LEFT[step["thread"]]
        fill = "#fde9c9" if step.get("locked") else "#f3f3f3"
        out.append(f'<rect class="step" data-thread="{step["thread"]}" x="{left}" y="{y + 3}" width="{LANE}" '
                   f'height="{ROW - 6}" rx="4" fill="{fill}" stroke="#999"/>')
        out.append(f'<text x="{left + 8}" y="{y + 18}" font-size="12">{n + 1}. {esc(step["does"])}</text>')
        out.append(f'<text x="{left + 8}" y="{y + 32}" font-size="10" font-family="monospace" fill="#555">'
                   f'{esc(step["function"])}: {esc(step["code"])}</text>')
        if "state" in step:
            colour = STATE_COLOURS[step["state"]]
            out.append(f'<rect class="state" x="{left + LANE - 70}" y="{y + 7}" width="62" height="16" rx="8" '
                       f'fill="{colour}"/>')
            out.append(f'<text x="{left + LANE - 39}" y="{y + 19}" font-size="10" text-anchor="middle">'
                       f'{esc(step["state"])}</text>')
        if step.get("handoff") or step.get("wake"):
            other = LEFT["receiver" if step["thread"] == "sender" else "sender"]
            x1, x2 = (left + LANE, other) if other > left else (left, other + LANE)
            kind = "handoff" if step.get("handoff") else "wake"
            dash = "" if kind == "handoff" else ' stroke-dasharray="5,3"'
            out.append(f'<line class="{kind}" x1="{x1}" y1="{y + ROW / 2}" x2="{x2}" y2="{y + ROW / 2}" '
                       f'stroke="#333" stroke-width="1.5" marker-end="url(#head)"{dash}/>')
    return bottom - top + 20


def draw(description):
    """Returns the SVG picture of every order in `description`."""
    body = []
    top = 0
    for order in description["orders"]:
        top += draw_order(order, top, body)
    legend_y = top + 10
    legend = [
        ("#fde9c9", "under the channel's lock"),
        ("#f6c26b", "waiter's state: waiting"),
        ("#9fc5e8", "asleep"),
        ("#93c47d", "done"),
    ]
    for i, (colour, text) in enumerate(legend):
        x = 40 + 190 * i
        body.append(f'<rect x="{x}" y="{legend_y}" width="14" height="12" fill="{colour}"/>')
        body.append(f'<text x="{x + 20}" y="{legend_y + 11}" font-size="11">{esc(text)}</text>')
    body.append(f'<text x="40" y="{legend_y + 32}" font-size="11">solid arrow: the value passes; dashed arrow: '
                "the wake-up, sent by address alone</text>")
    height = legend_y + 48
    return svg.document(WIDTH, height, "One hand-off over the rendezvous channel, receiver first and sender first",
                        body, defs=(svg.ARROWHEAD,))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0], usage="%(prog)s [-o SVG]")

    def one_line_error(message):
        print(f"handoff.py: {message} (see --help)", file=sys.stderr)
        sys.exit(2)

    parser.error = one_line_error
    parser.add_argument("-o", "--output", help="the SVG file to write (default: standard output)")
    opts = parser.parse_args(argv)
    picture = draw(load())
    if opts.output:
        with open(opts.output, "w", encoding="utf-8") as f:
            f.write(picture)
    else:
        sys.stdout.write(picture)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
