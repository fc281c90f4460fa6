#!/usr/bin/env bash
# The agent's tool families beside a trivial tool server on the MCP
# TypeScript SDK, same cores, same client (bench_peers; see bench/peers.md):
#   bench/mcp_peers.sh [BUILD_DIR] [bench_peers options...]
# It builds the agent and the benchmark in BUILD_DIR (default: build, which
# must be configured), installs the peer from its lockfile into
# BUILD_DIR/bench/peer with npm ci (again only when the lockfile changed),
# and lays out two fake host roots in a temporary directory: the rc tree
# and the trust store the development root gets (5 anchors), and the same
# with 140 anchors, all copied from this machine's public authorities, three
# registered ACME accounts, and the installation's authority with the
# certificates it issues its services, one named in nginx's configuration.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
shift || true
build=$(cd "$build" && pwd)

ninja -C "$build" quorvane-host bench_peers >/dev/null

peer="$build/bench/peer"
mkdir -p "$peer"
cp "$here/bench/peer/package.json" "$here/bench/peer/package-lock.json" "$here/bench/peer/server.mjs" "$peer/"
if ! cmp -s "$here/bench/peer/package-lock.json" "$peer/node_modules/.installed-from-lock"; then
  (cd "$peer" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$here/bench/peer/package-lock.json" "$peer/node_modules/.installed-from-lock"
fi

openssl=$("$here/scripts/check-programs" openssl)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# root DIR: a fake host root with the development rc tree and trust store.
root() {
  mkdir -p "$1/data"
  touch "$1/.quorvane-host-root"
  "$here/scripts/seed-trust" "$1"
  "$here/scripts/seed-rc" "$1"
}

# more_anchors ROOT N: more base anchors, laid out as seed-trust lays them,
# until the root holds N.
more_anchors() {
  local r=$1 want=$2 f name pem hash n have
  have=$(find "$r/usr/share/certs/trusted" -name '*.pem' | wc -l)
  for f in /usr/share/ca-certificates/mozilla/*.crt; do
    [ "$have" -lt "$want" ] || break
    name=$(basename "$f" .crt)
    [ -e "$r/usr/share/certs/trusted/$name.pem" ] && continue
    pem=$("$openssl" x509 -in "$f") || continue
    hash=$("$openssl" x509 -noout -subject_hash -in "$f")
    n=0
    while [ -e "$r/etc/ssl/certs/$hash.$n" ]; do n=$((n + 1)); done
    printf '%s\n' "$pem" > "$r/usr/share/certs/trusted/$name.pem"
    printf '%s\n' "$pem" > "$r/etc/ssl/certs/$hash.$n"
    chmod 0444 "$r/usr/share/certs/trusted/$name.pem" "$r/etc/ssl/certs/$hash.$n"
    printf '%s\n' "$pem" >> "$r/etc/ssl/cert.pem"
    have=$((have + 1))
  done
  echo "trust store of $r: $(find "$r/usr/share/certs/trusted" -name '*.pem' | wc -l) anchors"
}

# accounts ROOT N: N ACME accounts as acme.account_register files them,
# each with a P-256 key of its own.
accounts() {
  local dir=$1/var/db/quorvane/pki/acme/accounts i name
  for i in $(seq 1 "$2"); do
    name=bench$i
    mkdir -p -m 0700 "$dir/$name"
    "$openssl" genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$dir/$name/key.pem" 2>/dev/null
    chmod 0600 "$dir/$name/key.pem"
    printf '{"name":"%s","provider":"letsencrypt","directory":"https://acme-v02.api.letsencrypt.org/directory","staging":false,"email":"","uri":"https://acme.example/acct/%d","created":"2026-12-01T00:00:00Z","eab":false,"terms_of_service":"","key_type":"ECDSA P-256"}\n' \
      "$name" "$i" > "$dir/$name/account.json"
  done
  chmod 0700 "$dir"
}

root "$work/root5"
root "$work/root140"
more_anchors "$work/root140" 140
accounts "$work/root140" 3
QUORVANE_HOST_ROOT="$work/root140" "$build/cmd/quorvane-host/quorvane-host" -authority-ensure \
  -authority-trust=false >/dev/null
mkdir -p "$work/root140/usr/local/etc/nginx"
printf 'ssl_certificate %s/fullchain.pem;\n' "$work/root140/var/db/quorvane/pki/certificates/quorvane-web" \
  > "$work/root140/usr/local/etc/nginx/nginx.conf"

"$build/bench/bench_peers" --agent "$build/cmd/quorvane-host/quorvane-host" --peer "$peer" \
  --root5 "$work/root5" --root140 "$work/root140" "$@"
