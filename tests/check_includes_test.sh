#!/usr/bin/env bash
# scripts/check-includes over small trees of its own: a product source that
# includes testsupport/ or a testing/ folder, in either quoting, is named
# with its line and the check fails; the same includes from tests, test
# helpers, benchmarks and fuzz targets pass, as do lookalike paths and
# other files; a tree with no product source at all is an error.
#   check_includes_test.sh <scripts/check-includes>
set -uo pipefail
check=${1:?usage: check_includes_test.sh <scripts/check-includes>}
. "$(dirname "$0")/checktest.sh"

# A tree where every include of a test helper comes from test code.
clean=$work/clean
put "$clean" pkg/code.cpp '#include "pkg/code.h"
#include "pkg/testinghelp.h"
#include "mytesting/x.h"
#include <gtest/gtest.h>'
put "$clean" pkg/code_test.cpp '#include "testsupport/tempdir.h"
#include "pkg/testing/fixture.h"'
put "$clean" pkg/fixture_test.h '#include "testsupport/tempdir.h"'
put "$clean" pkg/testing/fixture.h '#include "testsupport/tempdir.h"
#include "other/testing/peers.h"'
put "$clean" testsupport/tempdir.cpp '#include "testsupport/tempdir.h"'
put "$clean" tests/agentproc.cpp '#include "testsupport/programs.h"'
put "$clean" bench/load.cpp '#include "testsupport/http.h"'
put "$clean" fuzz/support.cpp '#include "pkg/testing/fixture.h"'
put "$clean" pkg/notes.txt '#include "testsupport/tempdir.h"'
put "$clean" pkg/CMakeLists.txt '# #include "testsupport/tempdir.h"'
put "$clean" build/gen/code.cpp '#include "testsupport/tempdir.h"'
put "$clean" run/code.cpp '#include "testsupport/tempdir.h"'
run "$clean"
[ "$rc" = 0 ] || fail "clean tree: exit $rc, want 0 (said: $out $err)"
[ -z "$out$err" ] || fail "clean tree: printed '$out' '$err', want nothing"

# Each planted include in a product file is found, with its file and line.
cases=(
  'pkg/code.cpp|#include "testsupport/tempdir.h"'
  'pkg/code.h|  #  include <testsupport/tempdir.h>'
  'pkg/sub/code.hpp|#include "pkg/testing/fixture.h"'
  'cmd/main.cc|#include "acme/client/testing/peers.h"'
)
for c in "${cases[@]}"; do
  file=${c%%|*}
  line=${c#*|}
  tree=$work/planted-$(echo "$file" | tr '/.' '__')
  cp -r "$clean" "$tree"
  put "$tree" "$file" "#pragma once
$line"
  run "$tree"
  [ "$rc" = 1 ] || fail "$file: exit $rc, want 1"
  [ "$out" = "$file:2:$line" ] || fail "$file: printed '$out', want '$file:2:$line'"
  case "$err" in
    "check-includes: product code includes test helpers"*) ;;
    *) fail "$file: said '$err'" ;;
  esac
done

# Two offenders are both named, and the check still fails.
tree=$work/two
cp -r "$clean" "$tree"
put "$tree" a/one.cpp '#include "testsupport/a.h"'
put "$tree" b/two.h '#include "b/testing/b.h"'
run "$tree"
[ "$rc" = 1 ] || fail "two offenders: exit $rc, want 1"
[ "$(printf '%s\n' "$out" | sort)" = 'a/one.cpp:1:#include "testsupport/a.h"
b/two.h:1:#include "b/testing/b.h"' ] || fail "two offenders: printed '$out'"

# A tree with no product source (a listing gone wrong) is not a pass.
empty=$work/empty
put "$empty" pkg/code_test.cpp '#include "testsupport/tempdir.h"'
run "$empty"
[ "$rc" = 2 ] || fail "no product source: exit $rc, want 2"

finish check-includes
