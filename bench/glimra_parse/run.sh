#!/usr/bin/env bash
# Parse cost of following a target's stream, per update mix, against a plain
# copy of the same bytes. usage: run.sh BUILD_DIR OUT_DIR (PARSE_MB per mix,
# default 400)
set -euo pipefail
build=${1:?build dir}
out=${2:?out dir}
mkdir -p "$out"
"$build/bin/glimra_parse_bench" "${PARSE_MB:-400}" | grep -v '^Log level' | tee "$out/glimra_parse.txt"
# The relay's parse per update (Google Benchmark, built with bench/glimra).
if [ -x "$build/bin/glimra_bench_parse" ]; then
  "$(dirname "$0")/../glimra/parse_ab.sh" "$build" | tee "$out/glimra_bench_parse.md"
fi
