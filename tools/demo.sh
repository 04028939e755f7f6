#!/usr/bin/env bash
# A sandboxed box on this machine until Ctrl-C: a private mosquitto, velora-sim (the world) and
# velora-launcher with the service, each console prefixed. The terminal shows the milestones, the
# decoded records and the warnings and errors (-v: every line); <sandbox>/demo/console.log keeps every
# line. A clean stop (Ctrl-C, a passed --check) removes the sandbox unless --keep is given; a failure keeps it.
# Usage: tools/demo.sh BUILD_DIR [--check] [--keep] [--tls] [--factory] [-v]
#   --tls    the box and velora-cloud reach the broker over TLS (a throw-away CA made in the sandbox)
#   --factory  the box opens its factory line, for `velora-sim ctl factory-run`
#   -v       show every line of every process
#   --check  run the same demo until the box is subscribed and `velora-cloud watch` has decoded its
#            first tidy record, then stop everything and exit 0; exit 1 naming the milestone not reached
#            (by VELORA_DEMO_CHECK_TIMEOUT seconds, default 120) or the process that ended early.
# Optional env: VELORA_BROKER_KIND (mosquitto, the default, rabbitmq or rabbitmq-cluster: tools/brokers.sh);
# VELORA_TIME_SCALE (passed through); VELORA_DEMO_BOX_BROKER_PORT, the broker port the
# box is provisioned with instead of the broker's own (a port with nothing on it: the broker is out of
# the box's reach, to see it stay offline and the check fail).
set -euo pipefail

# A background job of a non-interactive shell starts with SIGINT ignored, and bash cannot trap a signal
# ignored on entry: start once more with the default dispositions, so Ctrl-C and kill stop the demo.
signal_ignored() { local mask; mask=$(sed -n 's/^SigIgn:[[:space:]]*//p' "/proc/$$/status"); (( (16#$mask >> ($1 - 1)) & 1 )); }
if [ -z "${VELORA_DEMO_SIGNALS_RESET:-}" ] && { signal_ignored 2 || signal_ignored 15; }; then
  export VELORA_DEMO_SIGNALS_RESET=1
  if env --default-signal=INT true 2>/dev/null; then
    exec env --default-signal=INT,TERM "$BASH" "${BASH_SOURCE[0]}" "$@"
  fi
  exec perl -e '$SIG{INT} = $SIG{TERM} = "DEFAULT"; exec @ARGV or die "exec: $!\n"' "$BASH" "${BASH_SOURCE[0]}" "$@"
fi
unset VELORA_DEMO_SIGNALS_RESET
# shellcheck source=tools/world.sh
. "$(dirname "${BASH_SOURCE[0]}")/world.sh"
# shellcheck source=tools/brokers.sh
. "$(dirname "${BASH_SOURCE[0]}")/brokers.sh"

# The demo's own lines also go to the console log, once the sandbox has one.
console=
note() { [ -n "$console" ] && [ -d "${console%/*}" ] && printf '%s\n' "$*" >>"$console"; return 0; }
say() { echo "demo: $*"; note "demo: $*"; }
die() { echo "demo: $*" >&2; note "demo: $*"; exit 1; }

usage="usage: tools/demo.sh BUILD_DIR [--check] [--keep] [--tls] [--factory] [-v]"
check=0 keep=0 tls=0 factory=0 verbose=0
[ $# -ge 1 ] || die "$usage"
for arg in "${@:2}"; do
  case "$arg" in
    --check) check=1 ;;
    --keep) keep=1 ;;
    --tls) tls=1 ;;
    --factory) factory=1 ;;
    -v | --verbose) verbose=1 ;;
    *) die "$usage" ;;
  esac
done

# What the terminal shows without -v, one pattern per kind of line (extended regular expressions on
# the prefixed line). The box's trouble is what its own log texts say on failures: failed, error,
# refused, time-outs, data dropped or evicted, crashes, giving up.
box_trouble='^\[box\] .*([Ff]ail|[Ee]rror|[Rr]efused|[Tt]ime ?out|cannot|dropped|evicted|overflow|too long|crash|giv(en|ing) up|could not)'
shown=(
  '^\[cloud\] '                                  # the decoded records, and the watcher's own news
  '^\[view\] '                                   # the live page's address
  '^\[box\] velora-launcher: '                   # the service started, restarted, stopped, crashed
  '^\[box\] Runing lib:'                         # the service image loaded
  '^\[box\] #imei--> '                           # the device's IMEI
  "$box_trouble"
  '^\[sim\] sim: (ready|stopping|stopped|.*(cannot|failed))'
  '^\[sim\] factory: '                           # the factory station's results
  '^\[broker\] [0-9]+: (mosquitto version .* (running|terminating)|Error|.*not authori[sz]ed)'
  '^\[(ntp|www)\] .*([Ee]rror|[Ff]ail|Traceback)'
)
# Lines those patterns take that are no trouble.
not_trouble=(
  'mqtt_failed_count:'                            # the box's retry counters, beside "MQTT Connected Failed"
  'refused \(already done\)'                      # a repeated start of the modem's data service
  '^\[box\] gps_info failed '                       # no fix yet: the record carries the cell instead
  ': Warning: Mosquitto should not be run as root'  # the demo's broker listens on loopback only
)
build=$(cd "$1" 2>/dev/null && pwd) || die "no build folder $1"
check_timeout=${VELORA_DEMO_CHECK_TIMEOUT:-120}
[[ "$check_timeout" =~ ^[1-9][0-9]*$ ]] || die "VELORA_DEMO_CHECK_TIMEOUT is not a number of seconds"
box_port=${VELORA_DEMO_BOX_BROKER_PORT:-}
broker_kind=${VELORA_BROKER_KIND:-mosquitto}
case $broker_kind in
  mosquitto | rabbitmq | rabbitmq-cluster) ;;
  *) die "VELORA_BROKER_KIND is mosquitto, rabbitmq or rabbitmq-cluster, not '$broker_kind'" ;;
esac
[ "$tls" -eq 0 ] || [ "$broker_kind" = mosquitto ] || die "--tls runs with the mosquitto broker only"
[[ "$box_port" =~ ^[0-9]*$ ]] || die "VELORA_DEMO_BOX_BROKER_PORT is not a port"
for f in libVelora.so velora-sim velora-launcher velora-cloud; do
  [ -e "$build/$f" ] || die "$build/$f is missing; build first (./velora build)"
done
mosquitto=$(world_mosquitto) || die "mosquitto is not installed"
command -v mosquitto_passwd >/dev/null || die "mosquitto_passwd is not installed"
chronyd=$(world_chronyd) || die "chrony is not installed"

root=$(mktemp -d "${TMPDIR:-/tmp}/velora-demo-XXXXXX")
port=$(world_free_port) || die "no free loopback port"
ntp_port=$(world_free_port udp) || die "no free loopback port"
www_port=$(world_free_port) || die "no free loopback port"
view_port=$(world_free_port) || die "no free loopback port"
user="box-$(world_random_hex 4)"
pass=$(world_random_hex 15)  # the box uses at most 31 characters of its password
tls_port=
[ "$tls" -eq 0 ] || tls_port=$(world_free_port) || die "no free loopback port"
box_port=${box_port:-${tls_port:-$port}}
# Every prefixed line of the demo, also kept in the sandbox (the check reads its milestones there).
console="$root/demo/console.log"
shown_file="$root/demo/shown.patterns" not_trouble_file="$root/demo/not-trouble.patterns"

names=() pids=() filters=()
stopping=0

stop_all() {  # [clean]: a stop as planned, which removes the sandbox unless --keep
  local clean=${1:-0}
  [ "$stopping" -eq 1 ] && return
  stopping=1
  trap '' INT TERM
  local i
  echo
  say "stopping"
  # The launcher first: it stops the service (SIGINT, SIGKILL after 2 s) and ends.
  for i in "${!names[@]}"; do
    [ "${names[$i]}" = box ] || continue
    kill -INT "${pids[$i]}" 2>/dev/null || true
    world_wait_gone "${pids[$i]}" 40 || true
  done
  for i in "${!names[@]}"; do
    [ "${names[$i]}" = box ] && continue
    kill -TERM "${pids[$i]}" 2>/dev/null || true
  done
  for i in "${!pids[@]}"; do world_wait_gone "${pids[$i]}" 30 || true; done
  [ "$broker_kind" = mosquitto ] || world_broker_stop "$root/broker" || true
  # Whatever is left in their process groups (the service, a shell command of it) goes too.
  for i in "${!pids[@]}"; do kill -KILL -- "-${pids[$i]}" 2>/dev/null || true; done
  wait "${pids[@]}" "${filters[@]}" 2>/dev/null || true
  # No `return` here: from the signal trap, bash would take it for the trap's own and skip its exit.
  if [ "$clean" -eq 1 ] && [ "$keep" -eq 0 ]; then
    rm -rf "$root"
    say "sandbox $root removed (--keep keeps it)"
  else
    say "sandbox kept at $root"
    local logs
    logs=$(find "$root/iot/log" -type f -name '*.log' 2>/dev/null | sort)
    if [ -n "$logs" ]; then
      say "service logs:"
      printf '%s\n' "$logs" | sed 's/^/demo:   /'
    else
      say "service logs will be under $root/iot/log/<day>/<hour>.log"
    fi
  fi
}
check_passed=0
# Ctrl-C ends a demo as planned; a check it cuts short has failed.
trap 'stop_all $((1 - check)); exit $((check ? 130 : 0))' INT TERM
trap 'stop_all' EXIT

passed() { if [ "$check" -eq 1 ]; then say "check: $1 after $SECONDS s"; fi; }
list() { local out; out=$(printf '%s, ' "$@"); echo "${out%, }"; }

# The box's last line that reports a failure or an error, and how often it came ("" for none).
last_box_error() {
  local line n
  line=$(grep -aE -- "$box_trouble" "$console" 2>/dev/null | grep -avE -f "$not_trouble_file" | tail -n1) || true
  [ -n "$line" ] || return 0
  n=$(grep -aFxc -- "$line" "$console" 2>/dev/null) || true
  line=${line#\[box\] }
  line=$(printf '%s' "$line" | sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//')
  echo "$line × ${n:-1}"
}

# A milestone of the check not reached: its name and why, then stop everything.
fail() {
  local error
  error=$(last_box_error)
  [ -n "$error" ] && error="; the box's last error: $error"
  if [ "$check" -eq 1 ]; then die "check failed: not reached: $1 ($2)$error"; fi
  die "$2"
}

# The milestones after start-up, each a line of the console; all must show within the time-out
# (counted from the start of this script), and no process may end before.
milestones=("box subscribed" "velora-cloud watching" "first tidy record decoded")
patterns=('^\[box\] .*/onSubscribe_Success' '^\[cloud\] velora-cloud: watching ' '^\[cloud\] \{.*"record":"tidy_data"')
run_check() {
  local reached=() i ended
  say "check: waiting up to $check_timeout s for: $(list "${milestones[@]}")"
  while :; do
    for i in "${!milestones[@]}"; do
      [ -n "${reached[$i]:-}" ] && continue
      grep -Eq "${patterns[$i]}" "$console" 2>/dev/null || continue
      reached[$i]=1
      passed "${milestones[$i]}"
    done
    show_ready
    [ ${#reached[@]} -eq ${#milestones[@]} ] && return 0
    ended=""
    for i in "${!pids[@]}"; do world_alive "${pids[$i]}" || ended+=" ${names[$i]}"; done
    if [ -n "$ended" ] || [ "$SECONDS" -ge "$check_timeout" ]; then
      local missing=()
      for i in "${!milestones[@]}"; do [ -n "${reached[$i]:-}" ] || missing+=("${milestones[$i]}"); done
      local why="within $check_timeout s"
      [ -n "$ended" ] && why="ended first:$ended"
      fail "$(list "${missing[@]}")" "$why"
    fi
    sleep 0.2
  done
}

# Once the box is subscribed: its IMEI into cloud.env (VELORA_DEVICE), and, outside a check, the
# commands to paste into a second terminal (unprefixed, so they paste as they are).
ready_shown=0
show_ready() {
  [ "$ready_shown" -eq 0 ] || return 0
  grep -aEq "${patterns[0]}" "$console" 2>/dev/null || return 0
  ready_shown=1
  local imei
  imei=$(sed -n 's/^\[box\] #imei--> \([0-9]\{15\}\)[[:space:]]*$/\1/p' "$console" | tail -n1)
  [ -z "$imei" ] || printf 'export VELORA_DEVICE=%s\n' "$imei" >>"$root/cloud.env"
  [ "$check" -eq 0 ] || return 0
  local lines=(". $root/cloud.env" "$build/velora-cloud cmd power on" "$build/velora-cloud cmd lock on"
               "$build/velora-cloud extra" "$build/velora-cloud watch --device \$VELORA_DEVICE"
               "$build/velora-sim ctl help")
  [ "$factory" -eq 0 ] || lines+=("$build/velora-sim ctl factory-run")
  say "the box is subscribed${imei:+ (IMEI $imei)}; paste into another terminal (battery answers once the first tidy record has shown):"
  local l
  for l in "${lines[@]}"; do echo "    $l"; note "    $l"; done
}

# start NAME COMMAND...: in a session of its own (so the terminal's Ctrl-C reaches only this
# script, which stops everything in order), its output prefixed with "[NAME] ".
start() {
  local name=$1 fifo="$root/demo/$1.fifo"
  shift
  mkfifo "$fifo"
  # The service ends many lines with "\r" alone: each becomes a line of its own.
  (trap '' INT TERM; sed -u -e 's/\r$//' -e "s/\r/\n[$name] /g" -e "s/^/[$name] /" <"$fifo" | tee -a "$console" | shown) &
  filters+=($!)
  setsid "$@" >"$fifo" 2>&1 </dev/null &
  names+=("$name")
  pids+=($!)
}

mkdir -p "$root/demo" "$root/www"
printf '%s\n' "${shown[@]}" >"$shown_file"
printf '%s\n' "${not_trouble[@]}" >"$not_trouble_file"
# The terminal's share of a process's lines.
shown() {
  if [ "$verbose" -eq 1 ]; then exec cat; fi
  grep -aE --line-buffered -f "$shown_file" | exec grep -avE --line-buffered -f "$not_trouble_file"
}
world_broker_files "$root/broker" "$port" "$user" "$pass" || die "cannot write the broker's files"
# A time server on loopback that serves this machine's clock and never sets it (-x).
world_timeserver_files "$root/ntp" "$ntp_port"
cloud_port=$port
if [ "$tls" -eq 1 ]; then
  world_tls_files "$root/tls" || die "cannot make the TLS certificates"
  world_broker_tls_listener "$root/broker" "$tls_port" "$root/tls"
  cloud_port=$tls_port
  export VELORA_CAFILE=$root/tls/ca.pem
fi

# The box's password reaches velora-sim in a file only this user reads, never on its command line (ps).
(umask 077; printf '%s\n' "$pass" >"$root/broker/box.pass")
# For `velora-cloud` in a second terminal: `. $root/cloud.env` (readable by this user only).
(umask 077; printf 'export VELORA_BROKER=127.0.0.1:%s VELORA_USER=%s VELORA_PASS=%s VELORA_CAFILE=%s\n' "$cloud_port" "$user" "$pass" "${VELORA_CAFILE:-}" >"$root/cloud.env")
# `velora-cloud ota --file IMAGE` places the image in the served folder and shows the simulator's progress.
printf 'export VELORA_WWW_DIR=%s VELORA_WWW_URL=http://127.0.0.1:%s VELORA_SIM_ROOT=%s\n' "$root/www" "$www_port" "$root" >>"$root/cloud.env"

say "sandbox $root, broker 127.0.0.1:$port${VELORA_DEMO_BOX_BROKER_PORT:+ (the box is given 127.0.0.1:$box_port)}${tls_port:+, TLS listener 127.0.0.1:$tls_port}, time server 127.0.0.1:$ntp_port${VELORA_TIME_SCALE:+, time scale $VELORA_TIME_SCALE}"
# Line-buffered, or its log would show up only when it ends.
linebuf=()
command -v stdbuf >/dev/null && linebuf=(stdbuf -oL)
if [ "$broker_kind" = mosquitto ]; then
  start broker "${linebuf[@]}" "$mosquitto" -c "$root/broker/mosquitto.conf"
  world_wait_port "$port" || fail "broker up" "the broker did not open port $port"
else
  # RabbitMQ (one node, or three behind HAProxy) runs on its own; its logs stay under $root/broker.
  (umask 077; printf '%s %s zq/ebike/devices/# /iotresp/#\n' "$user" "$pass" >"$root/broker/accounts")
  say "starting $broker_kind (logs under $root/broker)"
  WORLD_BROKER_OWNER=$$ world_broker_start "$broker_kind" "$root/broker" "$port" "$root/broker/accounts" >>"$console" 2>&1 ||
    fail "broker up" "$broker_kind did not start (see $console)"
fi
passed "broker up"

start ntp "$chronyd" -d -x -u "$(id -un)" -f "$root/ntp/chrony.conf"
# Firmware images for OTA orders: the standard library's file server on the sandbox's www folder.
start www /usr/bin/python3 -m http.server "$www_port" --bind 127.0.0.1 --directory "$root/www"
# A tidy record every 10 s (the box's default is 30 s) so the first one shows within half a minute.
start sim "$build/velora-sim" run --root "$root" --broker-port "$box_port" --broker-host 127.0.0.1 \
  --user "$user" --pass-file "$root/broker/box.pass" --lib "$build/libVelora.so" --ntp "127.0.0.1:$ntp_port" --setting TidyDataInterval=10
world_wait_sim "$root" || fail "simulator ready" "velora-sim did not come up"
passed "simulator ready"

# The CA file turns TLS on in the box; only a file on the box does.
[ "$tls" -eq 0 ] || cp "$root/tls/ca.pem" "$root/iot/conf/mqtt_ca.pem"
if [ "$factory" -eq 1 ]; then
  # The launcher opens the factory line before each start of the service.
  VELORA_FACTORY_LINE=1 start box "$build/velora-launcher" --root "$root"
else
  start box "$build/velora-launcher" --root "$root"
fi
# Every record the box publishes, decoded, as the cloud sees it.
VELORA_BROKER="127.0.0.1:$cloud_port" VELORA_USER="$user" VELORA_PASS="$pass" start cloud "$build/velora-cloud" watch
# The live page of the box, on loopback only.
VELORA_BROKER="127.0.0.1:$cloud_port" VELORA_USER="$user" VELORA_PASS="$pass" start view "$build/velora-cloud" serve --port "$view_port"
if [ "$check" -eq 1 ]; then
  run_check
  check_passed=1
  stop_all 1
  say "check passed"
  trap - EXIT
  exit 0
fi
say "running; Ctrl-C stops everything"
[ "$verbose" -eq 1 ] || say "showing milestones, decoded records, warnings and errors; every line: $console (or -v)"
say "view at http://127.0.0.1:$view_port/"
say "firmware images: http://127.0.0.1:$www_port/ serves $root/www (. $root/cloud.env && $build/velora-cloud ota --target box --file IMAGE)"
[ "$factory" -eq 1 ] && say "factory line open: . $root/cloud.env && $build/velora-sim ctl factory-run"

# Until Ctrl-C, or until one of them ends on its own (a power-off, a crash).
while :; do
  show_ready
  ended=0
  for i in "${!pids[@]}"; do world_alive "${pids[$i]}" || ended=1; done
  [ "$ended" -eq 0 ] || break
  sleep 0.2
done
for i in "${!pids[@]}"; do
  world_alive "${pids[$i]}" || say "${names[$i]} has ended"
done
stop_all
trap - EXIT
