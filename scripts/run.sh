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
cmake --build "$build" -j"$(nproc)" --target tarvikd tarvik tarvik-devsim tarvik-rfidsim MMMReaderHighLevelAPI tarvik-docsim tvk_conf_files
# The RFID reader RFR1 runs on the Tracient SDK stand-in (built with tarvikd),
# driven by tarvik-rfidsim through this socket.
export TARVIK_RFIDSIM_SOCKET="$demo/rfidsim.sock" TARVIK_RFIDSIM_READERS=TRACIENT1
# The document reader SDK stand-in (bin/V3-3-1) and its control tool,
# tarvik-docsim, which reaches the simulated reader through this socket.
export TARVIK_DOCSIM_SOCKET="$demo/docsim.sock"

mkdir -p "$demo"
cups="$demo/cups"
"$top/scripts/cups-private.sh" start "$cups"
"$top/scripts/cups-private.sh" add-queue "$cups" tarvik-prt1 >/dev/null
export $("$top/scripts/cups-private.sh" env "$cups")

# The serial boarding-pass printer BTP1 (COM1) and barcode reader BGR1 (COM2)
# of the configuration, played by the simulator on pseudo-terminals linked in
# $demo/serial, where tarvikd opens COMn.
serial="$demo/serial"
devsim_sock="$demo/devsim.sock"
export TARVIK_SERIAL_DIR="$serial"
"$build/bin/tarvik-devsim" --config "$build/conf/tarvik_conf.xml" --device BTP1 --device BGR1 \
  --serial-dir "$serial" --control "$devsim_sock" --raw </dev/null >"$demo/devsim.log" 2>&1 &
devsim_pid=$!
trap 'kill "$devsim_pid" 2>/dev/null || true; "$top/scripts/cups-private.sh" stop "$cups" >/dev/null 2>&1 || true' EXIT
for _ in $(seq 50); do [ -S "$devsim_sock" ] && break; sleep 0.1; done

conf="$build/conf/tarvik_conf.xml"
port=$(sed -n 's/.*tcp-port="\([0-9]*\)".*/\1/p' "$conf" | head -n 1)
cat <<MSG
Tarvik is starting on $conf (TCP port ${port:-?}).
Log file:        $build/log/tarvik.log
Print server:    $CUPS_SERVER (private; queue tarvik-prt1)
Serial devices:  BTP1 on $serial/COM1, BGR1 on $serial/COM2 (simulated; what they
                 receive and send is in $demo/devsim.log)

In another terminal:
  $build/bin/tarvik list
  echo 'Hello from Tarvik' > /tmp/ticket.txt
  $build/bin/tarvik session PRT1 write /tmp/ticket.txt
  $top/scripts/cups-private.sh jobs $cups tarvik-prt1
The printed bytes appear in $cups/jobs/tarvik-prt1/<job-id>.bin.

Serial printer and reader:
  printf 'BOARDING PASS\\nDOE/JOHN MR\\nLH 400 FRA-JFK SEAT 12A\\n' > /tmp/pass.txt
  $build/bin/tarvik session BTP1 write /tmp/pass.txt
  tail $demo/devsim.log          # the framed blocks, the ACKs, the decoded message
  $build/bin/tarvik session BGR1 wait 20000     # then, in a third terminal:
  $build/bin/tarvik-devsim --control $devsim_sock BGR1 scan 'M1DOE/JOHN EABC123 FRAJFKLH 0400'

RFID reader RFR1 (simulated reader TRACIENT1):
  $build/bin/tarvik session RFR1 wait 30000
  $build/bin/tarvik-rfidsim tag present TRACIENT1 E2003412ABCD USER=48656C6C6F2C207461677321

Document reader (OCR1, MSR1, BCR1 on one simulated reader):
  $build/bin/tarvik session OCR1 wait 60000        # then, in a third terminal:
  $build/bin/tarvik-docsim place 'codeline=P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<' checksum=7 remove
  $build/bin/tarvik session MSR1 wait 60000
  $build/bin/tarvik-docsim swipe 'track1=%B4000123412341234^ERIKSSON/ANNA^2912?' 'track2=;4000123412341234=2912?'
Stop with Ctrl-C.
MSG

"$build/bin/tarvikd" --config "$conf"
