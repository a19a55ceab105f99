#!/usr/bin/env bash
# Relay benchmark: one synthetic target per update mix, read by the synthetic
# viewer directly, through Glimra (TCP and WebSocket), through a tuned socat
# and through websockify, side by side.
# usage: run.sh BUILD_DIR OUT_DIR   (SECONDS per run from $BENCH_SECONDS, default 3)
set -euo pipefail
build=${1:?build dir}
out=${2:?out dir}
secs=${BENCH_SECONDS:-3}
mkdir -p "$out"
bin=$build/bin
result=$out/glimra.txt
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

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

printf '%-8s %-12s %10s %9s %12s %9s %12s\n' mix path MB/s ratio updates/s rtt_us rtt_added_us | tee "$result"
for mix in raw hextile zrle tight small; do
  tport=$(free_port); gtcp=$(free_port); gws=$(free_port); sport=$(free_port); wport=$(free_port)
  start "$bin/glimra_synth_target" "$tport" "$mix"
  wait_port "$tport"
  start "$bin/Glimra" -tcpPort "$gtcp" -wsPort "$gws" -target "127.0.0.1:$tport" -logLevel error
  start socat -b 1048576 "TCP-LISTEN:$sport,reuseaddr,fork,nodelay" "TCP:127.0.0.1:$tport,nodelay"
  start websockify "$wport" "127.0.0.1:$tport"
  for p in "$gtcp" "$gws" "$sport" "$wport"; do wait_port "$p"; done
  direct_mbps=""; direct_rtt=""
  for run in "direct tcp $tport" "glimra-tcp tcp $gtcp" "socat tcp $sport" "glimra-ws ws $gws" "websockify ws $wport"; do
    set -- $run
    line=$("$bin/glimra_synth_viewer" "$2" 127.0.0.1 "$3" "$secs")
    mbps=$(field mbps "$line"); ups=$(awk -v u="$(field updates "$line")" -v s="$(field seconds "$line")" 'BEGIN{printf "%.0f", u/s}')
    rtt=$(field rtt_med_us "$line")
    if [ "$1" = direct ]; then direct_mbps=$mbps; direct_rtt=$rtt; fi
    ratio=$(awk -v a="$mbps" -v b="$direct_mbps" 'BEGIN{printf "%.2f", a/b}')
    added=$(awk -v a="$rtt" -v b="$direct_rtt" 'BEGIN{printf "%.1f", a-b}')
    printf '%-8s %-12s %10s %9s %12s %9s %12s\n' "$mix" "$1" "$mbps" "$ratio" "$ups" "$rtt" "$added" | tee -a "$result"
  done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
done
echo "results in $result"
