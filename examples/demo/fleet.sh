#!/usr/bin/env bash
# Demonstration on loopback: a private PostgreSQL cluster with the web
# application's "host" table, and VeltoServer started from a temporary
# directory with a sample VeltoServer.ini. Shows the start-up table, the log,
# the heartbeat and the hosts marked offline at start and at SIGTERM.
#
# Needs root (the cluster runs as user postgres). DEMO_SECONDS sets how long
# the server runs before it is stopped (default 8).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELTO_BIN_DIR:-$top/build/bin}
pgbin=/usr/lib/postgresql/15/bin
seconds=${DEMO_SECONDS:-8}

if [ "$(id -u)" -ne 0 ]; then
  echo "the demo runs a private PostgreSQL cluster as user postgres: run it as root" >&2
  exit 1
fi

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

work=$(mktemp -d /tmp/velto-demo-XXXXXX)
chown postgres "$work"
pg_port=$(free_port)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null || true
  runuser -u postgres -- "$pgbin/pg_ctl" -D "$work/pg" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

sql() { psql -X -q -A -t -h "$work" -p "$pg_port" -U postgres -d postgres -c "$1"; }

echo "== private PostgreSQL on 127.0.0.1:$pg_port"
runuser -u postgres -- "$pgbin/initdb" -D "$work/pg" -U postgres \
  --auth-local=trust --auth-host=scram-sha-256 >/dev/null
runuser -u postgres -- "$pgbin/pg_ctl" -D "$work/pg" -w -l "$work/pg.log" \
  -o "-p $pg_port -k $work -c listen_addresses=127.0.0.1" start >/dev/null
sql "CREATE ROLE velto LOGIN PASSWORD 'demo:p@ss'"
sql "CREATE TABLE host(id serial PRIMARY KEY, machine_id text, hostname text, is_online boolean)"
sql "GRANT ALL ON host TO velto; GRANT ALL ON SEQUENCE host_id_seq TO velto"
sql "INSERT INTO host(machine_id, hostname, is_online) VALUES ('m-a', 'node-a', true), ('m-b', 'node-b', true)"
hosts() { sql "SELECT hostname, is_online FROM host ORDER BY id"; }
echo "hosts before start:"; hosts

# The web application's own settings, under a private www root.
mkdir -p "$work/www/www/veltos/var/config" "$work/www/www/veltos/var/log" "$work/run"
cat > "$work/www/www/veltos/var/config/config.ini" <<INI
[database]
host=127.0.0.1:$pg_port
name=postgres
username=velto
password=demo:p@ss
INI

node_port=$(free_port)
command_port=$(free_port)
cat > "$work/run/VeltoServer.ini" <<INI
[application]
LogFileName=$work/run/VeltoServer.log
VeltoServerListen=127.0.0.1:$node_port
VeltoCommandListen=127.0.0.1:$command_port
VeltoGateCmd=$top/examples/gate/cli.php
TCPReadDeadline=180
INI
echo "== $work/run/VeltoServer.ini"; cat "$work/run/VeltoServer.ini"

echo "== VeltoServer version"
"$bin/VeltoServer" version

echo "== VeltoServer running for $seconds s"
mkdir -p "$work/demo"
(cd "$work/run" && exec env VELTO_WWW_ROOT="$work/www" VELTO_DEMO_DIR="$work/demo" \
  VELTO_COMMAND="127.0.0.1:$command_port" \
  PGHOST=127.0.0.1 PGPORT="$pg_port" PGDATABASE=postgres PGUSER=velto PGPASSWORD='demo:p@ss' \
  "$bin/VeltoServer") &
server_pid=$!
sleep 2
echo; echo "hosts after start:"; hosts

# A stand-in node: one registration line on the node channel. The sample
# gate marks it online and answers through the command channel, and the
# server forwards the answer down this connection.
echo; echo "== a node registers on 127.0.0.1:$node_port"
exec 3<>"/dev/tcp/127.0.0.1/$node_port"
printf '%s\n' '{"Address":"m-demo","IsNode":true,"Message":{"Action":"register","Ip":"10.0.0.9","Info":{"node":{"hostname":"node-demo"}}}}' >&3
if read -r -t 10 answer <&3; then echo; echo "node received: $answer"; fi
echo "hosts now:"; hosts
sql "UPDATE host SET is_online = true"
sleep "$((seconds > 3 ? seconds - 3 : 1))"
exec 3>&-
echo; echo "== SIGTERM (hosts set online again just before)"
kill -TERM "$server_pid"
set +e
wait "$server_pid"
status=$?
set -e
server_pid=""
echo "exit status: $status"
echo "hosts after stop:"; hosts
echo "== what the sample gate saw"
cat "$work/demo/events.log" 2>/dev/null || true
echo "== $work/run/VeltoServer.log"
cat "$work/run/VeltoServer.log"
