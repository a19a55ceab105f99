#!/usr/bin/env bash
# usage: run.sh BUILD_DIR OUT_DIR — VeltoServer channel throughput, OUT_DIR/server.md.
set -euo pipefail
build=$1
out=$2
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
bin=$build/bin/server_channels_bench
gate=$build/bin/bench_trivial_gate
{
  echo "Routing, one command connection:"
  echo
  echo "| nodes | lines | direct to sockets/s | through server/s | through server, log on /dev/null/s | ratio | ratio, log on /dev/null |"
  echo "|---|---|---|---|---|---|---|"
  "$bin" route "$gate" "$tmp" --nodes 100 --lines "${ROUTE_LINES:-100000}"
  echo
  echo "Registry lookups, the index against a walk of the list:"
  echo
  echo "| links | round | index lookups/s | walk lookups/s |"
  echo "|---|---|---|---|"
  "$bin" lookup - - --stages 100,10000 --rounds 3
  echo
  echo "Routing as the fleet grows, one server, rounds at each stage:"
  echo
  echo "| links | lines | round | through server/s |"
  echo "|---|---|---|---|"
  "$bin" scale "$gate" "$tmp" --stages 100,10000 --lines "${ROUTE_LINES:-100000}" --rounds 3
  echo
  echo "Node lines into a trivial gate:"
  echo
  echo "| nodes sending | lines | lines/s |"
  echo "|---|---|---|"
  for n in 1 10 100; do
    "$bin" gate "$gate" "$tmp" --nodes "$n" --lines "${GATE_LINES:-2000}"
  done
} 2>&1 | tee "$out/server.md"
