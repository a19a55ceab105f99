#!/usr/bin/env bash
# The parse benchmark (glimra_bench_parse) of one build, or of two builds in
# interleaved rounds, as a table of microseconds per update: every round,
# then the median, and for two builds the ratio of the medians (B to A).
# usage: parse_ab.sh BUILD_A [BUILD_B]; PARSE_ROUNDS (default 3),
# PARSE_MIN_TIME seconds per benchmark and round (default 0.3).
set -euo pipefail
a=${1:?build dir}
b=${2:-}
rounds=${PARSE_ROUNDS:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for r in $(seq "$rounds"); do
  for side in a ${b:+b}; do
    dir=$a
    [ "$side" = b ] && dir=$b
    "$dir/bin/glimra_bench_parse" --benchmark_min_time="${PARSE_MIN_TIME:-0.3}" \
      --benchmark_out="$work/$side.$r.json" --benchmark_out_format=json >/dev/null 2>&1
  done
done
python3 - "$work" "$rounds" ${b:+b} <<'PY'
import json, statistics, sys
work, rounds, two = sys.argv[1], int(sys.argv[2]), len(sys.argv) > 3
sides = ["a", "b"] if two else ["a"]
runs = {s: [json.load(open(f"{work}/{s}.{r}.json"))["benchmarks"] for r in range(1, rounds + 1)]
        for s in sides}
names = [x["name"] for x in runs["a"][0]]
def per_update(s, name):
    return [next(x for x in rnd if x["name"] == name)["us_per_update"] for rnd in runs[s]]
head = "| mix/run | " + " | ".join(f"{s.upper()} us per update (rounds) | {s.upper()} median" for s in sides)
print(head + (" | B / A |" if two else " |"))
print("|---" * (1 + 2 * len(sides) + (1 if two else 0)) + "|")
for n in names:
    cells, med = [], {}
    for s in sides:
        v = per_update(s, n)
        med[s] = statistics.median(v)
        cells += [" / ".join(f"{x:.2f}" for x in v), f"{med[s]:.2f}"]
    ratio = [f"{med['b'] / med['a']:.2f}"] if two else []
    print("| " + " | ".join([n] + cells + ratio) + " |")
PY
