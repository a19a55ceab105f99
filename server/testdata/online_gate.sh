#!/bin/bash
# Gate stand-in for the stop: every node line takes $VELTO_ONLINE_GATE_S
# seconds (default 0.5) and then marks every host online, as the web
# application does for a registering node, through the cluster on
# 127.0.0.1:$VELTO_ONLINE_GATE_PGPORT (login velto). Then it records the
# call like the plain test gate.
if [ "$1 $2" = "message receive" ]; then
  sleep "${VELTO_ONLINE_GATE_S:-0.5}"
  PGPASSWORD=secret psql -qAt -h 127.0.0.1 -p "$VELTO_ONLINE_GATE_PGPORT" -U velto -d postgres \
    -c "UPDATE host SET is_online = true" >/dev/null 2>&1
fi
exec "$(dirname "$0")/test_gate.sh" "$@"
