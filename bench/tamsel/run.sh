#!/usr/bin/env bash
# usage: run.sh BUILD_DIR OUT_DIR
# Re-owns a tree of about one million entries (TAMSEL_DIRS directories of
# TAMSEL_FILES files, 10000 x 100 by default) with `Tamsel -change` and, on a
# second identical tree, with `chown -R --from=OLD NEW`, on tmpfs and on ext4
# in a loop device, with all processors, 4 and 2; then an encode + decode
# round trip. Wall time and peak memory go to OUT_DIR/tamsel.md. Needs root.
set -euo pipefail
build=$(realpath "$1")
out=$2
mkdir -p "$out"
out=$(realpath "$out")
dirs=${TAMSEL_DIRS:-10000}
files=${TAMSEL_FILES:-100}
tamsel=$build/bin/Tamsel
make_tree=$build/bin/tamsel_bench_tree
if [ "$(id -u)" -ne 0 ]; then
  echo "tamsel bench: needs root, skipped" | tee "$out/tamsel.md"
  exit 0
fi

work=$(mktemp -d)
cleanup() {
  for m in "$work/tmpfs" "$work/ext4"; do
    mountpoint -q "$m" && umount "$m"
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Prints "seconds peak-KiB" of one command; its output is discarded.
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || {
    cat "$work/err" >&2
    return 1
  }
  cat "$work/time"
}

entries() { find "$1" | wc -l; }

ncpu=$(nproc)
cpu_sets=("0-$((ncpu - 1))")
[ "$ncpu" -gt 4 ] && cpu_sets+=("0-3")
[ "$ncpu" -gt 2 ] && cpu_sets+=("0-1")

row() {  # fs cpus entries tamsel-s tamsel-kib chown-s chown-kib
  local ratio
  ratio=$(awk -v t="$4" -v c="$6" 'BEGIN { printf "%.2f", (t > 0 ? c / t : 0) }')
  printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$1" "$2" "$3" "$4" "$6" "$ratio" \
    "$(($5 / 1024))" "$(($7 / 1024))"
}

run_fs() {  # name mountpoint
  local name=$1 mnt=$2 from=1000 to=2000 n
  "$make_tree" "$mnt/a" "$dirs" "$files" 1000 1000
  "$make_tree" "$mnt/b" "$dirs" "$files" 1000 1000
  n=$(entries "$mnt/a")
  for cpus in "${cpu_sets[@]}"; do
    sync
    read -r cs ck < <(measure taskset -c "$cpus" chown -R --from=$from:$from $to:$to "$mnt/b")
    read -r ts tk < <(measure taskset -c "$cpus" "$tamsel" -change -user $from:$to -group $from:$to \
      -path "$mnt/a")
    if [ -n "$(find "$mnt/a" -user $from -print -quit)" ]; then
      echo "tamsel bench: entries left with the old owner" >&2
      exit 1
    fi
    row "$name" "$(taskset -c "$cpus" nproc)" "$n" "$ts" "$tk" "$cs" "$ck"
    # The next run maps back, so the same trees serve every processor set.
    local t=$from
    from=$to
    to=$t
  done
}

round_trip() {  # mountpoint
  local mnt=$1 before after encoded es ek ds dk cs ck
  before=$(cd "$mnt/a" && find . -printf '%p %U %G %m\n' | sort | md5sum)
  read -r es ek < <(measure "$tamsel" -encoding -path "$mnt/a")
  encoded=$(ls "$mnt" | grep -F ']a')
  read -r ds dk < <(measure "$tamsel" -decoding -path "$mnt/$encoded")
  after=$(cd "$mnt/a" && find . -printf '%p %U %G %m\n' | sort | md5sum)
  [ "$before" = "$after" ] || { echo "tamsel bench: round trip changed the tree" >&2; exit 1; }
  read -r cs ck < <(measure chown -R --from=9:9 9:9 "$mnt/a")
  printf '| %s | %s | %s | %s | %s | %s |\n' "$(entries "$mnt/a")" "$es" "$ds" \
    "$(awk -v a="$es" -v b="$ds" 'BEGIN { print a + b }')" "$cs" "$(( (ek > dk ? ek : dk) / 1024 ))"
}

mkdir -p "$work/tmpfs" "$work/ext4"
mount -t tmpfs -o size=8g tmpfs "$work/tmpfs"
truncate -s 8G "$work/ext4.img"
mkfs.ext4 -q -F -N 2600000 "$work/ext4.img"
mount -o loop "$work/ext4.img" "$work/ext4"

{
  echo "Re-owning every entry (uid and gid 1000 -> 2000, then back), $(nproc) processors available:"
  echo
  echo "| file system | processors | entries | Tamsel -change s | chown -R s | chown / Tamsel | Tamsel MiB | chown MiB |"
  echo "|---|---|---|---|---|---|---|---|"
  run_fs tmpfs "$work/tmpfs"
  run_fs "ext4 (loop)" "$work/ext4"
  echo
  echo "Encode then decode the tmpfs tree (owners, modes and names compared before and after);"
  echo "one chown -R pass over the same tree, changing nothing, as the anchor:"
  echo
  echo "| entries | encode s | decode s | round trip s | chown -R pass s | Tamsel MiB |"
  echo "|---|---|---|---|---|---|"
  round_trip "$work/tmpfs"
} | tee "$out/tamsel.md"
