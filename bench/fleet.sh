#!/usr/bin/env bash
# A fleet on this machine: N boxes, each its own sandbox (velora-sim, velora-launcher and the service,
# its own IMEI and broker account), all on the accelerated clock, against one broker, and one cloud
# side (bench/fleet_cloud.py: one MQTT connection) that watches every record and commands every box in
# rounds (an echo and a motor lock each). It prints the commands sent and answered once, twice or not
# at all, the round trip spread, the records received per box per device hour against what the box
# logged, the CPU (per device hour) and RSS of the services and of the broker, and ends with the line
#   fleet: N boxes, broker KIND: sent S, once A, twice T, missing M, p50 X ms, p99 Y ms
# Exit 1 when T or M is not 0; 2 for a usage or set-up error.
#
# Usage: bench/fleet.sh N [BROKER]        BROKER mosquitto (default), rabbitmq or rabbitmq-cluster
#   FLEET_BUILD=DIR     the build (default build/release: ./velora build --release)
#   FLEET_SCALE=S       device seconds per second of this machine (default 10)
#   FLEET_ROUNDS=R      command rounds (default 20), FLEET_PERIOD_S=P seconds a round (default 3)
#   FLEET_BATCH=B       boxes started together (default 20)
#   FLEET_BATCH_PAUSE_S=P  seconds between two batches (default 0: one after the other)
#   FLEET_JSON=FILE     the figures as one JSON object too
#   FLEET_KEEP=1        keep the sandbox (it is kept anyway when the run fails)
# The brokers other than mosquitto come from tools/brokers.sh (world_broker_start KIND DIR PORT ACCOUNTS).
set -euo pipefail
# Parsed whole before it runs: an edit of this file during a run cannot change the running script.
{

die() { echo "fleet: $*" >&2; exit 2; }

here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tools/world.sh
. "$here/tools/world.sh"
n=${1:-}
kind=${2:-mosquitto}
[[ "$n" =~ ^[1-9][0-9]*$ ]] || die "usage: bench/fleet.sh N [mosquitto|rabbitmq|rabbitmq-cluster]"
[ "$n" -le 99999 ] || die "at most 99999 boxes (five digits of the IMEI)"
case "$kind" in mosquitto | rabbitmq | rabbitmq-cluster) ;; *) die "unknown broker '$kind'" ;; esac
brokers_sh=$here/tools/brokers.sh
if [ -f "$brokers_sh" ]; then
  # shellcheck source=/dev/null
  . "$brokers_sh"
elif [ "$kind" != mosquitto ]; then
  die "broker $kind needs tools/brokers.sh, which this checkout does not have; mosquitto runs without it"
fi
scale=${FLEET_SCALE:-10}
rounds=${FLEET_ROUNDS:-20}
period=${FLEET_PERIOD_S:-3}
batch=${FLEET_BATCH:-20}
pause=${FLEET_BATCH_PAUSE_S:-0}
[[ "$scale" =~ ^[0-9]+([.][0-9]+)?$ ]] || die "FLEET_SCALE is a number"
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || die "FLEET_ROUNDS is a whole number"
[[ "$period" =~ ^[0-9]+([.][0-9]+)?$ ]] || die "FLEET_PERIOD_S is a number"
[[ "$batch" =~ ^[1-9][0-9]*$ ]] || die "FLEET_BATCH is a whole number"
[[ "$pause" =~ ^[0-9]+([.][0-9]+)?$ ]] || die "FLEET_BATCH_PAUSE_S is a number"
build=$(cd "${FLEET_BUILD:-$here/build/release}" 2>/dev/null && pwd) || die "no build ${FLEET_BUILD:-build/release} (./velora build --release)"
cmake --build "$build" -j4 --target velora-sim velora-launcher Velora >/dev/null || die "build failed"
world_built "$build" velora-sim velora-launcher libVelora.so || exit 2
/usr/bin/python3 -c 'import paho.mqtt.client' 2>/dev/null || die "python3-paho-mqtt is not installed"
if [ ! -f "$brokers_sh" ]; then
  mosquitto=$(world_mosquitto) || die "mosquitto is not installed"
  world_need mosquitto_passwd || exit 2
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/velora-fleet-XXXXXX")
port=$(world_free_port) || die "no free loopback port"
cloud_user=fleet-cloud
cloud_pass=$(world_random_hex 12)
keep=${FLEET_KEEP:-0}
broker_up=0 cloud_pid=""
starters=()

# Every process of a box writes its own pid file before it becomes the program, so that an
# interrupted start leaves nothing this script cannot find; each runs in a session of its own, out of
# reach of the terminal's Ctrl-C, and is stopped here in order.
spawn() { # PIDFILE LOG PROGRAM ARGS...
  local pidfile=$1 log=$2
  shift 2
  setsid sh -c 'echo $$ >"$0"; exec "$@"' "$pidfile" "$@" >"$log" 2>&1 </dev/null &
}

pids_of() { cat "$root"/box/*."$1".pid 2>/dev/null || true; }

cleanup() {
  local p left
  trap '' INT TERM
  for p in "${starters[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  [ -z "$cloud_pid" ] || kill -TERM "$cloud_pid" 2>/dev/null || true
  sleep 0.2  # a box process forked just now has written its pid file
  # The launchers stop their services (SIGKILL after 2 s), then the simulators end.
  for p in $(pids_of launcher); do kill -INT "$p" 2>/dev/null || true; done
  for _ in $(seq 60); do
    left=0
    for p in $(pids_of launcher); do world_alive "$p" && { left=1; break; }; done
    [ "$left" = 0 ] && break
    sleep 0.1
  done
  for p in $(pids_of sim); do kill -TERM "$p" 2>/dev/null || true; done
  for _ in $(seq 30); do
    left=0
    for p in $(pids_of sim); do world_alive "$p" && { left=1; break; }; done
    [ "$left" = 0 ] && break
    sleep 0.1
  done
  # Whatever is left, with everything it started (each box process leads its own group).
  for p in $(pids_of launcher) $(pids_of sim); do kill -KILL -- "-$p" 2>/dev/null || true; done
  if [ "$broker_up" = 1 ]; then
    if [ -f "$brokers_sh" ]; then
      world_broker_stop "$root/broker" || true
    else
      for p in $(cat "$root/broker/broker.pids" 2>/dev/null); do kill -TERM "$p" 2>/dev/null || true; done
    fi
  fi
  wait 2>/dev/null || true
  if [ "$keep" = 1 ]; then echo "fleet: sandbox kept at $root" >&2; else rm -rf "$root"; fi
}
trap cleanup EXIT
trap 'keep=1; exit 130' INT
trap 'exit 143' TERM

imei_of() { printf '8641000401%05d' "$1"; }

# The accounts: the cloud side on every box's topics, each box on its own.
mkdir -p "$root/box" "$root/broker"
(
  umask 077
  echo "$cloud_user $cloud_pass zq/ebike/devices/#"
  for ((i = 0; i < n; i++)); do
    imei=$(imei_of "$i")
    pass=$(world_random_hex 8)
    echo "b$imei $pass zq/ebike/devices/$imei/#"
    printf '%s\n' "$pass" >"$root/box/$i.pass"
  done
) >"$root/accounts"
chmod 600 "$root/accounts"

if [ -f "$brokers_sh" ]; then
  broker_up=1
  world_broker_start "$kind" "$root/broker" "$port" "$root/accounts" >"$root/broker.log" 2>&1 ||
    { keep=1; die "broker $kind did not start (see $root/broker.log)"; }
else
  world_broker_files "$root/broker" "$port" "$cloud_user" "$cloud_pass" || die "cannot write the broker's files"
  # The boxes' accounts beside the cloud's: hashed in one pass, each on its own topics only.
  (
    umask 077
    tail -n +2 "$root/accounts" | while read -r user pass filter; do
      printf '%s:%s\n' "$user" "$pass" >&3
      printf '\nuser %s\ntopic readwrite %s\n' "$user" "$filter" >&4
    done 3>"$root/broker/boxes.passwd" 4>>"$root/broker/acl"
    mosquitto_passwd -U "$root/broker/boxes.passwd" && cat "$root/broker/boxes.passwd" >>"$root/broker/passwd"
  ) || die "cannot write the boxes' accounts"
  rm -f "$root/broker/boxes.passwd"
  broker_up=1
  spawn "$root/broker/broker.pids" "$root/broker.log" "$mosquitto" -c "$root/broker/mosquitto.conf"
  world_wait_port "$port" 100 || { keep=1; die "the broker did not open port $port (see $root/broker.log)"; }
fi

# The cloud side first, so that it sees every record from each box's first.
# The password through the environment, never on a command line; the file only its owner reads.
(umask 077; FLEET_CLOUD_PASS=$cloud_pass python3 - "$root/cloud.json" "$n" "$root" "$port" "$cloud_user" "$scale" \
  "$rounds" "$period" "$kind" "${FLEET_JSON:-}" "$batch" "$pause" <<'PY'
import json, os, sys
path, n, root, port, user, scale, rounds, period, kind, out, batch, pause = sys.argv[1:]
password = os.environ["FLEET_CLOUD_PASS"]
n = int(n)
starting_s = (n - 1) // int(batch) * float(pause)  # the pauses between batches
boxes = [{"imei": "8641000401%05d" % i, "dir": "%s/box/%d" % (root, i), "log": "%s/box/%d.log" % (root, i)}
         for i in range(n)]
cfg = {"port": int(port), "user": user, "pass": password, "scale": float(scale), "rounds": int(rounds),
       "period_s": float(period), "kind": kind, "boxes": boxes, "broker_pids": root + "/broker/broker.pids",
       "ready_file": root + "/cloud.ready", "online_s": 120 + n + starting_s, "answer_s": 15, "double_s": 3,
       "json": out or None}
with open(path, "w") as f:
    json.dump(cfg, f)
PY
) || die "cannot write the cloud side's settings"
/usr/bin/python3 "$here/bench/fleet_cloud.py" "$root/cloud.json" &
cloud_pid=$!
for _ in $(seq 100); do [ -e "$root/cloud.ready" ] && break; world_alive "$cloud_pid" || break; sleep 0.1; done
[ -e "$root/cloud.ready" ] || { keep=1; die "the cloud side did not subscribe"; }

export VELORA_TIME_SCALE=$scale
start_box() { # INDEX
  local i=$1 dir=$root/box/$1
  spawn "$dir.sim.pid" "$dir.sim.log" "$build/velora-sim" run --root "$dir" --broker-port "$port" \
    --broker-host 127.0.0.1 --user "b$(imei_of "$i")" --pass-file "$dir.pass" --imei "$(imei_of "$i")" \
    --lib "$build/libVelora.so"
  world_wait_sim "$dir" 300 || { echo "fleet: box $i: velora-sim did not come up (see $dir.sim.log)" >&2; return 1; }
  "$build/velora-sim" ctl --root "$dir" bike-power on >/dev/null ||
    { echo "fleet: box $i: the simulator does not answer (see $dir.sim.log)" >&2; return 1; }
  spawn "$dir.launcher.pid" "$dir.log" "$build/velora-launcher" --root "$dir"
}

t0=$SECONDS
for ((first = 0; first < n; first += batch)); do
  # A clustered broker registers each client id cluster-wide before its CONNACK; a pause lets the
  # boxes of one batch finish connecting before the next batch adds its own.
  [ "$first" = 0 ] || [ "$pause" = 0 ] || sleep "$pause"
  starters=()
  for ((i = first; i < first + batch && i < n; i++)); do
    start_box "$i" &
    starters+=($!)
  done
  failed=0
  for p in "${starters[@]}"; do wait "$p" || failed=1; done
  starters=()
  [ "$failed" = 0 ] || { keep=1; die "a box did not start"; }
done
echo "fleet: $n boxes started in $((SECONDS - t0)) s (batches of $batch, $pause s apart), sandbox $root"

status=0
wait "$cloud_pid" || status=$?
cloud_pid=""
[ "$status" = 0 ] || keep=1
exit "$status"
}
