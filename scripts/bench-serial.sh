#!/usr/bin/env bash
# Serial link benchmarks: builds tvk_bench_serial_link and runs it (paced
# multi-block throughput, write latency over 8 devices, and the raw write
# against ser2net). ser2net is installed here, for this comparison only; it
# is not a dependency of Tarvik.
#
#   scripts/bench-serial.sh [throughput|latency|ser2net|all] [bench options]
#   TVK_BUILD_DIR=dir scripts/bench-serial.sh
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${TVK_BUILD_DIR:-$top/build}

if [ ! -x /usr/sbin/ser2net ]; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ser2net >/dev/null ||
      { apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ser2net >/dev/null; }
  else
    echo "bench-serial: ser2net is not installed (as root this script installs it); its comparison is skipped" >&2
  fi
fi

cmake -S "$top" -B "$build" >/dev/null
cmake --build "$build" -j"${TVK_JOBS:-4}" --target tvk_bench_serial_link
"$build/bin/tvk_bench_serial_link" "$@"
