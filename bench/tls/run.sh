#!/usr/bin/env bash
# usage: run.sh BUILD_DIR OUT_DIR — the node link with and without TLS, side by
# side: RSS per idle link, a restart storm of full handshakes, routing rate.
# OUT_DIR/tls.md. Certificates come from velto-pki, made for the run.
set -euo pipefail
build=$1
out=$2
top=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$out"
n=${TLS_LINKS:-10000}
rounds=${TLS_ROUNDS:-3}
pki=$(mktemp -d)
trap 'rm -rf "$pki"' EXIT
"$top/server/velto-pki" init "$pki/ca" 127.0.0.1 >/dev/null
"$top/server/velto-pki" issue "$pki/ca" bench-node >/dev/null
c=$pki/ca
tls=(--tls "$c/server.crt" "$c/server.key" "$c/ca.crt" "$c/nodes/bench-node/node.crt"
  "$c/nodes/bench-node/node.key" --crl "$c/crl.pem")
b=$build/bin/tls_bench
{
  echo "| mode | link | links | RSS before KiB | RSS after KiB | KiB per link | heap in use KiB/link | heap free KiB/link | heap total KiB/link |"
  echo "|---|---|---|---|---|---|---|---|---|"
  for r in $(seq "$rounds"); do
    "$b" idle --plain --links "$n"
    "$b" idle "${tls[@]}" --links "$n"
  done
  echo
  echo "| mode | link | links | client threads | first connect to last registration s | handshakes/s | server CPU µs/handshake | client CPU µs/handshake |"
  echo "|---|---|---|---|---|---|---|---|"
  for r in $(seq "$rounds"); do
    "$b" storm --plain --links "$n" --threads 16
    "$b" storm "${tls[@]}" --links "$n" --threads 16
  done
  echo
  echo "| mode | link | lines | lines/s | MB/s |"
  echo "|---|---|---|---|---|"
  for r in $(seq "$rounds"); do
    "$b" route --plain --lines 200000 --size 200
    "$b" route "${tls[@]}" --lines 200000 --size 200
  done
  for r in $(seq "$rounds"); do
    "$b" forward --plain --lines 200000 --size 200 --log "$out/forward.log"
    "$b" forward "${tls[@]}" --lines 200000 --size 200 --log "$out/forward.log"
  done
  rm -f "$out/forward.log"
} | tee "$out/tls.md"
