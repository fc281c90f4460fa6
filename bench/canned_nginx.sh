#!/usr/bin/env bash
# nginx answering every request with one fixed tools/call reply, as a
# server for bench_load (not a test; run it by hand):
#
#   build/bench/bench_load --server bench/canned_nginx.sh \
#     --server-cpus 2,3 --client-cpus 4-7 --concurrency 16
#
# It reads each request and answers it on the same process, with nothing to
# decide: what a server can make on this machine with the load client and
# the cores the agent is measured on, to read the agent's rates against.
# One worker a processor it may run on; the reply carries the session
# header and the result the client checks. It takes (and ignores) the
# bearer token bench_load passes, prints "listening ADDR" once nginx
# accepts connections, and ends nginx and its files on SIGTERM.
set -euo pipefail
paths=$("$(dirname "$0")/../scripts/check-programs" nginx python3)
{ read -r nginx; read -r python3; } <<<"$paths"

work=$(mktemp -d)
port=$("$python3" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
worker_processes $(nproc);
error_log stderr crit;
pid $work/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/body;
  server {
    listen 127.0.0.1:$port;
    keepalive_requests 1000000000;
    location / {
      default_type application/json;
      add_header Mcp-Session-Id canned;
      return 200 '{"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{}"}]}}';
    }
  }
}
CONF

pid=
# nginx and its files go however the script ends: told to stop, or nginx
# failing to start or ending on its own.
cleanup() {
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 0' TERM INT
"$nginx" -p "$work" -c "$work/nginx.conf" -g 'daemon off;' </dev/null &
pid=$!
up=
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    up=1
    break
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$up" ]; then
  echo "canned_nginx.sh: nginx did not accept connections on 127.0.0.1:$port" >&2
  exit 1
fi
echo "listening 127.0.0.1:$port"
wait "$pid"
