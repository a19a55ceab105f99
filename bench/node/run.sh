#!/usr/bin/env bash
# usage: run.sh BUILD_DIR OUT_DIR
# Times the start-up inventory (TakeInventory + registration line) against
# one spawn of /bin/true. Runs in a private mount namespace with an overlay
# over /etc and a scratch /var/lib/dbus, so the machine identifier files are
# never written. Result in OUT_DIR/node.md. Needs root.
set -euo pipefail
build=$(realpath "$1")
out=$2
mkdir -p "$out"
out=$(realpath "$out")
rounds=${NODE_INVENTORY_ROUNDS:-200}
if [ "$(id -u)" -ne 0 ]; then
  echo "node bench: needs root, skipped" | tee "$out/node.md"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/upper" "$work/work"
{
  echo "| rounds | inventory median ms | inventory max ms | line bytes | /bin/true spawn median ms | spawn max ms | inventory / spawn |"
  echo "|---|---|---|---|---|---|---|"
  unshare -m sh -c "mount --make-rprivate / &&
    mount -t overlay overlay -o lowerdir=/etc,upperdir=$work/upper,workdir=$work/work /etc &&
    if [ -d /var/lib/dbus ]; then mount -t tmpfs tmpfs /var/lib/dbus; fi &&
    exec '$build/bin/node_inventory_bench' $rounds"
} | tee "$out/node.md"
