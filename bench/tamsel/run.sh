#!/usr/bin/env bash
# usage: run.sh BUILD_DIR OUT_DIR
# Re-owns a tree of about one million entries (TAMSEL_DIRS directories of
# TAMSEL_FILES files, 10000 x 100 by default) on tmpfs and on ext4 in a loop
# device, with all processors and with 2 (taskset), TAMSEL_ROUNDS rounds
# (3 by default), side by side in each round:
#   Tamsel -change                       (tree a)
#   Tamsel -change -journal FILE         (tree a, the journal on the same file system)
#   chown -R --from=OLD NEW              (tree b)
#   find | xargs -0 -P 15 -n 2000 chown -h --from=OLD NEW   (tree b)
# Every run maps its tree's current owner to the other one (1000 <-> 2000),
# so the same two trees serve every row. Wall time, processor time (user +
# system) per changed entry and peak memory go to OUT_DIR/tamsel.md, with
# the load average before each file system's rows; then an encode + decode
# round trip on tmpfs. TAMSEL_FS=tmpfs (or ext4) runs one file system's
# rows only (the round trip with the tmpfs rows). Needs root.
set -euo pipefail
build=$(realpath "$1")
out=$2
mkdir -p "$out"
out=$(realpath "$out")
dirs=${TAMSEL_DIRS:-10000}
files=${TAMSEL_FILES:-100}
rounds=${TAMSEL_ROUNDS:-3}
fs_list=${TAMSEL_FS:-tmpfs ext4}  # a subset, e.g. TAMSEL_FS=tmpfs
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

# Prints "wall-s cpu-s peak-KiB" of one command; its output is discarded.
measure() {
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || {
    cat "$work/err" >&2
    return 1
  }
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/time"
}

entries() { find "$1" | wc -l; }

ncpu=$(nproc)
cpu_sets=("0-$((ncpu - 1))")
[ "$ncpu" -gt 2 ] && cpu_sets+=("0-1")

declare -A owner  # current owner of each tree

# One row: fs cpus tool entries wall cpu kib; the per-entry time in µs.
row() {
  awk -v fs="$1" -v p="$2" -v tool="$3" -v n="$4" -v w="$5" -v c="$6" -v k="$7" -v r="$8" \
    'BEGIN { printf "| %s | %s | %s | %s | %s | %s | %.2f | %d |\n", fs, p, r, tool, w, c, c / n * 1e6, k / 1024 }'
}

# Runs one tool over `tree` from its current owner to the other one.
flip() {  # tool tree cpus -> prints "wall cpu kib"
  local tool=$1 tree=$2 cpus=$3 from to
  from=${owner[$tree]}
  to=$((from == 1000 ? 2000 : 1000))
  case $tool in
    tamsel) measure taskset -c "$cpus" "$tamsel" -change -user $from:$to -group $from:$to -path "$tree" ;;
    journal)
      rm -f "$tree.journal"
      measure taskset -c "$cpus" "$tamsel" -change -user $from:$to -group $from:$to -path "$tree" \
        -journal "$tree.journal"
      ;;
    chown) measure taskset -c "$cpus" chown -R --from=$from:$from $to:$to "$tree" ;;
    xargs)
      measure taskset -c "$cpus" sh -c "find '$tree' -print0 | xargs -0 -P 15 -n 2000 chown -h --from=$from:$from $to:$to"
      ;;
  esac
  if [ -n "$(find "$tree" -user $from -print -quit)" ]; then
    echo "tamsel bench: $tool left entries with the old owner" >&2
    exit 1
  fi
  owner[$tree]=$to
}

run_fs() {  # name mountpoint
  local name=$1 mnt=$2 n
  "$make_tree" "$mnt/a" "$dirs" "$files" 1000 1000
  "$make_tree" "$mnt/b" "$dirs" "$files" 1000 1000
  owner[$mnt/a]=1000
  owner[$mnt/b]=1000
  n=$(entries "$mnt/a")
  # A pass that changes nothing, so that no tool pays for the trees being new.
  chown -R --from=9:9 9:9 "$mnt/a" "$mnt/b"
  echo "$name: $n entries; load before: $(uptime | sed 's/.*load average: //')" >&2
  for cpus in "${cpu_sets[@]}"; do
    local p
    p=$(taskset -c "$cpus" nproc)
    for ((r = 1; r <= rounds; r++)); do
      sync
      for tool in tamsel journal chown xargs; do
        local tree=$mnt/a
        [ "$tool" = chown ] || [ "$tool" = xargs ] && tree=$mnt/b
        # Not in a subshell: flip records the tree's new owner, and its
        # check ends the whole run.
        flip "$tool" "$tree" "$cpus" >"$work/flip"
        read -r w c k <"$work/flip"
        row "$name" "$p" "$tool" "$n" "$w" "$c" "$k" "$r"
      done
    done
  done
  echo "load after $name: $(uptime | sed 's/.*load average: //')" >&2
}

round_trip() {  # mountpoint
  local mnt=$1 before after encoded es ec ek ds dc dk
  before=$(cd "$mnt/a" && find . -printf '%p %U %G %m\n' | sort | md5sum)
  read -r es ec ek < <(measure "$tamsel" -encoding -path "$mnt/a")
  encoded=$(ls "$mnt" | grep -F ']a')
  read -r ds dc dk < <(measure "$tamsel" -decoding -path "$mnt/$encoded")
  after=$(cd "$mnt/a" && find . -printf '%p %U %G %m\n' | sort | md5sum)
  [ "$before" = "$after" ] || { echo "tamsel bench: round trip changed the tree" >&2; exit 1; }
  printf '| %s | %s | %s | %s | %s |\n' "$(entries "$mnt/a")" "$es" "$ds" \
    "$(awk -v a="$es" -v b="$ds" 'BEGIN { print a + b }')" "$(( (ek > dk ? ek : dk) / 1024 ))"
}

mkdir -p "$work/tmpfs" "$work/ext4"
mount -t tmpfs -o size=8g tmpfs "$work/tmpfs"
truncate -s 8G "$work/ext4.img"
mkfs.ext4 -q -F -N 2600000 "$work/ext4.img"
mount -o loop "$work/ext4.img" "$work/ext4"

{
  echo "Re-owning every entry (uid and gid 1000 <-> 2000), $ncpu processors available;"
  echo "processor time is user + system, per entry in microseconds:"
  echo
  echo "| file system | processors | round | tool | wall s | processor s | µs per entry | peak MiB |"
  echo "|---|---|---|---|---|---|---|---|"
  case " $fs_list " in *" tmpfs "*) run_fs tmpfs "$work/tmpfs" ;; esac
  case " $fs_list " in *" ext4 "*) run_fs "ext4 (loop)" "$work/ext4" ;; esac
  case " $fs_list " in
    *" tmpfs "*)
      echo
      echo "Encode then decode the tmpfs tree (owners, modes and names compared before and after):"
      echo
      echo "| entries | encode s | decode s | round trip s | Tamsel MiB |"
      echo "|---|---|---|---|---|"
      round_trip "$work/tmpfs"
      ;;
  esac
} | tee "$out/tamsel.md"
