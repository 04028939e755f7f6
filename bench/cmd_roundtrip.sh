#!/usr/bin/env bash
# Command round trip benchmark: a private mosquitto and velora-sim (its bike switched on, answering
# at once) on a fresh sandbox, and bench_cmd_roundtrip as the box and the cloud (see its source).
# Usage: bench/cmd_roundtrip.sh [BUILD_DIR] [COUNT]   (default build/ and 200 commands)
# Use a build without sanitizers (-DCMAKE_BUILD_TYPE=Release) for meaningful figures.
set -euo pipefail

die() { echo "cmd_roundtrip: $*" >&2; exit 1; }

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" 2>/dev/null && pwd) || die "no build folder ${1:-$here/build}"
count=${2:-200}
cmake --build "$build" --target bench_cmd_roundtrip velora-sim >/dev/null || die "build failed"
mosquitto=$(command -v mosquitto || command -v /usr/sbin/mosquitto) || die "mosquitto is not installed"

root=$(mktemp -d "${TMPDIR:-/tmp}/velora-cmd-rtt-XXXXXX")
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
user=bench
pass=bench-$$
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  sleep 0.5
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

mkdir -p "$root/broker"
mosquitto_passwd -c -b "$root/broker/passwd" "$user" "$pass" >/dev/null
cat >"$root/broker/mosquitto.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous false
password_file $root/broker/passwd
persistence false
user $(id -un)
CONF
"$mosquitto" -c "$root/broker/mosquitto.conf" >"$root/broker.log" 2>&1 &
pids+=($!)

"$build/velora-sim" run --root "$root" --broker-port "$port" --user "$user" --pass "$pass" >"$root/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do "$build/velora-sim" ctl --root "$root" ping >/dev/null 2>&1 && break; sleep 0.1; done
"$build/velora-sim" ctl --root "$root" bike-power on >/dev/null || die "the simulator does not answer (see $root/sim.log)"

echo "cmd_roundtrip: $count lock commands, loopback broker, simulated bike (build $build)"
ASAN_OPTIONS=detect_leaks=0 VELORA_ROOT="$root" BENCH_BROKER_PORT=$port BENCH_USER=$user BENCH_PASS=$pass \
  BENCH_COUNT=$count "$build/bench_cmd_roundtrip" || die "the run failed (service log: $root/bench-service.log)"
