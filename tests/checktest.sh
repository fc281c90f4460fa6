# What the tests of the check scripts share, read with ".", not run: a
# work directory removed at exit, failures counted by fail, files planted
# by put, the check ($check) run over a tree by run, and the verdict.

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# put TREE FILE TEXT: writes TEXT to TREE/FILE.
put() {
  mkdir -p "$(dirname "$1/$2")"
  printf '%s\n' "$3" >"$1/$2"
}

# run TREE: the check over TREE, in the bash running this test (the one
# found on PATH); sets out, err, rc.
run() {
  out=$("$BASH" "$check" "$1" 2>"$work/err")
  rc=$?
  err=$(cat "$work/err")
}

# finish NAME: exits 1 after the failures counted, else says NAME passed.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "$1: every case as expected"
}
