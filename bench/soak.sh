#!/usr/bin/env bash
# Soak: the real velora-launcher, libVelora.so, velora-sim and a private mosquitto, run for DEVICE_HOURS of
# device time on the accelerated clock (VELORA_TIME_SCALE=SCALE for the service and the simulator), with
# faults injected at random through the simulator's control verbs and the broker, while a cloud side
# (velora-cloud) sends commands and queries and checks their answers. At the end the service is moved
# to the same broker once more (command 1004): it reloads through the platform's end, which runs the
# leak check of the sanitizer build, then the launcher is stopped with SIGINT and ends normally.
#
# Usage: bench/soak.sh [DEVICE_HOURS] [SCALE]        (default 24 device hours at scale 120)
#   SOAK_BUILD=DIR   the build to run; default build/soak/, an ASan/UBSan build (-DVELORA_SANITIZE=ON)
#                    configured and built when absent. A build without the sanitizers (say Release)
#                    gives the allocator's own RSS figures; it has no leak check.
#   SOAK_SEED=N      seed of the fault and command schedule (default: random, printed)
#   SOAK_KEEP=1      keep the sandbox even when the run passes
# Exit status: 0 when nothing crashed, nothing leaked, no command was answered twice and none sent
# while the box was online went unanswered; 1 otherwise; 2 for a usage or set-up error.
set -uo pipefail
# Parsed whole before it runs (the closing brace is the last line): an edit of this file during a run
# cannot change the running script.
{

die() { echo "soak: $*" >&2; exit 2; }
say() { printf 'soak: [%6ds] %s\n' "$SECONDS" "$*"; }

here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tools/world.sh
. "$here/tools/world.sh"
hours=${1:-24}
scale=${2:-120}
[[ "$hours" =~ ^[0-9]+([.][0-9]+)?$ ]] || die "DEVICE_HOURS is a number"
[[ "$scale" =~ ^[0-9]+([.][0-9]+)?$ ]] || die "SCALE is a number"
seed=${SOAK_SEED:-$(( (RANDOM << 15) | RANDOM ))}
RANDOM=$seed

build=${SOAK_BUILD:-$here/build/soak}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELORA_SANITIZE=ON >/dev/null ||
    die "cannot configure $build"
fi
sanitized=0
grep -q '^VELORA_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" && sanitized=1
cmake --build "$build" -j4 --target Velora velora-sim velora-launcher velora-cloud >/dev/null || die "build failed"
build=$(cd "$build" && pwd)
mosquitto=$(world_mosquitto) || die "mosquitto is not installed"
command -v mosquitto_passwd >/dev/null || die "mosquitto_passwd is not installed"
command -v python3 >/dev/null || die "python3 is needed for the summary"

wall=$(python3 -c "import sys; print(max(1, round(float(sys.argv[1]) * 3600 / float(sys.argv[2]))))" "$hours" "$scale")
# Host seconds for device seconds, at least one.
dev_s() { python3 -c "import math, sys; print(max(1, math.ceil(float(sys.argv[1]) / float(sys.argv[2]))))" "$1" "$scale"; }

root=$(mktemp -d "${TMPDIR:-/tmp}/velora-soak-XXXXXX")
port=$(world_free_port) || die "no free loopback port"
user=soak
pass=soak-$$-$RANDOM
imei=864100040099001
sim=("$build/velora-sim")
cloud=("$build/velora-cloud" --broker "127.0.0.1:$port" --user "$user" --pass "$pass")
mkdir -p "$root/broker" "$root/san" "$root/cmd"
events="$root/events.log"      # what the driver did, one line each
commands="$root/commands.tsv"  # id kind words online(0/1) exit check
: >"$events"
: >"$commands"

# Sanitizer reports of every process go to files under san/ (the runtime adds .PID). A small
# quarantine of freed memory, so the RSS figures show the service's own growth rather than ASan's;
# full stacks, the client library having no frame pointers.
export ASAN_OPTIONS="log_path=$root/san/asan:detect_leaks=1:quarantine_size_mb=16:fast_unwind_on_malloc=0"
export UBSAN_OPTIONS="log_path=$root/san/ubsan:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$here/tests/lsan.supp"
export VELORA_TIME_SCALE=$scale

broker_pid="" sim_pid="" launcher_pid="" watch_loop_pid="" sampler_pid=""
cleanup() {
  local p
  trap '' INT TERM
  [ -n "$launcher_pid" ] && kill -INT "$launcher_pid" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$launcher_pid" 2>/dev/null || break; sleep 0.1; done
  for p in $sampler_pid $watch_loop_pid $sim_pid $broker_pid; do kill -TERM "$p" 2>/dev/null; done
  sleep 0.3
  # Whatever is left of what this script started (each in a group of its own).
  for p in $launcher_pid $sampler_pid $watch_loop_pid $sim_pid $broker_pid; do kill -KILL -- "-$p" 2>/dev/null; done
  wait 2>/dev/null
  if [ "${passed:-0}" = 1 ] && [ -z "${SOAK_KEEP:-}" ]; then rm -rf "$root"; else echo "soak: sandbox kept at $root" >&2; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

note() { echo "$SECONDS $*" >>"$events"; }

world_broker_files "$root/broker" "$port" "$user" "$pass" || die "cannot write the broker's files"
start_broker() {
  setsid "$mosquitto" -c "$root/broker/mosquitto.conf" >>"$root/broker.log" 2>&1 &
  broker_pid=$!
  world_wait_port "$port"
}
stop_broker() {
  kill -TERM "$broker_pid" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$broker_pid" 2>/dev/null || break; sleep 0.1; done
  wait "$broker_pid" 2>/dev/null
}
start_broker || die "the broker did not open port $port"

setsid "${sim[@]}" run --root "$root" --broker-port "$port" --broker-host 127.0.0.1 --user "$user" --pass "$pass" \
  --imei "$imei" --lib "$build/libVelora.so" >"$root/sim.log" 2>&1 &
sim_pid=$!
ctl() { "${sim[@]}" ctl --root "$root" "$@" 2>&1; }
world_wait_sim "$root" && ctl ping >/dev/null || die "velora-sim did not come up (see $root/sim.log)"
ctl bike-power on >/dev/null

# Every record the box publishes, decoded; the watcher ends when the broker goes and starts again.
(
  trap 'exit 0' TERM
  while :; do
    "${cloud[@]}" watch --device "$imei" >>"$root/watch.jsonl" 2>>"$root/watch.err"
    sleep 0.2
  done
) &
watch_loop_pid=$!
watchers() { grep -c 'velora-cloud: watching' "$root/watch.err" 2>/dev/null || echo 0; }

setsid "$build/velora-launcher" --root "$root" >"$root/console.log" 2>&1 &
launcher_pid=$!

# The service: the launcher's child (a new one after every restart).
service_pid() { pgrep -P "$launcher_pid" 2>/dev/null | head -n1; }
# Every 0.5 s: pid, VmRSS kB, VmHWM kB, utime+stime ticks.
(
  trap 'exit 0' TERM
  while :; do
    s=$(service_pid)
    if [ -n "$s" ] && [ -r "/proc/$s/status" ]; then
      rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$s/status" 2>/dev/null)
      hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$s/status" 2>/dev/null)
      ticks=$(sed 's/.*) //' "/proc/$s/stat" 2>/dev/null | awk '{print $12 + $13}')
      [ -n "$rss" ] && [ -n "$ticks" ] && echo "$SECONDS $s $rss $hwm $ticks" >>"$root/rss.log"
    fi
    sleep 0.5
  done
) &
sampler_pid=$!

seq_no=0
online=0
reply_wait=$(( $(dev_s 330) + 10 ))  # three silent packs cost the box about five device minutes

# cloud KIND WORDS...: one request; its line in commands.tsv.
cloud_request() {
  local kind=$1 id check rc out sent_at
  shift
  sent_at=$(date +%s)
  seq_no=$((seq_no + 1))
  id="s$seq_no"
  out="$root/cmd/$id.out"
  # The box answers a battery query once per pack it knows of, and not at all when it knows none.
  local no_packs_before
  no_packs_before=$(grep -c 'battery number->0' "$root/console.log")
  case "$kind" in
    cmd) "${cloud[@]}" cmd --device "$imei" --id "$id" --timeout "$reply_wait" "$@" >"$out" 2>&1 ;;
    extra) "${cloud[@]}" extra --device "$imei" --id "$id" --timeout "$reply_wait" >"$out" 2>&1 ;;
    battery) "${cloud[@]}" battery --device "$imei" --id "$id" --timeout "$reply_wait" >"$out" 2>&1 ;;
  esac
  rc=$?
  check=any
  [ "$kind" = battery ] && [ "$(grep -c 'battery number->0' "$root/console.log")" -gt "$no_packs_before" ] && check=no-packs
  case "${1:-}" in
    echo) check="body=$(echo "$2" | tr a-f A-F)" ;;
    tidy-interval | battery-interval | theft-mode | auto-lock) check=result=1 ;;
  esac
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$id" "$kind" "$*" "$online" "$rc" "$check" "$sent_at" "$(date +%s)" >>"$commands"
  return $rc
}

# The box's connections as the broker logged them.
box_connects() { grep -c "New client connected .* as $imei " "$root/broker.log" 2>/dev/null || echo 0; }

# The box is online again once it answers an echo (a probe, not counted among the commands).
probe_seq=0
wait_online() {
  local deadline=$((SECONDS + ${1:-180})) rc
  while [ "$SECONDS" -lt "$deadline" ]; do
    probe_seq=$((probe_seq + 1))
    "${cloud[@]}" cmd --device "$imei" --id "p$probe_seq" --timeout 5 echo 0F0F >/dev/null 2>&1
    rc=$?
    if [ $rc = 0 ]; then
      online=1
      return 0
    fi
    sleep 0.5
  done
  return 1
}

random_hex() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }
pick() { local a=("$@"); echo "${a[RANDOM % ${#a[@]}]}"; }

say "sandbox $root, broker 127.0.0.1:$port, $hours device hours at scale $scale ($wall s), seed $seed, build $build"
wait_online 120 || { say "the box never came online"; tail -20 "$root/console.log"; exit 1; }
note online first
say "box online"

reconnect_failures=0
faults=0
end_at=$((SECONDS + wall))
while [ "$SECONDS" -lt "$end_at" ]; do
  kill -0 "$launcher_pid" 2>/dev/null || { say "the launcher has ended"; break; }
  kill -0 "$sim_pid" 2>/dev/null || { say "the simulator has ended"; break; }
  r=$((RANDOM % 100))
  if [ $r -lt 12 ]; then
    # Faults that take the box offline; it must come back on its own.
    faults=$((faults + 1))
    f=$(pick broker-restart modem-register modem-drop-call)
    online=0
    connects=$(box_connects)
    note "fault $f"
    case "$f" in
      broker-restart)
        before=$(watchers)
        stop_broker
        sleep $((1 + RANDOM % 4))
        start_broker || { say "the broker did not come back"; break; }
        for _ in $(seq 100); do [ "$(watchers)" -gt "$before" ] && break; sleep 0.1; done ;;
      modem-register)
        ctl modem-register off >/dev/null
        sleep $((1 + RANDOM % 4))
        ctl modem-register on >/dev/null ;;
      modem-drop-call) ctl modem-drop-call >/dev/null ;;
    esac
    # The box notices a lost call or network a moment later: until it has connected anew, an echo
    # can still be answered on the old connection.
    for _ in $(seq 600); do [ "$(box_connects)" -gt "$connects" ] && break; sleep 0.1; done
    [ "$(box_connects)" -gt "$connects" ] || note "no new connection after $f"
    if ! wait_online 180; then
      reconnect_failures=$((reconnect_failures + 1))
      say "the box did not come back within 180 s after $f"
      note "not back after $f"
      wait_online 600 || { say "the box stays offline; ending"; break; }
    fi
    note "online after $f"
  elif [ $r -lt 40 ]; then
    # Faults of the bike, the phone, the sensors: the box stays online through them.
    faults=$((faults + 1))
    case $((RANDOM % 12)) in
      0) v=$(pick on off off); ctl bike-silent "$v" >/dev/null; note "bike-silent $v" ;;
      1) v=$(pick 0 0 7 25); ctl bike-corrupt "$v" >/dev/null; note "bike-corrupt $v" ;;
      2) ctl phone-connect >/dev/null; note phone-connect ;;
      3) ctl phone-disconnect >/dev/null; note phone-disconnect ;;
      4) v=$(pick on on off); ctl bike-power "$v" >/dev/null; note "bike-power $v" ;;
      5) v=$(pick on off); ctl bike-ride "$v" >/dev/null; note "bike-ride $v" ;;
      6) v=$(pick motion-park motion-ride motion-push); ctl "$v" >/dev/null; note "$v" ;;
      7) ctl motion-fall >/dev/null; note motion-fall ;;
      8) ctl gnss-route 48.1$((RANDOM % 10)) 11.5$((RANDOM % 10)) $((RANDOM % 360)) $((RANDOM % 30)) >/dev/null; note gnss-route ;;
      9) ctl gnss-off >/dev/null; note gnss-off ;;
      10) v=$(pick on off off); ctl bike-wrong-id "$v" >/dev/null; note "bike-wrong-id $v" ;;
      11) v=$(pick 0 0 300); ctl bike-slow "$v" >/dev/null; note "bike-slow $v" ;;
    esac
  else
    case $((RANDOM % 9)) in
      0 | 1) cloud_request cmd echo "$(random_hex $((1 + RANDOM % 8)))" ;;
      2) cloud_request cmd tidy-interval "$(pick 30 60 120)" ;;
      3) cloud_request cmd battery-interval "$(pick 600 1800 3600)" ;;
      4) cloud_request cmd theft-mode "$(pick on off)" ;;
      5) cloud_request cmd auto-lock "$(pick on off)" ;;
      6) cloud_request cmd lock "$(pick on off)" ;;
      7) cloud_request extra ;;
      8) cloud_request battery ;;
    esac
  fi
  sleep "0.$((RANDOM % 10))"
done
ran=$SECONDS

# The end: back to a healthy world, the same broker once more (the service ends through the platform,
# which runs the leak check), then SIGINT to the launcher.
ctl bike-silent off >/dev/null; ctl bike-corrupt 0 >/dev/null; ctl bike-wrong-id off >/dev/null; ctl bike-slow 0 >/dev/null
final_rss=$(tail -n1 "$root/rss.log" 2>/dev/null | awk '{print $3}')
reloads_before=$(grep -c 'the service reloaded itself' "$root/console.log")
leak_checked=0
if kill -0 "$launcher_pid" 2>/dev/null && wait_online 60; then
  "${cloud[@]}" cmd --device "$imei" --id final-server --timeout 30 server "127.0.0.1:$port,$user,$pass" >"$root/cmd/final-server.out" 2>&1
  for _ in $(seq 300); do
    [ "$(grep -c 'the service reloaded itself\|module reboot' "$root/console.log")" -gt "$reloads_before" ] && { leak_checked=1; break; }
    sleep 0.1
  done
  wait_online 120 >/dev/null
fi
kill -INT "$launcher_pid" 2>/dev/null
launcher_rc=""
for _ in $(seq 100); do kill -0 "$launcher_pid" 2>/dev/null || break; sleep 0.1; done
wait "$launcher_pid" 2>/dev/null
launcher_rc=$?
launcher_pid=""
sleep 0.5  # the watcher takes the last records

python3 - "$root" "$hours" "$scale" "$ran" "$wall" "$final_rss" "$leak_checked" "$launcher_rc" "$reconnect_failures" "$faults" "$seed" "$imei" "$sanitized" <<'PY'
import glob, json, os, re, sys
from collections import Counter, defaultdict

root, hours, scale, ran, wall, final_rss, leak_checked, launcher_rc, reconnect_failures, faults, seed, box_id, sanitized = sys.argv[1:]
hours, scale, ran, wall = float(hours), float(scale), int(ran), int(wall)
device_hours = hours * min(1.0, ran / wall) if wall else hours

console = open(os.path.join(root, "console.log"), errors="replace").read()
crashes = len(re.findall(r"the service crashed|ended with unexpected status|could not be loaded", console))
starts = len(re.findall(r"starting the service \(start", console))

san = sorted(glob.glob(os.path.join(root, "san", "*")))
leak_reports = [f for f in san if "LeakSanitizer" in open(f, errors="replace").read()]
other_reports = [f for f in san if f not in leak_reports]

# Responses per request id as the watcher saw them; battery answers are one per pack.
answers = defaultdict(list)
records = Counter()
for line in open(os.path.join(root, "watch.jsonl"), errors="replace"):
    if not line.startswith("{"):
        continue
    try:
        j = json.loads(line)
    except ValueError:
        continue
    kind = j.get("record", "")
    if kind.endswith("_response"):
        answers[j.get("id", "")].append(j)
    elif not kind.endswith("_request"):
        records[kind] += 1

sent = once = twice = missing = missing_offline = wrong = no_packs = 0
problems = []
# The box's connection changes as the broker logged them (epoch seconds): a command counts as sent
# while online only when the box stayed connected from a second before it until its answer or time-out.
box_changes = []
for line in open(os.path.join(root, "broker.log"), errors="replace"):
    t, _, text = line.partition(": ")
    if not t.isdigit():
        continue
    if f" as {box_id} " in text or f"Client {box_id} " in text or "mosquitto version" in text:
        box_changes.append(int(t))

for row in open(os.path.join(root, "commands.tsv")):
    cid, kind, words, online, rc, check, sent_at, ended_at = row.rstrip("\n").split("\t")
    if online == "1" and any(int(sent_at) - 1 <= t <= int(ended_at) + 1 for t in box_changes):
        online = "0"
    sent += 1
    got = answers.get(cid, [])
    if kind == "battery":
        per_pack = Counter(a.get("battery_address") for a in got)
        repeated = any(n > 1 for n in per_pack.values())
    else:
        repeated = len(got) > 1
    if not got:
        if check == "no-packs":
            no_packs += 1
        elif online == "1":
            missing += 1
            problems.append(f"missing while online: {cid} {kind} {words}")
        else:
            missing_offline += 1
        continue
    if repeated:
        twice += 1
        problems.append(f"answered twice: {cid} {kind} {words} ({len(got)} answers)")
    else:
        once += 1
    a = got[0]
    if check.startswith("body=") and a.get("body") != check[5:]:
        wrong += 1
        problems.append(f"wrong answer: {cid} {words}: body {a.get('body')}")
    if check == "result=1" and a.get("result") != 1:
        wrong += 1
        problems.append(f"wrong answer: {cid} {words}: result {a.get('result')}")

rss, hwm, cpu = [], 0, defaultdict(int)
for line in open(os.path.join(root, "rss.log")) if os.path.exists(os.path.join(root, "rss.log")) else []:
    t, pid, r, h, ticks = line.split()
    rss.append((int(t), int(r)))
    hwm = max(hwm, int(h))
    cpu[pid] = max(cpu[pid], int(ticks))
hz = os.sysconf("SC_CLK_TCK")
cpu_s = sum(cpu.values()) / hz
# RSS over the run: the first and last quarter's medians, to see growth.
def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2] if xs else 0
q = len(rss) // 4
early, late = median([r for _, r in rss[:q]]), median([r for _, r in rss[-q:]]) if q else 0
# And per tenth of the run, in MB, to tell a plateau from a slope.
tenths = " ".join(f"{median([r for _, r in rss[i * len(rss) // 10:(i + 1) * len(rss) // 10]]) / 1024:.1f}"
                  for i in range(10)) if len(rss) >= 10 else "-"

published = sum(records.values())
rows = [
    ("seed", seed),
    ("device hours run", f"{device_hours:.2f} (scale {scale:g}, {ran} s wall)"),
    ("faults injected", faults),
    ("service starts", starts),
    ("crashes", crashes),
    ("leak check at the end", "none (no sanitizer in this build)" if sanitized != "1"
     else "ran" if leak_checked == "1" else "NOT RUN (the service did not reload)"),
    ("leak reports", len(leak_reports)),
    ("other sanitizer reports", len(other_reports)),
    ("launcher exit status", launcher_rc),
    ("peak RSS (VmHWM)", f"{hwm} kB"),
    ("final RSS", f"{final_rss or 0} kB"),
    ("RSS median first/last quarter", f"{early} / {late} kB"),
    ("RSS median per tenth of the run", f"{tenths} MB"),
    ("CPU s per device hour", f"{cpu_s / device_hours:.1f}" if device_hours else "-"),
    ("commands sent", sent),
    ("answered once", once),
    ("answered twice", twice),
    ("missing while online", missing),
    ("unanswered, sent offline or in a reconnect", missing_offline),
    ("battery queries, no pack known", f"{no_packs} (no answer by design)"),
    ("wrong answers", wrong),
    ("reconnects over 180 s", reconnect_failures),
    ("records published per device hour", f"{published / device_hours:.0f}" if device_hours else "-"),
]
rows += [(f"  {k} per device hour", f"{n / device_hours:.0f}") for k, n in sorted(records.items()) if device_hours]
width = max(len(k) for k, _ in rows)
print("\nsoak summary")
print("-" * (width + 30))
for k, v in rows:
    print(f"{k:<{width}}  {v}")
print("-" * (width + 30))
for p in problems[:40]:
    print("  " + p)
for f in leak_reports + other_reports:
    print("  report: " + f)
    print("    " + "\n    ".join(open(f, errors="replace").read().splitlines()[:12]))
failed = crashes or leak_reports or other_reports or twice or missing or wrong or (sanitized == "1" and leak_checked != "1")
sys.exit(1 if failed else 0)
PY
status=$?
[ $status = 0 ] && passed=1
echo "soak: details in $root (console.log, events.log, commands.tsv, watch.jsonl, rss.log, san/)"
exit $status
}
