#!/usr/bin/env bash
# usage: run.sh BUILD_DIR OUT_DIR — the node link with and without TLS, side by
# side: RSS per idle link, a restart storm of full handshakes, routing rates
# (the transport alone, the forwarder's lane, the command channel's whole
# route). OUT_DIR/tls.md. Certificates come from velto-pki, made for the run.
# TLS_LINKS, TLS_ROUNDS change the sizes; TLS_MODES (default all: "idle storm
# route forward command") picks the modes.
set -euo pipefail
build=$1
out=$2
top=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$out"
n=${TLS_LINKS:-10000}
rounds=${TLS_ROUNDS:-3}
modes=" ${TLS_MODES:-idle storm route forward command} "
pki=$(mktemp -d)
trap 'rm -rf "$pki"' EXIT
"$top/server/velto-pki" init "$pki/ca" 127.0.0.1 >/dev/null
"$top/server/velto-pki" issue "$pki/ca" bench-node >/dev/null
c=$pki/ca
tls=(--tls "$c/server.crt" "$c/server.key" "$c/ca.crt" "$c/nodes/bench-node/node.crt"
  "$c/nodes/bench-node/node.key" --crl "$c/crl.pem")
b=$build/bin/tls_bench
want() { [[ $modes == *" $1 "* ]]; }
{
  if want idle; then
    echo "| mode | link | links | RSS before KiB | RSS after KiB | KiB per link | heap in use KiB/link | heap free KiB/link | heap total KiB/link |"
    echo "|---|---|---|---|---|---|---|---|---|"
    for r in $(seq "$rounds"); do
      "$b" idle --plain --links "$n"
      "$b" idle "${tls[@]}" --links "$n"
    done
    echo
  fi
  if want storm; then
    echo "| mode | link | links | client threads | first connect to last registration s | handshakes/s | server CPU µs/handshake | client CPU µs/handshake |"
    echo "|---|---|---|---|---|---|---|---|"
    for r in $(seq "$rounds"); do
      "$b" storm --plain --links "$n" --threads 16
      "$b" storm "${tls[@]}" --links "$n" --threads 16
    done
    echo
  fi
  echo "| mode | link | lines | lines/s | MB/s |"
  echo "|---|---|---|---|---|"
  # The forwarder alone takes a few tenths of a second for 200,000 lines:
  # it gets more, so that start-up does not weigh in its rate.
  for ml in route:200000 forward:1000000 command:200000; do
    mode=${ml%:*} lines=${ml#*:}
    want $mode || continue
    for r in $(seq "$rounds"); do
      # The log file is made anew for every row, so no row writes behind
      # another's.
      "$b" $mode --plain --lines $lines --size 200 --log "$out/forward.log"
      rm -f "$out/forward.log"
      "$b" $mode "${tls[@]}" --lines $lines --size 200 --log "$out/forward.log"
      rm -f "$out/forward.log"
    done
  done
} | tee "$out/tls.md"
