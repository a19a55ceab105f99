#!/usr/bin/env bash
# usage: run.sh BUILD_DIR OUT_DIR — memory per idle connection of one TCPServer, OUT_DIR/tcp.md.
set -euo pipefail
build=$1
out=$2
mkdir -p "$out"
n=${TCP_CONNECTIONS:-10000}
interval=${TCP_INTERVAL:-15}
{
  echo "| connections | thread stack | lines | RSS before KiB | RSS after KiB | KiB per connection | seconds |"
  echo "|---|---|---|---|---|---|---|"
  "$build/bin/tcp_idle_bench" --connections "$n" --interval "$interval" --rounds 2
  "$build/bin/tcp_idle_bench" --connections "$n" --interval "$interval" --rounds 2 --stack 64
} | tee "$out/tcp.md"
