#!/usr/bin/env bash
# Runs the document reader's suites (the unit and end-to-end tests labelled
# docreader) against the SDK stand-in as shipped, then with each of its
# habits, then with all of them at once (TARVIK_DOCSIM_HABITS, see
# tools/sdk-standins/docreader/README.md). The tree must be built.
#
#   scripts/docreader-habits.sh                    every set, in build/
#   TVK_BUILD_DIR=build-tsan scripts/docreader-habits.sh all
#                                                  only the sets named
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${TVK_BUILD_DIR:-build}
case $build in
  /*) ;;
  *) build=$top/$build ;;
esac
if [ $# -gt 0 ]; then
  sets=("$@")
else
  sets=(none callback-lock inline-callbacks restart-threads late-checksum late-data short-swipe slow=50 all)
fi

cd "$build"
failed=()
for habits in "${sets[@]}"; do
  echo "== TARVIK_DOCSIM_HABITS=$habits"
  if ! TARVIK_DOCSIM_HABITS=$habits ctest -L docreader --output-on-failure -j4; then
    failed+=("$habits")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "== document reader suites failed with: ${failed[*]}"
  exit 1
fi
echo "== document reader suites passed with: ${sets[*]}"
