#!/usr/bin/env bash
# A sandboxed box on this machine until Ctrl-C: a private mosquitto, velora-sim (the world) and
# velora-launcher with the service, each console shown with a prefix. The sandbox is kept.
# Usage: tools/demo.sh BUILD_DIR      (optional env: VELORA_TIME_SCALE, passed through)
set -euo pipefail

say() { echo "demo: $*"; }
die() { echo "demo: $*" >&2; exit 1; }

[ $# -ge 1 ] || die "usage: tools/demo.sh BUILD_DIR"
build=$(cd "$1" 2>/dev/null && pwd) || die "no build folder $1"
for f in libVelora.so velora-sim velora-launcher velora-cloud; do
  [ -e "$build/$f" ] || die "$build/$f is missing; build first (./velora build)"
done
mosquitto=$(command -v mosquitto || command -v /usr/sbin/mosquitto) || die "mosquitto is not installed"
command -v mosquitto_passwd >/dev/null || die "mosquitto_passwd is not installed"
chronyd=$(command -v chronyd || command -v /usr/sbin/chronyd) || die "chrony is not installed"

random_hex() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }

free_port() {  # [udp]
  if command -v python3 >/dev/null; then
    python3 -c 'import socket, sys; s = socket.socket(type=socket.SOCK_DGRAM if sys.argv[1:] == ["udp"] else socket.SOCK_STREAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' "$@"
    return
  fi
  local port
  for _ in $(seq 200); do
    port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return 0; }
  done
  return 1
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Running, and not merely a zombie waiting to be reaped.
alive() { [ -e "/proc/$1" ] && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null; }

# Waits up to $2 tenths of a second for process $1 to end.
wait_gone() {
  local i
  for ((i = 0; i < $2; i++)); do alive "$1" || return 0; sleep 0.1; done
  ! alive "$1"
}

root=$(mktemp -d "${TMPDIR:-/tmp}/velora-demo-XXXXXX")
port=$(free_port) || die "no free loopback port"
ntp_port=$(free_port udp) || die "no free loopback port"
user="box-$(random_hex 4)"
pass=$(random_hex 15)  # the box uses at most 31 characters of its password

names=() pids=() filters=()
stopping=0

stop_all() {
  [ "$stopping" -eq 1 ] && return
  stopping=1
  trap '' INT TERM
  local i
  echo
  say "stopping"
  # The launcher first: it stops the service (SIGINT, SIGKILL after 2 s) and ends.
  for i in "${!names[@]}"; do
    [ "${names[$i]}" = box ] || continue
    kill -INT "${pids[$i]}" 2>/dev/null || true
    wait_gone "${pids[$i]}" 40 || true
  done
  for i in "${!names[@]}"; do
    [ "${names[$i]}" = box ] && continue
    kill -TERM "${pids[$i]}" 2>/dev/null || true
  done
  for i in "${!pids[@]}"; do wait_gone "${pids[$i]}" 30 || true; done
  # Whatever is left in their process groups (the service, a shell command of it) goes too.
  for i in "${!pids[@]}"; do kill -KILL -- "-${pids[$i]}" 2>/dev/null || true; done
  wait "${pids[@]}" "${filters[@]}" 2>/dev/null || true
  say "sandbox kept at $root"
  local logs
  logs=$(find "$root/iot/log" -type f -name '*.log' 2>/dev/null | sort)
  if [ -n "$logs" ]; then
    say "service logs:"
    printf '%s\n' "$logs" | sed 's/^/demo:   /'
  else
    say "service logs will be under $root/iot/log/<day>/<hour>.log"
  fi
}
trap 'stop_all; exit 0' INT TERM
trap 'stop_all' EXIT

# start NAME COMMAND...: in a session of its own (so the terminal's Ctrl-C reaches only this
# script, which stops everything in order), its output prefixed with "[NAME] ".
start() {
  local name=$1 fifo="$root/demo/$1.fifo"
  shift
  mkfifo "$fifo"
  # The service ends many lines with "\r" alone: each becomes a line of its own.
  (trap '' INT; exec sed -u -e 's/\r$//' -e "s/\r/\n[$name] /g" -e "s/^/[$name] /" <"$fifo") &
  filters+=($!)
  setsid "$@" >"$fifo" 2>&1 </dev/null &
  names+=("$name")
  pids+=($!)
}

mkdir -p "$root/broker" "$root/demo" "$root/ntp"
mosquitto_passwd -c -b "$root/broker/passwd" "$user" "$pass" >/dev/null
# `user`: started as root, mosquitto would switch to its own user, who cannot read this sandbox.
cat >"$root/broker/mosquitto.conf" <<EOF
listener $port 127.0.0.1
allow_anonymous false
password_file $root/broker/passwd
persistence false
log_dest stdout
user $(id -un)
EOF

# A time server on loopback that serves this machine's clock and never sets it (-x).
cat >"$root/ntp/chrony.conf" <<EOF
port $ntp_port
bindaddress 127.0.0.1
allow 127.0.0.1
local stratum 8
cmdport 0
pidfile $root/ntp/chronyd.pid
driftfile $root/ntp/chrony.drift
EOF

# For `velora-cloud` in a second terminal: `. $root/cloud.env` (readable by this user only).
(umask 077; printf 'export VELORA_BROKER=127.0.0.1:%s VELORA_USER=%s VELORA_PASS=%s\n' "$port" "$user" "$pass" >"$root/cloud.env")

say "sandbox $root, broker 127.0.0.1:$port, time server 127.0.0.1:$ntp_port${VELORA_TIME_SCALE:+, time scale $VELORA_TIME_SCALE}"
# Line-buffered, or its log would show up only when it ends.
linebuf=()
command -v stdbuf >/dev/null && linebuf=(stdbuf -oL)
start broker "${linebuf[@]}" "$mosquitto" -c "$root/broker/mosquitto.conf"
for _ in $(seq 50); do port_open "$port" && break; sleep 0.1; done
port_open "$port" || die "the broker did not open port $port"

start ntp "$chronyd" -d -x -u "$(id -un)" -f "$root/ntp/chrony.conf"
start sim "$build/velora-sim" run --root "$root" --broker-port "$port" --broker-host 127.0.0.1 \
  --user "$user" --pass "$pass" --lib "$build/libVelora.so" --ntp "127.0.0.1:$ntp_port"
for _ in $(seq 100); do [ -S "$root/sim/ctl.sock" ] && break; sleep 0.1; done
[ -S "$root/sim/ctl.sock" ] || die "velora-sim did not come up"

start box "$build/velora-launcher" --root "$root"
# Every record the box publishes, decoded, as the cloud sees it.
VELORA_BROKER="127.0.0.1:$port" VELORA_USER="$user" VELORA_PASS="$pass" start cloud "$build/velora-cloud" watch
say "running; Ctrl-C stops everything"
say "in another terminal: . $root/cloud.env && $build/velora-cloud watch   (or: $build/velora-sim ctl --root $root help)"

# Until Ctrl-C, or until one of them ends on its own (a power-off, a crash).
wait -n "${pids[@]}" || true
for i in "${!pids[@]}"; do
  alive "${pids[$i]}" || say "${names[$i]} has ended"
done
stop_all
trap - EXIT
