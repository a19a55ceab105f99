#!/usr/bin/env bash
# Checks the Debian packages that ./run package makes:
#   packaging/check.sh [DIR]     (default DIR: build/packages)
#
# 1. Contents and control data of every package: programs in /usr/sbin,
#    units in /lib/systemd/system, example configurations in /etc marked as
#    conffiles.
# 2. As root: installs all packages into a throwaway copy of this machine
#    (an overlay over / in private mount and network namespaces, so the real
#    system and its package database stay untouched), verifies the units,
#    starts VeltoServer and VeltoNode the way their units do, with the
#    installed example configurations plus the TLS settings for
#    certificates made by the packaged velto-pki, against a private
#    PostgreSQL cluster,
#    stops them, and purges the packages again.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$(cd "${1:-$top/build/packages}" && pwd)

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
fail() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }

debs=("$dir"/*.deb)
[ -e "${debs[0]}" ] || fail "no .deb files in $dir (run ./run package)"

# package|program|is a service
expected=(
  "velto-server|VeltoServer|yes"
  "velto-node|VeltoNode|yes"
  "glimra|Glimra|no"
  "tamsel|Tamsel|no"
)

step "Package contents"
for e in "${expected[@]}"; do
  IFS='|' read -r pkg prog service <<<"$e"
  found=("$dir/${pkg}_"*.deb)
  deb=${found[0]}
  [ -e "$deb" ] || fail "no package $pkg"
  files=$(dpkg-deb -c "$deb" | awk '{print $6}')
  grep -qx "./usr/sbin/$prog" <<<"$files" || fail "$pkg: no /usr/sbin/$prog"
  if [ "$pkg" = velto-server ]; then
    grep -qx "./usr/sbin/velto-pki" <<<"$files" || fail "$pkg: no /usr/sbin/velto-pki"
  fi
  deps=$(dpkg-deb -f "$deb" Depends)
  if [ "$service" = yes ]; then
    grep -qx "./lib/systemd/system/$prog.service" <<<"$files" || fail "$pkg: no unit"
    grep -qx "./etc/$prog.ini" <<<"$files" || fail "$pkg: no /etc/$prog.ini"
    [ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = "/etc/$prog.ini" ] ||
      fail "$pkg: /etc/$prog.ini is not a conffile"
  fi
  printf '%-13s %-8s %s\n' "$pkg" "$(dpkg-deb -f "$deb" Version)" "$(grep -c . <<<"$files") entries"
  printf '              depends: %s\n' "$deps"
done

if [ "$(id -u)" -ne 0 ]; then
  echo
  echo "Not root: the install check (dpkg -i in a throwaway overlay) is skipped."
  exit 0
fi

work=$(mktemp -d /tmp/velto-package-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "${debs[@]}" "$work/"

step "Install, start and purge in a throwaway overlay of this machine"
# Everything below runs in private mount and network namespaces; leaving
# them drops the overlay with every change made in it.
unshare -m -n --propagation private bash -s "$work" <<'INNER'
set -euo pipefail
work=$1
fail() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }
ok() { printf '   ok: %s\n' "$*"; }

mkdir -p "$work/ov" && mount -t tmpfs tmpfs "$work/ov"
mkdir -p "$work/ov/upper" "$work/ov/work" "$work/ov/root"
root=$work/ov/root
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/ov/upper,workdir=$work/ov/work" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
mount -t tmpfs tmpfs "$root/tmp"
mount -t tmpfs tmpfs "$root/run"
mkdir -p "$root/tmp/debs"
cp "$work"/*.deb "$root/tmp/debs/"

chroot "$root" /bin/bash -s <<'CHROOT'
set -euo pipefail
fail() {
  printf 'FAILED: %s\n' "$*" >&2
  local f
  for f in /tmp/server.out /tmp/node.out /tmp/gate.log; do
    [ -s "$f" ] && { echo "--- $f"; tail -n 5 "$f"; } >&2
  done
  exit 1
}
ok() { printf '   ok: %s\n' "$*"; }
wait_for() {  # wait_for SECONDS DESCRIPTION COMMAND...
  local secs=$1 what=$2 i; shift 2
  for ((i = 0; i < secs * 20; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.05; done
  fail "$what"
}
listening() { [ -n "$(ss -Hltn "sport = :$1")" ]; }
# Nothing started here may outlive the check, also when a step fails.
server="" node="" pgbin=""
stop_all() {
  [ -z "$node" ] || kill -KILL "$node" 2>/dev/null || true
  [ -z "$server" ] || kill -KILL "$server" 2>/dev/null || true
  if [ -n "$pgbin" ] && [ -f /tmp/pg/data/postmaster.pid ]; then
    runuser -u postgres -- "$pgbin/pg_ctl" -D /tmp/pg/data -m immediate stop >/dev/null 2>&1 || true
  fi
}
trap stop_all EXIT
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8

dpkg -i /tmp/debs/*.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -i"; }
ok "dpkg -i: $(dpkg-query -W -f='${Package} ' velto-server velto-node glimra tamsel)"
for p in VeltoServer VeltoNode; do
  dpkg-query -W -f='${Conffiles}\n' "$(dpkg -S "/usr/sbin/$p" | cut -d: -f1)" | grep -q "/etc/$p.ini" ||
    fail "$p.ini is not registered as a conffile"
done
ok "conffiles registered: /etc/VeltoServer.ini /etc/VeltoNode.ini"
# Both answer a help request with their option list (Glimra with status 2).
{ /usr/sbin/Glimra -h 2>&1 || true; } | grep -q tcpPort || fail "Glimra does not run"
{ /usr/sbin/Tamsel -h 2>&1 || true; } | grep -q create-diff || fail "Tamsel does not run"
ok "Glimra and Tamsel run (their option lists)"

if command -v systemd-analyze >/dev/null; then
  # Warnings about the missing running service manager are not the units'.
  systemd-analyze verify /lib/systemd/system/VeltoServer.service \
    /lib/systemd/system/VeltoNode.service 2>&1 | tee /tmp/verify.log |
    grep -v -e 'Failed to connect' -e 'System has not been booted' -e 'not running' || true
  grep -qi -e 'unknown key' -e 'invalid' -e 'is not executable' /tmp/verify.log &&
    fail "systemd-analyze verify"
  ok "systemd-analyze verify: both units"
fi

# The service commands, as the units give them.
unit_value() { sed -n "s/^$2=//p" "/lib/systemd/system/$1.service"; }

# A private PostgreSQL cluster with the web application's host table, and
# the web application's configuration and gate that the server uses.
ip link set lo up
# The node waits for a private IPv4 address: give it one on a veth pair.
ip link add velto0 type veth peer name velto1
ip addr add 10.8.0.1/16 dev velto0
ip link set velto0 up
ip link set velto1 up
pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
mkdir -p /tmp/pg && chown postgres /tmp/pg
runuser -u postgres -- "$pgbin/initdb" -D /tmp/pg/data -A trust -U postgres >/dev/null
runuser -u postgres -- "$pgbin/pg_ctl" -D /tmp/pg/data -w -l /tmp/pg/log \
  -o "-p 5432 -k /tmp/pg -c listen_addresses=127.0.0.1" start >/dev/null
psql -qX -h 127.0.0.1 -U postgres -c "create database veltos" >/dev/null
psql -qX -h 127.0.0.1 -U postgres -d veltos \
  -c "create table host(id serial primary key, is_online boolean); insert into host(is_online) values (true)" >/dev/null
mkdir -p /www/veltos/var/config /www/veltos/app /www/veltos/var/log
printf '[database]\nhost = 127.0.0.1:5432\nname = veltos\nusername = postgres\npassword = unused\n' \
  >/www/veltos/var/config/config.ini
printf '#!/bin/sh\necho "${VELTO_PEER_ID:-plaintext} $*" >>/tmp/gate.log\n' >/www/veltos/app/cli.php
chmod +x /www/veltos/app/cli.php
ok "PostgreSQL on 127.0.0.1:5432 (private network), gate /www/veltos/app/cli.php (private overlay)"

# The node link with TLS required: an authority made by the packaged
# velto-pki, the server's certificate for 127.0.0.1 and a bundle for this
# machine's id, named in both services' configuration files.
node_id=$(tr -d '[:space:]' </etc/machine-id)
velto-pki init /etc/velto/pki 127.0.0.1 localhost >/dev/null
velto-pki issue /etc/velto/pki "$node_id" >/dev/null
printf 'VeltoTLS = require\nVeltoTLSCert = %s\nVeltoTLSKey = %s\nVeltoTLSCA = %s\nVeltoTLSCRL = %s\n' \
  /etc/velto/pki/server.crt /etc/velto/pki/server.key /etc/velto/pki/ca.crt /etc/velto/pki/crl.pem \
  >>/etc/VeltoServer.ini
b=/etc/velto/pki/nodes/$node_id
printf 'VeltoTLSCert = %s\nVeltoTLSKey = %s\nVeltoTLSCA = %s\n' "$b/node.crt" "$b/node.key" "$b/ca.crt" \
  >>/etc/VeltoNode.ini
ok "velto-pki: authority, server certificate and the bundle of node $node_id; TLS required"

cd "$(unit_value VeltoServer WorkingDirectory)"
$(unit_value VeltoServer ExecStart) >/tmp/server.out 2>&1 &
server=$!
wait_for 20 "VeltoServer listens on 3344 and 3355" bash -c "$(declare -f listening); listening 3344 && listening 3355"
[ "$(psql -qtAX -h 127.0.0.1 -U postgres -d veltos -c 'select bool_or(is_online) from host')" = f ] ||
  fail "VeltoServer did not mark the hosts offline"
ok "VeltoServer started from /etc/VeltoServer.ini: listeners 3344, 3355; hosts marked offline"

cd "$(unit_value VeltoNode WorkingDirectory)"
$(unit_value VeltoNode ExecStart) >/tmp/node.out 2>&1 &
node=$!
wait_for 30 "VeltoNode listens on its hub port 3333" listening 3333
wait_for 30 "the node's registration reaches the gate over TLS" \
  grep -q "^$node_id message receive " /tmp/gate.log
# A plaintext client is refused and the gate never hears of it.
exec 3<>/dev/tcp/127.0.0.1/3344 && printf '{"Address":"x"}\n' >&3 && exec 3<&-
wait_for 10 "the plaintext connection is refused" \
  grep -q 'plaintext connection from 127.0.0.1' /var/log/VeltoServer.log
! grep -q '^plaintext ' /tmp/gate.log || fail "a plaintext line reached the gate"
ok "VeltoNode started from /etc/VeltoNode.ini: hub 3333, registration over TLS as $node_id"

kill -TERM "$node"
wait "$node" 2>/dev/null || true
node=""
kill -TERM "$server"
rc=0; wait "$server" || rc=$?
server=""
[ "$rc" = 1 ] || fail "VeltoServer ended with status $rc on SIGTERM (its unit expects 1)"
grep -q 'Остановка сервиса VeltoServer' /var/log/VeltoServer.log || fail "no stop entry in /var/log/VeltoServer.log"
ok "both stopped by SIGTERM; VeltoServer logged its stop to /var/log/VeltoServer.log, status 1"
runuser -u postgres -- "$pgbin/pg_ctl" -D /tmp/pg/data -m fast stop >/dev/null

dpkg -P velto-server velto-node glimra tamsel >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -P"; }
for f in /usr/sbin/VeltoServer /usr/sbin/VeltoNode /usr/sbin/Glimra /usr/sbin/Tamsel \
    /etc/VeltoServer.ini /etc/VeltoNode.ini /lib/systemd/system/VeltoServer.service \
    /lib/systemd/system/VeltoNode.service /var/log/VeltoServer.log /var/log/VeltoNode.log \
    /usr/sbin/velto-pki; do
  [ ! -e "$f" ] || fail "$f is still there after dpkg -P"
done
ok "dpkg -P removed every file, the conffiles and the log file"
CHROOT
INNER
echo
echo "All package checks passed; the machine itself was not changed."
