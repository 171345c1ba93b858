#!/usr/bin/env bash
# Runs the program RUNS times with both cores kept busy by stress-ng,
# checking each run byte for byte, with every pause at least 100 ms and the
# process gone before the agent's ninth pause is over.
#
# Usage: bench/soak.sh [RUNS [CHANNELS]]
#   RUNS      how many runs (default 100)
#   CHANNELS  the program to run (default build/default/bin/channels, from
#             the repository; a relative path is taken from where you stand)
# Needs stress-ng (tools/deps.sh bench installs it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"
options soak.sh 2 "$0" "$@"
runs=${1:-100}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "soak.sh: RUNS must be a positive number, not '$runs'" >&2; exit 2; }
bin=$(program soak.sh "$root" "${2:-}")
command -v stress-ng >/dev/null || { echo "soak.sh: stress-ng is missing; tools/deps.sh bench installs it" >&2; exit 1; }

stress-ng --cpu 2 --quiet &
load=$!
trap 'kill $load 2>/dev/null; wait $load 2>/dev/null || true' EXIT

# The program does not wait for the agent's report of "dog" (the ninth word),
# which it writes straight after taking the word; under load the end now and
# then comes first, and the check accepts such a run, exiting 3 for it. A run
# that loses it more often than not would mean the agent no longer writes it
# straight away.
cut=0
for ((i = 1; i <= runs; i++)); do
  status=0
  out=$(PYTHONPATH="$root/tests/e2e:$root/tools" python3 "$root/tests/e2e/channels_test.py" --cut-status 3 Output \
    -- "$bin" 2>&1) || status=$?
  case $status in
    0) ;;
    3) cut=$((cut + 1)) ;;
    *)
      echo "$out"
      echo "soak: run $i of $runs failed"
      exit 1
      ;;
  esac
done
echo "soak: $runs runs under load, all passed; $cut ended before the agent's last report"
if ((cut * 2 > runs)); then
  echo "soak: more than half the runs lost the agent's last report"
  exit 1
fi
