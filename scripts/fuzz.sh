#!/usr/bin/env bash
# Runs each libFuzzer target for a bounded time on a copy of its seed corpus.
# Usage: scripts/fuzz.sh <fuzz build dir> [seconds per target, default 45]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?fuzz build directory}
seconds=${2:-45}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for target in subscription vless xrayconfig request packet; do
  mkdir -p "$work/$target"
  log="$work/$target.log"
  # libFuzzer exits non-zero on a crash, a leak, a time-out or a sanitizer report.
  if "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$work/" "$work/$target" "tests/fuzz/corpus/$target" > "$log" 2>&1; then
    echo "fuzz_$target: clean, $(grep -Eo 'Done [0-9]+ runs in [0-9]+ second' "$log" | tail -1)s"
  else
    echo "fuzz_$target: FAILED" >&2
    tail -n 60 "$log" >&2
    exit 1
  fi
done
