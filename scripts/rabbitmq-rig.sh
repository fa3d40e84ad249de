#!/usr/bin/env bash
# An isolated RabbitMQ broker for tests, living entirely in one folder.
#
#   scripts/rabbitmq-rig.sh start DIR      start a broker under DIR and wait until it answers
#   scripts/rabbitmq-rig.sh stop DIR       stop it (exit 0 if it is not running)
#   scripts/rabbitmq-rig.sh restart DIR    start the broker stopped last in DIR again: the
#                                          same node and ports, its database kept, so
#                                          durable queues and persistent messages survive
#   scripts/rabbitmq-rig.sh ctl DIR ARGS   run rabbitmqctl ARGS against that broker
#   scripts/rabbitmq-rig.sh env DIR        print DIR/broker.env
#
# A cluster of N nodes (2 to 9) joined under DIR, each node in DIR/nodeK (K from 1):
#   scripts/rabbitmq-rig.sh cluster DIR N  start N nodes, join them into one cluster and
#                                          make the vhost of DIR/cluster.env (RIG_VHOST),
#                                          whose default queue type is quorum
#   scripts/rabbitmq-rig.sh kill DIR K     SIGKILL node K's Erlang VM, by its recorded pid
#   scripts/rabbitmq-rig.sh stop DIR K     stop node K cleanly (TERM)
#   scripts/rabbitmq-rig.sh start DIR K    start node K again: its node name, ports and
#                                          database, so it rejoins the cluster. Start every
#                                          stopped node at once (in parallel): a clustered
#                                          node waits for its peers' tables before it opens
#   scripts/rabbitmq-rig.sh stop DIR       stop every node and the cluster's epmd
#   ctl DIR/nodeK and env DIR/nodeK work on a node as on a single broker.
# The nodes share one cookie and one epmd on a port of the cluster's own.
#
# DIR/cluster.env: RIG_NODES (the count) RIG_HOST RIG_EPMD_PORT RIG_VHOST RIG_AMQP_PORTS
# (space separated, node 1 first) RIG_URLS (one amqp:// URL per node on RIG_VHOST, as
# guest, space separated).
#
# The broker's node name, every port (AMQP, AMQPS, Erlang distribution, its own epmd), its
# database, logs, configuration, HOME and cookie are private to DIR, so several rigs run
# side by side. Everything listens on loopback only. The amqps listener serves
# DIR/../ca/server.pem (made by test-ca.sh when missing); it asks for a client certificate
# and checks any it gets against the test CA, but does not require one.
#
# DIR/broker.env holds plain KEY=VALUE lines, one per line, values unquoted:
#   RIG_NODE RIG_HOST RIG_AMQP_PORT RIG_AMQPS_PORT RIG_DIST_PORT RIG_EPMD_PORT RIG_HOME
#   RIG_BROKER_DIR RIG_CA_DIR RIG_CA_FILE RIG_SCRIPT RIG_BROKER_PID RIG_LOG
set -euo pipefail

SCRIPT=$(realpath "${BASH_SOURCE[0]}")
SCRIPTS_DIR=$(dirname "$SCRIPT")
readonly SCRIPT SCRIPTS_DIR
readonly RABBITMQ_BIN=/usr/lib/rabbitmq/bin
readonly HOST=127.0.0.1
readonly START_ATTEMPTS=3
readonly START_SECONDS=100
readonly STOP_SECONDS=30
readonly RIG_NAME=rabbitmq-rig
# shellcheck source-path=SCRIPTDIR source=rig-common.sh
source "$SCRIPTS_DIR/rig-common.sh"

usage() {
  echo "usage: $0 start|stop|restart|env DIR  or  $0 ctl DIR RABBITMQCTL-ARGS..." >&2
  echo "       $0 cluster DIR N  or  $0 kill|stop|start DIR K" >&2
  exit 2
}

# Set by the cluster's commands: its nodes share the cluster's epmd instead of each
# starting one of its own.
shared_epmd=0

# --- the folder -----------------------------------------------------------------------

write_cookie() {  # a fresh cookie before anything starts, so server and CLI share it
  local cookie=$1/.erlang.cookie
  rm -f "$cookie"
  (umask 077 && openssl rand -hex 20 | tr 0-9a-f A-P >"$cookie")
  chmod 400 "$cookie"
}

write_broker_config() {  # write_broker_config DIR CA_DIR AMQP_PORT AMQPS_PORT
  cat >"$1/rabbitmq.conf" <<EOF
listeners.tcp.1 = $HOST:$3
listeners.ssl.1 = $HOST:$4
ssl_options.cacertfile = $2/ca.pem
ssl_options.certfile = $2/server.pem
ssl_options.keyfile = $2/server.key
ssl_options.verify = verify_peer
ssl_options.fail_if_no_peer_cert = false
loopback_users.guest = true
EOF
  echo '[].' >"$1/enabled_plugins"
  : >"$1/rabbitmq-env.conf"  # shadows the system-wide one
}

# Environment shared by the broker and every rabbitmqctl run against it.
export_cli_environment() {  # export_cli_environment DIR NODE HOME EPMD_PORT
  export HOME=$3
  export ERL_EPMD_PORT=$4 ERL_EPMD_ADDRESS=$HOST
  export RABBITMQ_NODENAME=$2
  export RABBITMQ_CONF_ENV_FILE=$1/rabbitmq-env.conf
  # Port 0: each CLI run takes any free port, so parallel runs never collide.
  export RABBITMQ_CTL_DIST_PORT_MIN=0 RABBITMQ_CTL_DIST_PORT_MAX=0
  export RABBITMQ_CTL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
}

export_broker_environment() {  # export_broker_environment DIR DIST_PORT
  export RABBITMQ_MNESIA_BASE=$1/mnesia RABBITMQ_LOG_BASE=$1/log
  export RABBITMQ_FEATURE_FLAGS_FILE=$1/feature_flags
  export RABBITMQ_ENABLED_PLUGINS_FILE=$1/enabled_plugins
  export RABBITMQ_CONFIG_FILE=$1/rabbitmq.conf
  export RABBITMQ_ADVANCED_CONFIG_FILE=$1/advanced.config
  export RABBITMQ_PID_FILE=$1/beam.pid.raw
  export RABBITMQ_DIST_PORT=$2
  export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
  # Under scripts/faketime-check.sh the broker keeps the real monotonic clock, as the C++
  # tests do: its timers (a delay queue's message TTL) then fire on time.
  [ -z "${FAKETIME:-}" ] || export FAKETIME_DONT_FAKE_MONOTONIC=1
}

# read_env DIR [FILE]: loads DIR/FILE (broker.env) into variables of the same names.
read_env() {
  local file=$1/${2:-broker.env} key value
  [[ -s $file ]] || fail "no rig to use in $1 (missing $file)"
  while IFS='=' read -r key value; do
    [[ $key =~ ^RIG_[A-Z_]+$ ]] && printf -v "$key" '%s' "$value"
  done <"$file"
  : "${RIG_NODE:?} ${RIG_HOME:?} ${RIG_EPMD_PORT:?} ${RIG_BROKER_DIR:?}"
}

# --- starting -------------------------------------------------------------------------

# Waits until both listeners answer an AMQP greeting and rabbitmqctl reaches the node;
# false as soon as the broker dies or the deadline (in $SECONDS) passes. Until the listener
# opens it only knocks on the port: a rabbitmqctl run costs a second of CPU, which a busy
# machine would take from the broker's own start.
await_broker() {  # await_broker DIR NODE AMQP_PORT AMQPS_PORT CA_FILE DEADLINE
  while ! (exec 3<>"/dev/tcp/$HOST/$3") 2>/dev/null; do
    recorded_pid "$1/launcher.pid" >/dev/null || return 1
    ((SECONDS < $6)) || return 1
    sleep 0.2
  done
  probe_listeners "$3" "$4" "$5" &&
    "$RABBITMQ_BIN/rabbitmqctl" -q -n "$2" await_startup --timeout $(($6 - SECONDS > 5 ? $6 - SECONDS : 5)) >/dev/null
}

# probe_listeners AMQP_PORT AMQPS_PORT CA_FILE: each port greets with connection.start,
# the TLS one with a certificate that verifies for localhost against the test CA.
probe_listeners() {
  python3 - "$HOST" "$@" <<'EOF'
import socket, ssl, sys
host, amqp_port, amqps_port, ca_file = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]

def greets(sock):
    sock.sendall(b"AMQP\x00\x00\x09\x01")
    frame = b""
    while len(frame) < 11:
        chunk = sock.recv(11 - len(frame))
        if not chunk:
            return False
        frame += chunk
    # method frame on channel 0, class 10 (connection) method 10 (start)
    return frame[0] == 1 and frame[1:3] == b"\x00\x00" and frame[7:11] == b"\x00\x0a\x00\x0a"

with socket.create_connection((host, amqp_port), timeout=10) as plain:
    if not greets(plain):
        sys.exit("amqp port %d did not greet" % amqp_port)
context = ssl.create_default_context(cafile=ca_file)
with socket.create_connection((host, amqps_port), timeout=10) as raw:
    with context.wrap_socket(raw, server_hostname="localhost") as tls:
        if not greets(tls):
            sys.exit("amqps port %d did not greet" % amqps_port)
EOF
}

write_env_file() {  # write_env_file DIR CA_DIR NODE AMQP AMQPS DIST EPMD
  local beam_pid
  beam_pid=$(recorded_pid "$1/broker.pid")
  cat >"$1/broker.env.tmp" <<EOF
RIG_NODE=$3
RIG_HOST=$HOST
RIG_AMQP_PORT=$4
RIG_AMQPS_PORT=$5
RIG_DIST_PORT=$6
RIG_EPMD_PORT=$7
RIG_HOME=$1/home
RIG_BROKER_DIR=$1
RIG_CA_DIR=$2
RIG_CA_FILE=$2/ca.pem
RIG_SCRIPT=$SCRIPT
RIG_BROKER_PID=$beam_pid
RIG_LOG=$1/log/$3.log
EOF
  mv "$1/broker.env.tmp" "$1/broker.env"
}

# One try at starting the broker on fresh ports; leaves nothing running when it fails.
start_attempt() {  # start_attempt DIR CA_DIR DEADLINE
  local dir=$1 ca_dir=$2 deadline=$3 node amqp_port amqps_port dist_port epmd_port
  node="rig-$$-$RANDOM@localhost"
  read -r amqp_port amqps_port dist_port epmd_port <<<"$(free_ports 4)"

  rm -rf "${dir:?}/mnesia" "${dir:?}/log" "${dir:?}/home" "$dir/feature_flags" "$dir"/*.pid "$dir/beam.pid.raw" "$dir/stopped.env"
  mkdir -p "$dir/home" "$dir/log" "$dir/mnesia"
  write_cookie "$dir/home"
  write_broker_config "$dir" "$ca_dir" "$amqp_port" "$amqps_port"
  launch "$dir" "$ca_dir" "$deadline" "$node" "$amqp_port" "$amqps_port" "$dist_port" "$epmd_port"
}

# Starts the node on the given ports with what DIR holds; leaves nothing running when it fails.
launch() {  # launch DIR CA_DIR DEADLINE NODE AMQP_PORT AMQPS_PORT DIST_PORT EPMD_PORT
  local dir=$1 ca_dir=$2 deadline=$3 node=$4 amqp_port=$5 amqps_port=$6 dist_port=$7 epmd_port=$8
  (
    export_cli_environment "$dir" "$node" "$dir/home" "$epmd_port"
    export_broker_environment "$dir" "$dist_port"
    cd "$dir"
    # A private epmd on its own port: started here, so stop can end it by pid.
    # 9>&-: the folder's lock must not outlive this script inside the processes it leaves.
    if ((shared_epmd == 0)); then
      setsid epmd -port "$epmd_port" -address "$HOST" </dev/null >>"$dir/log/epmd.log" 2>&1 9>&- &
      record_pid "$dir/epmd.pid" $!
    fi
    # setsid: the broker outlives this script and is out of reach of the caller's Ctrl-C.
    setsid "$RABBITMQ_BIN/rabbitmq-server" </dev/null >>"$dir/log/console.log" 2>&1 9>&- &
    record_pid "$dir/launcher.pid" $!
    await_broker "$dir" "$node" "$amqp_port" "$amqps_port" "$ca_dir/ca.pem" "$deadline"
  ) || {
    stop_broker "$dir"
    return 1
  }
  local beam_pid
  read -r beam_pid <"$dir/beam.pid.raw"
  record_pid "$dir/broker.pid" "$beam_pid"
  write_env_file "$dir" "$ca_dir" "$node" "$amqp_port" "$amqps_port" "$dist_port" "$epmd_port"
  echo "rabbitmq-rig: broker $node up: amqp $HOST:$amqp_port, amqps $HOST:$amqps_port"
}

start_broker() {
  local dir=$1 ca_dir attempt began=$SECONDS deadline=$((SECONDS + START_SECONDS))
  ca_dir=$(realpath -m "$dir/../ca")
  "$SCRIPTS_DIR/test-ca.sh" "$ca_dir"
  stop_broker "$dir"  # a rig left behind by an earlier run in this folder

  # Another attempt only helps when a port picked as free was taken before the broker
  # bound it; all attempts share one deadline.
  for ((attempt = 1; attempt <= START_ATTEMPTS && SECONDS < deadline; attempt++)); do
    if start_attempt "$dir" "$ca_dir" "$deadline"; then
      echo "rabbitmq-rig: started in $((SECONDS - began))s; settings in $dir/broker.env"
      return 0
    fi
    echo "rabbitmq-rig: start attempt $attempt failed" >&2
  done
  echo "rabbitmq-rig: last lines of the broker's logs in $dir/log:" >&2
  tail -n 30 "$dir"/log/*.log >&2 || true
  fail "the broker did not start"
}

# The same node on the same ports over the database it left: what a real broker restart
# looks like to its clients.
restart_broker() {
  local dir=$1 began=$SECONDS
  [[ ! -s $dir/broker.env ]] || fail "the rig in $dir is running; stop it first"
  read_env "$dir" stopped.env
  launch "$dir" "$RIG_CA_DIR" $((SECONDS + START_SECONDS)) "$RIG_NODE" "$RIG_AMQP_PORT" "$RIG_AMQPS_PORT" \
    "$RIG_DIST_PORT" "$RIG_EPMD_PORT" || {
    tail -n 30 "$dir"/log/*.log >&2 || true
    fail "the broker did not start again"
  }
  echo "rabbitmq-rig: started again in $((SECONDS - began))s; settings in $dir/broker.env"
}

# --- stopping -------------------------------------------------------------------------

# Ends the broker (it shuts down cleanly on TERM), the launcher and the epmd this rig
# started, each by its recorded pid.
stop_broker() {
  local dir=$1
  # Before broker.pid exists (a failed start), the broker's pid is only in its raw file.
  if [[ ! -s $dir/broker.pid && -s $dir/beam.pid.raw ]]; then
    local beam_pid
    read -r beam_pid <"$dir/beam.pid.raw" || true
    if [[ $beam_pid =~ ^[0-9]+$ ]]; then
      record_pid "$dir/broker.pid" "$beam_pid" || true
    fi
  fi
  end_recorded "$dir/broker.pid"
  end_recorded "$dir/launcher.pid"
  end_recorded "$dir/epmd.pid"
  # Kept for restart.
  if [[ -s $dir/broker.env ]]; then mv "$dir/broker.env" "$dir/stopped.env"; fi
  rm -f "$dir"/*.pid "$dir/beam.pid.raw"
}

# --- a cluster ------------------------------------------------------------------------

cluster_nodes() {  # the node folders of the cluster in DIR, node 1 first
  local count
  count=$(sed -n 's/^RIG_NODES=//p' "$1/cluster.layout" 2>/dev/null) || true
  [[ $count =~ ^[0-9]+$ ]] || fail "no cluster in $1"
  seq -f "$1/node%g" 1 "$count"
}

# Node K of the cluster: fresh ports, the cluster's cookie and epmd. Several tries only
# for a port taken between its pick and its bind.
start_cluster_node() {  # start_cluster_node DIR K EPMD_PORT DEADLINE
  local dir=$1/node$2 attempt node amqp_port amqps_port dist_port
  node="rig-$$-$2@localhost"
  for ((attempt = 1; attempt <= START_ATTEMPTS && SECONDS < $4; attempt++)); do
    read -r amqp_port amqps_port dist_port <<<"$(free_ports 3)"
    rm -rf "${dir:?}/mnesia" "${dir:?}/log" "$dir/feature_flags" "$dir"/*.pid "$dir/beam.pid.raw" "$dir/stopped.env"
    mkdir -p "$dir/log" "$dir/mnesia"
    rm -rf "${dir:?}/home" && ln -s "$1/home" "$dir/home"
    write_broker_config "$dir" "$1/../ca" "$amqp_port" "$amqps_port"
    launch "$dir" "$(realpath -m "$1/../ca")" "$4" "$node" "$amqp_port" "$amqps_port" "$dist_port" "$3" && return 0
    echo "rabbitmq-rig: node $2: start attempt $attempt failed" >&2
  done
  tail -n 30 "$dir"/log/*.log >&2 || true
  return 1
}

node_ctl() {  # node_ctl NODE_DIR ARGS...
  (
    read_env "$1"
    export_cli_environment "$RIG_BROKER_DIR" "$RIG_NODE" "$RIG_HOME" "$RIG_EPMD_PORT"
    "$RABBITMQ_BIN/rabbitmqctl" -q -n "$RIG_NODE" "${@:2}"
  )
}

start_cluster() {  # start_cluster DIR COUNT
  local dir=$1 count=$2 began=$SECONDS deadline=$((SECONDS + 2 * START_SECONDS)) epmd_port k
  "$SCRIPTS_DIR/test-ca.sh" "$(realpath -m "$dir/../ca")"
  [[ ! -s $dir/cluster.layout ]] || stop_cluster "$dir"
  rm -rf "${dir:?}/home" "$dir/cluster.env"
  mkdir -p "$dir/home" "$dir/log"
  write_cookie "$dir/home"
  epmd_port=$(free_ports 1)
  setsid epmd -port "$epmd_port" -address "$HOST" </dev/null >>"$dir/log/epmd.log" 2>&1 9>&- &
  record_pid "$dir/epmd.pid" $!
  printf 'RIG_NODES=%s\nRIG_EPMD_PORT=%s\n' "$count" "$epmd_port" >"$dir/cluster.layout"
  shared_epmd=1
  # The nodes boot side by side; they join only once all are up.
  local -a starting=()
  for ((k = 1; k <= count; k++)); do
    start_cluster_node "$dir" "$k" "$epmd_port" "$deadline" &
    starting+=($!)
  done
  for ((k = 1; k <= count; k++)); do
    wait "${starting[k - 1]}" || { stop_cluster "$dir"; fail "node $k did not start"; }
  done
  local first
  first=$(sed -n 's/^RIG_NODE=//p' "$dir/node1/broker.env")
  for ((k = 2; k <= count; k++)); do
    { node_ctl "$dir/node$k" stop_app && node_ctl "$dir/node$k" join_cluster "$first" &&
      node_ctl "$dir/node$k" start_app; } >/dev/null || { stop_cluster "$dir"; fail "node $k did not join $first"; }
  done
  local vhost=rig
  node_ctl "$dir/node1" add_vhost "$vhost" --default-queue-type quorum >/dev/null
  node_ctl "$dir/node1" set_permissions -p "$vhost" guest '.*' '.*' '.*' >/dev/null
  write_cluster_env "$dir" "$vhost"
  echo "rabbitmq-rig: cluster of $count nodes up in $((SECONDS - began))s; settings in $dir/cluster.env"
}

write_cluster_env() {  # write_cluster_env DIR VHOST
  local node_dir ports=() urls=()
  while read -r node_dir; do
    local port file=$node_dir/broker.env
    [[ -s $file ]] || file=$node_dir/stopped.env
    port=$(sed -n 's/^RIG_AMQP_PORT=//p' "$file")
    ports+=("$port")
    urls+=("amqp://guest:guest@$HOST:$port/$2")
  done < <(cluster_nodes "$1")
  {
    cat "$1/cluster.layout"
    echo "RIG_HOST=$HOST"
    echo "RIG_VHOST=$2"
    echo "RIG_AMQP_PORTS=${ports[*]}"
    echo "RIG_URLS=${urls[*]}"
  } >"$1/cluster.env"
}

# The node's VM dies at once, as in a crash; its launcher ends with it.
kill_cluster_node() {  # kill_cluster_node DIR K
  local node_dir=$1/node$2 pid
  pid=$(recorded_pid "$node_dir/broker.pid") || fail "node $2 is not running"
  kill -KILL "$pid"
  wait_for_exit 10 "$pid" || fail "node $2 (pid $pid) outlived SIGKILL"
  end_recorded "$node_dir/launcher.pid"
  mv "$node_dir/broker.env" "$node_dir/stopped.env"
  rm -f "$node_dir"/*.pid "$node_dir/beam.pid.raw"
  echo "rabbitmq-rig: node $2 killed (pid $pid)"
}

stop_cluster_node() {  # stop_cluster_node DIR K
  [[ -s $1/node$2/broker.env ]] || fail "node $2 is not running"
  stop_broker "$1/node$2"
}

start_stopped_node() {  # start_stopped_node DIR K
  local node_dir=$1/node$2 began=$SECONDS
  [[ ! -s $node_dir/broker.env ]] || fail "node $2 is running"
  read_env "$node_dir" stopped.env
  shared_epmd=1
  launch "$node_dir" "$RIG_CA_DIR" $((SECONDS + START_SECONDS)) "$RIG_NODE" "$RIG_AMQP_PORT" "$RIG_AMQPS_PORT" \
    "$RIG_DIST_PORT" "$RIG_EPMD_PORT" >/dev/null || {
    tail -n 30 "$node_dir"/log/*.log >&2 || true
    fail "node $2 did not start again"
  }
  echo "rabbitmq-rig: node $2 started again in $((SECONDS - began))s"
}

stop_cluster() {  # every node, then the epmd
  local node_dir
  while read -r node_dir; do
    [[ ! -d $node_dir ]] || stop_broker "$node_dir"
  done < <(cluster_nodes "$1")
  end_recorded "$1/epmd.pid"
  rm -f "$1/epmd.pid" "$1/cluster.layout"
}

node_number() {  # node_number DIR K: checks K names a node of the cluster in DIR
  [[ $2 =~ ^[1-9]$ && -d $1/node$2 ]] || fail "no node $2 in the cluster in $1"
}

# --- commands -------------------------------------------------------------------------

main() {
  (($# >= 2)) || usage
  local command=$1 dir
  [[ -n $2 ]] || usage
  dir=$(realpath -m "$2")
  shift 2
  case $command in
    start)
      (($# <= 1)) || usage
      if (($# == 1)); then
        node_number "$dir" "$1"
        locked "$dir/node$1" start_stopped_node "$dir" "$1"
        exit 0
      fi
      [[ $dir != *$'\n'* && $dir != *' '* ]] || fail "the rig folder's path must not hold spaces or newlines: $dir"
      locked "$dir" start_broker "$dir"
      ;;
    stop)
      (($# <= 1)) || usage
      [[ -d $dir ]] || exit 0
      if (($# == 1)); then
        node_number "$dir" "$1"
        locked "$dir/node$1" stop_cluster_node "$dir" "$1"
      elif [[ -s $dir/cluster.layout ]]; then
        locked "$dir" stop_cluster "$dir"
      else
        locked "$dir" stop_broker "$dir"
      fi
      ;;
    cluster)
      { (($# == 1)) && [[ $1 =~ ^[2-9]$ ]]; } || usage
      [[ $dir != *$'\n'* && $dir != *' '* ]] || fail "the rig folder's path must not hold spaces or newlines: $dir"
      locked "$dir" start_cluster "$dir" "$1"
      ;;
    kill)
      (($# == 1)) || usage
      node_number "$dir" "$1"
      locked "$dir/node$1" kill_cluster_node "$dir" "$1"
      ;;
    restart)
      (($# == 0)) || usage
      locked "$dir" restart_broker "$dir"
      ;;
    ctl)
      read_env "$dir"
      export_cli_environment "$RIG_BROKER_DIR" "$RIG_NODE" "$RIG_HOME" "$RIG_EPMD_PORT"
      exec "$RABBITMQ_BIN/rabbitmqctl" -n "$RIG_NODE" "$@"
      ;;
    env)
      (($# == 0)) || usage
      read_env "$dir"
      cat "$dir/broker.env"
      ;;
    *) usage ;;
  esac
}

main "$@"
