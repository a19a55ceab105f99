#!/usr/bin/env bash
# Two builds of Glimra on one synthetic target per update mix, side by side
# with direct and the tuned socat, in interleaved rounds: the before-and-after
# of a relay change, each build's TCP and WebSocket port read by the same
# synthetic viewer in turn. BENCH_STRESS=1 keeps every processor but two busy
# with stress-ng meanwhile.
# usage: ab.sh BUILD_A BUILD_B  (synthetic target and viewer from BUILD_B)
# BENCH_SECONDS (default 1) per run, BENCH_ROUNDS (default 5) rounds,
# BENCH_MIXES (default "raw hextile zrle tight small") which update mixes.
# Prints every round (MB/s; for the small mix the p50 round trip in us too)
# and the median.
set -euo pipefail
a=${1:?build A}/bin
b=${2:?build B}/bin
secs=${BENCH_SECONDS:-1}
rounds=${BENCH_ROUNDS:-5}
mixes=${BENCH_MIXES:-raw hextile zrle tight small}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/lib.sh"
start() { "$@" >/dev/null 2>&1 & pids+=($!); }
if [ "${BENCH_STRESS:-0}" = 1 ]; then
  start stress-ng --cpu "$(($(nproc) - 2))" --timeout 0
  sleep 2
fi
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) before"
paths="direct a-tcp b-tcp socat a-ws b-ws"
for mix in $mixes; do
  t=$(free_port) at=$(free_port) aw=$(free_port) bt=$(free_port) bw=$(free_port) s=$(free_port)
  n=${#pids[@]}
  start "$b/glimra_synth_target" "$t" "$mix"
  wait_port "$t"
  start "$a/Glimra" -tcpPort "$at" -wsPort "$aw" -target "127.0.0.1:$t" -logLevel error
  start "$b/Glimra" -tcpPort "$bt" -wsPort "$bw" -target "127.0.0.1:$t" -logLevel error
  start socat -b 1048576 "TCP-LISTEN:$s,reuseaddr,fork,nodelay" "TCP:127.0.0.1:$t,nodelay"
  for p in "$at" "$aw" "$bt" "$bw" "$s"; do wait_port "$p"; done
  for _ in $(seq "$rounds"); do
    for run in "direct tcp $t" "a-tcp tcp $at" "b-tcp tcp $bt" "socat tcp $s" "a-ws ws $aw" "b-ws ws $bw"; do
      set -- $run
      "$b/glimra_synth_viewer" "$2" 127.0.0.1 "$3" "$secs" >>"$work/$mix.$1"
    done
  done
  for p in $paths; do
    printf '%-8s %-7s MB/s %s  median %s' "$mix" "$p" "$(field mbps <"$work/$mix.$p" | paste -sd' ')" \
      "$(field mbps <"$work/$mix.$p" | median)"
    if [ "$mix" = small ]; then
      printf '  p50 us %s  median %s' "$(field rtt_med_us <"$work/$mix.$p" | paste -sd' ')" \
        "$(field rtt_med_us <"$work/$mix.$p" | median)"
    fi
    echo
  done
  for p in "${pids[@]:$n}"; do kill "$p" 2>/dev/null || true; done
  wait "${pids[@]:$n}" 2>/dev/null || true
  pids=("${pids[@]:0:$n}")
done
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) after"
