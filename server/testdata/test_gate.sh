#!/bin/bash
# Stand-in for the web application's gate in tests.
#
# Appends one record per call to $VELTO_TEST_GATE_LOG (under a lock, so
# concurrent calls never mix):
#   args: A B C...
#   payload=<decoded base64 of the third argument><END>     (message receive only)
#   peer=<VELTO_PEER_ID>                                    (only when it is set)
# Prints "gate: A B C..." on stdout and some noise on stderr.
# VELTO_TEST_GATE_EXIT, when set, is the exit status.
log=${VELTO_TEST_GATE_LOG:-/dev/null}
{
  flock 9
  printf 'args: %s\n' "$*" >&9
  if [ "$1 $2" = "message receive" ]; then
    printf 'payload=' >&9
    printf '%s' "$3" | base64 -d >&9
    printf '<END>\n' >&9
  fi
  if [ -n "${VELTO_PEER_ID+set}" ]; then
    printf 'peer=%s\n' "$VELTO_PEER_ID" >&9
  fi
} 9>>"$log"
echo "gate: $*"
echo "noise on stderr" >&2
exit "${VELTO_TEST_GATE_EXIT:-0}"
