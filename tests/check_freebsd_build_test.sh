#!/usr/bin/env bash
# scripts/check-freebsd-build over small trees of its own, laid out with
# this tree's package rules (cmake/Package.cmake): a clean tree passes; a
# program linking a library or a header-only package built on Linux only,
# a library compiling a linux/ file everywhere, and one compiling a
# freebsd/ file everywhere are each named; a tree whose build takes no
# FreeBSD branch, and one that does not configure, are errors.
#   check_freebsd_build_test.sh <scripts/check-freebsd-build> <cmake/Package.cmake>
set -uo pipefail
check=${1:?usage: check_freebsd_build_test.sh <scripts/check-freebsd-build> <cmake/Package.cmake>}
package=${2:?usage: check_freebsd_build_test.sh <scripts/check-freebsd-build> <cmake/Package.cmake>}
. "$(dirname "$0")/checktest.sh"

# plant TREE: a tree with a package of a FreeBSD file and its Linux
# stand-in, a library and a header-only package built on Linux only, and a
# program; TREE/extra.cmake, read last, is where each case plants its fault.
plant() {
  put "$1" CMakeLists.txt 'cmake_minimum_required(VERSION 3.25)
project(planted LANGUAGES CXX)
include(cmake/Package.cmake)
add_subdirectory(pkg)
if(QV_PLATFORM STREQUAL "linux")
  add_library(onlylinux STATIC onlylinux.cpp)
  add_library(onlylinux_headers INTERFACE)
endif()
add_executable(app app.cpp)
target_link_libraries(app PRIVATE pkg)
include(extra.cmake OPTIONAL)'
  mkdir -p "$1/cmake"
  cp "$package" "$1/cmake/Package.cmake"
  put "$1" pkg/CMakeLists.txt 'qv_package(SOURCES pkg.cpp LINUX linux/sys.cpp FREEBSD freebsd/sys.cpp)'
  for f in pkg/pkg.cpp pkg/linux/sys.cpp pkg/freebsd/sys.cpp onlylinux.cpp lib/linux/raw.cpp lib/freebsd/raw.cpp; do
    put "$1" "$f" "int $(basename "$(dirname "$f")")_$(basename "$f" .cpp)() { return 0; }"
  done
  put "$1" app.cpp 'int main() { return 0; }'
}

clean=$work/clean
plant "$clean"
run "$clean"
[ "$rc" = 0 ] || fail "clean tree: exit $rc, want 0 (said: $out $err)"
case $out in
*"compiles no Linux file and links no Linux-only target"*) ;;
*) fail "clean tree: said '$out', want the one line of a pass" ;;
esac

# Every fault at once, each named with its target.
faulty=$work/faulty
plant "$faulty"
put "$faulty" extra.cmake 'target_link_libraries(app PRIVATE onlylinux onlylinux_headers)
add_library(rawlinux STATIC lib/linux/raw.cpp)
add_library(rawfreebsd STATIC lib/freebsd/raw.cpp)'
run "$faulty"
[ "$rc" = 1 ] || fail "faulty tree: exit $rc, want 1 (said: $out $err)"
for want in \
  "freebsd build: app links onlylinux, a target only the linux build has" \
  "freebsd build: app links onlylinux_headers, a target only the linux build has" \
  "freebsd build: rawlinux compiles lib/linux/raw.cpp, a file of the linux build" \
  "linux build: rawfreebsd compiles lib/freebsd/raw.cpp, a file of the freebsd build"; do
  # Read from a here-string, not a pipe: grep -q stops at its match, and a
  # printf still writing then dies of SIGPIPE, which pipefail would count.
  grep -qxF -- "$want" <<<"$out" || fail "faulty tree: '$want' not said (said: $out)"
done
[ "$(printf '%s\n' "$out" | wc -l)" = 4 ] || fail "faulty tree: said more than its four faults: $out"

# A build that never takes its FreeBSD branch checks nothing of FreeBSD.
nobranch=$work/nobranch
plant "$nobranch"
sed 's/STREQUAL "FreeBSD"/STREQUAL "NoSuchSystem"/' "$package" >"$nobranch/cmake/Package.cmake"
run "$nobranch"
[ "$rc" = 2 ] || fail "a tree without its FreeBSD branch: exit $rc, want 2 (said: $out $err)"
case $err in
*"the freebsd build of"*"0 of them in freebsd/ folders"*) ;;
*) fail "a tree without its FreeBSD branch: said '$err'" ;;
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

finish check-freebsd-build
