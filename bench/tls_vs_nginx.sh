#!/usr/bin/env bash
# Full TLS handshakes per second, the tool server beside nginx (not a test;
# run it by hand):
#
#   bench/tls_vs_nginx.sh <serve_fixture> [seconds] [server-cpus] [client-cpus] [clients] [rounds] [free|bound]
#
# Both serve the same P-256 certificate on loopback, pinned to the same
# processors (default 0,1; nginx with one worker per processor), and each is
# measured with the same client: `openssl s_time -new -www /healthz` (no
# session reuse), that many processes (default 6) pinned to the other
# processors (default 2-7). The two take turns for that many rounds
# (default 3), as this machine's speed drifts between runs; it prints each
# round's handshakes per second of each and their ratio, then the min /
# median / max of the ratios. Ports are picked above 20000.
#
# nginx's workers, like the tool server's network threads, may run on any
# of the server processors ("free", the default); "bound" binds each worker
# to one of them (nginx's worker_cpu_affinity), which the tool server never
# does with its threads. The scheduler may well run two busy threads or
# processes on one processor of the two for a while: bound workers never
# are, so "bound" measures the binding as much as the servers.
set -euo pipefail

fixture=${1:?usage: tls_vs_nginx.sh <serve_fixture> [seconds] [server-cpus] [client-cpus] [clients] [rounds] [free|bound]}
seconds=${2:-10}
servercpus=${3:-0,1}
clientcpus=${4:-2-7}
clients=${5:-6}
rounds=${6:-3}
placement=${7:-free}
case "$placement" in
  free | bound) ;;
  *) echo "tls_vs_nginx.sh: the placement of nginx's workers is free or bound, not $placement" >&2; exit 2 ;;
esac
# The outside programs, from the tree's program list (a missing one is named
# with its package).
paths=$("$(dirname "$0")/../scripts/check-programs" openssl nginx taskset python3)
{ read -r openssl; read -r nginx; read -r taskset; read -r python3; } <<<"$paths"

# The server processors as a list ("2,3", "2-3") give nginx one worker per
# processor and its affinity mask (the rightmost digit is processor 0): a
# bare "auto" would bind the workers to the machine's first processors,
# whatever taskset allowed.
read -r workers cpumask < <("$python3" - "$servercpus" <<'PY'
import sys
cpus = set()
for part in sys.argv[1].split(","):
    lo, _, hi = part.partition("-")
    cpus.update(range(int(lo), int(hi or lo) + 1))
print(len(cpus), "".join("1" if c in cpus else "0" for c in range(max(cpus), -1, -1)))
PY
)

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

"$openssl" ecparam -name prime256v1 -genkey -noout -out "$work/key.pem" 2>/dev/null
"$openssl" req -new -x509 -key "$work/key.pem" -out "$work/cert.pem" -days 2 -subj /CN=localhost 2>/dev/null

freeport() {
  "$python3" -c 'import random,socket
while True:
    p=random.randint(20001,60000); s=socket.socket()
    try: s.bind(("127.0.0.1",p)); s.close(); print(p); break
    except OSError: pass'
}

# Sum of the handshakes of the clients against addr, per second.
measure() {
  local addr=$1 i
  for i in $(seq 1 "$clients"); do
    "$taskset" -c "$clientcpus" "$openssl" s_time -connect "$addr" -new -www /healthz -time "$seconds" \
      >"$work/stime.$i" 2>&1 &
  done
  wait $(jobs -p | tail -n "$clients")
  cat "$work"/stime.* | sed -n 's/^\([0-9]*\) connections in \([0-9.]*\) real seconds.*/\1 \2/p' |
    awk '{n += $1; t = $2 > t ? $2 : t} END {if (t > 0) printf "%.0f\n", n / t; else print 0}'
  rm -f "$work"/stime.*
}

# Free workers inherit nginx's own processors (taskset below) and nothing
# more.
affinity=
if [ "$placement" = bound ]; then affinity="worker_cpu_affinity auto $cpumask;"; fi
nport=$(freeport)
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $workers;
$affinity
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nport ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    # The tool server's TLS: versions 1.2 and 1.3 (this nginx offers no 1.3
    # unless told, and a 1.2 handshake is cheaper), no session cache, two
    # TLS 1.3 session tickets after each full handshake (nginx's default,
    # and the tool server's without client certificates), and a
    # close_notify before the close.
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache off;
    location = /healthz { default_type application/json; return 200 '{"status":"ok"}'; }
  }
}
EOF
"$taskset" -c "$servercpus" "$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)

: >"$work/fixture.out"
QV_E2E_QUIET=1 QV_E2E_TLS_CERT="$work/cert.pem" QV_E2E_TLS_KEY="$work/key.pem" \
  "$taskset" -c "$servercpus" "$fixture" bench-token-0 "127.0.0.1:$(freeport)" >"$work/fixture.out" &
pids+=($!)
addr=
for _ in $(seq 1 100); do
  addr=$(sed -n 's/^listening //p' "$work/fixture.out" | head -n1)
  [ -n "$addr" ] && break
  sleep 0.1
done
[ -n "$addr" ] || { echo "the tool server did not start" >&2; exit 1; }
for _ in $(seq 1 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$nport") 2>/dev/null && break
  sleep 0.1
done

echo "full handshakes/s on cpus $servercpus (nginx's workers $placement), $clients s_time clients on $clientcpus, ${seconds}s each:"
printf '  %-6s %8s %12s %7s\n' round nginx "tool server" ratio
ratios=()
for r in $(seq 1 "$rounds"); do
  n=$(measure "127.0.0.1:$nport")
  a=$(measure "$addr")
  ratio=$(awk -v a="$a" -v n="$n" 'BEGIN {if (n > 0) printf "%.2f", a / n; else print 0}')
  ratios+=("$ratio")
  printf '  %-6s %8s %12s %6sx\n' "$r" "$n" "$a" "$ratio"
done
printf '%s\n' "${ratios[@]}" | sort -n |
  awk '{v[NR] = $1} END {printf "  ratio min / median / max: %.2f / %.2f / %.2f\n", v[1], v[int((NR + 1) / 2)], v[NR]}'
