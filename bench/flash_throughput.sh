#!/usr/bin/env bash
# Flashing throughput of the component bootloaders on a bike bus paced at 38400 baud: velora-sim
# --pace on a fresh sandbox (its bootloaders answer at once), bench_flash_throughput as the box.
# Reports image bytes per device second for every target and the share of the line rate.
# Usage: bench/flash_throughput.sh BUILD_DIR   (env: VELORA_TIME_SCALE, default 2; a higher scale
# shrinks the device time but not the host's own latency per answer, so the figures come out lower)
set -euo pipefail

die() { echo "flash_throughput: $*" >&2; exit 1; }

[ $# -ge 1 ] || die "usage: bench/flash_throughput.sh BUILD_DIR"
build=$(cd "$1" 2>/dev/null && pwd) || die "no build folder $1"
export VELORA_TIME_SCALE=${VELORA_TIME_SCALE:-2}
cmake --build "$build" --target velora-sim bench_flash_throughput >/dev/null
[ -x "$build/bench_flash_throughput" ] || die "$build/bench_flash_throughput did not build"

# shellcheck source=tools/world.sh
. "$(dirname "${BASH_SOURCE[0]}")/../tools/world.sh"
root=$(mktemp -d "${TMPDIR:-/tmp}/velora-flash-XXXXXX")
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

"$build/velora-sim" run --root "$root" --broker-port 1883 --pace >"$root.sim.log" 2>&1 &
sim_pid=$!
world_wait_sim "$root" || { cat "$root.sim.log"; die "velora-sim did not start"; }

echo "bike bus paced at 38400 baud (3840 bytes/s), time scale $VELORA_TIME_SCALE"
# The box side dumps its frames on the console; only the table is shown.
VELORA_ROOT="$root" "$build/bench_flash_throughput" "$build/velora-sim" | grep -aE "^(target|RM18|RM72|HX52|HX61|HX65|GD32) "
rm -f "$root.sim.log"
