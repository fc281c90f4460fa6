#!/usr/bin/env bash
# scripts/check-seams over objects of its own, compiled here: one whose
# testing namespace is gtest's (testing:: at the top level) and whose other
# names only mention a testing namespace passes; a planted setter, and a
# planted variable, in a testing namespace of ours are named and fail it; a
# file that is no object is an error.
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

finish check_seams
