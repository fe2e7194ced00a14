#!/usr/bin/env bash
# Configures, builds and runs every test of Tarvik.
#
#   scripts/test.sh                          build in build/ and run the tests
#   TVK_BUILD_DIR=build-asan scripts/test.sh another build directory
#   TVK_CMAKE_ARGS="-DTVK_SANITIZE=address,undefined" scripts/test.sh
#                                            extra arguments for cmake (split on blanks)
#   TVK_JOBS=4 scripts/test.sh               parallel compile jobs (default: the
#                                            processor count, at most 6)
#
# On a fresh Debian 12 machine the packages are installed first (as root).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
build=${TVK_BUILD_DIR:-build}
case $build in
  /*) ;;
  *) build=$top/$build ;;
esac
read -r -a cmake_args <<<"${TVK_CMAKE_ARGS:-}"
jobs=${TVK_JOBS:-$(nproc 2>/dev/null || echo 2)}
if [ "$jobs" -gt 6 ] && [ -z "${TVK_JOBS:-}" ]; then jobs=6; fi

echo "== configure $build ${cmake_args[*]:-}"
cmake -S "$top" -B "$build" "${cmake_args[@]}"
echo "== build"
cmake --build "$build" -j"$jobs"

# ---- Services the tests need -------------------------------------------
# Start here whatever the tests expect to find running (a private CUPS
# scheduler, for example), and stop it in cleanup. Keep each service private
# to this run: its own directory under $work, no system-wide state.
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-test.XXXXXX")
cleanup() {
  rm -rf "$work"
}
trap cleanup EXIT

echo "== test"
cd "$build"
ctest --output-on-failure -j4
