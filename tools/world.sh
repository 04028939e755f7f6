# The pieces of a box's world on this machine, for the demo and the benches (sourced, not run):
# a private mosquitto with a password file and an ACL, a chrony time server on loopback that never
# sets this machine's clock, velora-sim and velora-launcher on a sandbox. Every name starts with
# world_; a function that fails prints why on stderr and returns 1, the caller decides what ends.
# shellcheck shell=bash

# The programs' paths; nothing printed when they are missing.
world_mosquitto() { command -v mosquitto || command -v /usr/sbin/mosquitto; }
world_chronyd() { command -v chronyd || command -v /usr/sbin/chronyd; }

# world_need COMMAND...: each is on the PATH.
world_need() {
  local c
  for c in "$@"; do command -v "$c" >/dev/null || { echo "$c is not installed" >&2; return 1; }; done
}

# world_built BUILD FILE...: each was built.
world_built() {
  local f
  for f in "${@:2}"; do [ -e "$1/$f" ] || { echo "$1/$f is missing; build it first" >&2; return 1; }; done
}

world_random_hex() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }

# world_free_port [udp]: a loopback port nothing listens on.
world_free_port() {
  if command -v python3 >/dev/null; then
    python3 -c 'import socket, sys; s = socket.socket(type=socket.SOCK_DGRAM if sys.argv[1:] == ["udp"] else socket.SOCK_STREAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' "$@"
    return
  fi
  local port
  for _ in $(seq 200); do
    port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return 0; }
  done
  echo "no free loopback port" >&2
  return 1
}

world_port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# world_wait_port PORT [TENTHS]: until something listens on it (default 5 s).
world_wait_port() {
  local i
  for ((i = 0; i < ${2:-50}; i++)); do world_port_open "$1" && return 0; sleep 0.1; done
  world_port_open "$1"
}

# Running, and not merely a zombie waiting to be reaped.
world_alive() { [ -e "/proc/$1" ] && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null; }

# world_wait_gone PID TENTHS: until the process has ended.
world_wait_gone() {
  local i
  for ((i = 0; i < $2; i++)); do world_alive "$1" || return 0; sleep 0.1; done
  ! world_alive "$1"
}

# world_mosquitto_conf DIR PORT: mosquitto's configuration in DIR, on loopback PORT, with the password
# file DIR/passwd and the ACL DIR/acl; it logs to its standard output.
world_mosquitto_conf() {
  local dir=$1 port=$2
  # `user`: started as root, mosquitto would switch to its own user, who cannot read this sandbox.
  # set_tcp_nodelay: without it Nagle holds a small packet (the last SUBACK of the box's four) until
  # the peer's delayed ACK.
  cat >"$dir/mosquitto.conf" <<EOF
listener $port 127.0.0.1
allow_anonymous false
password_file $dir/passwd
acl_file $dir/acl
persistence false
set_tcp_nodelay true
log_dest stdout
user $(id -un)
EOF
}

# world_broker_files DIR PORT USER PASS: the password file, the ACL (the one user, on the box's
# topics only) and the broker's configuration in DIR; the broker runs with `mosquitto -c DIR/mosquitto.conf`
# and logs to its standard output.
world_broker_files() {
  local dir=$1 port=$2 user=$3 pass=$4
  mkdir -p "$dir"
  mosquitto_passwd -c -b "$dir/passwd" "$user" "$pass" >/dev/null || { echo "mosquitto_passwd failed" >&2; return 1; }
  printf 'user %s\ntopic readwrite zq/ebike/devices/#\n' "$user" >"$dir/acl"
  world_mosquitto_conf "$dir" "$port"
}

# world_tls_files DIR: a throw-away CA (ca.pem), the broker's certificate for 127.0.0.1 and localhost
# (server.pem, server.key) and a device certificate of the same CA (device.pem, device.key, 0600).
world_tls_files() {
  local dir=$1 ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
  mkdir -p "$dir"
  (
    umask 077
    openssl req -x509 "${ec[@]}" -keyout "$dir/ca.key" -out "$dir/ca.pem" -subj /CN=velora-test-ca -days 30 &&
      printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$dir/server.ext" &&
      printf 'basicConstraints=CA:FALSE\n' >"$dir/device.ext" &&
      for name in server device; do
        openssl req "${ec[@]}" -keyout "$dir/$name.key" -out "$dir/$name.csr" -subj "/CN=$name" &&
          openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 30 \
            -extfile "$dir/$name.ext" -out "$dir/$name.pem" || exit 1
      done
  ) >/dev/null 2>&1 || { echo "openssl could not make the test certificates" >&2; return 1; }
  chmod 644 "$dir/ca.pem" "$dir/server.pem" "$dir/device.pem"
}

# world_broker_tls_listener DIR PORT TLSDIR: a TLS listener on PORT beside the plain one of the
# broker in DIR, with the certificates of world_tls_files TLSDIR; the same accounts and ACL.
world_broker_tls_listener() {
  local dir=$1 port=$2 tls=$3
  printf 'listener %s 127.0.0.1\ncafile %s\ncertfile %s\nkeyfile %s\n' "$port" "$tls/ca.pem" "$tls/server.pem" \
    "$tls/server.key" >>"$dir/mosquitto.conf"
}

# world_timeserver_files DIR PORT: a chrony configuration in DIR that serves this machine's clock on
# loopback; run it as `chronyd -d -x -u USER -f DIR/chrony.conf` (-x: never set the clock).
world_timeserver_files() {
  local dir=$1 port=$2
  mkdir -p "$dir"
  cat >"$dir/chrony.conf" <<EOF
port $port
bindaddress 127.0.0.1
allow 127.0.0.1
local stratum 8
cmdport 0
pidfile $dir/chronyd.pid
driftfile $dir/chrony.drift
EOF
}

# world_wait_sim ROOT [TENTHS]: until velora-sim has opened its control socket (default 10 s).
world_wait_sim() {
  local i
  for ((i = 0; i < ${2:-100}; i++)); do [ -S "$1/sim/ctl.sock" ] && return 0; sleep 0.1; done
  [ -S "$1/sim/ctl.sock" ]
}

# world_launcher_child PID [TENTHS]: the service velora-launcher PID started (default 10 s).
world_launcher_child() {
  local i child
  for ((i = 0; i < ${2:-100}; i++)); do
    child=$(pgrep -P "$1" | head -n1 || true)
    [ -n "$child" ] && { echo "$child"; return 0; }
    sleep 0.1
  done
  return 1
}
