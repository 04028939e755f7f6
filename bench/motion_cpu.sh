#!/usr/bin/env bash
# CPU share of the motion thread at its sampling rate (see bench/motion_cpu.cpp).
# Usage: bench/motion_cpu.sh BUILD_DIR [HOST_SECONDS]   (env: VELORA_TIME_SCALE, default 10)
# Use a build without sanitizers (-DCMAKE_BUILD_TYPE=Release) for a meaningful figure.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: bench/motion_cpu.sh BUILD_DIR [HOST_SECONDS]" >&2; exit 1; }
build=$(cd "$1" && pwd)
cmake --build "$build" --target bench_motion_cpu >/dev/null
export VELORA_TIME_SCALE=${VELORA_TIME_SCALE:-10}
exec "$build/bench_motion_cpu" "${2:-10}"
