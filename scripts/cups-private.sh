#!/bin/sh
# A private CUPS scheduler for tests and the demo: its own cupsd (run as root,
# no systemd), every file it uses under one directory, its own local socket,
# and raw queues whose jobs are captured byte for byte.
#
# Usage: cups-private.sh COMMAND DIR [ARGS]
#   start DIR [OWNER_PID]    start the scheduler (again) on DIR, wait until it runs;
#                            with OWNER_PID it is also stopped once that process ends
#                            (a test that crashes leaves no scheduler behind)
#   stop DIR                 stop the scheduler started on DIR (by its PID)
#   status DIR               exit 0 when it runs, 1 when not
#   pause DIR                freeze the scheduler (SIGSTOP): it accepts connections, answers nothing
#   resume DIR               let a frozen scheduler go on (SIGCONT)
#   env DIR                  print CUPS_SERVER=DIR/cups.sock
#   add-queue DIR NAME       add a raw queue NAME, enabled and accepting jobs
#   remove-queue DIR NAME    delete the queue (captured jobs stay)
#   fail-queue DIR NAME on|off   make the queue's device fail its jobs, or work again
#   reject DIR NAME          the queue refuses new jobs
#   accept DIR NAME          the queue takes jobs again
#   set-option DIR NAME OPTION=VALUE  set a default of the queue (lpadmin -o)
#   unfinished DIR NAME [with-document]  count the queue's jobs not yet finished
#                            (pending, held, printing), or only those that hold a document
#   jobs DIR NAME            list captured jobs: id, size in bytes, title
#   wait-job DIR NAME ID [SECONDS]  wait until job ID is captured, print its file
#
# Layout under DIR: etc/ (cupsd.conf, cups-files.conf, printers.conf), spool/,
# cache/, state/, log/ (error_log, cupsd.out), serverbin/backend/, cupsd.pid,
# cups.sock, and jobs/NAME/ID.bin (the bytes) with ID.title (the job title).
# The scheduler aborts a failing job instead of stopping the queue, so one
# failure does not spoil the jobs after it. It refuses requests (documents
# included) above 8 MiB, so a document can be made to fail while it is sent.

set -u
PATH=$PATH:/usr/sbin:/sbin
export PATH

here=$(cd "$(dirname "$0")" && pwd)
self=$here/$(basename "$0")
backend_src=${TARVIK_CUPS_BACKEND:-$here/../tools/cups-backend/tarvik-capture}
cupsd_bin=${CUPSD:-$(command -v cupsd 2>/dev/null || echo /usr/sbin/cupsd)}
cups_lib=${CUPS_SERVERBIN_SYSTEM:-/usr/lib/cups}

die() {
  echo "cups-private: $*" >&2
  exit 1
}

usage() {
  sed -n '2,31p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# The directory must be absolute and plain: it goes into configuration lines,
# a device URI and a socket path (at most 107 bytes).
set_dir() {
  [ -n "${1:-}" ] || usage
  case "$1" in
    /*) dir=$1 ;;
    *) dir=$(pwd)/$1 ;;
  esac
  dir=${dir%/}
  case "$dir" in
    *[!A-Za-z0-9/._+-]*) die "directory name must use only A-Z a-z 0-9 / . _ + -: $dir" ;;
  esac
  [ ${#dir} -le 96 ] || die "directory path too long for a local socket: $dir"
  sock=$dir/cups.sock
  pidfile=$dir/cupsd.pid
}

# CUPS queue names: printable, no blanks, no / \ ? ' " #, at most 127 bytes.
check_name() {
  [ -n "${1:-}" ] || usage
  case "$1" in
    *[!A-Za-z0-9._-]*) die "queue name must use only A-Z a-z 0-9 . _ -: $1" ;;
  esac
  [ ${#1} -le 127 ] || die "queue name too long: $1"
}

# True while PID is a live process (a zombie counts as gone).
process_alive() {
  [ -r "/proc/$1/stat" ] || return 1
  state=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# True while PID is a live cupsd started on this directory.
pid_alive() {
  process_alive "$1" || return 1
  tr '\0' ' ' < "/proc/$1/cmdline" 2>/dev/null | grep -q -- "$dir/etc/cupsd.conf"
}

# Stops the scheduler of DIR once process OWNER ends; one watcher per owner.
watch_owner() {
  owner=$1
  case "$owner" in
    ''|*[!0-9]*) die "owner must be a process id: $owner" ;;
  esac
  process_alive "$owner" || die "owner process $owner does not run"
  wfile=$dir/watch-$owner.pid
  if [ -r "$wfile" ] && process_alive "$(cat "$wfile")"; then
    return 0
  fi
  setsid sh -c '
    self=$1 owner=$2 dir=$3
    while [ -r "/proc/$owner/stat" ] &&
      [ "$(sed "s/^.*) //" "/proc/$owner/stat" 2>/dev/null | cut -d" " -f1)" != Z ]; do
      sleep 1
    done
    rm -f "$dir/watch-$owner.pid"
    exec "$self" stop "$dir"' cups-private-watch "$self" "$owner" "$dir" \
    > /dev/null 2>&1 < /dev/null &
  echo "$!" > "$wfile"
}

running_pid() {
  [ -r "$pidfile" ] || return 1
  p=$(cat "$pidfile" 2>/dev/null)
  case "$p" in
    ''|*[!0-9]*) return 1 ;;
  esac
  pid_alive "$p" || return 1
  echo "$p"
}

scheduler_answers() {
  CUPS_SERVER=$sock lpstat -r 2>/dev/null | grep -q "scheduler is running"
}

write_config() {
  mkdir -p "$dir/etc/ppd" "$dir/etc/ssl" "$dir/spool/tmp" "$dir/cache" "$dir/state" "$dir/log" \
    "$dir/serverbin/backend" "$dir/jobs" || die "cannot create directories under $dir"
  for sub in daemon notifier filter; do
    if [ -d "$cups_lib/$sub" ] && [ ! -e "$dir/serverbin/$sub" ]; then
      ln -s "$cups_lib/$sub" "$dir/serverbin/$sub"
    fi
  done
  [ -r "$backend_src" ] || die "capture backend not found: $backend_src"
  # Mode 0700: the scheduler runs the backend as root, so it can write under
  # DIR whatever that directory's permissions are.
  cp "$backend_src" "$dir/serverbin/backend/tarvik-capture" &&
    chmod 0700 "$dir/serverbin/backend/tarvik-capture" || die "cannot install the backend"
  chmod 0755 "$dir/serverbin" "$dir/serverbin/backend"

  cat > "$dir/etc/cups-files.conf" <<EOF
ServerRoot $dir/etc
ServerBin $dir/serverbin
DataDir /usr/share/cups
RequestRoot $dir/spool
TempDir $dir/spool/tmp
CacheDir $dir/cache
StateDir $dir/state
AccessLog $dir/log/access_log
ErrorLog $dir/log/error_log
PageLog $dir/log/page_log
FileDevice No
EOF

  cat > "$dir/etc/cupsd.conf" <<EOF
LogLevel ${TARVIK_CUPS_LOGLEVEL:-warn}
MaxLogSize 0
Listen $sock
Browsing No
BrowseLocalProtocols none
DefaultShared No
WebInterface No
ErrorPolicy abort-job
MaxRequestSize 8m
JobRetryLimit 0
PreserveJobFiles No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
DefaultPolicy default
<Policy default>
  JobPrivateAccess default
  JobPrivateValues default
  SubscriptionPrivateAccess default
  SubscriptionPrivateValues default
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF
}

cmd_start() {
  set_dir "${1:-}"
  [ -x "$cupsd_bin" ] || die "cupsd is not installed (apt-get install cups-daemon cups-client)"
  command -v lpstat >/dev/null 2>&1 || die "lpstat is not installed (apt-get install cups-client)"
  [ "$(id -u)" -eq 0 ] || die "the private scheduler must be started as root"
  mkdir -p "$dir" || die "cannot create $dir"
  if p=$(running_pid); then
    scheduler_answers || die "cupsd (pid $p) runs on $dir but does not answer"
    [ -z "${2:-}" ] || watch_owner "$2"
    return 0
  fi
  write_config
  rm -f "$sock" "$pidfile"
  # setsid: the scheduler must not share the caller's terminal signals.
  setsid "$cupsd_bin" -f -c "$dir/etc/cupsd.conf" -s "$dir/etc/cups-files.conf" \
    > "$dir/log/cupsd.out" 2>&1 < /dev/null &
  p=$!
  echo "$p" > "$pidfile"
  tries=0
  while [ $tries -lt 200 ]; do
    # Until the child has become cupsd its command line is still this
    # script's: only a child that has ended counts as a failed start.
    if ! process_alive "$p"; then
      tail -n 20 "$dir/log/cupsd.out" "$dir/log/error_log" >&2 2>/dev/null
      rm -f "$pidfile"
      die "cupsd exited during start-up"
    fi
    if scheduler_answers; then
      [ -z "${2:-}" ] || watch_owner "$2"
      return 0
    fi
    sleep 0.05
    tries=$((tries + 1))
  done
  kill -TERM "$p" 2>/dev/null
  tail -n 20 "$dir/log/error_log" >&2 2>/dev/null
  die "cupsd did not answer within 10 s"
}

cmd_stop() {
  set_dir "${1:-}"
  p=$(running_pid) || {
    rm -f "$pidfile"
    return 0
  }
  kill -TERM "$p" 2>/dev/null
  tries=0
  while pid_alive "$p"; do
    if [ $tries -ge 100 ]; then
      kill -KILL "$p" 2>/dev/null
    fi
    if [ $tries -ge 200 ]; then
      die "cupsd (pid $p) does not stop"
    fi
    sleep 0.05
    tries=$((tries + 1))
  done
  rm -f "$pidfile" "$sock"
}

# SIGSTOP or SIGCONT to the running scheduler of DIR.
signal_scheduler() {
  set_dir "${2:-}"
  p=$(running_pid) || die "no private cupsd runs on $dir"
  kill "-$1" "$p" || die "cannot send SIG$1 to cupsd (pid $p)"
}

cmd_status() {
  set_dir "${1:-}"
  running_pid > /dev/null && scheduler_answers
}

need_running() {
  running_pid > /dev/null || die "no private cupsd runs on $dir (run: $0 start $dir)"
}

cmd_add_queue() {
  set_dir "${1:-}"
  check_name "${2:-}"
  need_running
  mkdir -p "$dir/jobs/$2" || die "cannot create $dir/jobs/$2"
  rm -f "$dir/jobs/$2/.fail"
  # Raw queue (no -m): lpadmin warns that raw queues are deprecated.
  lpadmin -h "$sock" -p "$2" -E -v "tarvik-capture:$dir/jobs/$2" 2> "$dir/log/lpadmin.err" || {
    cat "$dir/log/lpadmin.err" >&2
    die "lpadmin failed for $2"
  }
  cupsenable -h "$sock" "$2" && cupsaccept -h "$sock" "$2" || die "cannot enable $2"
}

cmd_remove_queue() {
  set_dir "${1:-}"
  check_name "${2:-}"
  need_running
  lpadmin -h "$sock" -x "$2" || die "cannot remove $2"
}

cmd_fail_queue() {
  set_dir "${1:-}"
  check_name "${2:-}"
  mkdir -p "$dir/jobs/$2" || die "cannot create $dir/jobs/$2"
  case "${3:-}" in
    on) : > "$dir/jobs/$2/.fail" ;;
    off) rm -f "$dir/jobs/$2/.fail" ;;
    *) usage ;;
  esac
}

cmd_reject() {
  set_dir "${1:-}"
  check_name "${2:-}"
  need_running
  cupsreject -h "$sock" "$2" || die "cannot make $2 reject jobs"
}

cmd_accept() {
  set_dir "${1:-}"
  check_name "${2:-}"
  need_running
  cupsaccept -h "$sock" "$2" || die "cannot make $2 accept jobs"
}

cmd_set_option() {
  set_dir "${1:-}"
  check_name "${2:-}"
  case "${3:-}" in
    *=*) ;;
    *) usage ;;
  esac
  need_running
  lpadmin -h "$sock" -p "$2" -o "$3" || die "cannot set $3 on $2"
}

cmd_unfinished() {
  set_dir "${1:-}"
  check_name "${2:-}"
  need_running
  out=$(lpstat -h "$sock" -W not-completed -o "$2") || die "cannot list the jobs of $2"
  # Lines: QUEUE-ID USER SIZE DATE...; a job without a document has size 0.
  case "${3:-}" in
    '') printf '%s\n' "$out" | awk 'NF > 0 { n++ } END { print n + 0 }' ;;
    with-document) printf '%s\n' "$out" | awk 'NF > 0 && $3 != 0 { n++ } END { print n + 0 }' ;;
    *) usage ;;
  esac
}

cmd_jobs() {
  set_dir "${1:-}"
  check_name "${2:-}"
  for f in "$dir/jobs/$2"/*.bin; do
    [ -e "$f" ] || continue
    id=$(basename "$f" .bin)
    size=$(wc -c < "$f")
    title=$(cat "$dir/jobs/$2/$id.title" 2>/dev/null)
    printf '%s\t%s\t%s\n' "$id" "$size" "$title"
  done | sort -n
}

cmd_wait_job() {
  set_dir "${1:-}"
  check_name "${2:-}"
  case "${3:-}" in
    ''|*[!0-9]*) usage ;;
  esac
  limit=${4:-10}
  case "$limit" in
    ''|*[!0-9]*) usage ;;
  esac
  f=$dir/jobs/$2/$3.bin
  tries=0
  while [ ! -e "$f" ]; do
    [ $tries -lt $((limit * 20)) ] || die "job $3 of $2 not captured within $limit s"
    sleep 0.05
    tries=$((tries + 1))
  done
  echo "$f"
}

command=${1:-}
[ $# -ge 1 ] && shift
case "$command" in
  start) cmd_start "$@" ;;
  stop) cmd_stop "$@" ;;
  status) cmd_status "$@" ;;
  pause) signal_scheduler STOP "$@" ;;
  resume) signal_scheduler CONT "$@" ;;
  env) set_dir "${1:-}"; echo "CUPS_SERVER=$sock" ;;
  add-queue) cmd_add_queue "$@" ;;
  remove-queue) cmd_remove_queue "$@" ;;
  fail-queue) cmd_fail_queue "$@" ;;
  reject) cmd_reject "$@" ;;
  accept) cmd_accept "$@" ;;
  set-option) cmd_set_option "$@" ;;
  unfinished) cmd_unfinished "$@" ;;
  jobs) cmd_jobs "$@" ;;
  wait-job) cmd_wait_job "$@" ;;
  *) usage ;;
esac
