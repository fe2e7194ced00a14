#!/usr/bin/env bash
# Builds Tarvik for 64-bit Windows with mingw-w64 and runs its tests under Wine.
#
#   scripts/build-windows.sh                 everything: packages, dependencies,
#                                            build in build-win/, tests under Wine
#   TVK_WIN_TESTS=0 scripts/build-windows.sh build only
#   TVK_WIN_CTEST_ARGS="-R Lock" ...         arguments for ctest (split on blanks)
#   TVK_WIN_BUILD_DIR=DIR, TVK_JOBS=N        build directory, parallel jobs
#   TVK_WIN_DEBUG_INFO=0                     no debug information (a faster build)
#   TVK_WIN_SERIAL_E2E=0, TVK_WIN_PROTOCOL_E2E=0, TVK_WIN_SESSION_E2E=0
#                                            leave out the Linux end-to-end suites
#                                            run against tarvikd.exe
#
# On a fresh Debian 12 machine, as root, it installs the cross compiler and
# Wine, adds a deb-src entry made from the machine's own Debian source list,
# and builds the libraries Debian ships no Windows build of (Xerces-C, Google
# Benchmark) from Debian's source packages, and GoogleTest from
# /usr/src/googletest, into a prefix under the build tree. That prefix is
# cached per machine (TVK_WIN_DEPS_CACHE, default ~/.cache/tarvik/windows-deps),
# keyed by the versions of the sources, the compiler and this recipe.
#
# The tests run under Wine in a Wine prefix of their own, made for the run and
# removed after it, with one Wine server kept up for the whole suite. Wine maps
# COM1... to the machine's real /dev/ttyS0... unless told otherwise (one of
# them can be the console): before any program runs, every COMn of the
# private prefix is mapped to DIR/com/COMn, a folder of the run where only the
# tests' pseudo-terminals are linked. The serial tests' device side runs on
# Linux: the modem-line interposer and the device simulator come from a Linux
# build (TVK_LINUX_BUILD_DIR, default build/), built here when needed.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${TVK_WIN_BUILD_DIR:-$top/build-win}
case $build in
  /*) ;;
  *) build=$top/$build ;;
esac
jobs=${TVK_JOBS:-$(nproc 2>/dev/null || echo 2)}
if [ "$jobs" -gt 6 ] && [ -z "${TVK_JOBS:-}" ]; then jobs=6; fi
mingw=x86_64-w64-mingw32
wine64=/usr/lib/wine/wine64

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
step() { echo "== $* ($(date +%T))"; }

# ---- Packages -------------------------------------------------------------
# The Linux build's packages too: the header-only libraries (Asio, spdlog,
# fmt) come from them, and the end-to-end tests drive tarvikd.exe with the
# Linux client.
"$top/scripts/install-deps.sh"
packages=(g++-mingw-w64-x86-64-posix wine64 wine dpkg-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  step "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update
  as_root apt-get install -y --no-install-recommends "${missing[@]}"
fi

# ---- Debian source packages -----------------------------------------------
# The same archive, suites and keyring as the machine's own list, for sources.
src_list=/etc/apt/sources.list.d/tarvik-deb-src.sources
have_deb_src() {
  grep -qsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/*.sources \
    /etc/apt/sources.list.d/*.list
}
if ! have_deb_src; then
  step "adding deb-src entries ($src_list)"
  entries=$(awk '
    /^Types:/ { if ($0 ~ /(^|[ \t])deb([ \t]|$)/) { print "Types: deb-src"; keep = 1 } else keep = 0; next }
    /^[ \t]*$/ { if (keep) print ""; keep = 0; next }
    { if (keep) print }
  ' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  if [ -z "$entries" ] && [ -f /etc/apt/sources.list ]; then
    entries=$(sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list)
    src_list=/etc/apt/sources.list.d/tarvik-deb-src.list
  fi
  [ -n "$entries" ] || { echo "build-windows: no Debian source list to derive a deb-src entry from" >&2; exit 1; }
  printf '%s\n' "$entries" | as_root tee "$src_list" >/dev/null
  as_root apt-get update
fi
source_version() {
  local v
  v=$(apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -1)
  if [ -z "$v" ]; then
    as_root apt-get update >/dev/null
    v=$(apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -V | tail -1)
  fi
  echo "$v"
}

# ---- Dependencies for Windows ---------------------------------------------
xerces_version=$(source_version xerces-c)
benchmark_version=$(source_version benchmark)
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
compiler_version=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)
[ -n "$xerces_version" ] && [ -n "$benchmark_version" ] || {
  echo "build-windows: apt-cache knows no xerces-c or benchmark source package" >&2
  exit 1
}
# The recipe below is part of the key: a change to it builds again.
recipe=$(sed -n '/^build_dependencies() {/,/^}/p' "$0" | sha256sum | cut -c1-12)
key="xerces-$xerces_version-benchmark-$benchmark_version-gtest-$gtest_version-mingw-$compiler_version-$recipe"
key=$(echo "$key" | tr -c 'A-Za-z0-9.+_\n-' '_')
cache=${TVK_WIN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarvik/windows-deps}
prefix=$build/deps/$key

build_dependencies() {
  local work=$build/deps/work
  rm -rf "$work" "$prefix.partial"
  mkdir -p "$work"
  local toolchain=(-DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release
                   -DCMAKE_INSTALL_PREFIX="$prefix.partial")
  (cd "$work" && apt-get source -q "xerces-c=$xerces_version" "benchmark=$benchmark_version" >source.log 2>&1) || {
    cat "$work/source.log" >&2
    exit 1
  }
  # Xerces-C: the library alone (its own tests do not build for Windows, so
  # only src/ is installed; CMake's FindXercesC finds it there),
  # with the Windows network accessor, transcoder and built-in messages.
  local xerces
  xerces=$(find "$work" -maxdepth 1 -type d -name 'xerces-c-*' | head -1)
  cmake -S "$xerces" -B "$work/xerces-build" "${toolchain[@]}" -DBUILD_SHARED_LIBS=ON \
    -Dnetwork-accessor=winsock -Dtranscoder=windows -Dmessage-loader=inmemory >"$work/xerces.log"
  cmake --build "$work/xerces-build" --target xerces-c -j"$jobs" >>"$work/xerces.log"
  cmake -P "$work/xerces-build/src/cmake_install.cmake" >>"$work/xerces.log"
  # Google Benchmark, without its tests.
  local benchmark
  benchmark=$(find "$work" -maxdepth 1 -type d -name 'benchmark-*' | head -1)
  cmake -S "$benchmark" -B "$work/benchmark-build" "${toolchain[@]}" -DGIT_VERSION="${benchmark_version%%-*}" \
    -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF -DBENCHMARK_ENABLE_WERROR=OFF \
    >"$work/benchmark.log"
  cmake --build "$work/benchmark-build" -j"$jobs" >>"$work/benchmark.log"
  cmake --install "$work/benchmark-build" >>"$work/benchmark.log"
  # GoogleTest and GoogleMock from the sources Debian installs.
  cmake -S /usr/src/googletest -B "$work/gtest-build" "${toolchain[@]}" >"$work/gtest.log"
  cmake --build "$work/gtest-build" -j"$jobs" >>"$work/gtest.log"
  cmake --install "$work/gtest-build" >>"$work/gtest.log"
  mv "$prefix.partial" "$prefix"
  rm -rf "$work"
}

if [ ! -d "$prefix" ] && [ -d "$cache/$key" ]; then
  step "dependencies from the cache: $cache/$key"
  mkdir -p "$build/deps"
  cp -a "$cache/$key" "$prefix"
fi
if [ ! -d "$prefix" ]; then
  step "building the dependencies for Windows ($key)"
  mkdir -p "$build/deps"
  build_dependencies
  mkdir -p "$cache"
  rm -rf "$cache/$key.partial"
  cp -a "$prefix" "$cache/$key.partial" && mv "$cache/$key.partial" "$cache/$key"
fi
# Older keys in the build tree are of no further use.
find "$build/deps" -mindepth 1 -maxdepth 1 ! -name "$key" -exec rm -rf {} +
# The header-only libraries, from the Linux packages, in a folder of their
# own: adding /usr/include would let Linux headers replace mingw's.
headers=$build/deps/headers
mkdir -p "$headers"
for h in asio.hpp asio spdlog fmt; do ln -sfn "/usr/include/$h" "$headers/$h"; done

# ---- Build ----------------------------------------------------------------
# The benchmarks are not built for Windows yet (Google Benchmark is, for them).
# The flags are given every time: the build tree keeps what it was given last.
if [ "${TVK_WIN_DEBUG_INFO:-1}" = 0 ]; then flags="-O2 -DNDEBUG"; else flags="-O2 -g -DNDEBUG"; fi
step "configure $build"
cmake -S "$top" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" \
  -DTVK_WIN_PREFIX="$prefix" -DTVK_WIN_HEADERS="$headers" -DTVK_BUILD_BENCHMARKS=OFF >"$build/configure.log" ||
  { cat "$build/configure.log"; exit 1; }
step "build"
cmake --build "$build" -j"$jobs"

[ "${TVK_WIN_TESTS:-1}" = 0 ] && exit 0

# ---- The Linux side of the serial tests -------------------------------------
linux=${TVK_LINUX_BUILD_DIR:-$top/build}
case $linux in
  /*) ;;
  *) linux=$top/$linux ;;
esac
step "Linux tools for the serial tests ($linux)"
[ -f "$linux/CMakeCache.txt" ] || cmake -S "$top" -B "$linux" >"$build/linux-configure.log" ||
  { cat "$build/linux-configure.log"; exit 1; }
cmake --build "$linux" -j"$jobs" --target tvk_modemlines >/dev/null
modemlines=$linux/lib/libtvk_modemlines.so

# ---- Tests under Wine -----------------------------------------------------
step "Wine prefix for the tests"
wine_home=$(mktemp -d "$build/wine.XXXXXX")
export WINEPREFIX=$wine_home/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
stop_wine() {
  WINEPREFIX=$WINEPREFIX /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$wine_home"
}
trap stop_wine EXIT
# The Wine server writes an object dump when a pseudo-terminal closes:
# harmless, kept out of the test output.
"$wine64" wineboot --init >"$wine_home/wineboot.log" 2>&1
{
  echo 'REGEDIT4'
  echo
  echo '[HKEY_LOCAL_MACHINE\Software\Wine\Ports]'
  for n in $(seq 1 256); do echo "\"COM$n\"=\"$wine_home/com/COM$n\""; done
} >"$wine_home/ports.reg"
(cd "$wine_home" && "$wine64" regedit /S ports.reg >>wineboot.log 2>&1)
# The mapping is read when the server starts: start it again, and keep it up
# for the suite (each program start then costs a fraction of a second).
/usr/lib/wine/wineserver -k 2>/dev/null || true
/usr/lib/wine/wineserver -w 2>/dev/null || true
/usr/lib/wine/wineserver -p 2>>"$wine_home/wineserver.log"
if [ "$(readlink "$WINEPREFIX/dosdevices/com1" 2>/dev/null)" != "$wine_home/com/COM1" ]; then
  "$wine64" cmd /c exit >/dev/null 2>&1 || true
fi
case $(readlink "$WINEPREFIX/dosdevices/com1" 2>/dev/null) in
  "$wine_home/com/COM1") ;;
  *) echo "build-windows: COM1 is not mapped into the run's folder; not running the tests" >&2; exit 1 ;;
esac
# com is a link: the unit tests link their ptys in ports/; scripts/wine-program.sh
# points it at an end-to-end test's serial folder.
mkdir -p "$wine_home/ports" "$wine_home/lines"
ln -sfn "$wine_home/ports" "$wine_home/com"
export TVK_WINE_COM_DIR=$wine_home/com

# Tests that do not pass on Windows yet, each for a reason that was measured:
not_on_windows=(
  # Replacing the global operator new in the test program does not reach
  # allocations made inside tarvik-conf.dll, which binds libstdc++'s own (a
  # DLL's imports, not a Wine limit): the probe sees nothing.
  'SmartBufferTest\.HugeLengthFailsBeforeAllocating'
  # Expects the CUPS backend's text for an unreachable print server; the
  # Windows spooler backend is not built yet.
  'ConfigChecker\.SummaryListsEveryDeviceWithItsPort'
)
exclude=$(IFS='|'; echo "${not_on_windows[*]}")

step "tests under Wine"
read -r -a ctest_args <<<"${TVK_WIN_CTEST_ARGS:-}"
cd "$build"
# The modem-line interposer in every Wine process of the tests (it serves only
# the ptys given a state file in TVK_MODEMLINES_DIR).
LD_PRELOAD=$modemlines TVK_MODEMLINES_DIR=$wine_home/lines \
  ctest --output-on-failure --timeout 120 -j"${TVK_WIN_CTEST_JOBS:-4}" -E "$exclude" "${ctest_args[@]}"

# ---- End to end: Linux test programs against tarvikd.exe ----------------------
# scripts/wine-program.sh runs the Windows programs as the Linux suites start
# theirs (paths as Wine sees them, SIGTERM as Ctrl-C).
for program in tarvikd tarvik; do
  printf '#!/bin/sh\nexec "%s" "%s" "$@"\n' "$top/scripts/wine-program.sh" "$build/bin/$program.exe" \
    >"$wine_home/$program"
  chmod +x "$wine_home/$program"
done

# Serial devices: tarvikd.exe and tarvik.exe under Wine, driven by the Linux
# serial suite with tarvik-devsim on pseudo-terminals at the far side
# (scripts/wine-program.sh points the prefix's COM folder at each test's
# serial folder): one test at a time, as the prefix has one COM folder.
if [ "${TVK_WIN_SERIAL_E2E:-1}" != 0 ]; then
  step "serial devices end to end: tarvikd.exe under Wine against tarvik-devsim"
  cmake --build "$linux" -j"$jobs" --target tvk_e2e_serial_tests tarvik-devsim >/dev/null
  TVK_TARVIKD=$wine_home/tarvikd TVK_TARVIK=$wine_home/tarvik "$linux/bin/tvk_e2e_serial_tests" --gtest_brief=1
fi

# The protocol, the command-line client and the service's start and stop:
# tarvikd.exe under Wine serving the Linux client library and the Linux
# tarvik. The Windows build of the same suite ran above, with Windows'
# expectations; the Linux build expects Linux's where the two differ, so
# these cases are left out here, each for a reason seen under Wine:
protocol_not_against_windows=(
  # The log's location is the Windows path (Z:/...\tarvik.log); the start
  # and failure lines name Windows paths, a port in use is error 10013 and
  # there is no root.
  'InfoQueries.WorkstationIdAndLogLocation' 'TarvikCli.OneShotCommandsPrintTheirResult'
  'TarvikCli.JsonGivesOneObjectPerReply' 'ServiceHost.StartLineNamesVersionFileAddressDevicesAndLog'
  'ServiceHost.EachStartFailureHasItsLineAndExitCode'
  # Copies the program it runs (here a shell wrapper) without its library.
  'ServiceHost.AMissingServiceLibraryEndsWithCodeSix'
  # POSIX only: SIGHUP, systemd's notification socket and journal, the
  # descriptor and thread limits, the log file's mode.
  'ServiceHost.SighupReopensTheLogAndTheServiceGoesOn' 'ServiceHost.TellsTheServiceManagerWhenReadyAndWhenStopping'
  'LoggingToTheJournal.*' 'FewDescriptors.*' 'ThreadLimit.*' 'ConnectionLimits.ListeningAddressAndAllowedClients'
)
if [ "${TVK_WIN_PROTOCOL_E2E:-1}" != 0 ]; then
  step "protocol end to end: tarvikd.exe under Wine, the Linux client and tarvik"
  cmake --build "$linux" -j"$jobs" --target tvk_e2e_tests tarvik >/dev/null
  TVK_TARVIKD=$wine_home/tarvikd "$linux/bin/tvk_e2e_tests" --gtest_brief=1 \
    --gtest_filter="-$(IFS=:; echo "${protocol_not_against_windows[*]}")"
fi

# Sessions and locks: the Linux suite's cases on serial printers (the Windows
# build has no spooler backend yet), tarvikd.exe under Wine serving the Linux
# client library and the Linux tarvik, tarvik-devsim playing the printers.
if [ "${TVK_WIN_SESSION_E2E:-1}" != 0 ]; then
  step "sessions and locks end to end: tarvikd.exe under Wine, serial printers on tarvik-devsim"
  cmake --build "$linux" -j"$jobs" --target tvk_e2e_device_tests tarvik tarvik-devsim >/dev/null
  TVK_TARVIKD=$wine_home/tarvikd "$linux/bin/tvk_e2e_device_tests" --gtest_brief=1 \
    --gtest_filter='DeviceSession.*/Serial:TarvikSession.*/Serial'
fi
