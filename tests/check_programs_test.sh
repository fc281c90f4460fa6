#!/usr/bin/env bash
# scripts/check-programs over lists of its own: a program that is missing
# is named with its package and the check fails; a list whose programs are
# all present passes in silence; a look-up by name prints the path or the
# same sentence.
#   check_programs_test.sh <scripts/check-programs>
set -uo pipefail
check=${1:?usage: check_programs_test.sh <scripts/check-programs>}
. "$(dirname "$0")/checktest.sh"

# A directory of its own on PATH, holding one program.
mkdir -p "$work/bin"
printf '#!/bin/sh\n' >"$work/bin/qv-present"
chmod +x "$work/bin/qv-present"
printf 'not runnable\n' >"$work/bin/qv-not-executable"

# run LIST ARGS...: the check with only $work/bin on PATH, in the bash
# running this test (found on PATH before it is narrowed); sets out, err, rc.
run() {
  local list=$1
  shift
  out=$(env -i PATH="$work/bin" QV_PROGRAMS="$list" "$BASH" "$check" "$@" 2>"$work/err")
  rc=$?
  err=$(cat "$work/err")
}

expect() {  # NAME WANT-RC WANT-OUT WANT-ERR
  [ "$rc" = "$2" ] || fail "$1: exit $rc, want $2 (stderr: $err)"
  [ "$out" = "$3" ] || fail "$1: printed '$out', want '$3'"
  [ "$err" = "$4" ] || fail "$1: said '$err', want '$4'"
}

sentence() {
  printf '%s is missing: install the Debian package %s (scripts/install-deps installs every package the tests need)' "$1" "$2"
}

cat >"$work/present.txt" <<LIST
# every program here is present
$work/bin/qv-present   qv-absolute-pkg

qv-present             qv-bare-pkg
LIST
run "$work/present.txt"
expect "all present" 0 "" ""

cat >"$work/missing.txt" <<LIST
$work/bin/qv-present        qv-present-pkg
/nonexistent/qv-gone        qv-gone-pkg
qv-not-on-path              qv-path-pkg
$work/bin/qv-not-executable qv-noexec-pkg
LIST
run "$work/missing.txt"
expect "missing programs" 1 "" "$(sentence /nonexistent/qv-gone qv-gone-pkg)
$(sentence qv-not-on-path qv-path-pkg)
$(sentence "$work/bin/qv-not-executable" qv-noexec-pkg)"

run "$work/missing.txt" --packages
expect "packages to install" 0 "qv-gone-pkg
qv-path-pkg
qv-noexec-pkg" ""

run "$work/missing.txt" qv-present
expect "look-up of a present program" 0 "$work/bin/qv-present" ""
run "$work/missing.txt" qv-gone
expect "look-up of a missing program" 1 "" "$(sentence /nonexistent/qv-gone qv-gone-pkg)"
run "$work/missing.txt" qv-unlisted
expect "look-up of an unlisted program" 1 "" \
  "qv-unlisted is not in $work/missing.txt: add its line (the program and the Debian package that installs it)"

printf '/usr/bin/qv-no-package\n' >"$work/nopackage.txt"
run "$work/nopackage.txt"
expect "a line without a package" 2 "" "check-programs: $work/nopackage.txt: /usr/bin/qv-no-package names no package"

finish check-programs
