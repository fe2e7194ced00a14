#!/bin/sh
# A manual page renders with man -l without a warning; with a grammar given,
# the page names every element and attribute the grammar declares.
set -eu
page=$1
grammar=${2:-}
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
MANWIDTH=100 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$page" >"$out" 2>"$err"
if [ -s "$err" ]; then
  echo "man -l $page warned:"; cat "$err"; exit 1
fi
[ -s "$out" ] || { echo "man -l $page printed nothing"; exit 1; }
if [ -n "$grammar" ]; then
  status=0
  for name in $(grep -o 'name="[^"]*"' "$grammar" | sed 's/name="\(.*\)"/\1/' | sort -u); do
    # Type names are not in the page; element and attribute names are.
    if grep -q "<xs:\(element\|attribute\) name=\"$name\"" "$grammar" && ! grep -q -- "$name" "$out"; then
      echo "$page does not mention $name"; status=1
    fi
  done
  exit $status
fi
echo "$page renders cleanly"
