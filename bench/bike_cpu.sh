#!/usr/bin/env bash
# CPU seconds the service spends per simulated hour of polling an idle bike (switched on, standing).
# A private broker, velora-sim and velora-launcher run on a fresh sandbox under VELORA_TIME_SCALE;
# the service's user and system time come from /proc/<pid>/stat, the device time from the
# sandbox's proc/uptime that the simulator keeps.
# Usage: bench/bike_cpu.sh BUILD_DIR [DEVICE_MINUTES]   (env: VELORA_TIME_SCALE, default 60)
# Use a build without sanitizers (-DCMAKE_BUILD_TYPE=Release) for a meaningful figure.
set -euo pipefail

die() { echo "bike_cpu: $*" >&2; exit 1; }
# shellcheck source=tools/world.sh
. "$(dirname "${BASH_SOURCE[0]}")/../tools/world.sh"

[ $# -ge 1 ] || die "usage: bench/bike_cpu.sh BUILD_DIR [DEVICE_MINUTES]"
build=$(cd "$1" 2>/dev/null && pwd) || die "no build folder $1"
minutes=${2:-60}
scale=${VELORA_TIME_SCALE:-60}
export VELORA_TIME_SCALE=$scale
for f in libVelora.so velora-sim velora-launcher; do
  [ -e "$build/$f" ] || die "$build/$f is missing; build it first"
done
mosquitto=$(world_mosquitto) || die "mosquitto is not installed"

root=$(mktemp -d "${TMPDIR:-/tmp}/velora-bike-cpu-XXXXXX")
port=$(world_free_port) || die "no free loopback port"
user=bench
pass=bench-$$
pids=()

cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  sleep 1
  for p in "${pids[@]}"; do kill -KILL -- "-$p" 2>/dev/null || kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

# utime + stime of a process, in seconds.
cpu_seconds() {
  local stat
  stat=$(cat "/proc/$1/stat") || return 1
  stat=${stat##*) }  # the fields after the command name
  read -r -a f <<<"$stat"
  echo "scale=3; (${f[11]} + ${f[12]}) / $(getconf CLK_TCK)" | bc
}
device_seconds() { cut -d' ' -f1 "$root/proc/uptime"; }

world_broker_files "$root/broker" "$port" "$user" "$pass" || die "cannot write the broker's files"
setsid "$mosquitto" -c "$root/broker/mosquitto.conf" >"$root/broker.log" 2>&1 &
pids+=($!)
world_wait_port "$port" || die "the broker did not open port $port (see $root/broker.log)"

setsid "$build/velora-sim" run --root "$root" --broker-port "$port" --user "$user" --pass "$pass" \
  --lib "$build/libVelora.so" >"$root/sim.log" 2>&1 &
sim=$!
pids+=($sim)
world_wait_sim "$root" || die "velora-sim did not come up (see $root/sim.log)"
"$build/velora-sim" ctl --root "$root" bike-power on >/dev/null || die "the simulator does not answer (see $root/sim.log)"

ASAN_OPTIONS=detect_leaks=0 setsid "$build/velora-launcher" --root "$root" >"$root/launcher.log" 2>&1 &
launcher=$!
pids+=($launcher)
service=$(world_launcher_child "$launcher") || die "the launcher started no service (see $root/launcher.log)"

# Past the start-up, then one measured stretch.
sleep "$(echo "scale=3; 60 / $scale" | bc)"
cpu0=$(cpu_seconds "$service"); sim0=$(cpu_seconds "$sim"); dev0=$(device_seconds)
sleep "$(echo "scale=3; $minutes * 60 / $scale" | bc)"
cpu1=$(cpu_seconds "$service"); sim1=$(cpu_seconds "$sim"); dev1=$(device_seconds)
kill -0 "$service" 2>/dev/null || die "the service ended during the run (see $root/launcher.log)"

polls=$("$build/velora-sim" ctl --root "$root" status | sed -n 's/.*"MOTOR 0x010D":{"answered":\([0-9]*\).*/\1/p')
hours=$(echo "scale=6; ($dev1 - $dev0) / 3600" | bc)
echo "time scale:                  $scale"
echo "device time measured:        $(echo "scale=1; ($dev1 - $dev0) / 1" | bc) s (cycles answered so far: ${polls:-?})"
echo "service CPU per device hour: $(echo "scale=3; ($cpu1 - $cpu0) / $hours" | bc) s"
echo "sim CPU per device hour:     $(echo "scale=3; ($sim1 - $sim0) / $hours" | bc) s"
