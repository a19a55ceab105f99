#!/usr/bin/env bash
# Relay benchmark: one synthetic target per update mix, read by the synthetic
# viewer directly, through Glimra (TCP and WebSocket), through a tuned socat
# and through websockify, side by side.
# usage: run.sh BUILD_DIR OUT_DIR
# BENCH_SECONDS (default 1) per run, BENCH_ROUNDS (default 5) interleaved
# rounds; each figure is the median of the rounds.
set -euo pipefail
build=${1:?build dir}
out=${2:?out dir}
secs=${BENCH_SECONDS:-1}
rounds=${BENCH_ROUNDS:-5}
mkdir -p "$out"
bin=$build/bin
result=$out/glimra.md
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 200); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "port $1 never opened" >&2
  return 1
}
start() { "$@" >"$work/$(basename "$1").$RANDOM.log" 2>&1 & pids+=($!); }

median() { sort -g | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }

paths="direct glimra-tcp socat glimra-ws websockify"
{
  echo "| mix | path | MB/s | ratio to direct | updates/s | round trip (us) | added to direct (us) |"
  echo "|---|---|---|---|---|---|---|"
} >"$result"
for mix in raw hextile zrle tight small; do
  tport=$(free_port); gtcp=$(free_port); gws=$(free_port); sport=$(free_port); wport=$(free_port)
  start "$bin/glimra_synth_target" "$tport" "$mix"
  wait_port "$tport"
  start "$bin/Glimra" -tcpPort "$gtcp" -wsPort "$gws" -target "127.0.0.1:$tport" -logLevel error
  start socat -b 1048576 "TCP-LISTEN:$sport,reuseaddr,fork,nodelay" "TCP:127.0.0.1:$tport,nodelay"
  start websockify "$wport" "127.0.0.1:$tport"
  for p in "$gtcp" "$gws" "$sport" "$wport"; do wait_port "$p"; done
  # Interleaved rounds, so that the machine's load weighs on every path alike.
  for round in $(seq "$rounds"); do
    for run in "direct tcp $tport" "glimra-tcp tcp $gtcp" "socat tcp $sport" "glimra-ws ws $gws" "websockify ws $wport"; do
      set -- $run
      "$bin/glimra_synth_viewer" "$2" 127.0.0.1 "$3" "$secs" >>"$work/$mix.$1"
    done
  done
  direct_mbps=$(sed -n 's/.*mbps=\([0-9.]*\).*/\1/p' "$work/$mix.direct" | median)
  direct_rtt=$(sed -n 's/.*rtt_med_us=\([0-9.]*\).*/\1/p' "$work/$mix.direct" | median)
  for p in $paths; do
    mbps=$(sed -n 's/.*mbps=\([0-9.]*\).*/\1/p' "$work/$mix.$p" | median)
    rtt=$(sed -n 's/.*rtt_med_us=\([0-9.]*\).*/\1/p' "$work/$mix.$p" | median)
    ups=$(awk '{for(i=1;i<=NF;i++){split($i,kv,"="); v[kv[1]]=kv[2]} print v["updates"]/v["seconds"]}' "$work/$mix.$p" | median)
    printf '| %s | %s | %.1f | %.2f | %.0f | %.1f | %.1f |\n' "$mix" "$p" "$mbps" \
      "$(awk -v a="$mbps" -v b="$direct_mbps" 'BEGIN{print a/b}')" "$ups" "$rtt" \
      "$(awk -v a="$rtt" -v b="$direct_rtt" 'BEGIN{print a-b}')" | tee -a "$result"
  done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
done
echo "results in $result"
