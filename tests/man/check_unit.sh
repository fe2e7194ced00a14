#!/bin/sh
# systemd-analyze verify on the unit file, with ExecStart pointed at the
# tarvikd of this build (the installed path does not exist here).
set -eu
analyze=$1
unit=$2
tarvikd=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=.*|ExecStart=$tarvikd|" "$unit" > "$dir/tarvikd.service"
out=$("$analyze" verify --man=no "$dir/tarvikd.service" 2>&1) || { echo "$out"; exit 1; }
# Warnings about the unit itself (not about this machine's missing units).
if printf '%s\n' "$out" | grep "tarvikd.service" | grep -v "cups.service\|network.target"; then exit 1; fi
echo "unit verified"
