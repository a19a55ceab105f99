# Shell helpers of the relay benchmarks (sourced by run.sh and ab.sh).
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 200); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "port $1 never opened" >&2
  return 1
}
median() { sort -g | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }
# One figure of the synthetic viewer's report line ("name=value").
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
