#!/usr/bin/env bash
# Command round trip benchmark, set up as the demo is: a private mosquitto with a password, velora-sim
# (its bike switched on, answering at once) and velora-launcher with the service on a fresh sandbox,
# its console line-buffered into a pipe. Beside the box, a C echo peer on the same broker
# (mosquitto_sub | mosquitto_pub -l): the same two broker hops with no work. bench_cmd_roundtrip
# plays the cloud and times the echo command (1001), the peer and the motor lock in turns (see its
# source); it prints the spread of each and their ratios to the peer.
# Usage: bench/cmd_roundtrip.sh [BUILD_DIR] [ROUNDS]   (default build/ and 300 rounds)
#        BENCH_CONSOLE=pipe|file|null: where the box's console goes (default pipe)
#        BENCH_IMAGE=PATH: the box's service image (default the build's libVelora.so)
#        BENCH_BASELINE=PATH: a second box with this service image (an earlier build), timed in the
#        same turns, so that before and after meet the same machine load
#        BENCH_TLS=1: a second box on a TLS listener of the same broker (CA provisioned), timed in
#        the same turns; the connect time of each box (launcher start to subscribed) is printed too
#        BENCH_UPDATE=1: then order a GD32 update of the first box (an image of 96 KiB served on
#        loopback) and time the echo during it against the echo without one; the simulator paces
#        its lines at their baud rates (--pace) so that the update takes as long as on the bike
#        BENCH_WATCH=0: no velora-cloud watch on the broker (by default one decodes every record,
#        as in the demo)
#        BENCH_SLOWEST=N: print each target's N slowest rounds with their start time (UTC)
#        BENCH_PY=0: skip the second client, bench/cmd_roundtrip_echo.py (Debian's paho-mqtt for
#        Python), which times the echo and the peer as a client outside the project sees them
# Use a Release build (./velora build --release, then BUILD_DIR build/release) for meaningful figures.
set -euo pipefail

die() { echo "cmd_roundtrip: $*" >&2; exit 1; }

here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tools/world.sh
. "$(dirname "${BASH_SOURCE[0]}")/../tools/world.sh"
build=$(cd "${1:-$here/build}" 2>/dev/null && pwd) || die "no build folder ${1:-$here/build}"
rounds=${2:-300}
cmake --build "$build" --target bench_cmd_roundtrip velora-sim velora-launcher velora-cloud Velora >/dev/null || die "build failed"
mosquitto=$(world_mosquitto) || die "mosquitto is not installed"
world_need mosquitto_passwd mosquitto_sub mosquitto_pub || die "the mosquitto clients are needed"

root=$(mktemp -d "${TMPDIR:-/tmp}/velora-cmd-rtt-XXXXXX")
port=$(world_free_port) || die "no free loopback port"
user=bench
pass=bench-$$
peer=000000000000001
console=${BENCH_CONSOLE:-pipe}
image=${BENCH_IMAGE:-$build/libVelora.so}
baseline=${BENCH_BASELINE:-}
[ -z "$baseline" ] || [ -f "$baseline" ] || die "no service image $baseline"
keep=0
pids=()
cleanup() {
  local p
  # On SIGINT the launcher stops the service (SIGKILL after 2 s) and ends: give it the time.
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for _ in $(seq 50); do
    local left=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && left=1; done
    [ "$left" = 0 ] && break
    sleep 0.1
  done
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "$keep" = 1 ]; then echo "cmd_roundtrip: sandbox kept at $root" >&2; else rm -rf "$root"; fi
}
trap cleanup EXIT

world_broker_files "$root/broker" "$port" "$user" "$pass" || die "cannot write the broker's files"
tls_port=
if [ "${BENCH_TLS:-0}" = 1 ]; then
  tls_port=$(world_free_port) || die "no free loopback port"
  world_tls_files "$root/tls" || die "cannot make the certificates"
  world_broker_tls_listener "$root/broker" "$tls_port" "$root/tls"
fi
"$mosquitto" -c "$root/broker/mosquitto.conf" >"$root/broker.log" 2>&1 &
pids+=($!)
world_wait_port "$port" || die "the broker did not open port $port (see $root/broker.log)"

# start_box NAME IMAGE IMEI [PORT CA]: a sandbox, velora-sim with its bike switched on and velora-launcher.
# The box's console goes through a pipe to a reader, as in the demo (BENCH_CONSOLE=file or null
# to compare).
start_box() {
  local dir="$root/$1" out
  mkdir -p "$dir"
  "$build/velora-sim" run --root "$dir" --broker-port "${4:-$port}" --broker-host 127.0.0.1 --user "$user" --pass "$pass" \
    --imei "$3" --lib "$2" "${pace[@]}" >"$dir.sim.log" 2>&1 &
  pids+=($!)
  world_wait_sim "$dir" || die "velora-sim did not come up (see $dir.sim.log)"
  "$build/velora-sim" ctl --root "$dir" bike-power on >/dev/null || die "the simulator does not answer (see $dir.sim.log)"
  case "$console" in
    pipe)
      mkfifo "$dir.fifo"
      cat <"$dir.fifo" >"$dir.log" &
      pids+=($!)
      out="$dir.fifo" ;;
    file) out="$dir.log" ;;
    null) out=/dev/null ;;
    *) die "BENCH_CONSOLE is pipe, file or null" ;;
  esac
  [ -z "${5:-}" ] || cp "$5" "$dir/iot/conf/mqtt_ca.pem"
  "$build/velora-launcher" --root "$dir" >"$out" 2>&1 &
  pids+=($!)
  eval "launcher_$1=\$!"
  boxes+="${boxes:+,}$1:$3"
}
pace=()
[ "${BENCH_UPDATE:-0}" != 1 ] || pace=(--pace)
boxes=
start_box box "$image" 864100040012345
[ -z "$baseline" ] || start_box base "$baseline" 864100040012346
[ -z "$tls_port" ] || start_box tls "$image" 864100040012347 "$tls_port" "$root/tls/ca.pem"
if [ -n "$tls_port" ] && [ "$console" != null ]; then
  # Both started together: from now to each box's first granted subscription.
  t0=$(date +%s%N)
  for name in box tls; do
    for _ in $(seq 600); do grep -q onSubscribe_Success "$root/$name.log" 2>/dev/null && break; sleep 0.05; done
    echo "cmd_roundtrip: $name connect $(( ($(date +%s%N) - t0) / 1000000 )) ms after the launchers started"
  done
  # The service runs in the launcher's child: its resident memory once subscribed.
  for name in box tls; do
    eval "lp=\$launcher_$name"
    rss=0
    for p in $(pgrep -P "$lp"); do rss=$((rss + $(awk '/^VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0))); done
    echo "cmd_roundtrip: $name service RSS ${rss} KiB"
  done
fi

# The C echo peer: every request on its command topic goes back on its response topic.
broker=(-h 127.0.0.1 -p "$port" -u "$user" -P "$pass")
mkfifo "$root/peer.fifo"
mosquitto_pub "${broker[@]}" -i bench-peer-pub -l -t "zq/ebike/devices/$peer/cmd/response/echo" <"$root/peer.fifo" &
pids+=($!)
mosquitto_sub "${broker[@]}" -i bench-peer-sub -t "zq/ebike/devices/$peer/cmd/request/+" >"$root/peer.fifo" &
pids+=($!)

update_url=
if [ "${BENCH_UPDATE:-0}" = 1 ]; then
  mkdir -p "$root/www"
  # A GD32 image filling most of its window, 32 bytes a record from 0x08004000.
  python3 - "$root/www/GD32.hex" <<'PY'
import random, sys
random.seed(5)
def rec(kind, addr, data):
    body = bytes([len(data), addr >> 8 & 0xFF, addr & 0xFF, kind]) + bytes(data)
    return ":" + body.hex().upper() + "%02X" % (-sum(body) & 0xFF) + "\r\n"
out, upper = [], None
for off in range(0, 96 * 1024, 32):
    a = 0x08004000 + off
    if a >> 16 != upper:
        upper = a >> 16
        out.append(rec(4, 0, [upper >> 8, upper & 0xFF]))
    out.append(rec(0, a & 0xFFFF, [random.randrange(256) for _ in range(32)]))
out.append(rec(1, 0, []))
open(sys.argv[1], "w").write("".join(out))
PY
  www_port=$(world_free_port) || die "no free loopback port"
  python3 -m http.server --bind 127.0.0.1 --directory "$root/www" "$www_port" >"$root/www.log" 2>&1 &
  pids+=($!)
  world_wait_port "$www_port" || die "the file server did not open port $www_port"
  update_url="http://127.0.0.1:$www_port/GD32.hex"
fi

if [ "${BENCH_WATCH:-1}" = 1 ]; then
  VELORA_BROKER=127.0.0.1:$port VELORA_USER=$user VELORA_PASS=$pass "$build/velora-cloud" watch >"$root/watch.log" 2>&1 &
  pids+=($!)
fi

echo "cmd_roundtrip: $rounds rounds, loopback broker, box under velora-launcher (console: $console), simulated bike, image $image${baseline:+, baseline $baseline}"
ASAN_OPTIONS=detect_leaks=0 BENCH_BROKER_PORT=$port BENCH_USER=$user BENCH_PASS=$pass BENCH_BOXES=$boxes \
  BENCH_PEER=$peer BENCH_COUNT=$rounds BENCH_UPDATE_URL=$update_url BENCH_SLOWEST=${BENCH_SLOWEST:-0} "$build/bench_cmd_roundtrip" || { keep=1; die "the run failed (consoles: $root/*.log)"; }
if [ "${BENCH_PY:-1}" = 1 ]; then
  /usr/bin/python3 -c 'import paho.mqtt.client' 2>/dev/null || die "python3-paho-mqtt is not installed (BENCH_PY=0 skips it)"
  BENCH_BROKER_PORT=$port BENCH_USER=$user BENCH_PASS=$pass BENCH_BOXES=$boxes BENCH_PEER=$peer BENCH_COUNT=$rounds \
    /usr/bin/python3 "$here/bench/cmd_roundtrip_echo.py" || { keep=1; die "the Python client failed (consoles: $root/*.log)"; }
fi
