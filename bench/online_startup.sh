#!/usr/bin/env bash
# Online benchmark: from launch to an acknowledged MQTT subscription (median of 5 cold starts, with the
# milestones between; STARTS=16 for more), and from the client's connect call (the supervision loop's
# waits are behind it) to the fourth granted subscription, from console lines stamped as they arrive;
# then peak RSS and CPU seconds of the service over 10 device minutes online on an accelerated clock. Real broker, simulator and launcher on loopback.
# Usage: bench/online_startup.sh [BUILD_DIR]   (default build/, made by ./velora build)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
starts=${STARTS:-5}
scale=${SCALE:-20}
online_minutes=${ONLINE_MINUTES:-10}
# shellcheck source=tools/world.sh
. "$here/tools/world.sh"
now_ms() { date +%s%3N; }
# Milliseconds from $1 (ms) to the first line of file $2 matching $3, waiting up to $4 s.
until_line() {
  local start=$1 file=$2 pattern=$3 limit=$4 t
  for ((t = 0; t < limit * 20; t++)); do
    if grep -q -- "$pattern" "$file" 2>/dev/null; then echo $(($(now_ms) - start)); return 0; fi
    sleep 0.05
  done
  echo "timeout"
}

# Copies stdin to stdout, each line behind the ms from $1 (epoch ms) to its arrival and a tab.
stamp() {
  /usr/bin/python3 -u -c '
import sys, time
t0 = int(sys.argv[1])
for line in sys.stdin:
    sys.stdout.write("%d\t%s" % (time.time_ns() // 1000000 - t0, line))
' "$1"
}
# "CONNECT GRANT1 GRANT4 WAIT" of a stamped console: ms from launch to the client's connect call, to
# the first and fourth granted subscription, and the ms that the slowest step of connect -> CONNACK ->
# SUBACKs took with its name.
milestones() {
  awk -F'\t' '
    /#imei-->/ && !c { c = $1; last = $1 }
    /onConnect_Success :/ && c && !k { k = $1; if (k - last > w) { w = k - last; what = "CONNACK" }; last = k }
    /\/onSubscribe_Success/ && c { n++; if ($1 - last > w) { w = $1 - last; what = "SUBACK" n }; last = $1; if (n == 1) g1 = $1; if (n == 4) { g4 = $1; exit } }
    END { printf "%s %s %s %s:%s\n", c ? c : "-", g1 ? g1 : "-", g4 ? g4 : "-", what ? what : "-", w }' "$1"
}

work=$(mktemp -d "${TMPDIR:-/tmp}/velora-bench-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  sleep 1
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

port=$(world_free_port)
user=bench
pass=bench-$$
world_broker_files "$work/broker" "$port" "$user" "$pass"
"$(world_mosquitto)" -c "$work/broker/mosquitto.conf" >"$work/broker.log" 2>&1 &
pids+=($!)
world_wait_port "$port"

# One box: sandbox, simulator, launcher. Sets box_root, sim_pid, box_pid, box_log, t0.
start_box() {
  box_root=$(mktemp -d "$work/box-XXXXXX")
  VELORA_TIME_SCALE=$1 "$build/velora-sim" run --root "$box_root" --broker-port "$port" --broker-host 127.0.0.1 \
    --user "$user" --pass "$pass" --lib "$build/libVelora.so" >"$box_root.sim.log" 2>&1 &
  sim_pid=$!
  pids+=($sim_pid)
  world_wait_sim "$box_root"
  box_log="$box_root.box.log"
  t0=$(now_ms)
  # Beside the plain console, each line stamped in ms from launch as it arrives (for the milestones).
  VELORA_TIME_SCALE=$1 stdbuf -oL "$build/velora-launcher" --root "$box_root" > >(tee "$box_log" | stamp "$t0" >"$box_log.t") 2>&1 &
  box_pid=$!
  pids+=($box_pid)
}
stop_box() {
  kill -INT "$box_pid" 2>/dev/null || true
  wait "$box_pid" 2>/dev/null || true
  kill -INT "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
}

echo "cold starts at time scale 1 (ms from launch):"
printf '%-6s %10s %12s %14s %12s   %s\n' start loaded data-call mqtt-connect subscribed \
  "(stamped: connect call, 1st and 4th grant, 4th - connect call, slowest step:ms)"
subscribed=() beyond=()
for ((i = 1; i <= starts; i++)); do
  start_box 1
  loaded=$(until_line "$t0" "$box_log" "Runing lib" 10)
  call=$(until_line "$t0" "$box_log" "APN1 status:2" 60)
  connect=$(until_line "$t0" "$box_log" "#imei-->" 60)
  sub=$(until_line "$t0" "$box_log" "/onSubscribe_Success" 60)
  until_line "$t0" "$box_log.t" "onSubscribe_Success" 10 >/dev/null
  sleep 0.3  # the other grants
  read -r m_connect m_g1 m_g4 m_step < <(milestones "$box_log.t")
  m_beyond=-
  [ "$m_g4" = - ] || [ "$m_connect" = - ] || m_beyond=$((m_g4 - m_connect))
  printf '%-6s %10s %12s %14s %12s   %s %s %s %s %s\n' "$i" "$loaded" "$call" "$connect" "$sub" \
    "$m_connect" "$m_g1" "$m_g4" "$m_beyond" "$m_step"
  subscribed+=("$sub")
  [ "$m_beyond" = - ] || beyond+=("$m_beyond")
  stop_box
done
median=$(printf '%s\n' "${subscribed[@]}" | grep -v timeout | sort -n | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print "n/a"}')
echo "median launch to subscribed: $median ms"
if [ "${#beyond[@]}" -gt 0 ]; then
  printf '%s\n' "${beyond[@]}" | sort -n | awk '{ a[NR] = $1 } END { printf "connect call to the fourth grant (stamped): median %d ms, max %d ms of %d starts\n", a[int((NR + 1) / 2)], a[NR], NR }'
fi
echo "(the gaps are the service's own waits: data call after registration, the MQTT connect on the next"
echo " supervision pass, and the subscription acknowledgement)"

echo
echo "online for $online_minutes device minutes at time scale $scale:"
start_box "$scale"
until_line "$t0" "$box_log" "/onSubscribe_Success" 60 >/dev/null
service=$(pgrep -P "$box_pid" | head -n 1)
host_s=$(python3 -c "print($online_minutes * 60 / $scale)")
sleep "$host_s"
ticks=$(getconf CLK_TCK)
read -r utime stime < <(awk '{print $14, $15}' "/proc/$service/stat")
hwm=$(awk '/VmHWM/ {print $2, $3}' "/proc/$service/status")
cpu=$(python3 -c "print(round(($utime + $stime) / $ticks, 2))")
echo "service pid $service: peak RSS $hwm, CPU $cpu s over $online_minutes device minutes ($host_s s host)"
stop_box
