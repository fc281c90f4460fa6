#!/usr/bin/env bash
# scripts/check-libcxx over small trees of its own: without its compiler
# it refuses to run, naming what to install; a tree whose files all
# compile with clang and libc++ 13 passes, counting them; one with a file
# that reads a double through std::from_chars (which libc++ 13 has no
# overload for) is refused, naming that file and the error; a tree that
# does not configure, and one whose build compiles nothing, are errors.
# Where clang++-13 is not installed (FreeBSD's own clang has no such name,
# and its build of the tree is the real check), the cases that need it are
# skipped with a sentence (exit 77, which CTest counts as skipped); on
# Debian scripts/test runs the check itself first, and fails without it.
#   check_libcxx_test.sh <scripts/check-libcxx>
set -uo pipefail
check=${1:?usage: check_libcxx_test.sh <scripts/check-libcxx>}
. "$(dirname "$0")/checktest.sh"
compiler=clang++-13

# Without its compiler on PATH the check stops before anything else, with
# the sentence naming the packages: it never passes having checked nothing.
mkdir -p "$work/bin"
ln -s "$(command -v dirname)" "$work/bin/dirname"
out=$(env -i PATH="$work/bin" "$BASH" "$check" "$work" 2>"$work/err")
rc=$?
err=$(cat "$work/err")
[ "$rc" = 2 ] || fail "without $compiler: exit $rc, want 2 (said: $out $err)"
[ "$err" = "check-libcxx: $compiler is missing: install clang-13, libc++-13-dev and libc++abi-13-dev (scripts/install-deps)" ] ||
  fail "without $compiler: said '$err'"

if ! command -v "$compiler" >/dev/null; then
  [ "$failures" -eq 0 ] || finish check-libcxx
  echo "check-libcxx: skipped the cases that compile: $compiler is not installed here (Debian's clang-13, libc++-13-dev and libc++abi-13-dev; scripts/install-deps installs them)"
  exit 77
fi

# plant TREE: a library of two files that compile everywhere, in C++20;
# TREE/extra.cmake, read last, is where a case plants its fault.
plant() {
  put "$1" CMakeLists.txt 'cmake_minimum_required(VERSION 3.25)
project(planted LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
add_library(lib STATIC whole.cpp text.cpp)
include(extra.cmake OPTIONAL)'
  put "$1" whole.cpp '#include <charconv>
#include <string_view>
long whole(std::string_view s) { long v = 0; std::from_chars(s.data(), s.data() + s.size(), v); return v; }'
  put "$1" text.cpp '#include <string>
std::string text() { return "text"; }'
}

clean=$work/clean
plant "$clean"
run "$clean"
[ "$rc" = 0 ] || fail "clean tree: exit $rc, want 0 (said: $out $err)"
case $out in
*"all 2 files of"*"compile with clang 13 and libc++ 13"*) ;;
*) fail "clean tree: said '$out', want the one line of a pass over 2 files" ;;
esac

faulty=$work/faulty
plant "$faulty"
put "$faulty" sub/real.cpp '#include <charconv>
#include <string_view>
double real(std::string_view s) { double v = 0; std::from_chars(s.data(), s.data() + s.size(), v); return v; }'
put "$faulty" extra.cmake 'add_library(real STATIC sub/real.cpp)'
run "$faulty"
[ "$rc" = 1 ] || fail "a file that reads a double with from_chars: exit $rc, want 1 (said: $out $err)"
case $err in
"check-libcxx: sub/real.cpp does not compile with clang 13 and libc++ 13:"*"sub/real.cpp:3:"*"error:"*from_chars*) ;;
*) fail "a file that reads a double with from_chars: said '$err'" ;;
esac

broken=$work/broken
plant "$broken"
put "$broken" extra.cmake 'message(FATAL_ERROR "planted")'
run "$broken"
[ "$rc" = 2 ] || fail "a tree that does not configure: exit $rc, want 2 (said: $out $err)"
case $err in
*"configure of"*"failed"*planted*) ;;
*) fail "a tree that does not configure: said '$err'" ;;
esac

empty=$work/empty
put "$empty" CMakeLists.txt 'cmake_minimum_required(VERSION 3.25)
project(planted LANGUAGES CXX)
add_library(headers INTERFACE)'
run "$empty"
[ "$rc" = 2 ] || fail "a build that compiles nothing: exit $rc, want 2 (said: $out $err)"
case $err in
*"listed no file to compile"*) ;;
*) fail "a build that compiles nothing: said '$err'" ;;
esac

finish check-libcxx
