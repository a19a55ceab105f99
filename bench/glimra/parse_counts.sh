#!/usr/bin/env bash
# Instructions per update of the parse benchmark's runs, counted by
# callgrind (independent of the machine's load), and the parse's own share
# (relay or bytes minus copy). usage: parse_counts.sh BUILD_DIR [LABEL]
set -euo pipefail
bin=${1:?build dir}/bin/glimra_bench_parse
label=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
count() {
  valgrind --tool=callgrind --callgrind-out-file="$work/out" --toggle-collect='*Follow*' \
    --toggle-collect='*CopyOnly*' "$bin" --once="$1" "$2" >/dev/null 2>"$work/log"
  awk -v n="$2" '/^(summary|totals):/ {printf "%.0f\n", $2 / n; exit}' "$work/out"
}
echo "${label:+$label: }instructions per update"
echo "| mix | updates | copy | relay | bytes | relay - copy | bytes - copy |"
echo "|---|---|---|---|---|---|---|"
for mix in raw hextile zrle tight small; do
  n=20
  [ "$mix" = small ] && n=2000
  c=$(count "$mix/copy" $n)
  r=$(count "$mix/relay" $n)
  b=$(count "$mix/bytes" $n)
  echo "| $mix | $n | $c | $r | $b | $((r - c)) | $((b - c)) |"
done
