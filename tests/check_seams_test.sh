#!/usr/bin/env bash
# scripts/check-seams over objects of its own, compiled here: one whose
# testing namespace is gtest's (testing:: at the top level) and whose other
# names only mention a testing namespace passes; a planted setter, and a
# planted variable, in a testing namespace of ours are named and fail it; a
# file that is no object is an error. And over trees of its own: hooks that
# product code only reads, and that tests and testing libraries set, pass;
# a product source that sets one, by a setter beside it or from afar, is
# named with its line; a tree with no product source is an error.
#   check_seams_test.sh <scripts/check-seams> <C++ compiler>
set -uo pipefail
check=${1:?usage: check_seams_test.sh <scripts/check-seams> <C++ compiler>}
cxx=${2:?usage: check_seams_test.sh <scripts/check-seams> <C++ compiler>}
. "$(dirname "$0")/checktest.sh"

# object NAME SOURCE: compiles SOURCE into $work/NAME.o.
object() {
  put "$work" "$1.cpp" "$2"
  "$cxx" -std=c++20 -c -o "$work/$1.o" "$work/$1.cpp" || fail "$1: does not compile"
}

object clean 'namespace testing { void Gtest() {} }
namespace fsutil { struct testing_t {}; void Flush(testing_t) {} int testingCount = 1; }
namespace base { void Takes(void (*)(int)) {} }'
run "$work/clean.o"
[ "$rc" = 0 ] || fail "clean object: exit $rc, want 0 (said: $out $err)"
[ -z "$out$err" ] || fail "clean object: printed '$out' '$err', want nothing"

object setter '#include <string>
namespace fsutil::testing { int FailDirFlush(int nth, std::string dir) { return nth + int(dir.size()); } }'
run "$work/setter.o"
[ "$rc" = 1 ] || fail "planted setter: exit $rc, want 1"
case $out in
*" T fsutil::testing::FailDirFlush(int, std::"*) ;;
*) fail "planted setter: printed '$out', want the setter's symbol" ;;
esac
case $err in
"check-seams: $work/setter.o holds test seams"*) ;;
*) fail "planted setter: said '$err'" ;;
esac

object slot 'namespace crlcheck::testing { int steps = 3; }'
run "$work/slot.o"
[ "$rc" = 1 ] || fail "planted variable: exit $rc, want 1"
case $out in
*" D crlcheck::testing::steps"*) ;;
*) fail "planted variable: printed '$out', want the variable's symbol" ;;
esac

put "$work" notes.txt 'not an object'
run "$work/notes.txt"
[ "$rc" = 2 ] || fail "a text file: exit $rc, want 2"
run "$work/missing.o"
[ "$rc" = 2 ] || fail "a missing file: exit $rc, want 2"

# A tree whose hooks product code only reads: an extern hook of an alias,
# a file's own atomic of a function pointer spelled out, and other atomics
# and names alike that are set freely. Tests and testing libraries set the
# hooks.
clean=$work/tree
put "$clean" pkg/hooks.h '#pragma once
#include <atomic>
namespace pkg {
using FlushHook = int (*)(int);
typedef void (*OldHook)(int);
extern std::atomic<FlushHook> flushHook;
extern std::atomic<OldHook> oldHook;
}'
put "$clean" pkg/files.cpp '#include "pkg/hooks.h"
namespace pkg {
std::atomic<FlushHook> flushHook{nullptr};
std::atomic<OldHook> oldHook = nullptr;
namespace {
std::atomic<void (*)(int)> heard{nullptr};
std::atomic<int> count{0};
}
// flushHook.store(f) is what a testing library does.
int Flush(int n) {
  count.store(n);
  int flushed = 0;
  if (auto h = flushHook.load()) flushed = h(n);
  if (auto h = heard.load(); h != nullptr && flushHook == nullptr) h(n);
  if (auto o = oldHook.load()) o(n);
  return flushed;
}
}'
put "$clean" pkg/other.cpp 'namespace pkg { int heard = 0; void Count() { heard = 2; } }'
put "$clean" pkg/testing/faults.cpp '#include "pkg/hooks.h"
void Fail(pkg::FlushHook h) { pkg::flushHook.store(h); }'
put "$clean" pkg/files_test.cpp '#include "pkg/hooks.h"
void Lay() { pkg::flushHook = nullptr; }'
run "$clean"
[ "$rc" = 0 ] || fail "clean tree: exit $rc, want 0 (said: $out $err)"
[ -z "$out$err" ] || fail "clean tree: printed '$out' '$err', want nothing"

# Each planted setter in product code is named with its file and line.
cases=(
  'pkg/seam.cpp|void Listen(pkg::FlushHook h) { pkg::flushHook.store(h, std::memory_order_release); }'
  'pkg/seam.cpp|void Listen(pkg::OldHook h) { pkg::oldHook = h; }'
  'pkg/seam.h|inline void Swap(pkg::FlushHook h) { (void)pkg::flushHook.exchange(h); }'
  'pkg/files.cpp|void Hear(void (*h)(int)) { heard.store(h); }'
)
for c in "${cases[@]}"; do
  IFS='|' read -r file line <<<"$c"
  tree=$work/planted-$(echo "$line" | md5sum | cut -c1-8)
  cp -r "$clean" "$tree"
  printf '%s
' "$line" >>"$tree/$file"
  n=$(wc -l <"$tree/$file")
  run "$tree"
  [ "$rc" = 1 ] || fail "$line: exit $rc, want 1 (said: $err)"
  [ "$out" = "$file:$n:$line" ] || fail "$line: printed '$out'"
  case $err in
  "check-seams: product code sets a function held for tests"*) ;;
  *) fail "$line: said '$err'" ;;
  esac
done

# A file's own hook is its own: the same name set in another file is
# another thing.
tree=$work/own
cp -r "$clean" "$tree"
put "$tree" pkg/more.cpp 'namespace pkg { int heard; void Set() { heard = 1; } }'
run "$tree"
[ "$rc" = 0 ] || fail "another file's name: exit $rc, want 0 (said: $out $err)"

empty=$work/empty
put "$empty" pkg/files_test.cpp 'int x;'
run "$empty"
[ "$rc" = 2 ] || fail "no product source: exit $rc, want 2"

finish check_seams
