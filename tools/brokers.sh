# The box's broker, of any kind, for the demo, the benches and the system tests (sourced after
# tools/world.sh, not run). A broker lives in one folder: its configuration, data, logs, Erlang
# cookie and DIR/broker.pids (one pid per line of every broker process, for CPU and RSS figures).
# Nothing of the machine is used or changed: every port is a free loopback port, a RabbitMQ node has
# its own node name, epmd port, cookie and folders, and world_broker_stop ends all of it.
#
#   world_broker_start KIND DIR PORT ACCOUNTS_FILE   KIND mosquitto|rabbitmq|rabbitmq-cluster
#   world_broker_stop DIR [SIGNAL]                   (KILL: lost at once, as to the network)
#   world_broker_kill_node DIR I                      (cluster: SIGKILL node I, 1..3)
#   world_broker_start_node DIR I                     (cluster: node I again; it rejoins)
#
# ACCOUNTS_FILE: lines `USER PASS FILTER...`; each account may publish and subscribe on its MQTT
# topic filters only; a filter written `!FILTER` is refused even inside the others (RabbitMQ only). The file is read, never echoed: passwords stay off command lines and logs.
# WORLD_BROKER_OWNER=PID (optional): the broker is ended once that process is gone, so a test that
# dies cannot leave a broker behind. WORLD_BROKER_VERBOSE=1: mosquitto logs every packet.
# shellcheck shell=bash

world_brokers_dir() { cd "$(dirname "${BASH_SOURCE[0]}")" && pwd; }
WORLD_BROKERS_TOOLS=$(world_brokers_dir)
world_rabbitmq_bin() { echo /usr/lib/rabbitmq/bin; }
world_haproxy() { command -v haproxy || command -v /usr/sbin/haproxy; }

# world_broker_accepts PORT ACCOUNTS_FILE [TENTHS]: until an MQTT CONNECT of the file's first
# account is accepted (CONNACK 0) on 127.0.0.1:PORT (default 10 s).
world_broker_accepts() {
  python3 "$WORLD_BROKERS_TOOLS/mqtt_probe.py" connect "$1" "$2" "${3:-100}"
}

world_broker_start() {
  local kind=$1 dir=$2 port=$3 accounts=$4
  [ -n "$kind" ] && [ -n "$dir" ] && [ -n "$port" ] && [ -r "$accounts" ] ||
    { echo "usage: world_broker_start KIND DIR PORT ACCOUNTS_FILE" >&2; return 1; }
  world_need python3 || return 1
  mkdir -p "$dir" && dir=$(cd "$dir" && pwd) || return 1
  : >"$dir/broker.pids"
  printf '%s\n' "$kind" >"$dir/kind"
  case $kind in
    mosquitto) world_mosquitto_start "$dir" "$port" "$accounts" ;;
    rabbitmq) world_rabbitmq_start "$dir" "$port" "$accounts" 1 ;;
    rabbitmq-cluster) world_rabbitmq_start "$dir" "$port" "$accounts" 3 ;;
    *) echo "unknown broker kind '$kind' (mosquitto, rabbitmq or rabbitmq-cluster)" >&2; return 1 ;;
  esac || { world_broker_stop "$dir"; return 1; }
  world_broker_guard "$dir"
}

# A watcher that stops the broker once WORLD_BROKER_OWNER has ended; stopped with it.
world_broker_guard() {
  local dir=$1 owner=${WORLD_BROKER_OWNER:-}
  [ -n "$owner" ] || return 0
  setsid bash -c '
    . "$1/world.sh"; . "$1/brokers.sh"
    while kill -0 "$2" 2>/dev/null && [ -e "$3/guard.pid" ]; do sleep 1; done
    [ -e "$3/guard.pid" ] && { rm -f "$3/guard.pid"; world_broker_stop "$3"; }
  ' guard "$WORLD_BROKERS_TOOLS" "$owner" "$dir" </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/guard.pid"
}

# --- mosquitto ---

world_mosquitto_start() {
  local dir=$1 port=$2 accounts=$3 program
  program=$(world_mosquitto) || { echo "mosquitto is not installed" >&2; return 1; }
  world_need mosquitto_passwd || return 1
  # The password file from the accounts, hashed in place (-U), so no password is on a command line.
  (umask 077 && awk 'NF >= 2 { print $1 ":" $2 }' "$accounts" >"$dir/passwd") || return 1
  mosquitto_passwd -U "$dir/passwd" >/dev/null 2>&1 || { echo "mosquitto_passwd failed" >&2; return 1; }
  awk 'NF >= 2 { for (i = 3; i <= NF; i++) if ($i ~ /^!/) exit 1 }' "$accounts" ||
    { echo "mosquitto's ACL file cannot refuse a subscription (!FILTER)" >&2; return 1; }
  awk 'NF >= 2 { print "user " $1; for (i = 3; i <= NF; i++) print "topic readwrite " $i; print "" }' \
    "$accounts" >"$dir/acl"
  world_mosquitto_conf "$dir" "$port"
  # Every packet, into a file written line by line (a redirected stdout is not), for tests that read it.
  [ "${WORLD_BROKER_VERBOSE:-}" = 1 ] &&
    sed -i "s|^log_dest stdout\$|log_type all\nlog_dest file $dir/mosquitto.log|" "$dir/mosquitto.conf"
  setsid "$program" -c "$dir/mosquitto.conf" </dev/null >"$dir/broker.log" 2>&1 &
  echo $! >>"$dir/broker.pids"
  world_broker_accepts "$port" "$accounts" 50 ||
    { echo "mosquitto did not accept the first account on port $port: $(tail -n 5 "$dir/broker.log")" >&2; return 1; }
}

# --- RabbitMQ ---

# The node's environment: everything under DIR, nothing from /etc/rabbitmq or ~/.erlang.cookie.
world_rabbitmq_env() {
  local dir=$1 i=$2
  # shellcheck disable=SC1091
  . "$dir/ports.env"
  local n="$dir/node$i" amqp dist mqtt
  eval "amqp=\$AMQP_$i dist=\$DIST_$i mqtt=\$MQTT_$i"
  export HOME=$dir/home
  export ERL_EPMD_PORT=$EPMD ERL_EPMD_ADDRESS=127.0.0.1
  export RABBITMQ_NODENAME=$NAME_PREFIX-$i@localhost
  export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 RABBITMQ_NODE_PORT=$amqp RABBITMQ_DIST_PORT=$dist
  export RABBITMQ_CTL_DIST_PORT_MIN=$CTL_MIN RABBITMQ_CTL_DIST_PORT_MAX=$CTL_MAX
  export RABBITMQ_CONF_ENV_FILE=$dir/rabbitmq-env.conf
  export RABBITMQ_CONFIG_FILE=$n/rabbitmq.conf
  export RABBITMQ_ADVANCED_CONFIG_FILE=$n/advanced.config
  export RABBITMQ_ENABLED_PLUGINS_FILE=$dir/enabled_plugins
  export RABBITMQ_MNESIA_BASE=$n/mnesia RABBITMQ_LOG_BASE=$n/log
  export RABBITMQ_PID_FILE=$n/rabbitmq.pid RABBITMQ_PLUGINS_EXPAND_DIR=$n/plugins-expand
  export RABBITMQ_FEATURE_FLAGS_FILE=$n/feature_flags RABBITMQ_QUORUM_DIR=$n/quorum RABBITMQ_STREAM_DIR=$n/stream
  export RABBITMQ_ALLOW_INPUT=1  # erl is exec'd: the pid started is the node's own
  export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-noinput -kernel inet_dist_use_interface {127,0,0,1}"
  export RABBITMQ_MQTT_PORT=$mqtt
}

world_rabbitmq_start() {
  local dir=$1 port=$2 accounts=$3 nodes=$4 i
  [ -x "$(world_rabbitmq_bin)/rabbitmq-server" ] || { echo "rabbitmq-server is not installed" >&2; return 1; }
  if [ "$nodes" -gt 1 ]; then world_haproxy >/dev/null || { echo "haproxy is not installed" >&2; return 1; }; fi
  mkdir -p "$dir/home"
  rm -f "$dir/home/.erlang.cookie"
  (umask 077 && world_random_hex 20 >"$dir/home/.erlang.cookie") || return 1
  chmod 400 "$dir/home/.erlang.cookie"
  : >"$dir/rabbitmq-env.conf"
  echo '[rabbitmq_mqtt].' >"$dir/enabled_plugins"
  {
    echo "NODES=$nodes"
    echo "NAME_PREFIX=velora-$(world_random_hex 4)"
    echo "FRONT=$port"
    echo "EPMD=$(world_free_port)"
    local ctl
    ctl=$(world_free_port)
    echo "CTL_MIN=$ctl CTL_MAX=$ctl"
    for ((i = 1; i <= nodes; i++)); do
      if [ "$nodes" = 1 ]; then echo "MQTT_$i=$port"; else echo "MQTT_$i=$(world_free_port)"; fi
      echo "AMQP_$i=$(world_free_port)"
      echo "DIST_$i=$(world_free_port)"
    done
  } >"$dir/ports.env"
  python3 "$WORLD_BROKERS_TOOLS/mqtt_probe.py" definitions "$accounts" >"$dir/definitions.json" || return 1
  chmod 600 "$dir/definitions.json"
  # One epmd for the nodes of this broker, on its own port, started here so that its pid is known.
  # shellcheck disable=SC1091
  . "$dir/ports.env"
  setsid epmd -port "$EPMD" -address 127.0.0.1 </dev/null >"$dir/epmd.log" 2>&1 &
  echo $! >"$dir/epmd.pid"
  world_wait_port "$EPMD" 50 || { echo "epmd did not start on port $EPMD" >&2; return 1; }
  for ((i = 1; i <= nodes; i++)); do world_rabbitmq_node_files "$dir" "$i" || return 1; done
  # One node after the other: nodes that boot together may each start the MQTT plugin's client-id
  # registry of their own and then refuse every connect ("client ID registration timed out").
  # A cold node takes several seconds; a loaded machine more.
  local m
  for ((i = 1; i <= nodes; i++)); do
    world_rabbitmq_node_run "$dir" "$i" || return 1
    world_rabbitmq_pids "$dir"
    eval "m=\$MQTT_$i"
    world_broker_accepts "$m" "$accounts" 1200 ||
      { echo "RabbitMQ node $i did not accept the first account on port $m; see $dir/node$i/log" >&2; return 1; }
  done
  if [ "$nodes" -gt 1 ]; then
    world_rabbitmq_clustered "$dir" || return 1
    world_haproxy_start "$dir" || return 1
    world_rabbitmq_pids "$dir"
    world_broker_accepts "$port" "$accounts" 100 || { echo "the balancer on port $port passes no MQTT connect" >&2; return 1; }
  fi
}

world_rabbitmq_node_files() {
  local dir=$1 i=$2 n=$1/node$2 j
  # shellcheck disable=SC1091
  . "$dir/ports.env"
  local mqtt amqp
  eval "mqtt=\$MQTT_$i amqp=\$AMQP_$i"
  mkdir -p "$n/mnesia" "$n/log"
  {
    echo "listeners.tcp.default = 127.0.0.1:$amqp"
    echo "mqtt.listeners.tcp.default = 127.0.0.1:$mqtt"
    echo "mqtt.allow_anonymous = false"
    echo "mqtt.vhost = /"
    echo "mqtt.exchange = amq.topic"
    # The same as mosquitto's set_tcp_nodelay: a small SUBACK is not held back by Nagle.
    echo "mqtt.tcp_listen_options.nodelay = true"
    echo "load_definitions = $dir/definitions.json"
    echo "log.file.level = info"
    echo "log.console = false"
    echo "management_agent.disable_metrics_collector = true"
    if [ "$NODES" -gt 1 ]; then
      # Sessions that outlive a connection (clean session off) keep their queue on all nodes.
      echo "mqtt.durable_queue_type = quorum"
      echo "cluster_formation.peer_discovery_backend = classic_config"
      for ((j = 1; j <= NODES; j++)); do echo "cluster_formation.classic_config.nodes.$j = $NAME_PREFIX-$j@localhost"; done
      echo "cluster_partition_handling = pause_minority"
    fi
  } >"$n/rabbitmq.conf"
  echo '[].' >"$n/advanced.config"
}

world_rabbitmq_node_run() {
  local dir=$1 i=$2
  (
    world_rabbitmq_env "$dir" "$i"
    cd "$dir/node$i" || exit 1
    setsid "$(world_rabbitmq_bin)/rabbitmq-server" </dev/null >"$dir/node$i/console.log" 2>&1 &
    echo $! >"$dir/node$i/node.pid"
  )
}

# The balancer in front of the nodes: one address for the boxes, as a deployment has. A node that
# dies takes its sessions with it (its sockets are reset); the boxes' next connect goes to a live one.
world_haproxy_start() {
  local dir=$1 i m
  # shellcheck disable=SC1091
  . "$dir/ports.env"
  {
    echo "global"
    echo "  maxconn 4000"
    echo "defaults"
    echo "  mode tcp"
    echo "  timeout connect 2s"
    echo "  timeout check 3s"
    # Longer than a box's keep-alive and a half (MqttPing is up to 300 s), so no idle session is cut.
    echo "  timeout client 15m"
    echo "  timeout server 15m"
    echo "  retries 2"
    echo "  option redispatch"
    echo "frontend mqtt"
    echo "  bind 127.0.0.1:$FRONT"
    echo "  default_backend nodes"
    echo "backend nodes"
    echo "  balance leastconn"
    for ((i = 1; i <= NODES; i++)); do
      eval "m=\$MQTT_$i"
      # A killed node refuses at once and is down after three checks; a node merely slow on a loaded
      # machine gets 3 s a check before its live sessions are cut.
      echo "  server node$i 127.0.0.1:$m check inter 1s fall 3 rise 2 on-marked-down shutdown-sessions"
    done
  } >"$dir/haproxy.cfg"
  setsid "$(world_haproxy)" -db -f "$dir/haproxy.cfg" </dev/null >"$dir/haproxy.log" 2>&1 &
  echo $! >"$dir/haproxy.pid"
  world_wait_port "$FRONT" 50 || { echo "haproxy did not listen on $FRONT: $(tail -n 5 "$dir/haproxy.log")" >&2; return 1; }
}

# DIR/broker.pids from the pid files of the nodes and of the balancer.
world_rabbitmq_pids() {
  local dir=$1 f
  : >"$dir/broker.pids.new"
  for f in "$dir"/node*/node.pid "$dir/haproxy.pid"; do [ -s "$f" ] && cat "$f" >>"$dir/broker.pids.new"; done
  mv "$dir/broker.pids.new" "$dir/broker.pids"
}

# rabbitmqctl against node I of DIR.
world_rabbitmqctl() {
  local dir=$1 i=$2
  shift 2
  (world_rabbitmq_env "$dir" "$i" && "$(world_rabbitmq_bin)/rabbitmqctl" -n "$RABBITMQ_NODENAME" "$@")
}

# Until node 1 lists every node of DIR as running (default 60 s).
world_rabbitmq_clustered() {
  local dir=$1 t running
  # shellcheck disable=SC1091
  . "$dir/ports.env"
  for ((t = 0; t < ${2:-60}; t++)); do
    running=$(world_rabbitmqctl "$dir" 1 cluster_status --formatter json 2>/dev/null |
      python3 -c 'import json, sys; print(len(json.load(sys.stdin).get("running_nodes", [])))' 2>/dev/null)
    [ "$running" = "$NODES" ] && return 0
    sleep 1
  done
  echo "the cluster in $dir did not gather its $NODES nodes (running: ${running:-none})" >&2
  return 1
}

world_broker_kill_node() {
  local dir=$1 i=$2 pid
  pid=$(cat "$dir/node$i/node.pid" 2>/dev/null) || { echo "no node $i in $dir" >&2; return 1; }
  kill -KILL "$pid" 2>/dev/null
  world_wait_gone "$pid" 100
}

world_broker_start_node() {
  local dir=$1 i=$2 mqtt
  [ -d "$dir/node$i" ] || { echo "no node $i in $dir" >&2; return 1; }
  world_rabbitmq_node_run "$dir" "$i" || return 1
  world_rabbitmq_pids "$dir"
  # shellcheck disable=SC1091
  . "$dir/ports.env"
  eval "mqtt=\$MQTT_$i"
  world_wait_port "$mqtt" 1200 || { echo "node $i did not come back" >&2; return 1; }
  [ "$NODES" -gt 1 ] && world_rabbitmq_clustered "$dir"
  return 0
}

# Every process of DIR: SIGNAL (default TERM), a grace of 3 s, then KILL; waited for.
world_broker_stop() {
  local dir=$1 sig=${2:-TERM} pid pids=() f
  [ -d "$dir" ] || return 0
  rm -f "$dir/guard.pid"
  for f in "$dir/broker.pids" "$dir"/node*/node.pid "$dir/haproxy.pid" "$dir/epmd.pid"; do
    [ -s "$f" ] || continue
    while read -r pid; do [ -n "$pid" ] && pids+=("$pid"); done <"$f"
  done
  # The erl helpers of a node (erl_child_setup, inet_gethost) end with it.
  for pid in "${pids[@]}"; do kill -"$sig" "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do world_wait_gone "$pid" 30 || kill -KILL "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do world_wait_gone "$pid" 50; done
  rm -f "$dir"/node*/node.pid "$dir/haproxy.pid" "$dir/epmd.pid"
  : >"$dir/broker.pids"
}

# The first node of DIR that runs.
world_rabbitmq_live_node() {
  local i
  for i in 1 2 3; do
    [ -s "$1/node$i/node.pid" ] && world_alive "$(cat "$1/node$i/node.pid")" && { echo "$i"; return 0; }
  done
  echo 1
}

# world_broker_subscriptions DIR: `CLIENT FILTER` per subscription the broker holds now (RabbitMQ:
# its bindings on amq.topic, the AMQP keys written back as MQTT filters).
world_broker_subscriptions() {
  local dir=$1
  [ "$(cat "$dir/kind" 2>/dev/null)" != mosquitto ] || { echo "mosquitto lists no subscriptions; read its log" >&2; return 1; }
  world_rabbitmqctl "$dir" "$(world_rabbitmq_live_node "$dir")" list_bindings source_name destination_name routing_key --formatter json -q |
    python3 -c '
import json, re, sys
for b in json.load(sys.stdin):
    m = re.fullmatch(r"mqtt-subscription-(.*)qos[012]", b.get("destination_name", ""))
    if b.get("source_name") == "amq.topic" and m:
        key = b["routing_key"]
        words = ["+" if w == "*" else w.replace("/", ".") for w in key.split(".")]
        print(m.group(1), "/".join(words))
'
}

# world_broker_logins DIR: the user of each MQTT connection the broker holds now (RabbitMQ).
world_broker_logins() {
  local dir=$1
  [ "$(cat "$dir/kind" 2>/dev/null)" != mosquitto ] || { echo "mosquitto lists no connections; read its log" >&2; return 1; }
  world_rabbitmqctl "$dir" "$(world_rabbitmq_live_node "$dir")" list_mqtt_connections user --formatter json -q |
    python3 -c 'import json, sys; [print(c["user"]) for c in json.load(sys.stdin)]'
}

# world_broker_publish PORT ACCOUNTS_FILE TOPIC PAYLOAD: one QoS 1 message as the file's first
# account; 0 once the broker acknowledged it.
world_broker_publish() {
  python3 "$WORLD_BROKERS_TOOLS/mqtt_probe.py" publish "$@"
}

# world_broker_client_node DIR CLIENT: the number of the cluster node that holds CLIENT's session
# (the node of its subscription queue).
world_broker_client_node() {
  local dir=$1 client=$2 i
  # shellcheck disable=SC1091
  . "$dir/ports.env" || return 1
  for ((i = 1; i <= NODES; i++)); do
    [ -s "$dir/node$i/node.pid" ] && world_alive "$(cat "$dir/node$i/node.pid")" || continue
    if world_rabbitmqctl "$dir" "$i" list_queues name --local -q --no-table-headers 2>/dev/null |
      grep -qx "mqtt-subscription-${client}qos[012]"; then
      echo "$i"
      return 0
    fi
  done
  return 1
}

# world_broker_node_port DIR I: the MQTT port of cluster node I itself, past the balancer.
world_broker_node_port() {
  local m
  # shellcheck disable=SC1091
  . "$1/ports.env" || return 1
  eval "m=\${MQTT_$2:-}"
  [ -n "$m" ] && echo "$m"
}
