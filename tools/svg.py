"""What the project's pictures share: escaping text for SVG, and the frame
of a picture (its size, font, title, white ground and arrowhead), so that
each drawing writes only its own shapes.

A module only: timeline.py and handoff.py here, and bench/peers.py, draw
with it.
"""

# An arrowhead for lines and paths, as marker-end="url(#head)".
ARROWHEAD = ('<marker id="head" viewBox="0 0 8 8" refX="7" refY="4" markerWidth="7" markerHeight="7" '
             'orient="auto"><path d="M0,0 L8,4 L0,8 z" fill="#333"/></marker>')


def esc(text):
    """`text` as SVG text or an attribute's value."""
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def document(width, height, title, body, defs=()):
    """A whole SVG picture `width` by `height`, with `title` (plain text) for
    its accessible name, `defs` (markup: markers, patterns) and `body`
    (markup, one element a string) on a white ground; ends in a newline."""
    head = [
        f'<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {width} {height}" width="{width}" '
        f'height="{height}" font-family="Helvetica, Arial, sans-serif" font-size="12">',
        f"<title>{esc(title)}</title>",
    ]
    if defs:
        head.append("<defs>" + "".join(defs) + "</defs>")
    head.append('<rect width="100%" height="100%" fill="#fff"/>')
    return "\n".join(head + list(body) + ["</svg>"]) + "\n"
