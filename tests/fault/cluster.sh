#!/usr/bin/env bash
# Cluster fault run: two services with reconnection on ride through the loss of any broker
# node, and of all three at once, without losing a request.
#
# A three-node cluster (scripts/rabbitmq-rig.sh cluster) holds the request queue as a quorum
# queue (the vhost's default type). 3,000 persistent requests are published with confirms,
# then two services (20 workers each, given all three addresses, each in its own order)
# consume them from a slow SMTP sink (1 s per message), so the load lasts while the faults
# come. Under load, for each service in turn, the node it is connected to is killed with
# SIGKILL; the run measures how long each service connected to it takes to consume again,
# waits 10 s and starts the node again. Then 2,000 more requests are published, all three
# nodes are stopped and started again together, and the run waits for the queue to drain.
# The account at the end: every request sent at least once (0 lost), the duplicates (a
# delivery whose message went out but whose ack died with its connection is sent again)
# counted and bounded by the workers busy at each loss, and the seconds to resume printed,
# each marked against the 5 s the service aims for. That figure is measured, not a verdict:
# how soon a node answers depends on the machine's load, so only a service that does not
# consume again at all (within 60 s) fails the run.
#   tests/fault/cluster.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
first_batch=3000
second_batch=2000
total=$((first_batch + second_batch))
queue=cluster_requests
workers=20
resume_aim=5  # seconds from a node's loss to consuming again, with two other nodes up

run_name="cluster fault run"
sink_faults=(--delay-ms 1000)
work=$(mktemp -d /tmp/email-cluster.XXXXXX)
# shellcheck source-path=SCRIPTDIR source=common.sh
source tests/fault/common.sh
# The shared clean-up, after the cluster's nodes are stopped.
cleanup_cluster() {
  local status=$?
  bash scripts/rabbitmq-rig.sh stop "$work/cluster" >/dev/null 2>&1 || true
  cleanup "$status"
}
trap cleanup_cluster EXIT
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
rig() { bash scripts/rabbitmq-rig.sh "$@"; }
ctl() { rig ctl "$work/cluster/node$1" "${@:2}"; }

echo "== cluster fault run: $total requests, 2 services x $workers workers, 3 nodes"
began=$SECONDS
rig cluster "$work/cluster" 3 | tail -1
while IFS='=' read -r key value; do
  [[ $key =~ ^RIG_[A-Z_]+$ ]] && printf -v "$key" '%s' "$value"
done <"$work/cluster/cluster.env"
read -r -a urls <<<"$RIG_URLS"
read -r -a ports <<<"$RIG_AMQP_PORTS"
/usr/bin/python3 bench/load/publish.py "${urls[0]}" $queue $first_batch
[ "$(ctl 1 list_queues -p "$RIG_VHOST" -q name type | awk -v q=$queue '$1==q {print $2}')" = quorum ] ||
  fail "the queue is not a quorum queue"

start_sink sink 1
accepted_more_than() { [ "$(accepted)" -gt "$1" ]; }

declare -A service_pid
start_service() {  # start_service NAME ADDRESSES
  env -i PATH="$PATH" RABBITMQ_URL="$2" RABBITMQ_RECONNECT=true QUEUE_NAME=$queue MAX_WORKERS=$workers "${loops_env[@]}" \
    SMTP_HOST=127.0.0.1 SMTP_PORT="$sink_port" SMTP_USER=velmora SMTP_PASS=secret \
    SMTP_FROM=no-reply@velmora.local "$service" 2>"$work/service$1.log" &
  service_pid[$1]=$!
  pids+=("$!")
}
start_service A "${urls[0]} ${urls[1]} ${urls[2]}"
start_service B "${urls[1]} ${urls[2]} ${urls[0]}"
for s in A B; do
  wait_for 60 grep -q "Email service started successfully" "$work/service$s.log" || fail "service $s did not start"
done

# The node a service is connected to now, from its last "Connected"/"Reconnected" line.
node_of() {
  local port k
  port=$(grep -E "(Connected|Reconnected) to RabbitMQ at " "$work/service$1.log" | tail -1 | sed 's/.*://')
  for k in "${!ports[@]}"; do [ "${ports[k]}" != "$port" ] || { echo $((k + 1)); return; }; done
  fail "service $1 names no node of the cluster (port '$port')"
}
reconnects() { grep -c "Reconnected to RabbitMQ at " "$work/service$1.log" || true; }
reconnected_since() { [ "$(reconnects "$1")" -gt "$2" ]; }
alive() { for s in A B; do kill -0 "${service_pid[$s]}" 2>/dev/null || fail "service $s died"; done; }

resume_figures=()
# kill_under_load SERVICE: SIGKILL the node SERVICE is connected to; every service on that
# node must consume again, from another node; the time it took is printed.
kill_under_load() {
  local node on=() s k
  local -a before=()
  node=$(node_of "$1")
  for s in A B; do [ "$(node_of $s)" != "$node" ] || on+=("$s"); done
  for s in "${on[@]}"; do before+=("$(reconnects "$s")"); done
  echo "-- SIGKILL node $node (serving ${on[*]}) with $(accepted) of $total sent"
  local killed_at
  killed_at=$(now)
  rig kill "$work/cluster" "$node" >/dev/null
  for k in "${!on[@]}"; do
    s=${on[k]}
    wait_for 60 reconnected_since "$s" "${before[k]}" || fail "service $s did not reconnect after node $node died"
    local took mark
    took=$(since "$killed_at")
    mark="within ${resume_aim} s"
    awk -v t="$took" -v l=$resume_aim 'BEGIN { exit !(t <= l) }' || mark="OVER ${resume_aim} s"
    resume_figures+=("kill of node $node: service $s consuming again after ${took} s ($mark), on node $(node_of "$s")")
    echo "   service $s consuming again after ${took} s ($mark) on node $(node_of "$s")"
  done
  alive
  sleep 10
  rig start "$work/cluster" "$node" >/dev/null
}

wait_for 60 accepted_more_than 100 || fail "no progress before the first kill"
kill_under_load A
kill_under_load B

echo "-- $second_batch more requests, then all three nodes stopped and started again"
/usr/bin/python3 bench/load/publish.py "${urls[0]}" $queue $second_batch --start $first_batch
declare -A before_restart
for s in A B; do before_restart[$s]=$(reconnects $s); done
# Waits for the given pids only: the services and the sink are children too.
stopping=()
for k in 1 2 3; do rig stop "$work/cluster" "$k" >/dev/null & stopping+=($!); done
wait "${stopping[@]}"
echo "   all nodes stopped with $(accepted) of $total sent"
alive
started_at=$(now)
starting=()
for k in 1 2 3; do
  (rig start "$work/cluster" "$k" >/dev/null && echo "   node $k up after $(since "$started_at") s") &
  starting+=($!)
done
for pid in "${starting[@]}"; do wait "$pid" || fail "a node did not start again"; done
up_at=$(now)
for s in A B; do
  wait_for 120 reconnected_since "$s" "${before_restart[$s]}" || fail "service $s did not reconnect after the cluster restart"
  took=$(since "$up_at")
  resume_figures+=("restart of all nodes: service $s consuming again ${took} s after the last node was up")
  echo "   service $s consuming again ${took} s after the last node was up"
done

# Until the sink has every request: right after the restart the queue's count can read 0
# before its members have recovered their log.
# What is left in the queue at the end is counted below.
wait_for 300 distinct_at_least $total || fail "not every request was sent: $(distinct) of $total"
for s in A B; do
  kill -TERM "${service_pid[$s]}"
  status=0
  wait "${service_pid[$s]}" || status=$?
  [ "$status" -eq 0 ] || fail "service $s exited with $status after SIGTERM"
  grep -q "Email service stopped gracefully" "$work/service$s.log" || fail "service $s: no graceful-stop line"
  grep -q "Lost connection to RabbitMQ: .*; reconnecting" "$work/service$s.log" || fail "service $s: no loss line"
  ! grep -q ":guest@" "$work/service$s.log" || fail "service $s logged a password"
done
stop_sink

echo "-- accounting"
losses=$(cat "$work"/service{A,B}.log | grep -c "Lost connection to RabbitMQ: ")
/usr/bin/python3 tests/fault/drain.py "${urls[0]}" $queue >"$work/queued.txt"
/usr/bin/python3 - "$total" "$work/sink.rcpt" "$work/queued.txt" "$((losses * workers))" <<'PY'
import collections, sys
total, bound = int(sys.argv[1]), int(sys.argv[4])
sent = collections.Counter(open(sys.argv[2]).read().split())
queued = set(open(sys.argv[3]).read().split())
expected = {"user%d@load.test" % k for k in range(total)}
lost = sorted(t for t in expected if t not in sent and t not in queued)
stray = sorted(t for t in sent if t not in expected)
duplicates = sum(n - 1 for n in sent.values() if n > 1)
print("requests %d: sent %d (unique %d), left in the queue %d, lost %d, duplicates %d (bound %d: one per busy worker per loss)"
      % (total, sum(sent.values()), len(sent), len(queued), len(lost), duplicates, bound))
if lost or stray or queued:
    print("lost:", lost[:20], "stray:", stray[:20], "queued:", sorted(queued)[:20])
    sys.exit(1)
if duplicates > bound:
    sys.exit(1)
PY
echo "-- seconds to resume"
for line in "${resume_figures[@]}"; do echo "   $line"; done
echo "== cluster fault run passed in $((SECONDS - began)) s"
