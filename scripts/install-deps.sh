#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Tarvik need.
# Does nothing when they are all present; otherwise needs root (or sudo).
set -euo pipefail

packages=(
  build-essential cmake g++ clang clang-14 libclang-rt-14-dev
  libxerces-c-dev libasio-dev libspdlog-dev libfmt-dev
  libcups2-dev cups-daemon cups-client
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  socat binutils python3
  man-db dpkg-dev pkg-config
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
echo "== installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
as_root apt-get update
as_root apt-get install -y --no-install-recommends "${missing[@]}"
