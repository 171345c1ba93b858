#!/usr/bin/env python3
"""Reads the project's CMake presets as JSON, CMakePresets.json and every
file it includes, for the scripts that need to know them.

Usage: presets.py cross   the Linux cross presets, one a line: the name and
                          the target triple (CROSS_TRIPLE), space-separated
       presets.py --help
"""

import json
import os
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def configure_presets(path=os.path.join(ROOT, "CMakePresets.json")):
    """Every configure preset of `path` and of the files it includes, in order."""
    with open(path, encoding="utf-8") as f:
        presets = json.load(f)
    found = []
    for included in presets.get("include", []):
        found += configure_presets(os.path.join(os.path.dirname(path), included))
    return found + presets.get("configurePresets", [])


def cross():
    """(name, triple) for each preset that inherits "cross" and names a triple."""
    return [(p["name"], p["cacheVariables"]["CROSS_TRIPLE"]) for p in configure_presets()
            if p.get("inherits") == "cross" and "CROSS_TRIPLE" in p.get("cacheVariables", {})]


def main(argv):
    if argv in (["-h"], ["--help"]):
        print(__doc__.strip())
        return 0
    if argv != ["cross"]:
        print("presets.py: give 'cross' (see --help)", file=sys.stderr)
        return 2
    found = cross()
    if not found:
        print("presets.py: no preset inherits 'cross' with a CROSS_TRIPLE; has CMakePresets.json changed?",
              file=sys.stderr)
        return 1
    for name, triple in found:
        print(name, triple)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
