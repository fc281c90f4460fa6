#!/usr/bin/env bash
# Starts the real agent for run.sh: a fresh fake host root, a free loopback
# port, the token given as the last argument, and a configured fqdn so that
# no name lookup leaves the machine. Prints "listening <host:port>" first.
#   agent.sh <quorvane-host binary> <token>
set -euo pipefail
bin=$1
token=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
touch "$root/.quorvane-host-root"
python3=$("$(dirname "$0")/../../scripts/check-programs" python3)
port=$("$python3" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$root/config.json" <<JSON
{"fqdn": "agent.e2e.test", "mcp": {"listen": "127.0.0.1:$port"}}
JSON
echo "listening 127.0.0.1:$port"
QUORVANE_HOST_ROOT="$root" QUORVANE_AGENT_TOKEN="$token" "$bin" -config "$root/config.json" &
agent=$!
trap 'kill -TERM $agent 2>/dev/null; wait $agent; rm -rf "$root"' EXIT TERM
wait $agent
