#!/usr/bin/env bash
# Runs tarvikd on the default configuration with everything it needs:
# installs the packages (when run as root on a fresh machine), builds, starts
# a private print server with the demo printer queue, and runs the service in
# the foreground until Ctrl-C.
#
#   scripts/run.sh            build into build/ and run
#   TVK_BUILD_DIR=dir scripts/run.sh
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${TVK_BUILD_DIR:-$top/build}
demo=${TVK_DEMO_DIR:-/tmp/tarvik-demo}

if [ -x "$top/scripts/install-deps.sh" ]; then
  "$top/scripts/install-deps.sh"
fi

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target tarvikd tarvik tvk_conf_files
# The document reader SDK stand-in (bin/V3-3-1) and its control tool.
cmake --build "$build" -j"$(nproc)" --target MMMReaderHighLevelAPI tarvik-docsim

mkdir -p "$demo"
cups="$demo/cups"
"$top/scripts/cups-private.sh" start "$cups"
"$top/scripts/cups-private.sh" add-queue "$cups" tarvik-prt1 >/dev/null
export $("$top/scripts/cups-private.sh" env "$cups")
trap '"$top/scripts/cups-private.sh" stop "$cups" >/dev/null 2>&1 || true' EXIT
# The simulated document reader listens here for tarvik-docsim (its default).
export TARVIK_DOCSIM_SOCKET="$demo/docsim.sock"

conf="$build/conf/tarvik_conf.xml"
port=$(sed -n 's/.*tcp-port="\([0-9]*\)".*/\1/p' "$conf" | head -n 1)
cat <<MSG
Tarvik is starting on $conf (TCP port ${port:-?}).
Log file:        $build/log/tarvik.log
Print server:    $CUPS_SERVER (private; queue tarvik-prt1)

In another terminal:
  $build/bin/tarvik list
  echo 'Hello from Tarvik' > /tmp/ticket.txt
  $build/bin/tarvik session PRT1 write /tmp/ticket.txt
  $top/scripts/cups-private.sh jobs $cups tarvik-prt1
The printed bytes appear in $cups/jobs/tarvik-prt1/<job-id>.bin.

Document reader (OCR1, MSR1, BCR1 on one simulated reader):
  $build/bin/tarvik session OCR1 wait 60000        # then, in a third terminal:
  $build/bin/tarvik-docsim place 'codeline=P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<' checksum=7 remove
  $build/bin/tarvik session MSR1 wait 60000
  $build/bin/tarvik-docsim swipe 'track1=%B4000123412341234^ERIKSSON/ANNA^2912?' 'track2=;4000123412341234=2912?'
Stop with Ctrl-C.
MSG

"$build/bin/tarvikd" --config "$conf"
