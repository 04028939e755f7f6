#!/usr/bin/env bash
# ./velora fuzz [TARGET|all] [SECONDS] [WORKERS]: libFuzzer programs (clang, ASan + UBSan) for every
# fuzz/<name>_fuzz.cpp. Without a target it lists them. WORKERS runs one target in that many
# processes (libFuzzer's fork mode): the targets that wait on threads use a fraction of a core each. Each run grows a working corpus under
# build/fuzz/corpus/<name>, seeded from fuzz/corpus/<name>; findings land in build/fuzz/findings/<name>/.
# A finding, once fixed, is kept as a regression case by copying it into fuzz/corpus/<name>/: the
# ordinary test run replays that folder.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out="$here/build/fuzz"
jobs=${VELORA_JOBS:-$(nproc)}

targets() { for f in "$here"/fuzz/*_fuzz.cpp; do [ -e "$f" ] && basename "$f" _fuzz.cpp; done; }

list() {
  echo "fuzz targets (./velora fuzz TARGET [SECONDS] [WORKERS], or all [SECONDS]):"
  for t in $(targets); do
    printf '  %-12s %s\n' "$t" "$(sed -n '1s#^// *##p' "$here/fuzz/${t}_fuzz.cpp")"
  done
}

build() { # targets...
  CC=clang CXX=clang++ cmake -S "$here" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELORA_FUZZ=ON >/dev/null
  local t args=()
  for t in "$@"; do args+=(--target "fuzz_$t"); done
  cmake --build "$out" -j "$jobs" "${args[@]}"
}

# Runs one target for `seconds` with `forks` worker processes; its log goes to build/fuzz/logs/<name>.log.
run() { # name seconds forks
  local name=$1 seconds=$2 forks=$3
  local corpus="$out/corpus/$name" findings="$out/findings/$name/" log="$out/logs/$name.log"
  mkdir -p "$corpus" "$findings" "$out/logs"
  local seeds=()
  [ -d "$here/fuzz/corpus/$name" ] && seeds=("$here/fuzz/corpus/$name")
  local fork=()
  [ "$forks" -gt 1 ] && fork=(-fork="$forks" -ignore_crashes=0)
  local dict=()
  [ -f "$here/fuzz/$name.dict" ] && dict=(-dict="$here/fuzz/$name.dict")
  local status=0 TIMEFORMAT='%U %S'
  # CPU seconds of the fuzzer and its workers, which the figures are quoted in.
  { time (cd "$out" && "$out/fuzz/fuzz_$name" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
      -rss_limit_mb=2048 -close_fd_mask=1 -artifact_prefix="$findings" "${fork[@]}" "${dict[@]}" "$corpus" "${seeds[@]}" \
      >"$log" 2>&1) || status=$?; } 2>"$log.cpu"
  local cpu
  cpu=$(awk '{printf "%.1f", ($1 + $2) / 60}' "$log.cpu")
  local last
  last=$(grep -E '(DONE|pulse|NEW|REDUCE|INITED).*cov:|^#[0-9]+: cov:' "$log" | tail -n 1 || true)
  local execs
  execs=$(grep -E '^stat::number_of_executed_units' "$log" | tail -n 1 | awk '{print $2}' || true)
  [ -z "$execs" ] && execs=$(echo "$last" | sed -n 's/^#\([0-9]*\).*/\1/p')
  local found
  found=$(find "$findings" -type f | wc -l)
  printf '%-12s %s  executions %s  cpu %s min  findings %s  (log %s)\n' "$name" "${status/#0/ok}" "${execs:-?}" \
      "$cpu" "$found" "$log"
  echo "             last: ${last:-none}"
  [ "$status" -eq 0 ] && [ "$found" -eq 0 ]
}

case "${1:-}" in
  ""|-h|--help|list) list ;;
  all)
    seconds=${2:-60}
    mapfile -t all < <(targets)
    [ ${#all[@]} -gt 0 ] || { echo "no fuzz targets" >&2; exit 2; }
    build "${all[@]}"
    # Every target at once, the cores shared out among them.
    forks=$(( $(nproc) / ${#all[@]} ))
    [ "$forks" -lt 1 ] && forks=1
    pids=()
    for t in "${all[@]}"; do run "$t" "$seconds" "$forks" & pids+=($!); done
    failed=0
    for p in "${pids[@]}"; do wait "$p" || failed=1; done
    exit "$failed"
    ;;
  *)
    name=$1 seconds=${2:-60} workers=${3:-1}
    [ -f "$here/fuzz/${name}_fuzz.cpp" ] || { echo "no fuzz target '$name'" >&2; list >&2; exit 2; }
    [[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "SECONDS must be a whole number above 0" >&2; exit 2; }
    [[ "$workers" =~ ^[1-9][0-9]*$ ]] || { echo "WORKERS must be a whole number above 0" >&2; exit 2; }
    build "$name"
    run "$name" "$seconds" "$workers"
    ;;
esac
