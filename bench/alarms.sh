#!/usr/bin/env bash
# Detection rate and false alarms of the fall and theft alarms over the simulator's motion model
# (see bench/alarms.cpp).
# Usage: bench/alarms.sh BUILD_DIR [FALLS_AND_PUSHES] [DEVICE_HOURS] [SEED] [LATENCY_MS]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: bench/alarms.sh BUILD_DIR [FALLS_AND_PUSHES] [DEVICE_HOURS] [SEED] [LATENCY_MS]" >&2; exit 1; }
build=$(cd "$1" && pwd)
shift
cmake --build "$build" --target bench_alarms >/dev/null
exec "$build/bench_alarms" "$@"
