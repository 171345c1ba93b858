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

for ((i = 1; i <= runs; i++)); do
  if ! out=$(python3 tests/e2e/channels_test.py Output -- "$bin" 2>&1); then
    echo "$out"
    echo "soak: run $i of $runs failed"
    exit 1
  fi
done
echo "soak: $runs runs under load, all passed"
