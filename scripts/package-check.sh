#!/usr/bin/env bash
# Builds the Debian packages as the README says (prefix /usr, no tests nor
# benchmarks, in build-deb/ or $TVK_DEB_BUILD_DIR), installs them with dpkg
# -i, and checks them as an operator would: the layout (stripped binaries,
# their symbols in the -dbgsym packages, documentation, shell completion, the
# SDK folder, the simulators and stand-ins in tarvik-tools), the installed
# configuration (no device, loopback only) passing the installed tarvikd's
# check, the manual pages, the unit file, the maintainer scripts (enabled on
# the first install only, started on install and restarted on upgrade as
# Debian's helpers do, run against a stand-in systemd), a run by root that
# leaves nothing the service user cannot write, and the daemon started as
# its unit would run it (user tarvik, log in /var/log/tarvik, status endpoint
# under /run/tarvik): READY=1 on a notification socket as systemd's, `tarvik
# status`, a client built against the installed library, the simulators
# driving the installed service, and a clean stop on SIGTERM. Needs root.
# TVK_KEEP_PACKAGE=1 leaves the packages installed; otherwise they are purged.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
dir=${TVK_DEB_BUILD_DIR:-$top/build-deb}
jobs=${TVK_JOBS:-4}

# The README's commands.
cmake -S "$top" -B "$dir" -DCMAKE_INSTALL_PREFIX=/usr -DTVK_BUILD_TESTS=OFF -DTVK_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$dir" -j "$jobs"
(cd "$dir" && rm -f ./*.deb ./*.ddeb && cpack -G DEB)
if ls "$dir"/bin/tvk_*tests* "$dir"/bin/tvk_bench_* >/dev/null 2>&1; then
  echo "the package build built tests or benchmarks"; exit 1
fi
version=$(sed -n 's/^project(Tarvik VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
deb=$dir/tarvik_${version}_amd64.deb
tools=$dir/tarvik-tools_${version}_amd64.deb
for f in "$deb" "$tools" "$dir/tarvik-dbgsym_${version}_amd64.ddeb" "$dir/tarvik-tools-dbgsym_${version}_amd64.ddeb"; do
  test -f "$f" || { echo "missing package $f"; ls "$dir"; exit 1; }
done
echo "== packages: $(cd "$dir" && ls ./*.deb ./*.ddeb | tr '\n' ' ')"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'

cleanup() {
  [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null || true
  if [ "${TVK_KEEP_PACKAGE:-}" != 1 ]; then
    dpkg --purge tarvik-tools-dbgsym tarvik-dbgsym tarvik-tools tarvik >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT

dpkg -i "$deb"
echo "== installed files"
dpkg -L tarvik | grep -E 'sbin/|bin/tarvik$|\.so\.|systemd|man|/etc/|pkgconfig|cmake|doc/|completion|lib/tarvik'
test "$(dpkg-query -W -f='${Conffiles}' tarvik | awk '{print $1}')" = /etc/tarvik/tarvik_conf.xml
getent passwd tarvik >/dev/null
test "$(stat -c %U:%G:%a /var/log/tarvik)" = tarvik:tarvik:750
for f in /usr/share/doc/tarvik/README.md /usr/share/doc/tarvik/protocol.md /usr/lib/tarvik/sdk/README \
         /usr/share/bash-completion/completions/tarvik; do
  test -f "$f" || { echo "missing $f"; exit 1; }
done
# Simulators and stand-ins are not in the service's package.
if dpkg -L tarvik | grep -Eq 'devsim|docsim|rfidsim|standins'; then echo "tarvik holds the tools"; exit 1; fi

echo "== stripped binaries, their symbols apart"
for f in /usr/sbin/tarvikd /usr/bin/tarvik "$(readlink -f /usr/lib/x86_64-linux-gnu/libtarvik-core.so.3)"; do
  if readelf -S "$f" | grep -Eq '\.(debug_info|symtab) '; then echo "$f is not stripped"; exit 1; fi
done
dpkg -i "$dir/tarvik-dbgsym_${version}_amd64.ddeb"
build_id=$(readelf -n /usr/sbin/tarvikd 2>/dev/null | sed -n 's/.*Build ID: *\([0-9a-f]*\).*/\1/p')
symbols=/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
test -f "$symbols" || { echo "no debug symbols for tarvikd at $symbols"; dpkg -L tarvik-dbgsym; exit 1; }
readelf -S "$symbols" | grep -q '\.debug_info '

echo "== bash completion"
# shellcheck disable=SC2016
completed=$(bash -c 'source /usr/share/bash-completion/completions/tarvik
  COMP_WORDS=(tarvik st); COMP_CWORD=1; _tarvik; echo "${COMPREPLY[*]}"
  COMP_WORDS=(tarvik session BTP1 unl); COMP_CWORD=3; _tarvik; echo "${COMPREPLY[*]}"')
test "$completed" = "status
unlock" || { echo "completion gave: $completed"; exit 1; }

echo "== the unit file and the installed configuration"
unit=/lib/systemd/system/tarvikd.service
for line in "Environment=TARVIK_SDK_DIR=/usr/lib/tarvik/sdk" "LogsDirectory=tarvik" "User=tarvik" "Type=notify"; do
  grep -qx "$line" "$unit" || { echo "$unit lacks $line"; exit 1; }
done
if grep -q "<device" /etc/tarvik/tarvik_conf.xml; then echo "the installed configuration has devices"; exit 1; fi
grep -q 'listen-address="127.0.0.1"' /etc/tarvik/tarvik_conf.xml

echo "== enabled on the first install only"
wants=/etc/systemd/system/multi-user.target.wants/tarvikd.service
test -L "$wants" || { echo "the first install did not enable the service"; exit 1; }
# The administrator disables it (what systemctl disable does to the links);
# an upgrade leaves it so.
rm -f "$wants"
dpkg -i "$deb" >/dev/null
if [ -e "$wants" ]; then echo "an upgrade enabled the service again"; exit 1; fi
# And enables it again (systemctl enable).
ln -s "$unit" "$wants"

echo "== the maintainer scripts against a stand-in systemd"
# In a mount namespace of their own, /run/systemd/system says that systemd
# runs, policy-rc.d lets services start, and systemctl records what it is asked.
scripts=$(mktemp -d)
dpkg-deb -e "$deb" "$scripts/control"
mkdir "$scripts/bin"
cat > "$scripts/bin/systemctl" <<SH
#!/bin/sh
echo "\$*" >> "$scripts/calls"
case "\$*" in
  *is-enabled*) if [ -e "$wants" ]; then echo enabled; else echo disabled; exit 1; fi ;;
  *is-active*) exit 3 ;;
esac
exit 0
SH
printf '#!/bin/sh\nexit 0\n' > "$scripts/policy-rc.d"
chmod 0755 "$scripts/bin/systemctl" "$scripts/policy-rc.d"
run_script() {
  : > "$scripts/calls"
  unshare --mount --propagation private sh -c "mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system &&
    mount --bind $scripts/policy-rc.d /usr/sbin/policy-rc.d &&
    PATH=$scripts/bin:\$PATH sh $scripts/control/$*" >/dev/null 2>&1
  grep -E '(^| )(start|restart|stop) ' "$scripts/calls" | sed 's/--quiet //; s/--system //' | tr '\n' ';' || true
}
test "$(run_script postinst configure)" = "start tarvikd.service;" || { cat "$scripts/calls"; exit 1; }
test "$(run_script postinst configure "$version")" = "restart tarvikd.service;" || { cat "$scripts/calls"; exit 1; }
test "$(run_script prerm upgrade "$version")" = "" || { cat "$scripts/calls"; exit 1; }
test "$(run_script prerm remove)" = "stop tarvikd.service;" || { cat "$scripts/calls"; exit 1; }
# Disabled: an upgrade neither enables nor starts it.
rm -f "$wants"
test "$(run_script postinst configure "$version")" = "" || { cat "$scripts/calls"; exit 1; }
test ! -e "$wants"
ln -s "$unit" "$wants"
rm -rf "$scripts"

echo "== tarvikd --check-config on the installed configuration"
/usr/sbin/tarvikd --version
/usr/sbin/tarvikd --check-config /etc/tarvik/tarvik_conf.xml
# Without arguments, the installed tarvikd checks /etc/tarvik itself.
/usr/sbin/tarvikd --check-config | grep -q '^/etc/tarvik/tarvik_conf.xml: accepted'

# The SDK libraries are looked for in their own folder.
sdkconf=$(mktemp -d)
cat > "$sdkconf/rfid.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<configuration xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:noNamespaceSchemaLocation="tarvik_conf.xsd"
               tcp-port="9100" listen-address="127.0.0.1">
  <device type="RFR" index="1"><tracient-device name="TRACIENT1" reconnect="true"/></device>
</configuration>
XML
ln -s /usr/share/tarvik/tarvik_conf.xsd "$sdkconf/tarvik_conf.xsd"
/usr/sbin/tarvikd --check-config "$sdkconf/rfid.xml" 2>&1 |
  grep -q "RFR1: the RFID reader SDK library /usr/lib/tarvik/sdk/libTracientRFID_USB.so is missing"

echo "== manual pages"
for page in tarvikd.8 tarvik.1 tarvik_conf.xml.5; do man -w "${page%.*}" >/dev/null; done

echo "== run by root in the foreground: files stay the service's"
rm -f /var/log/tarvik/tarvik.log
rootout=$(mktemp)
/usr/sbin/tarvikd 2>"$rootout" &
pid=$!
for _ in $(seq 1 100); do grep -q "started with" "$rootout" && break; sleep 0.1; done
grep -q "started by root, runs as the service user tarvik as its unit does" "$rootout" ||
  { cat "$rootout"; echo "a root run did not become the service user"; exit 1; }
test "$(ps -o user= -p "$pid")" = tarvik
kill -TERM "$pid"
wait "$pid"
pid=
test "$(stat -c %U /var/log/tarvik/tarvik.log)" = tarvik
rm -f "$rootout"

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
# The shipped configuration has no device: the table has its header only.
test "$(grep -c . "$notify/status")" = 2 || { echo "tarvik status lists devices"; exit 1; }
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

echo "== tarvik-tools: the simulators drive the installed service"
dpkg -i "$tools" "$dir/tarvik-tools-dbgsym_${version}_amd64.ddeb"
for f in /usr/bin/tarvik-devsim /usr/bin/tarvik-docsim /usr/bin/tarvik-rfidsim /usr/share/doc/tarvik-tools/README \
         /usr/lib/tarvik/standins/libTracientRFID_USB.so /usr/lib/tarvik/standins/libMMMReaderHighLevelAPI.so; do
  test -f "$f" || { echo "missing $f"; exit 1; }
done
for page in tarvik-devsim tarvik-docsim tarvik-rfidsim; do man -w "$page" >/dev/null; done
cat > "$sdkconf/simulated.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<configuration xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:noNamespaceSchemaLocation="tarvik_conf.xsd"
               tcp-port="9100" listen-address="127.0.0.1">
  <device type="RFR" index="1"><tracient-device name="TRACIENT1" reconnect="true"/></device>
  <device type="OCR" index="1">
    <AT9000-device name="AT9000" reconnect="true"><codeline enable="true" useCheckSum="true"/></AT9000-device>
  </device>
</configuration>
XML
chmod 0755 "$sdkconf"
simout=$(mktemp)
env TARVIK_CONF_FILE="$sdkconf/simulated.xml" TARVIK_SDK_DIR=/usr/lib/tarvik/standins \
  TARVIK_RFIDSIM_SOCKET=/run/tarvik/rfidsim.sock TARVIK_RFIDSIM_READERS=TRACIENT1 \
  TARVIK_DOCSIM_SOCKET=/run/tarvik/docsim.sock \
  setpriv --reuid=tarvik --regid=tarvik --init-groups /usr/sbin/tarvikd 2>"$simout" &
pid=$!
for _ in $(seq 1 100); do grep -q "started with" "$simout" && break; sleep 0.1; done
online() { /usr/bin/tarvik status | grep -Eq "^$1 +[^ ]+ +[^ ]+ +$2 "; }
for _ in $(seq 1 50); do online RFR1 ONLINE && online OCR1 ONLINE && break; sleep 0.2; done
online RFR1 ONLINE && online OCR1 ONLINE || { /usr/bin/tarvik status; cat "$simout"; exit 1; }
/usr/bin/tarvik-rfidsim --socket /run/tarvik/rfidsim.sock unplug TRACIENT1
for _ in $(seq 1 50); do online RFR1 SWITCHED-OFF && break; sleep 0.2; done
online RFR1 SWITCHED-OFF || { /usr/bin/tarvik status; exit 1; }
kill -TERM "$pid"
wait "$pid"
pid=
rm -rf "$sdkconf" "$simout"
echo "== package checked"
