#!/usr/bin/env bash
# HTTP download throughput of the box's downloader against curl: both fetch the same file from the
# standard library's file server on loopback, in alternating rounds of the same run, so both meet the
# same machine load. Prints each one's best and median MiB/s and the ratio downloader / curl.
# Usage: bench/http_download.sh [BUILD_DIR] [SIZE_MIB] [ROUNDS]   (default build/, 32 MiB, 5 rounds)
# Also times `curl -s URL | md5sum` (the box computes the MD5 while it downloads, so this is the fair
# yardstick). BENCH_BASELINE=OTHER_BUILD_DIR times that build's downloader in the same rounds too.
# Use a Release build (./velora build --release, BUILD_DIR build/release) for meaningful figures.
set -euo pipefail

die() { echo "http_download: $*" >&2; exit 1; }

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" 2>/dev/null && pwd) || die "no build folder ${1:-$here/build}"
size_mib=${2:-32}
rounds=${3:-5}
[[ "$size_mib" =~ ^[1-9][0-9]*$ && "$rounds" =~ ^[1-9][0-9]*$ ]] || die "SIZE_MIB and ROUNDS are whole numbers"
command -v curl >/dev/null || die "curl is not installed"
# shellcheck source=tools/world.sh
. "$(dirname "${BASH_SOURCE[0]}")/../tools/world.sh"
cmake --build "$build" --target bench_http_download >/dev/null || die "build failed"
baseline=${BENCH_BASELINE:-}
if [ -n "$baseline" ]; then
  baseline=$(cd "$baseline" && pwd) || die "no build folder $BENCH_BASELINE"
  cmake --build "$baseline" --target bench_http_download >/dev/null || die "the baseline build failed"
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/velora-http-bench-XXXXXX")
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && { wait "$server" 2>/dev/null || true; }
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root/www" "$root/tmp"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$root/www/image.bin"
port=$(world_free_port) || die "no free loopback port"
/usr/bin/python3 -m http.server "$port" --bind 127.0.0.1 --directory "$root/www" >"$root/server.log" 2>&1 &
server=$!
world_wait_port "$port" 100 || die "the file server did not open port $port"

download() { # BUILD_DIR: one download's MiB/s
  VELORA_ROOT="$root" "$1/bench_http_download" "$port" /image.bin 1 2>&1 >/dev/null | awk '/^result / { print $2 }'
}
box=() ref=() md5=() base=()
for ((i = 0; i < rounds; i++)); do
  best=$(download "$build")
  [ -n "$best" ] || die "the downloader failed"
  box+=("$best")
  speed=$(curl -s -o "$root/tmp/curl.bin" -w '%{speed_download}' "http://127.0.0.1:$port/image.bin") || die "curl failed"
  ref+=("$(awk -v b="$speed" 'BEGIN { printf "%.2f", b / 1048576 }')")
  cmp -s "$root/tmp/curl.bin" "$root/tmp/http_download.bin" || die "the two downloads differ"
  t0=$(date +%s.%N)
  curl -s "http://127.0.0.1:$port/image.bin" | md5sum >/dev/null || die "curl | md5sum failed"
  t1=$(date +%s.%N)
  md5+=("$(awk -v a="$t0" -v b="$t1" -v m="$size_mib" 'BEGIN { printf "%.2f", m / (b - a) }')")
  if [ -n "$baseline" ]; then
    best=$(download "$baseline")
    [ -n "$best" ] || die "the baseline downloader failed"
    base+=("$best")
  fi
done

stats() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "best %.2f median %.2f", v[NR], v[int((NR + 1) / 2)] }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "file ${size_mib} MiB, ${rounds} rounds each, loopback python3 http.server"
echo "downloader MiB/s: $(stats "${box[@]}")"
echo "curl       MiB/s: $(stats "${ref[@]}")"
echo "curl|md5sum MiB/s: $(stats "${md5[@]}")"
awk -v a="$(median "${box[@]}")" -v b="$(median "${ref[@]}")" 'BEGIN { printf "ratio downloader/curl (medians): %.2f\n", a / b }'
awk -v a="$(median "${box[@]}")" -v b="$(median "${md5[@]}")" 'BEGIN { printf "ratio downloader/(curl|md5sum) (medians): %.2f\n", a / b }'
if [ -n "$baseline" ]; then
  echo "baseline   MiB/s: $(stats "${base[@]}")"
  awk -v a="$(median "${base[@]}")" -v b="$(median "${md5[@]}")" 'BEGIN { printf "ratio baseline/(curl|md5sum) (medians): %.2f\n", a / b }'
fi
