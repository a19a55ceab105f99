#!/usr/bin/env bash
# The VNC proxy on one machine: a small Xvnc desktop, Glimra in front of it
# with a TCP and a WebSocket listener (over TLS, wss://, with a certificate
# made for this run) and recording on, and the noVNC pages served locally
# over HTTPS for a browser. By default the demo looks through the proxy by
# itself (a snapshot over TCP, a headless browser over wss://), stops
# everything and prints where the recordings are.
#
#   DEMO_WAIT=1         keep running until Ctrl-C, for a person with a browser
#   DEMO_RECORDINGS=D   where the recordings are kept (default: a new directory
#                       under /tmp, printed at the end)
#   VELTO_BIN_DIR=D     where Glimra is (default: build/bin of this tree)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELTO_BIN_DIR:-$top/build/bin}
here=$top/examples/demo
wait_mode=${DEMO_WAIT:-0}
[ "${1:-}" = "--wait" ] && wait_mode=1

# Desktop colours: the root window is tiled with a two-colour pattern, which
# the checks below look for in what comes back through the proxy.
fg=1f6fd0
bg=f4c430

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
info() { printf '   %s\n' "$*"; }
die() { printf '\ndemo failed: %s\n' "$*" >&2; exit 1; }

for tool in Xvnc xsetroot ss shuf python3 openssl; do
  command -v "$tool" >/dev/null || die "$tool is missing (./run deps installs it)"
done
[ -x "$bin/Glimra" ] || die "no $bin/Glimra (./run build makes it)"
[ -d /usr/share/novnc ] || die "/usr/share/novnc is missing (package novnc)"

work=$(mktemp -d /tmp/velto-vnc-demo.XXXXXX)
recordings=${DEMO_RECORDINGS:-/tmp/velto-vnc-recordings-$(date +%Y%m%d-%H%M%S)}
pids=()

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'echo; echo "interrupted, stopping"; exit 130' INT TERM

# Runs a long command in the background and waits for it, so that Ctrl-C
# stops the demo at once: a foreground command that handles SIGINT itself
# would keep the shell from acting on it.
run_fg() {
  "$@" &
  local pid=$!
  pids+=("$pid")
  wait "$pid"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits for a listening socket without connecting to it: a probe connection
# to Glimra would count as a viewer and open a recording.
wait_listen() {
  local port=$1 what=$2 pid=$3 i
  for ((i = 0; i < 200; i++)); do
    [ -n "$(ss -Hltn "sport = :$port")" ] && return 0
    kill -0 "$pid" 2>/dev/null || die "$what ended before it listened on port $port"
    sleep 0.05
  done
  die "$what does not listen on port $port"
}

# The capture tool takes a display number, not a port: Glimra's TCP port
# is a free one among 5910-5999 (display 10-99).
free_display_port() {
  local p
  for p in $(shuf -i 5910-5999); do
    [ -z "$(ss -Hltn "sport = :$p")" ] && { echo "$p"; return 0; }
  done
  die "no free port among 5910-5999"
}

rfb_port=$(free_port)
tcp_port=$(free_display_port)
ws_port=$(free_port)
http_port=$(free_port)
# Glimra listens on every interface; a password made for this run keeps
# other machines out while the demo is up.
password=$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')

step "1. A VNC desktop (Xvnc), on loopback only"
# The proxy asks the desktop for exclusive access on every viewer's target
# connection; shared access for all keeps one viewer from dropping another.
exec 3< <(exec Xvnc -displayfd 1 -SecurityTypes None -localhost -nolisten tcp -AlwaysShared \
  -rfbport "$rfb_port" -geometry 640x480 -depth 24 -desktop "Velto demo desktop" 2>"$work/xvnc.log")
xvnc_pid=$!
pids+=("$xvnc_pid")
read -r -t 20 display <&3 || die "Xvnc did not start: $(tail -3 "$work/xvnc.log")"
exec 3<&-
wait_listen "$rfb_port" Xvnc "$xvnc_pid"
export DISPLAY=:$display
# A 32x32 tile with a band across it: the root window shows stripes in the
# two desktop colours.
{
  echo "#define tile_width 32"
  echo "#define tile_height 32"
  echo "static unsigned char tile_bits[] = {"
  for ((y = 0; y < 32; y++)); do
    if ((y >= 10 && y < 22)); then echo " 0xff, 0xff, 0xff, 0xff,"; else echo " 0x00, 0x00, 0x00, 0x00,"; fi
  done
  echo "};"
} >"$work/tile.xbm"
xsetroot -bitmap "$work/tile.xbm" -fg "#$fg" -bg "#$bg"
if command -v xmessage >/dev/null; then
  xmessage -center -buttons "" "This desktop is shown to you through Glimra" 2>/dev/null &
  pids+=($!)
fi
info "display $DISPLAY, VNC port $rfb_port, no authentication (loopback only)"
info "root window tiled in #$fg and #$bg"

step "2. Glimra: TCP viewers on $tcp_port, WebSocket viewers over TLS on $ws_port, recording on"
mkdir -p "$recordings"
# A self-signed certificate for 127.0.0.1, made for this run only: the
# browser opens wss:// from an https:// page, and both use it.
cert=$work/demo.crt
key=$work/demo.key
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" \
  -keyout "$key" -out "$cert" >"$work/openssl.log" 2>&1 || die "openssl: $(tail -2 "$work/openssl.log")"
info "certificate: $(openssl x509 -in "$cert" -noout -subject -fingerprint -sha256)"
glimra_runs=0
start_glimra() {
  glimra_runs=$((glimra_runs + 1))
  local timeout=60
  [ "$wait_mode" = 1 ] && timeout=3600
  "$bin/Glimra" -tcpPort "$tcp_port" -wsPort "$ws_port" -wsCert "$cert" -wsKey "$key" \
    -target "127.0.0.1:$rfb_port" -vncPass "$password" -recDir "$recordings" -preTimeout "$timeout" \
    >>"$work/glimra.log" 2>&1 &
  glimra_pid=$!
  pids+=("$glimra_pid")
  wait_listen "$tcp_port" Glimra "$glimra_pid"
  wait_listen "$ws_port" Glimra "$glimra_pid"
}
# Glimra ends when no viewer came back within -preTimeout seconds after the
# last one left; start the next one then.
ensure_glimra() {
  kill -0 "$glimra_pid" 2>/dev/null && return 0
  wait "$glimra_pid" 2>/dev/null || true
  info "(Glimra ended after its last viewer left; starting a fresh one)"
  start_glimra
}
start_glimra
info "command: Glimra -tcpPort $tcp_port -wsPort $ws_port -wsCert demo.crt -wsKey demo.key \\"
info "         -target 127.0.0.1:$rfb_port \\"
info "         -vncPass <this run's password> -recDir $recordings -preTimeout ..."
info "viewer password for this run: $password"

step "3. noVNC pages on https://127.0.0.1:$http_port/"
python3 -c '
import functools, http.server, ssl, sys
port, cert, key, root = sys.argv[1:]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
' "$http_port" "$cert" "$key" /usr/share/novnc >"$work/http.log" 2>&1 &
http_pid=$!
pids+=("$http_pid")
wait_listen "$http_port" "the web server" "$http_pid"
url="https://127.0.0.1:$http_port/vnc_lite.html?host=127.0.0.1&port=$ws_port&scale=true&password=$password"
info "open in a browser: $url"
info "(the certificate is this run's own: accept it for https://127.0.0.1:$http_port/ and"
info " https://127.0.0.1:$ws_port/ first; the page then connects to wss://127.0.0.1:$ws_port/)"

failed=0
step "4. A viewer over TCP: gvnccapture through Glimra's port $tcp_port"
snap=$recordings/tcp-capture.png
result=""
if command -v gvnccapture >/dev/null; then
  if run_fg env VIEWER_PASSWORD="$password" timeout 30 python3 "$here/vnc_check.py" capture \
      "127.0.0.1:$((tcp_port - 5900))" "$snap" >"$work/capture.log" 2>&1 && [ -s "$snap" ] &&
      result=$(python3 "$here/vnc_check.py" png "$snap" "$fg,$bg"); then
    info "capture: $result"
  else
    info "capture failed: ${result:-$(tail -n 2 "$work/capture.log")}"
    failed=1
  fi
else
  info "no gvnccapture here (package gvncviewer): skipped"
fi

step "5. A viewer over wss://: noVNC in a headless browser"
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  info "no chromium here: skipped (the URL above works in any browser)"
else
  ensure_glimra
  sandbox=()
  [ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)
  shot=$recordings/novnc-screenshot.png
  ok=0
  # The page may be captured before its first frame arrives; try again then.
  for attempt in 1 2 3; do
    rm -f "$shot"
    result=""
    run_fg timeout 60 "$browser" --headless=new "${sandbox[@]}" --disable-gpu --disable-quic \
      --no-first-run --disable-background-networking --disable-component-update --disable-sync \
      --ignore-certificate-errors \
      --user-data-dir="$work/chromium-$attempt" --window-size=800,600 --virtual-time-budget=10000 \
      --screenshot="$shot" "$url" >"$work/chromium.log" 2>&1 || true
    if [ -s "$shot" ] && result=$(python3 "$here/vnc_check.py" png "$shot" "$fg,$bg"); then
      info "screenshot: $result"
      ok=1
      break
    fi
    info "attempt $attempt: ${result:-no screenshot}"
    ensure_glimra
  done
  [ "$ok" = 1 ] || failed=1
fi

if [ "$wait_mode" = 1 ]; then
  step "Running until Ctrl-C"
  info "browser: $url"
  info "VNC viewer: 127.0.0.1::$tcp_port, display 127.0.0.1:$((tcp_port - 5900)) (password $password)"
fi

# Ending the desktop ends the target connections of the sessions still
# live, and with the last of them Glimra; one whose viewers have all left
# waits for the next viewer and is stopped (SIGTERM). Either way it
# completes its recordings before it exits.
stop_and_report() {
  step "6. Stopping the desktop; Glimra completes its recordings and exits"
  kill "$xvnc_pid" 2>/dev/null || true
  local i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$glimra_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$glimra_pid" 2>/dev/null; then
    info "Glimra still runs (no viewer is connected); stopping it"
    kill "$glimra_pid" 2>/dev/null || true
  fi
  wait "$glimra_pid" 2>/dev/null || true
  info "Glimra's log:"
  sed 's/^/     | /' "$work/glimra.log" | tail -n 20

  step "7. Recordings (FBS files) in $recordings"
  local found=0 f
  for f in "$recordings"/*.rbs; do
    [ -e "$f" ] || continue
    found=1
    info "$(basename "$f"): $(python3 "$here/vnc_check.py" fbs "$f" || true)"
  done
  [ "$found" = 1 ] || { info "no recording was written"; failed=1; }
  info "the directory stays after the demo; remove it when done: rm -r $recordings"
}

if [ "$wait_mode" = 1 ]; then
  stop_requested=0
  trap 'stop_requested=1' INT TERM
  while [ "$stop_requested" = 0 ] && kill -0 "$xvnc_pid" 2>/dev/null; do
    sleep 1 &
    wait $! || true
    [ "$stop_requested" = 0 ] || break
    # A Glimra that ended after its idle time is replaced for the next browser.
    if ! kill -0 "$glimra_pid" 2>/dev/null; then
      wait "$glimra_pid" 2>/dev/null || true
      kill -0 "$xvnc_pid" 2>/dev/null && start_glimra
    fi
  done
  trap 'echo; echo "interrupted, stopping"; exit 130' INT TERM
fi

stop_and_report
if [ "$failed" = 0 ]; then
  step "Done: the desktop came through Glimra over TCP and WebSocket over TLS, and was recorded"
else
  die "see the lines above"
fi
