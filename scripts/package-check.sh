#!/usr/bin/env bash
# Builds the Debian package (prefix /usr, in build-deb/ or $TVK_DEB_BUILD_DIR),
# installs it with dpkg -i, and checks the installed service as an operator
# would: the installed configuration passes the installed tarvikd's check,
# the manual pages are found, and the daemon starts as its unit would run it
# (user tarvik, log in /var/log/tarvik, status endpoint under /run/tarvik),
# says READY=1 on a notification socket as systemd's, answers `tarvik status`,
# serves a client built against the installed library, and stops cleanly on
# SIGTERM. Needs root.
# TVK_KEEP_PACKAGE=1 leaves the package installed; otherwise it is purged.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
dir=${TVK_DEB_BUILD_DIR:-$top/build-deb}
jobs=${TVK_JOBS:-4}

cmake -S "$top" -B "$dir" -DCMAKE_INSTALL_PREFIX=/usr -DTVK_BUILD_TESTS=OFF -DTVK_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$dir" -j "$jobs"
(cd "$dir" && rm -f tarvik_*.deb && cpack -G DEB)
deb=$(ls "$dir"/tarvik_*.deb)
echo "== package: $deb"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'

cleanup() {
  [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null || true
  if [ "${TVK_KEEP_PACKAGE:-}" != 1 ]; then dpkg --purge tarvik >/dev/null || true; fi
}
trap cleanup EXIT

dpkg -i "$deb"
echo "== installed files"
dpkg -L tarvik | grep -E 'sbin/|bin/tarvik$|\.so\.|systemd|man|/etc/|pkgconfig|cmake' 
test "$(dpkg-query -W -f='${Conffiles}' tarvik | awk '{print $1}')" = /etc/tarvik/tarvik_conf.xml
getent passwd tarvik >/dev/null
test "$(stat -c %U:%G:%a /var/log/tarvik)" = tarvik:tarvik:750

echo "== tarvikd --check-config on the installed configuration"
/usr/sbin/tarvikd --version
/usr/sbin/tarvikd --check-config /etc/tarvik/tarvik_conf.xml
# Without arguments, the installed tarvikd checks /etc/tarvik itself.
/usr/sbin/tarvikd --check-config | grep -q '^/etc/tarvik/tarvik_conf.xml: accepted'

echo "== manual pages"
for page in tarvikd.8 tarvik.1 tarvik_conf.xml.5 tarvik-devsim.1 tarvik-docsim.1; do man -w "${page%.*}" >/dev/null; done

echo "== the client library, through pkg-config and through find_package(Tarvik)"
consumer=$(mktemp -d)
cat > "$consumer/main.cpp" <<'CPP'
#include <Client.h>
#include <QueryBuilder.h>
#include <cstdio>
#include <cstdlib>
int main(int argc, char** argv) {
  TVK::Client client;
  if (!client.connect("127.0.0.1", argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 9100, 5000)) return 3;
  TVK::ServerMessage reply;
  if (client.request(*TVK::QueryBuilder::DeviceList(), &reply, 5000) != TVK::Client::kOk) return 1;
  std::printf("%s\n", reply.describe().c_str());
  return reply.kind == TVK::ServerMessage::kReply && reply.code() == TVK::kR_GetDeviceList ? 0 : 1;
}
CPP
g++ -std=c++17 -o "$consumer/by-pkg-config" "$consumer/main.cpp" $(pkg-config --cflags --libs tarvik-client)
cat > "$consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.18)
project(consumer CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(Tarvik 3 REQUIRED)
add_executable(by-cmake main.cpp)
target_link_libraries(by-cmake PRIVATE Tarvik::client)
CMAKE
cmake -S "$consumer" -B "$consumer/build" >/dev/null
cmake --build "$consumer/build" >/dev/null

echo "== the installed daemon, run as its unit runs it"
install -d -o tarvik -g tarvik -m 0755 /run/tarvik
out=$(mktemp)
# The service manager's end of the notification socket, as systemd holds it.
notify=$(mktemp -d)
chmod 0755 "$notify"
socat -u UNIX-RECV:"$notify/notify",perm=0666 OPEN:"$notify/messages",creat,append &
socat_pid=$!
for _ in $(seq 1 50); do [ -S "$notify/notify" ] && break; sleep 0.1; done
# setpriv execs tarvikd itself, so that the signal below reaches it.
env TARVIK_CONF_FILE=/etc/tarvik/tarvik_conf.xml TARVIK_LOG_DIR=/var/log/tarvik RUNTIME_DIRECTORY=/run/tarvik \
  NOTIFY_SOCKET="$notify/notify" setpriv --reuid=tarvik --regid=tarvik --init-groups /usr/sbin/tarvikd 2>"$out" &
pid=$!
for _ in $(seq 1 100); do
  grep -q "READY=1" "$notify/messages" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$out"; echo "tarvikd ended at start"; exit 1; }
  sleep 0.2
done
grep -q "READY=1" "$notify/messages" || { echo "no READY=1 from the installed tarvikd"; exit 1; }
echo "signalled ready: $(tr '\n' ' ' < "$notify/messages")"
/usr/bin/tarvik status | tee "$notify/status"
# Every device of the shipped configuration is listed with a status.
for device in PRT1 BTP1 BGR1 RFR1 OCR1 MSR1 BCR1; do
  grep -Eq "^$device +[^ ]+ +[^ ]+ +(ONLINE|SWITCHED-OFF|DISCONNECTED|OFFLINE) " "$notify/status" ||
    { echo "tarvik status does not show $device with its status"; exit 1; }
done
grep -q "started with /etc/tarvik/tarvik_conf.xml" "$out"
"$consumer/by-pkg-config"
"$consumer/build/by-cmake"
rm -rf "$consumer"
kill -TERM "$pid"
wait "$pid"
pid=
sleep 0.2
grep -q "STOPPING=1" "$notify/messages" || { echo "no STOPPING=1 from the installed tarvikd"; exit 1; }
kill "$socat_pid" 2>/dev/null || true
rm -rf "$notify"
cat "$out"
grep -q "TARVIK has been stopped." /var/log/tarvik/tarvik.log
echo "== package checked"
