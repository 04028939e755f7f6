#!/usr/bin/env bash
# Idle CPU of the service, online, with the bike off and then on, per thread: a private broker, and
# for each image a sandbox with velora-sim and velora-launcher at device time scale 1. Once every box
# answers a command, each phase waits SECONDS and reads /proc/PID/task/*/schedstat (time on a CPU)
# of each service before and after; it prints each thread's share of a core and how often it ran
# (runs a second: its wake-ups), by name, and the total; beside it what as many empty wake-ups cost on
# this machine (bench_wake_cost, run in the same stretch).
# Usage: bench/idle_cpu.sh [BUILD_DIR] [SECONDS]   (default build/release and 60 s a phase)
#        BENCH_BASELINE=PATH: a second box with this service image (an earlier build), measured in
#        the same stretch, so that before and after meet the same machine load
# Use a Release build (./velora build --release).
set -euo pipefail
# shellcheck source=tools/world.sh
. "$(dirname "${BASH_SOURCE[0]}")/../tools/world.sh"

die() { echo "idle_cpu: $*" >&2; exit 1; }

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/release}" 2>/dev/null && pwd) || die "no build folder ${1:-$here/build/release}"
seconds=${2:-60}
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || die "SECONDS is a whole number"
cmake --build "$build" --target velora-sim velora-launcher velora-cloud Velora bench_wake_cost >/dev/null || die "build failed"
mosquitto=$(world_mosquitto) || die "mosquitto is not installed"
baseline=${BENCH_BASELINE:-}
[ -z "$baseline" ] || [ -f "$baseline" ] || die "no service image $baseline"

root=$(mktemp -d "${TMPDIR:-/tmp}/velora-idle-cpu-XXXXXX")
port=$(world_free_port)
user=bench
pass=bench-$$
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for _ in $(seq 50); do
    local left=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && left=1; done
    [ "$left" = 0 ] && break
    sleep 0.1
  done
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

world_broker_files "$root/broker" "$port" "$user" "$pass" || die "cannot write the broker's files"
"$mosquitto" -c "$root/broker/mosquitto.conf" >"$root/broker.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

names=() imeis=() services=()
start_box() { # NAME IMAGE IMEI
  local dir="$root/$1" launcher service=""
  mkdir -p "$dir"
  "$build/velora-sim" run --root "$dir" --broker-port "$port" --broker-host 127.0.0.1 --user "$user" --pass "$pass" \
    --imei "$3" --lib "$2" >"$dir.sim.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do "$build/velora-sim" ctl --root "$dir" ping >/dev/null 2>&1 && break; sleep 0.1; done
  "$build/velora-launcher" --root "$dir" >"$dir.log" 2>&1 &
  launcher=$!
  pids+=($launcher)
  for _ in $(seq 100); do
    service=$(pgrep -P "$launcher" | head -n1 || true)
    [ -n "$service" ] && break
    sleep 0.1
  done
  [ -n "$service" ] || die "the launcher of $1 started no service (see $dir.log)"
  names+=("$1") imeis+=("$3") services+=("$service")
}
start_box box "$build/libVelora.so" 864100040012345
[ -z "$baseline" ] || start_box base "$baseline" 864100040012346

export VELORA_BROKER=127.0.0.1:$port VELORA_USER=$user VELORA_PASS=$pass
for i in "${!names[@]}"; do
  online=0
  for _ in $(seq 60); do
    VELORA_DEVICE=${imeis[$i]} timeout 5 "$build/velora-cloud" cmd echo 0102 >/dev/null 2>&1 && { online=1; break; }
    sleep 1
  done
  [ "$online" = 1 ] || die "${names[$i]} does not come online (see $root/${names[$i]}.log)"
done
sleep 5  # the start-up's own work done

# "NAME NS RUNS" per thread of a process: its name, its time on a CPU so far and how many times it ran.
threads() {
  local t
  for t in /proc/"$1"/task/*; do
    [ -r "$t/schedstat" ] || continue
    printf '%s\t%s\n' "$(tr ' ' '_' <"$t/comm")" "$(cut -d' ' -f1,3 --output-delimiter=$'\t' "$t/schedstat")"
  done
}

# PHASE: every service's threads before and after SECONDS, then a table of their shares of a core.
measure() {
  local phase=$1 i
  declare -a before
  for i in "${!services[@]}"; do before[$i]=$(threads "${services[$i]}"); done
  # Meanwhile, the machine's price of an empty wake-up, under the same load.
  "$build/bench_wake_cost" 100 $((seconds * 10 - 5)) >"$root/wake_cost" 2>&1 &
  local probe=$!
  sleep "$seconds"
  wait "$probe" || true
  local wake_us
  wake_us=$(awk '/^wake_cost/ { print $2 }' "$root/wake_cost")
  echo "== $phase, ${seconds} s: share of one core, per thread (summed over threads of the same name)"
  echo "   an empty wake-up on this machine meanwhile: ${wake_us:-?} us on a CPU"
  for i in "${!services[@]}"; do
    kill -0 "${services[$i]}" 2>/dev/null || die "${names[$i]} ended during the run"
    join -t $'\t' -a 2 -e 0 -o 0,1.2,1.3,2.2,2.3 \
      <(printf '%s\n' "${before[$i]}" | awk -F'\t' '{ s[$1] += $2; r[$1] += $3 } END { for (n in s) print n "\t" s[n] "\t" r[n] }' | sort) \
      <(threads "${services[$i]}" | awk -F'\t' '{ s[$1] += $2; r[$1] += $3 } END { for (n in s) print n "\t" s[n] "\t" r[n] }' | sort) |
      awk -F'\t' -v box="${names[$i]}" -v s="$seconds" -v wake="${wake_us:-0}" '
        { d = ($4 - $2) / (s * 1e9) * 100; w = ($5 - $3) / s; total += d; runs += w
          if (d >= 0.0005) { rows[$1] = d; wakes[$1] = w } }
        END {
          printf "%-6s total %.4f %% of a core, %.1f runs/s (as many empty wake-ups: %.4f %%)\n", box, total, runs, runs * wake / 1e4
          for (n in rows) printf "  %-20s %.4f %%  %6.1f runs/s\n", n, rows[n], wakes[n]
        }' | { read -r head; echo "$head"; sort -k2,2 -rn; }
  done
}

measure "bike off"
for i in "${!names[@]}"; do "$build/velora-sim" ctl --root "$root/${names[$i]}" bike-power on >/dev/null; done
sleep 5
measure "bike on"
