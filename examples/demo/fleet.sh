#!/usr/bin/env bash
# The whole fleet on one machine, on loopback and in a temporary directory:
# PostgreSQL with the "host" table, the sample web-application gate,
# VeltoServer, VeltoNode (in a network namespace of its own, with a private
# address on a veth pair to this machine), and a sample host agent on the
# node's hub. The node link is TLS only, with certificates made by velto-pki
# for the run, and the web application reaches the server's command channel
# through a Unix socket. Prints what happens as it happens (the node's
# identity as the server saw it among it), then stops everything with
# SIGTERM and shows that every host is offline in the database.
#
#   fleet.sh        the gate through a private FastCGI pool (php-fpm)
#   fleet.sh cli    the gate as a program run for every call
set -euo pipefail
gate_kind=${1:-fpm}
top=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELTO_BIN_DIR:-$top/build/bin}

if [ "$(id -u)" -ne 0 ]; then
  echo "the fleet demo needs root: it makes a network namespace for the node" >&2
  exit 1
fi

D=$(mktemp -d /tmp/velto-demo-XXXXXX)
chmod 755 "$D"
NS=velto-demo-$$
VH=vd$$h
VN=vd$$n
pids=()

say() { printf '\033[1m== %s\033[0m\n' "$*"; }

cleanup() {
  set +e
  exec 2>/dev/null  # no job-control chatter about the processes ended here
  for p in "${pids[@]}"; do kill -KILL "$p"; done
  wait
  ip netns pids "$NS" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
  ip netns del "$NS" 2>/dev/null
  ip link del "$VH" 2>/dev/null
  [ -f "$D/pg/data/postmaster.pid" ] &&
    runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$D/pg/data" -m immediate stop >/dev/null 2>&1
  [ -n "${DEMO_KEEP:-}" ] && echo "kept $D" || rm -rf "$D"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_for() {  # wait_for SECONDS FILE PATTERN
  local end=$((SECONDS + $1))
  while [ $SECONDS -lt $end ]; do
    grep -q -- "$3" "$2" 2>/dev/null && return 0
    sleep 0.2
  done
  echo "timed out waiting for '$3' in $2" >&2
  return 1
}

say "temporary directory $D"

# --- database -------------------------------------------------------------
PGPORT=$(free_port)
mkdir -p "$D/pg" && chown postgres "$D/pg"
# Password logins over TCP, so the server's percent-encoding of the user name
# and password in its connection address is exercised too.
runuser -u postgres -- /usr/lib/postgresql/15/bin/initdb -D "$D/pg/data" -U postgres \
  --auth-local=trust --auth-host=scram-sha-256 >/dev/null
runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$D/pg/data" -w -l "$D/pg/log" \
  -o "-p $PGPORT -k $D/pg -c listen_addresses=127.0.0.1" start >/dev/null
psql() { command psql -X -q -h "$D/pg" -p "$PGPORT" -U postgres "$@"; }
psql -c "create role velto login password 'demo:p@ss/1'"
psql -c "create table host(id serial primary key, machine_id text unique, hostname text,
                           is_online boolean not null default false)"
psql -c "grant all on host, host_id_seq to velto"
psql -c "insert into host(machine_id, hostname, is_online) values
           ('0123456789abcdef0123456789abcdef', 'left-online-by-a-crash', true)"
say "PostgreSQL on 127.0.0.1:$PGPORT; the host table before the server starts:"
psql -c "select machine_id, hostname, is_online from host order by id"

# --- web application: its config file and the gate ------------------------
NODE_PORT=$(free_port)
www=$D/wwwroot/www
mkdir -p "$www/veltos/var/config" "$www/veltos/var/log" "$www/veltos/app"
cat >"$www/veltos/var/config/config.ini" <<EOF
[database]
host = 127.0.0.1:$PGPORT
name = postgres
username = velto
password = demo:p@ss/1
EOF
cp "$top"/examples/gate/*.php "$www/veltos/app/"
chmod 755 "$www/veltos/app/cli.php"
CMD_SOCKET=$D/server/command.sock
export VELTO_DEMO_DIR=$D VELTO_COMMAND=unix:$CMD_SOCKET
export PGHOST=127.0.0.1 PGPORT PGDATABASE=postgres PGUSER=velto PGPASSWORD='demo:p@ss/1'
export VELTO_WWW_ROOT=$D/wwwroot
: >"$D/events.log"

gate_cmd=$www/veltos/app/cli.php
if [ "$gate_kind" != cli ]; then
  # The web application's FastCGI pool, private to the demo: its workers
  # see the settings above through their environment.
  mkdir -p "$D/fpm"
  cat >"$D/fpm/pool.conf" <<EOF
[global]
error_log = $D/fpm/fpm.log
daemonize = no
[gate]
listen = $D/fpm/pool.sock
user = root
group = root
pm = static
pm.max_children = 4
clear_env = no
EOF
  /usr/sbin/php-fpm8.2 --nodaemonize --allow-to-run-as-root --fpm-config "$D/fpm/pool.conf" \
    >"$D/fpm/console.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do [ -S "$D/fpm/pool.sock" ] && break; sleep 0.1; done
  gate_cmd=fcgi+unix:$D/fpm/pool.sock$www/veltos/app/fcgi.php
  say "FastCGI pool of 4 workers on $D/fpm/pool.sock (./run demo cli: the gate as a program)"
fi

# --- the fleet's certificate authority -------------------------------------
# The node's identity is its machine id (the copy it gets below).
cp /etc/machine-id "$D/machine-id" 2>/dev/null || echo "d3m0d3m0d3m0d3m0d3m0d3m0d3m0d3m0" >"$D/machine-id"
NODE_ID=$(tr -d '[:space:]' <"$D/machine-id")
pki=$top/server/velto-pki
"$pki" init "$D/pki" 10.231.0.1 | sed 's/^/   /'
"$pki" --days 30 issue "$D/pki" "$NODE_ID" | sed 's/^/   /'
say "velto-pki: authority, server certificate for 10.231.0.1, node bundle for $NODE_ID"

# --- VeltoServer ----------------------------------------------------------
mkdir -p "$D/server"
cat >"$D/server/VeltoServer.ini" <<EOF
[application]
LogFileName = $D/server/VeltoServer.log
VeltoServerListen = 0.0.0.0:$NODE_PORT
VeltoCommandListen = unix:$CMD_SOCKET
VeltoGateCmd = $gate_cmd
VeltoTLS = require
VeltoTLSCert = $D/pki/server.crt
VeltoTLSKey = $D/pki/server.key
VeltoTLSCA = $D/pki/ca.crt
VeltoTLSCRL = $D/pki/crl.pem
EOF
(cd "$D/server" && exec "$bin/VeltoServer" >"$D/server/console.log" 2>&1) &
server_pid=$!
pids+=("$server_pid")
wait_for 60 "$D/server/VeltoServer.log" "TCPCommand"
say "VeltoServer running (node port $NODE_PORT, TLS required; command socket below)"
ls -l "$CMD_SOCKET" | sed 's/^/   /'
# A plaintext node is turned away before the gate sees anything of it.
exec 3<>"/dev/tcp/127.0.0.1/$NODE_PORT"
printf '{"Address":"%s","Message":{"Action":"register"}}\n' "$NODE_ID" >&3
wait_for 10 "$D/server/VeltoServer.log" "plaintext connection from"
exec 3<&-
grep "plaintext connection from" "$D/server/VeltoServer.log" | sed 's/^/   /'
say "the host table now:"
psql -c "select machine_id, hostname, is_online from host order by id"

# --- the node's network namespace ----------------------------------------
ip netns add "$NS"
ip link add "$VH" type veth peer name "$VN"
ip link set "$VN" netns "$NS"
ip addr add 10.231.0.1/24 dev "$VH"
ip link set "$VH" up
ip netns exec "$NS" ip addr add 10.231.0.2/24 dev "$VN"
ip netns exec "$NS" ip link set "$VN" up
ip netns exec "$NS" ip link set lo up

# --- VeltoNode ------------------------------------------------------------
R=$D/velto
mkdir -p "$R/run" "$R/bin" "$D/node"
cp "$top/examples/bin/jail" "$top/examples/bin/job.run" "$R/bin/"
chmod 755 "$R/bin/jail" "$R/bin/job.run"
cat >"$D/node/VeltoNode.ini" <<EOF
[application]
LogFileName = $D/node/VeltoNode.log
VeltoServerAddress = 10.231.0.1
VeltoServerPort = $NODE_PORT
VeltoNodeListen = 0.0.0.0:3333
VeltoRoot = $R
VeltoLocalMirrorStorage = $R/mirror
TCPConnectTimeOut = 5
TCPPingCheck = 5
VeltoTLSCert = $D/pki/nodes/$NODE_ID/node.crt
VeltoTLSKey = $D/pki/nodes/$NODE_ID/node.key
VeltoTLSCA = $D/pki/nodes/$NODE_ID/ca.crt
EOF
# The node keeps /etc/machine-id and /var/lib/dbus/machine-id in step; give it
# copies of its own in a private mount namespace so the machine's stay as they are.
cp "$D/machine-id" "$D/dbus-machine-id"
ip netns exec "$NS" unshare -m --propagation private sh -c "
  mount --bind '$D/machine-id' /etc/machine-id
  [ -e /var/lib/dbus/machine-id ] && mount --bind '$D/dbus-machine-id' /var/lib/dbus/machine-id
  cd '$D/node' && exec '$bin/VeltoNode'" >"$D/node/console.log" 2>&1 &
node_pid=$!
pids+=("$node_pid")

say "events as the sample web application sees them:"
tail -n +1 -F "$D/events.log" 2>/dev/null &
pids+=($!)

wait_for 60 "$D/events.log" "registered"
wait_for 10 "$D/events.log" "certificate identity"
wait_for 30 "$D/events.log" "permission"

# --- a host agent on the node's hub ----------------------------------------
ip netns exec "$NS" python3 "$top/examples/host/host_agent.py" 127.0.0.1:3333 demo-host 8 \
  >"$D/host.log" 2>&1 &
pids+=($!)
wait_for 30 "$D/events.log" "frame up   from host 'demo-host'"
wait_for 30 "$D/host.log" "received"
sed 's/^/   /' "$D/host.log"

wait_for 90 "$D/events.log" "result: status [456]"
sleep 1

say "the job as the node ran it (run directory $R/run):"
ls -l "$R/run" | sed 's/^/   /'

say "stopping the node and the server with SIGTERM"
kill -TERM "$node_pid" 2>/dev/null || true
for _ in $(seq 1 100); do kill -0 "$node_pid" 2>/dev/null || break; sleep 0.3; done
kill -TERM "$server_pid" 2>/dev/null || true
set +e
wait "$server_pid"
status=$?
set -e
say "VeltoServer ended with status $status (a signal stop ends with 1)"
tail -n 3 "$D/server/VeltoServer.log" | sed 's/^/   /'
say "the host table after the stop:"
psql -c "select machine_id, hostname, is_online from host order by id"
offline=$(psql -At -c "select count(*) from host where is_online")
if [ "$offline" != "0" ]; then
  echo "some hosts are still online" >&2
  exit 1
fi
say "every host is offline; the demo is over"
