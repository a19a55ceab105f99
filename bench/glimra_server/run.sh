#!/usr/bin/env bash
# usage: run.sh BUILD_DIR OUT_DIR — viewer-bound WebSocket throughput, written
# to OUT_DIR/glimra_ws.md.
set -euo pipefail
build=$1
out=$2
mkdir -p "$out"
bench=$build/bin/glimra_ws_bench
{
  echo "| write size (bytes) | MiB | server side MiB/s | websockify MiB/s | ratio |"
  echo "|---|---|---|---|---|"
  "$bench" "${WS_BENCH_LARGE:-268435456}" 65536
  "$bench" "${WS_BENCH_MEDIUM:-33554432}" 1024
  "$bench" "${WS_BENCH_SMALL:-4194304}" 100
} | tee "$out/glimra_ws.md"
