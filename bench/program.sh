#!/usr/bin/env bash
# The whole program's cost beside `sleep 0.8`, which is its eight 100 ms pauses
# with nothing else: median wall time and mean CPU time per run, paired in one
# hyperfine run, and peak resident memory from GNU time.
#
# Usage: bench/program.sh [CHANNELS]
#   CHANNELS  the program to measure (default build/default/bin/channels,
#             from the repository; a relative path is taken from where you
#             stand)
# Exits 1 if a figure misses its target. Needs hyperfine and GNU time
# (tools/deps.sh bench installs them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"
options program.sh 1 "$0" "$@"
bin=$(program program.sh "$root" "${1:-}")
for tool in hyperfine /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "program.sh: $tool is missing; tools/deps.sh bench installs it" >&2; exit 1; }
done

json=$(mktemp)
trap 'rm -f "$json"' EXIT
hyperfine --shell=none --warmup 5 --runs 100 --export-json "$json" "$bin" "sleep 0.8" >/dev/null

peak_kib=0
for _ in 1 2 3 4 5; do
  kib=$(/usr/bin/time -f %M "$bin" 2>&1 >/dev/null)
  ((kib > peak_kib)) && peak_kib=$kib
done

python3 - "$json" "$peak_kib" <<'PY'
import json
import sys

program, sleep = json.load(open(sys.argv[1]))["results"]
peak_mib = int(sys.argv[2]) / 1024
cpu = lambda r: (r["user"] + r["system"]) * 1e3
rows = [
    ("wall, median (ms)", program["median"] * 1e3, sleep["median"] * 1e3, 1.003),
    ("CPU, mean (ms)", cpu(program), cpu(sleep), 1.5),
]
print(f"{'':20}{'channels':>10}{'sleep 0.8':>11}{'ratio':>9}  target")
ok = True
for name, ours, theirs, target in rows:
    ratio = ours / theirs
    ok &= ratio <= target
    print(f"{name:20}{ours:10.2f}{theirs:11.2f}{ratio:9.4f}  <= {target}")
print(f"{'peak RSS (MiB)':20}{peak_mib:10.2f}{'':20}  <= 4")
ok &= peak_mib <= 4
print("all targets met" if ok else "a target is missed")
sys.exit(0 if ok else 1)
PY
