#!/bin/sh
# The core library exports the three C entry points and the service class,
# nothing of its internals (sessions, server, device managers, messages, the
# communication framework).
set -eu
lib=$1
symbols=$(nm -D --defined-only "$lib" | awk '{print $3}')
status=0
for wanted in StartPeripheralManager StopPeripheralManager IsPeripheralManagerInitialized; do
  if ! printf '%s\n' "$symbols" | grep -qx "$wanted"; then
    echo "missing export: $wanted"
    status=1
  fi
done
internals=$(printf '%s\n' "$symbols" | c++filt \
  | grep -E 'TVK::(ClientSession|TcpServer|TcpClientHandler|DeviceManager|Command|LockCommand|WriteCommand|Query|Reply|Event|ClientFileReader)|RIVO_|asio::' || true)
if [ -n "$internals" ]; then
  echo "internal symbols exported:"
  printf '%s\n' "$internals" | head -20
  status=1
fi
[ $status -eq 0 ] && echo "exports of $(basename "$lib") are as expected"
exit $status
