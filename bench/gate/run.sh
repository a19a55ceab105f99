#!/usr/bin/env bash
# usage: run.sh BUILD_DIR OUT_DIR — gate calls per second, written to OUT_DIR/gate.md.
set -euo pipefail
build=$1
out=$2
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
gate=$build/bin/bench_trivial_gate
{
  echo "| idle connections | calls | bare posix_spawn/s | direct run/s | ratio | via helper/s | ratio | SendToPHP/s | ratio |"
  echo "|---|---|---|---|---|---|---|---|---|"
  "$build/bin/gate_bench" "$gate" "$tmp/gate.log" --calls "${GATE_CALLS:-3000}"
  "$build/bin/gate_bench" "$gate" "$tmp/gate.log" --calls "${GATE_CALLS_LOADED:-500}" \
    --connections "${GATE_CONNECTIONS:-10000}"
} | tee "$out/gate.md"
