#!/usr/bin/env bash
# Relay benchmark: one synthetic target per update mix, read by the synthetic
# viewer directly, through Glimra (TCP and WebSocket), through a tuned socat,
# through the bare one-thread relay (glimra_bare_relay: the ceiling of a relay
# that moves each byte on the thread that read it, copying or splicing) and
# through websockify, side by side, in interleaved rounds; then the same
# again with every processor but two kept busy by stress-ng.
# usage: run.sh BUILD_DIR OUT_DIR
# BENCH_SECONDS (default 1) per run, BENCH_ROUNDS (default 5) rounds,
# BENCH_LOADS (default "idle busy") which of the two machine states to run,
# BENCH_MIXES (default "raw hextile zrle tight small") which update mixes.
# Every round is reported; the summaries are medians over the rounds.
set -euo pipefail
build=${1:?build dir}
out=${2:?out dir}
secs=${BENCH_SECONDS:-1}
rounds=${BENCH_ROUNDS:-5}
loads=${BENCH_LOADS:-idle busy}
mixes=${BENCH_MIXES:-raw hextile zrle tight small}
mkdir -p "$out"
bin=$build/bin
result=$out/glimra.md
work=$(mktemp -d)
pids=()
stress_pid=
cleanup() {
  for p in "${pids[@]}" $stress_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/lib.sh"
start() { "$@" >"$work/$(basename "$1").$RANDOM.log" 2>&1 & pids+=($!); }
# The rounds of one figure, joined: "a / b / c".
rounds_of() { paste -sd' ' | sed 's/ / \/ /g'; }
# Per-round differences of two files of one figure each per line.
minus() { paste "$1" "$2" | awk '{printf "%.1f\n", $1-$2}'; }
# The median of per-round ratios of two files of one figure each per line:
# each round against the anchor's in the same round, steadier than a ratio
# of medians when the machine's speed drifts between rounds.
paired() { paste "$1" "$2" | awk '{printf "%.4f\n", $1/$2}' | median; }

paths="direct glimra-tcp socat bare-copy bare-splice glimra-ws websockify"
anchor_of() { case $1 in glimra-tcp) echo socat ;; glimra-ws) echo websockify ;; *) echo "" ;; esac; }

run_state() {
  local state=$1 d=$work/$1
  mkdir -p "$d"
  if [ "$state" = busy ]; then
    stress-ng --cpu "$(($(nproc) - 2))" --timeout 0 >"$work/stress.log" 2>&1 &
    stress_pid=$!
    sleep 2
  fi
  local load_before load_after
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  for mix in $mixes; do
    tport=$(free_port); gtcp=$(free_port); gws=$(free_port); sport=$(free_port); wport=$(free_port)
    bcopy=$(free_port); bsplice=$(free_port)
    start "$bin/glimra_synth_target" "$tport" "$mix"
    wait_port "$tport"
    start "$bin/Glimra" -tcpPort "$gtcp" -wsPort "$gws" -target "127.0.0.1:$tport" -logLevel error
    start socat -b 1048576 "TCP-LISTEN:$sport,reuseaddr,fork,nodelay" "TCP:127.0.0.1:$tport,nodelay"
    start websockify "$wport" "127.0.0.1:$tport"
    start "$bin/glimra_bare_relay" "$bcopy" "$tport" copy
    start "$bin/glimra_bare_relay" "$bsplice" "$tport" splice
    for p in "$gtcp" "$gws" "$sport" "$wport" "$bcopy" "$bsplice"; do wait_port "$p"; done
    # Interleaved rounds, so that the machine's load weighs on every path alike.
    for round in $(seq "$rounds"); do
      for run in "direct tcp $tport" "glimra-tcp tcp $gtcp" "socat tcp $sport" "bare-copy tcp $bcopy" "bare-splice tcp $bsplice" "glimra-ws ws $gws" "websockify ws $wport"; do
        set -- $run
        "$bin/glimra_synth_viewer" "$2" 127.0.0.1 "$3" "$secs" >>"$d/$mix.$1"
      done
    done
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait "${pids[@]}" 2>/dev/null || true
    pids=()
  done
  load_after=$(cut -d' ' -f1-3 /proc/loadavg)
  if [ -n "$stress_pid" ]; then
    kill "$stress_pid" 2>/dev/null || true
    wait "$stress_pid" 2>/dev/null || true
    stress_pid=
  fi

  {
    echo
    echo "### $state machine: $(nproc) processors$([ "$state" = busy ] && echo ", stress-ng --cpu $(($(nproc) - 2))"); load average $load_before before, $load_after after"
    echo
    echo "Throughput (MB/s of RFB bytes; $rounds rounds of ${secs} s each, then the median and its ratios; \"paired\": the median of each round's ratio):"
    echo
    echo "| mix | path | MB/s per round | median | to direct | to its anchor | paired to direct | paired to its anchor |"
    echo "|---|---|---|---|---|---|---|---|"
  } >>"$result"
  for mix in $mixes; do
    field mbps <"$d/$mix.direct" >"$d/direct.mbps"
    local direct_mbps
    direct_mbps=$(median <"$d/direct.mbps")
    for p in $paths; do
      field mbps <"$d/$mix.$p" >"$d/$p.mbps"
      local m a ratio_anchor="" paired_anchor=""
      m=$(median <"$d/$p.mbps")
      a=$(anchor_of "$p")
      if [ -n "$a" ]; then
        field mbps <"$d/$mix.$a" >"$d/anchor.mbps"
        ratio_anchor=$(awk -v x="$m" -v y="$(median <"$d/anchor.mbps")" 'BEGIN{printf "%.2f (%s)", x/y, "'"$a"'"}')
        paired_anchor=$(printf '%.2f' "$(paired "$d/$p.mbps" "$d/anchor.mbps")")
      fi
      printf '| %s | %s | %s | %.1f | %.2f | %s | %.2f | %s |\n' "$mix" "$p" "$(rounds_of <"$d/$p.mbps")" "$m" \
        "$(awk -v x="$m" -v y="$direct_mbps" 'BEGIN{print x/y}')" "$ratio_anchor" \
        "$(paired "$d/$p.mbps" "$d/direct.mbps")" "$paired_anchor" >>"$result"
    done
  done
  [ -f "$d/small.direct" ] || return 0
  {
    echo
    echo "Small mix, round trip of one 16x16 update (request sent to update read), added to direct's in the same round (us):"
    echo
    echo "| path | added p50 per round | median | added p99 per round | median |"
    echo "|---|---|---|---|---|"
  } >>"$result"
  field rtt_med_us <"$d/small.direct" >"$d/direct.p50"
  field rtt_p99_us <"$d/small.direct" >"$d/direct.p99"
  printf '| direct (itself) | %s | %s | %s | %s |\n' "$(rounds_of <"$d/direct.p50")" "$(median <"$d/direct.p50")" \
    "$(rounds_of <"$d/direct.p99")" "$(median <"$d/direct.p99")" >>"$result"
  for p in glimra-tcp socat bare-copy bare-splice glimra-ws websockify; do
    field rtt_med_us <"$d/small.$p" >"$d/$p.p50"
    field rtt_p99_us <"$d/small.$p" >"$d/$p.p99"
    minus "$d/$p.p50" "$d/direct.p50" >"$d/$p.a50"
    minus "$d/$p.p99" "$d/direct.p99" >"$d/$p.a99"
    printf '| %s | %s | %s | %s | %s |\n' "$p" "$(rounds_of <"$d/$p.a50")" "$(median <"$d/$p.a50")" \
      "$(rounds_of <"$d/$p.a99")" "$(median <"$d/$p.a99")" >>"$result"
  done
}

{
  echo "## bench/glimra, $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo
  echo "command: \`BENCH_SECONDS=$secs BENCH_ROUNDS=$rounds BENCH_LOADS=\"$loads\" BENCH_MIXES=\"$mixes\" bench/glimra/run.sh BUILD OUT\`"
} >"$result"
for state in $loads; do run_state "$state"; done
cat "$result"
echo "results in $result"
