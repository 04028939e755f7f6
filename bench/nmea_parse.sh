#!/usr/bin/env bash
# NMEA parsing speed beside gpsd's decoder on the same log, in the same run, both on one core:
# bench_nmea_parse (the service's slots, GSV collection and parser, once per epoch) and gpsdecode
# (Debian package gpsd-clients) decoding the log repeated until it takes a few seconds.
# gpsdecode is a bench-only tool and not in ./velora's package list: install it by hand with
#   sudo apt-get install -y gpsd-clients
# Usage: bench/nmea_parse.sh [BUILD_DIR] [LOG]   (default build/ and the shared navika-100 log)
# Use a build without sanitizers (-DCMAKE_BUILD_TYPE=Release) for meaningful figures.
set -euo pipefail

die() { echo "nmea_parse: $*" >&2; exit 1; }

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" 2>/dev/null && pwd) || die "no build folder ${1:-$here/build}"
log=${2:-$here/../shared/data/nmea/navika-100-fix.log}
[ -f "$log" ] || die "no log $log"
command -v gpsdecode >/dev/null || die "gpsdecode is not installed (sudo apt-get install -y gpsd-clients)"
cmake --build "$build" --target bench_nmea_parse >/dev/null || die "build failed"
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$(( $(nproc) - 1 ))")

epochs_per_copy=$(grep -c 'GGA' "$log" || true)
[ "$epochs_per_copy" -gt 0 ] || die "no GGA sentence in $log"
tmp=$(mktemp "${TMPDIR:-/tmp}/nmea-bench-XXXXXX")
trap 'rm -f "$tmp"' EXIT
copies=2000
for _ in $(seq "$copies"); do cat "$log"; done > "$tmp"

ours=$("${pin[@]}" "$build/bench_nmea_parse" "$log" 3)
ours_rate=$(awk '{print $6}' <<<"$ours")

start=$(date +%s.%N)
"${pin[@]}" gpsdecode < "$tmp" > /dev/null
end=$(date +%s.%N)
gpsd_s=$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')
gpsd_rate=$(awk -v n="$((epochs_per_copy * copies))" -v s="$gpsd_s" 'BEGIN {printf "%.0f", n / s}')

echo "log: $log ($epochs_per_copy epochs)"
echo "velora parser: $ours_rate epochs/s ($ours)"
echo "gpsdecode:     $gpsd_rate epochs/s ($((epochs_per_copy * copies)) epochs in ${gpsd_s} s)"
awk -v a="$ours_rate" -v b="$gpsd_rate" 'BEGIN {printf "ratio velora/gpsdecode: %.2f\n", a / b}'
