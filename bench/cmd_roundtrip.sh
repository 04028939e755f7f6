#!/usr/bin/env bash
# Command round trip benchmark, set up as the demo is: a private mosquitto with a password, velora-sim
# (its bike switched on, answering at once) and velora-launcher with the service on a fresh sandbox,
# its console line-buffered into a pipe. Beside the box, a C echo peer on the same broker
# (mosquitto_sub | mosquitto_pub -l): the same two broker hops with no work. bench_cmd_roundtrip
# plays the cloud and times the echo command (1001), the peer and the motor lock in turns (see its
# source); it prints the spread of each and their ratios to the peer.
# Usage: bench/cmd_roundtrip.sh [BUILD_DIR] [ROUNDS]   (default build/ and 300 rounds)
# Use a build without sanitizers (-DCMAKE_BUILD_TYPE=Release) for meaningful figures.
set -euo pipefail

die() { echo "cmd_roundtrip: $*" >&2; exit 1; }

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" 2>/dev/null && pwd) || die "no build folder ${1:-$here/build}"
rounds=${2:-300}
cmake --build "$build" --target bench_cmd_roundtrip velora-sim velora-launcher Velora >/dev/null || die "build failed"
mosquitto=$(command -v mosquitto || command -v /usr/sbin/mosquitto) || die "mosquitto is not installed"
for c in mosquitto_passwd mosquitto_sub mosquitto_pub; do command -v "$c" >/dev/null || die "$c is not installed"; done

root=$(mktemp -d "${TMPDIR:-/tmp}/velora-cmd-rtt-XXXXXX")
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
user=bench
pass=bench-$$
imei=864100040012345  # velora-sim's modem
peer=000000000000001
pids=()
cleanup() {
  local p
  # The launcher first: on SIGINT it stops the service and ends.
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  sleep 1
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${keep:-0}" = 1 ]; then echo "cmd_roundtrip: sandbox kept at $root" >&2; else rm -rf "$root"; fi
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
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

"$build/velora-sim" run --root "$root" --broker-port "$port" --broker-host 127.0.0.1 --user "$user" --pass "$pass" \
  --imei "$imei" --lib "$build/libVelora.so" >"$root/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do "$build/velora-sim" ctl --root "$root" ping >/dev/null 2>&1 && break; sleep 0.1; done
"$build/velora-sim" ctl --root "$root" bike-power on >/dev/null || die "the simulator does not answer (see $root/sim.log)"

# The box's console goes through a pipe, as in the demo.
mkfifo "$root/box.fifo"
cat <"$root/box.fifo" >"$root/box.log" &
pids+=($!)
"$build/velora-launcher" --root "$root" >"$root/box.fifo" 2>&1 &
pids+=($!)

# The C echo peer: every request on its command topic goes back on its response topic.
broker=(-h 127.0.0.1 -p "$port" -u "$user" -P "$pass")
mkfifo "$root/peer.fifo"
mosquitto_pub "${broker[@]}" -i bench-peer-pub -l -t "zq/ebike/devices/$peer/cmd/response/echo" <"$root/peer.fifo" &
pids+=($!)
mosquitto_sub "${broker[@]}" -i bench-peer-sub -t "zq/ebike/devices/$peer/cmd/request/+" >"$root/peer.fifo" &
pids+=($!)

echo "cmd_roundtrip: $rounds rounds, loopback broker, box under velora-launcher, simulated bike (build $build)"
ASAN_OPTIONS=detect_leaks=0 BENCH_BROKER_PORT=$port BENCH_USER=$user BENCH_PASS=$pass BENCH_IMEI=$imei \
  BENCH_PEER=$peer BENCH_COUNT=$rounds "$build/bench_cmd_roundtrip" || { keep=1; die "the run failed (box console: $root/box.log)"; }
