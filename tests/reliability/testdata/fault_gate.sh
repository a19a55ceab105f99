#!/bin/bash
# Gate stand-in that misbehaves on demand, keyed by the node line it is
# handed: a line holding "gate-hang" keeps the gate busy for
# $VELTO_FAULT_GATE_HANG_S seconds (default 25) before it records the call,
# a line holding "gate-crash" kills the gate with SIGSEGV before it records
# anything. Every other call is recorded by the plain test gate.
if [ "$1 $2" = "message receive" ]; then
  case $(printf '%s' "$3" | base64 -d) in
    *gate-hang*) sleep "${VELTO_FAULT_GATE_HANG_S:-25}" ;;
    *gate-crash*) kill -SEGV $$ ;;
  esac
fi
exec "$VELTO_FAULT_GATE_NEXT" "$@"
