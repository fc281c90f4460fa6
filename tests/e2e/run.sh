#!/usr/bin/env bash
# The end-to-end test: starts a tool server (serve_fixture, or any command
# that prints "listening <host:port>" and admits the token in QV_E2E_TOKEN)
# and drives it with the MCP SDK's clients (client.mjs).
#   run.sh <server command...>
# The SDK is installed from package-lock.json into QV_E2E_NODE_DIR (default:
# a node directory beside the build) when it was not installed from this
# very lock file yet.
# node and npm are named through the tree's program list; when one is
# missing the test fails with the sentence naming its package.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: run.sh <server command...>" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
programs=$("$here/../../scripts/check-programs" node npm)
node=$(sed -n 1p <<<"$programs")
npm=$(sed -n 2p <<<"$programs")

nodedir=${QV_E2E_NODE_DIR:-$PWD/node}
mkdir -p "$nodedir"
cp "$here/package.json" "$here/package-lock.json" "$here/client.mjs" "$nodedir/"
if ! cmp -s "$here/package-lock.json" "$nodedir/node_modules/.installed-from-lock"; then
  (cd "$nodedir" && "$npm" ci --no-audit --no-fund --loglevel=error)
  cp "$here/package-lock.json" "$nodedir/node_modules/.installed-from-lock"
fi

work=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

export QV_E2E_TOKEN=${QV_E2E_TOKEN:-e2e-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')}
"$@" "$QV_E2E_TOKEN" >"$work/out" 2>"$work/err" &
server=$!
addr=
for _ in $(seq 1 100); do
  addr=$(sed -n 's/^listening //p' "$work/out" | head -n1)
  [ -n "$addr" ] && break
  if ! kill -0 "$server" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$addr" ]; then
  echo "e2e: the server did not start:" >&2
  cat "$work/err" >&2
  exit 1
fi

status=0
(cd "$nodedir" && "$node" client.mjs "http://$addr" "$QV_E2E_TOKEN") || status=$?
if [ "$status" -ne 0 ]; then
  echo "e2e: server log:" >&2
  cat "$work/err" >&2
fi
exit "$status"
