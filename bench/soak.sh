#!/usr/bin/env bash
# Runs the program RUNS times (default 100) with both cores kept busy by
# stress-ng, checking each run byte for byte, with every pause at least 100 ms
# and the process gone before the agent's ninth pause is over.
#
# Usage: bench/soak.sh [RUNS] [CHANNELS]   (default 100 build/default/bin/channels)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-100}
bin=${2:-build/default/bin/channels}

if ! command -v stress-ng >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq stress-ng
fi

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
  out=$(python3 tests/e2e/channels_test.py --cut-status 3 Output -- "$bin" 2>&1) || status=$?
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
