#!/usr/bin/env bash
# usage: run.sh BUILD_DIR OUT_DIR — job launches per second under a new
# pseudo-terminal against a bare spawn, written to OUT_DIR/node_jobs.md.
set -euo pipefail
build=$1
out=$2
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A launcher-sized script: a few lines of output, then it returns.
printf '#!/bin/bash\necho "launch $1"\nprintf "%%s\\n" a b c\n' >"$tmp/stub"
chmod 755 "$tmp/stub"
bench() { "$build/bin/job_launch_bench" "$@" --calls "${JOB_CALLS:-2000}"; }
{
  echo "| program | launches | bare posix_spawn/s | pty launch/s | ratio |"
  echo "|---|---|---|---|---|"
  bench /bin/true
  bench "$tmp/stub" job1
} | sed "s|$tmp/stub|stub launcher (bash)|" | tee "$out/node_jobs.md"
