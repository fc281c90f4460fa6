#!/usr/bin/env bash
# scripts/check-includes over small trees of its own: a product source that
# includes testsupport/ or a testing/ folder, in either quoting, is named
# with its line and the check fails; the same includes from tests, test
# helpers, benchmarks and fuzz targets pass, as do lookalike paths and
# other files; a tree with no product source at all is an error. And the
# order of layers, read from the tree's docs/house.md: an include of a
# higher layer or of one beside it is named with its line and the rule, a
# product file in no layer is named, includes down the order pass, the
# order is the page's and no other, and a page without one line giving it
# is an error. The orders within a layer, read from further lines of the
# page whose names lie in one layer: an include against one is named with
# its rule, a file of such a layer in none of its packages is named, an
# include that climbs with .. is named wherever it is, and a page whose
# orders cannot be judged is an error. Last, the orders of this
# repository's docs/house.md hold against planted includes that go up or
# across them.
#   check_includes_test.sh <scripts/check-includes> <docs/house.md>
set -uo pipefail
check=${1:?usage: check_includes_test.sh <scripts/check-includes> <docs/house.md>}
house=${2:?usage: check_includes_test.sh <scripts/check-includes> <docs/house.md>}
. "$(dirname "$0")/checktest.sh"

# The order of the small trees, said on its line among prose that looks
# like it but is not indented.
order='# The house

Dependencies run top down, and a wrapped line of prose may read
cmd → pkg
which is not the order.

    cmd → pkg → mcp → mcp/http → a, b

More prose.'

# A tree where every include of a test helper comes from test code, and
# every include between layers goes down the order.
clean=$work/clean
put "$clean" docs/house.md "$order"
put "$clean" pkg/code.cpp '#include "pkg/code.h"
#include "pkg/testinghelp.h"
#include "mytesting/x.h"
#include <gtest/gtest.h>
#include "mcp/http/room.h"
#include <a/x.h>
#include "unplaced/x.h"
#include <sys/types.h>'
put "$clean" cmd/main.cpp '#include "pkg/code.h"
#include "mcp/server.h"
#include "b/y.h"'
put "$clean" mcp/server.cpp '#include "mcp/http/room.h"
#include "mcp/server.h"'
put "$clean" mcp/http/room.cpp '#include "mcp/http/room.h"
#include "a/x.h"
// #include "cmd/main.h" once, no more'
put "$clean" pkg/up_test.cpp '#include "cmd/main.h"'
put "$clean" pkg/testing/up.h '#include "cmd/main.h"'
put "$clean" tests/up.cpp '#include "cmd/main.h"'
put "$clean" bench/up.cpp '#include "cmd/main.h"'
put "$clean" fuzz/up.cpp '#include "cmd/main.h"'
put "$clean" unplaced/notes.txt '#include "cmd/main.h"'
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
# passes TREE LABEL: the check over TREE passes and prints nothing.
passes() {
  run "$1"
  [ "$rc" = 0 ] || fail "$2: exit $rc, want 0 (said: $out $err)"
  [ -z "$out$err" ] || fail "$2: printed '$out' '$err', want nothing"
}
passes "$clean" "clean tree"

# Each planted include in a product file is found, with its file and line:
# of a test helper, or against the order, with the rule it breaks.
helpers='check-includes: product code includes test helpers'
layers='check-includes: product code against the order of layers in docs/house.md (cmd → pkg → mcp → mcp/http → a, b)'
up='a layer never includes a higher one'
side='stand side by side (a, b): neither includes the other'
cases=(
  'pkg/code.cpp|#include "testsupport/tempdir.h"|'
  'pkg/code.h|  #  include <testsupport/tempdir.h>|'
  'pkg/sub/code.hpp|#include "pkg/testing/fixture.h"|'
  'cmd/main.cc|#include "acme/client/testing/peers.h"|'
  "pkg/code.cpp|#include \"cmd/main.h\"|cmd stands above pkg: $up"
  "mcp/http/room.h|  #  include <mcp/server.h>|mcp stands above mcp/http: $up"
  "a/x.cpp|#include \"mcp/http/room.h\"|mcp/http stands above a: $up"
  "a/x.h|#include \"b/y.h\"|a and b $side"
  "b/sub/y.hpp|#include <a/x.h>|b and a $side"
)
# plant TREE FILE LINE WANT SAID: the check over a copy of TREE with LINE
# planted as the second line of FILE fails, printing WANT and saying SAID
# first.
plant() {
  local tree
  tree=$work/planted-$(echo "$1-$2-$4" | tr -c 'a-z0-9\n' '_')
  cp -r "$1" "$tree"
  put "$tree" "$2" "#pragma once
$3"
  run "$tree"
  [ "$rc" = 1 ] || fail "$2: exit $rc, want 1 (said: $err)"
  [ "$out" = "$4" ] || fail "$2: printed '$out', want '$4'"
  case "$err" in
    "$5"*) ;;
    *) fail "$2: said '$err', want '$5'" ;;
  esac
}
# plant_cases TREE: plant over TREE for each of cases, FILE|LINE|RULE|SAID,
# which fails naming the line with the rule.
plant_cases() {
  local c file line rule said
  for c in "${cases[@]}"; do
    IFS='|' read -r file line rule said <<<"$c"
    plant "$1" "$file" "$line" "$file:2:$line -- $rule" "$said"
  done
}
for c in "${cases[@]}"; do
  IFS='|' read -r file line rule <<<"$c"
  want="$file:2:$line" said=$helpers
  if [ -n "$rule" ]; then want="$want -- $rule" said=$layers; fi
  plant "$clean" "$file" "$line" "$want" "$said"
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
put "$empty" docs/house.md "$order"
put "$empty" pkg/code_test.cpp '#include "testsupport/tempdir.h"'
run "$empty"
[ "$rc" = 2 ] || fail "no product source: exit $rc, want 2"

# A product file in a directory the order does not place is named.
tree=$work/unplaced
cp -r "$clean" "$tree"
put "$tree" unplaced/x.cpp 'int x;'
run "$tree"
[ "$rc" = 1 ] || fail "unplaced: exit $rc, want 1"
[ "$out" = 'unplaced/x.cpp -- in no layer of the order: place unplaced in the order of docs/house.md' ] ||
  fail "unplaced: printed '$out'"

# A test helper and a layer fault in one tree: both are named.
tree=$work/both
cp -r "$clean" "$tree"
put "$tree" b/y.cpp '#include "testsupport/a.h"
#include "pkg/code.h"'
run "$tree"
[ "$rc" = 1 ] || fail "both: exit $rc, want 1"
[ "$out" = 'b/y.cpp:1:#include "testsupport/a.h"
b/y.cpp:2:#include "pkg/code.h" -- pkg stands above b: a layer never includes a higher one' ] ||
  fail "both: printed '$out'"

# The order is the page's: the same tree under the order turned round
# fails on every include that went down it, and passes once turned back.
tree=$work/turned
cp -r "$clean" "$tree"
put "$tree" docs/house.md '    a, b → mcp/http → mcp → pkg → cmd'
run "$tree"
[ "$rc" = 1 ] || fail "turned order: exit $rc, want 1"
[ "$(printf '%s\n' "$out" | grep -c ' -- ')" = 7 ] || fail "turned order: printed '$out', want the seven includes down the old order"

# A page that gives no order, or two, or names a layer twice, or no page at
# all: the check cannot judge, and says so rather than pass.
pages=(
  'none|cmd → pkg → mcp → mcp/http → a, b'
  'two|    cmd → pkg → mcp → mcp/http → a, b
    cmd → pkg'
  'twice|    cmd → pkg → mcp → cmd'
)
for p in "${pages[@]}"; do
  label=${p%%|*}
  page=${p#*|}
  tree=$work/page-$label
  cp -r "$clean" "$tree"
  put "$tree" docs/house.md "$page"
  run "$tree"
  [ "$rc" = 2 ] || fail "page $label: exit $rc, want 2 (said: $out $err)"
  [ -n "$err" ] || fail "page $label: said nothing"
done
tree=$work/nopage
cp -r "$clean" "$tree"
rm "$tree/docs/house.md"
run "$tree"
[ "$rc" = 2 ] || fail "no page: exit $rc, want 2"

# Orders within a layer: pkg's packages and mcp's, each on a line of its
# own; mcp/http, a layer of the top order, has none. A tree whose includes
# go down every order passes.
inner='    cmd → pkg → mcp → mcp/http → a, b

    pkg/top, pkg/side → pkg/mid

    mcp/x → mcp'
within=$work/within
put "$within" docs/house.md "$inner"
put "$within" pkg/top/t.cpp '#include "pkg/top/t.h"
#include "pkg/mid/m.h"
#include "mcp/x/y.h"
#include "mcp/http/room.h"
#include "pkg/unplaced/u.h"'
put "$within" pkg/side/s.cpp '#include "pkg/mid/m.h"'
put "$within" pkg/mid/m.cpp '#include "mcp/server.h"'
put "$within" mcp/x/y.cpp '#include "mcp/server.h"
#include "mcp/x/z.h"
#include "mcp/http/room.h"'
put "$within" mcp/server.cpp '#include "mcp/http/room.h"'
put "$within" mcp/http/room.cpp '#include "a/x.h"'
put "$within" cmd/main.cpp '#include "pkg/top/t.h"
#include "mcp/x/y.h"'
passes "$within" "orders within"

# Each planted include against an order within a layer, or against the top
# order from a file of such a layer, is named with its file, line and rule,
# and the order it breaks is said; one that climbs with .. is named
# wherever it stands.
within_pkg='check-includes: product code against the order of layers in docs/house.md (pkg/top, pkg/side → pkg/mid)'
within_mcp='check-includes: product code against the order of layers in docs/house.md (mcp/x → mcp)'
climbs='check-includes: product code includes a path that climbs with ..'
cases=(
  "pkg/mid/m2.cpp|#include \"pkg/top/t.h\"|pkg/top stands above pkg/mid: $up|$within_pkg"
  "pkg/top/t2.h|  #  include <pkg/side/s.h>|pkg/top and pkg/side stand side by side (pkg/top, pkg/side): neither includes the other|$within_pkg"
  "mcp/z.cpp|#include \"mcp/x/y.h\"|mcp/x stands above mcp: $up|$within_mcp"
  "pkg/top/t3.cpp|#include \"cmd/main.h\"|cmd stands above pkg: $up|$layers"
  "mcp/x/w.cpp|#include \"pkg/mid/m.h\"|pkg stands above mcp: $up|$layers"
  "pkg/top/t4.cpp|#include \"../../mcp/server.h\"|it climbs with ..: an include is written from the top directory|$climbs"
  "a/c.cpp|#include \"../b/y.h\"|it climbs with ..: an include is written from the top directory|$climbs"
  "mcp/http/c.cpp|#include <mcp/http/../server.h>|it climbs with ..: an include is written from the top directory|$climbs"
)
plant_cases "$within"

# A file of a layer that has an order, in none of its packages, is named:
# in a package the order does not place, or among the layer's own files
# when the order does not name the layer itself.
tree=$work/within-unplaced
cp -r "$within" "$tree"
put "$tree" pkg/new/n.cpp 'int n;'
put "$tree" pkg/p.cpp 'int p;'
run "$tree"
[ "$rc" = 1 ] || fail "unplaced within: exit $rc, want 1"
[ "$(printf '%s\n' "$out" | sort)" = 'pkg/new/n.cpp -- in no layer of the order within pkg: place pkg/new in the order of docs/house.md
pkg/p.cpp -- in no layer of the order within pkg: place pkg in the order of docs/house.md' ] ||
  fail "unplaced within: printed '$out'"

# Orders within a layer that cannot be judged: one within no layer of the
# top order, one naming a layer of the top order as a package, two within
# one layer, a package named twice. The check says so rather than pass.
pages=(
  'nowhere|zz/a → zz/b'
  'own|mcp/http/q → mcp/x → mcp'
  'again|pkg/mid → pkg/top'
  'twice|pkg/mid → pkg/side → pkg/mid'
)
for p in "${pages[@]}"; do
  label=${p%%|*}
  line=${p#*|}
  tree=$work/within-page-$label
  cp -r "$within" "$tree"
  put "$tree" docs/house.md "$inner

    $line"
  [ "$label" = again ] || put "$tree" docs/house.md "    cmd → pkg → mcp → mcp/http → a, b

    $line"
  run "$tree"
  [ "$rc" = 2 ] || fail "within page $label: exit $rc, want 2 (said: $out $err)"
  [ -n "$err" ] || fail "within page $label: said nothing"
done

# This repository's order: an include from the HTTP core up into the tools
# fails it, one from the tools down into the HTTP core passes.
tree=$work/ours
put "$tree" docs/house.md "$(cat "$house")"
put "$tree" tools/core/x.cpp '#include "mcp/http/room.h"
#include "internal/base/error.h"'
passes "$tree" "our order, down"
put "$tree" mcp/http/room.cpp '#include "tools/core/deps.h"'
run "$tree"
[ "$rc" = 1 ] || fail "our order, up: exit $rc, want 1"
[ "$out" = 'mcp/http/room.cpp:1:#include "tools/core/deps.h" -- tools stands above mcp/http: a layer never includes a higher one' ] ||
  fail "our order, up: printed '$out'"

# This repository's orders within tools/ and pki/: includes down them pass;
# the certificate and ACME tools including each other, what they stand on
# including them, the ensuring of the authority including the renewal
# engine above it, and an include that climbs to the server are each named.
tree=$work/ours-within
put "$tree" docs/house.md "$(cat "$house")"
put "$tree" tools/certs/x.cpp '#include "tools/certcore/certs.h"
#include "tools/core/deps.h"'
put "$tree" tools/acme/x.cpp '#include "tools/certcore/certs.h"'
put "$tree" pki/certrenew/x.cpp '#include "pki/installca/ensure.h"
#include "pki/certstore/store.h"
#include "pki/finding.h"'
passes "$tree" "our orders within, down"
tools_order='check-includes: product code against the order of layers in docs/house.md (tools/certs, tools/acme → '
pki_order='check-includes: product code against the order of layers in docs/house.md (pki/certrenew → '
cases=(
  "tools/certs/y.cpp|#include \"tools/acme/acme.h\"|tools/certs and tools/acme stand side by side (tools/certs, tools/acme): neither includes the other|$tools_order"
  "tools/certcore/y.cpp|#include \"tools/certs/certs.h\"|tools/certs stands above tools/certcore: $up|$tools_order"
  "pki/installca/y.cpp|#include \"pki/certrenew/engine.h\"|pki/certrenew stands above pki/installca: $up|$pki_order"
  "agentsvc/y.cpp|#include \"../../mcp/server.h\"|it climbs with ..: an include is written from the top directory|$climbs"
)
plant_cases "$tree"

finish check-includes
