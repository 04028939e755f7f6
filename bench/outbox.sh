#!/usr/bin/env bash
# The outbox against a private mosquitto: records per second taken in and drained, bytes written to
# flash per hour of riding (the wear figure), the drain of a 30-minute outage, and beside them the
# broker's own rate for the same number of QoS 1 messages from a C publisher (mosquitto_pub -l).
# Usage: bench/outbox.sh [BUILD_DIR] [RECORDS]   (a Release build gives the box's figures)
set -euo pipefail

die() { echo "outbox: $*" >&2; exit 1; }

build=$(cd "${1:-build}" 2>/dev/null && pwd) || die "no build folder ${1:-build}"
records=${2:-2000}
cmake --build "$build" --target bench_outbox >/dev/null
[ -x "$build/bench_outbox" ] || die "$build/bench_outbox did not build"

root=$(mktemp -d "${TMPDIR:-/tmp}/velora-outbox-XXXXXX")
broker_pid=""
cleanup() {
  [ -n "$broker_pid" ] && kill -TERM "$broker_pid" 2>/dev/null && wait "$broker_pid" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\nmax_inflight_messages 0\nmax_queued_messages 0\n' "$port" >"$root/mosquitto.conf"
mosquitto -c "$root/mosquitto.conf" >"$root/broker.log" 2>&1 &
broker_pid=$!
for _ in $(seq 50); do mosquitto_pub -h 127.0.0.1 -p "$port" -t ping -m 1 2>/dev/null && break; sleep 0.1; done

echo "outbox bench: $records records, broker on 127.0.0.1:$port"
mkdir -p "$root/box"
VELORA_ROOT="$root/box" "$build/bench_outbox" "$port" "$records"

# The broker's own rate: the same number of tidy-sized messages, QoS 1, from a C publisher.
payload=$(printf '0%.0s' $(seq 84))
start=$(date +%s.%N)
for _ in $(seq "$records"); do echo "$payload"; done |
  mosquitto_pub -h 127.0.0.1 -p "$port" -q 1 -t "zq/ebike/devices/861234567890123/tidy/data/" -l
end=$(date +%s.%N)
python3 -c "import sys; n=$records; s=$end-$start; print(f'mosquitto_pub -l, QoS 1: {n} messages in {s:.2f} s, {n/s:.0f} messages/s')"
