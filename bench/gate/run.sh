#!/usr/bin/env bash
# usage: run.sh BUILD_DIR OUT_DIR — gate calls per second, written to OUT_DIR/gate.md.
set -euo pipefail
build=$1
out=$2
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
gate=$build/bin/bench_trivial_gate
bench() { "$build/bin/gate_bench" "$gate" "$tmp/gate.log" "$@"; }
conns=${GATE_CONNECTIONS:-10000}
{
  echo "| idle connections | callers | calls | bare posix_spawn/s | direct run/s | ratio | via helper/s | ratio | SendToPHP/s | ratio |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  bench --calls "${GATE_CALLS:-3000}"
  bench --calls "${GATE_CALLS:-3000}" --threads 8
  bench --calls "${GATE_CALLS_LOADED:-600}" --connections "$conns"
  bench --calls "${GATE_CALLS_LOADED:-600}" --connections "$conns" --threads 8
} | tee "$out/gate.md"
