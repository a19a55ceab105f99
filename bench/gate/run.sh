#!/usr/bin/env bash
# usage: run.sh BUILD_DIR OUT_DIR — gate calls per second, written to OUT_DIR/gate.md;
# the sample gate as a program and through FastCGI, to OUT_DIR/gate_fcgi.md.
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
# The sample gate's handler as a program and through a FastCGI pool.
"$build/bin/gate_fcgi_bench" "$(cd "$(dirname "$0")/../.." && pwd)/examples/gate" \
  --seconds "${GATE_FCGI_SECONDS:-3}" --rounds "${GATE_FCGI_ROUNDS:-3}" --nodes 10 --nodes 100 |
  tee "$out/gate_fcgi.md"
