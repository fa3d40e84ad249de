#!/usr/bin/env bash
# Reconnect fault run: one service with RABBITMQ_RECONNECT=true rides through a broker
# restart, a connection the broker closes by force and a broker that stops answering
# (missed heartbeats), under load, and sends every request without being restarted.
#
# A durable queue on one broker node gets the first batch of persistent requests, published
# with confirms; the service (20 workers, a 5 s heartbeat) sends them to a slow SMTP sink
# (50 ms a message) so that the load lasts while the faults come. Each phase waits for a
# condition, never for a length of time: once the sink has taken some of the first batch,
# the broker is restarted, and the run waits for the service's reconnection line and for
# the whole first batch at the sink. Then the second batch is published; as soon as the
# sink has taken one of it (the rest still to come), the broker closes the service's
# connection, and the run waits for the second reconnection and the batch. Then the third:
# once the sink has taken one of it, the broker's process is frozen with SIGSTOP until the
# service logs the loss for want of heartbeats, then thawed with SIGCONT; the run waits for
# the third reconnection and for every request. The waits are bounded (300 s each) only
# to catch a hang. At the end: the same process ran throughout and stops with status 0,
# one start line, a loss line per fault, 0 lost, and the duplicates (sends whose ack died
# with the connection) counted and bounded by the workers busy at each loss.
#   tests/fault/reconnect-run.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
first_batch=1500
second_batch=1500
third_batch=500
total=$((first_batch + second_batch + third_batch))
queue=reconnect_requests
vhost=reconnect
workers=20
hang=300  # seconds: the bound of each wait, which only a hang reaches

run_name="reconnect fault run"
work=$(mktemp -d /tmp/email-reconnect.XXXXXX)
sink_faults=(--delay-ms 50)
service_env=(RABBITMQ_RECONNECT=true)
# shellcheck source-path=SCRIPTDIR source=common.sh
source tests/fault/common.sh
frozen=
# A failed run must not leave the broker stopped: the rig's own stop could not end it.
trap 'status=$?; if [ -n "$frozen" ]; then kill -CONT "$RIG_BROKER_PID" 2>/dev/null || true; fi; (exit $status); cleanup' EXIT

lost_lines() { grep -c "Lost connection to RabbitMQ: " "$work/service.log" || true; }
reconnections() { grep -c "Reconnected to RabbitMQ at 127.0.0.1:${RIG_AMQP_PORT}" "$work/service.log" || true; }
queue_left() {
  ctl list_queues -p "$vhost" -q name messages_ready messages_unacknowledged | awk -v q=$queue '$1==q {print $2 + $3}'
}
drained() { [ "$(queue_left)" = 0 ]; }

began=$SECONDS
echo "== reconnect fault run: $total requests, one broker node, reconnection on"
start_broker
ctl add_vhost "$vhost" >/dev/null
ctl set_permissions -p "$vhost" guest '.*' '.*' '.*' >/dev/null
/usr/bin/python3 - "$amqp_url" "$queue" <<'PY'
import sys, pika
c = pika.BlockingConnection(pika.URLParameters(sys.argv[1]))
c.channel().queue_declare(sys.argv[2], durable=True)
c.close()
PY
/usr/bin/python3 bench/load/publish.py "$amqp_url" $queue $first_batch

start_sink sink 11
# A short heartbeat, so that a broker that stops answering is noticed within 7.5 s.
amqp_url+="?heartbeat=5"
start_service service
pid_at_start=$service_pid

echo "-- the broker restarted under load"
wait_for $hang accepted_at_least 100 || fail "no progress before the restart"
stop_broker
restart_broker
wait_for $hang test "$(reconnections)" -ge 1 || fail "no reconnection after the broker restart"
echo "   reconnected; $(accepted) taken by the sink so far"
wait_for $hang accepted_at_least $first_batch || fail "the first batch was not sent after the restart: $(accepted)"

echo "-- the connection closed by the broker under load"
# Found first: the broker's tool takes seconds to start, and the load should still be on
# when the close comes.
connection=$(ctl list_connections -q --no-table-headers pid vhost | awk -v v=$vhost '$2==v {print $1; exit}')
[ -n "$connection" ] || fail "no connection of the service to close"
taken=$(accepted)
/usr/bin/python3 bench/load/publish.py "$amqp_url" $queue $second_batch --start $first_batch
wait_for $hang accepted_at_least $((taken + 1)) || fail "no progress on the second batch"
ctl close_connection "$connection" "reconnect fault run closes it" >/dev/null
echo "   closed with $(($(accepted) - taken)) of the second batch taken by the sink"
wait_for $hang test "$(reconnections)" -ge 2 || fail "no reconnection after the forced close"
echo "   reconnected; $(accepted) taken by the sink so far"
wait_for $hang accepted_at_least $((first_batch + second_batch)) || fail "the second batch was not sent: $(accepted)"
wait_for $hang drained || fail "the queue did not drain: $(queue_left) left"

echo "-- the broker frozen (SIGSTOP): missed heartbeats"
taken=$(accepted)
/usr/bin/python3 bench/load/publish.py "$amqp_url" $queue $third_batch --start $((first_batch + second_batch))
wait_for $hang accepted_at_least $((taken + 1)) || fail "no progress on the third batch"
kill -STOP "$RIG_BROKER_PID"
frozen=1
missed() { grep -q "Lost connection to RabbitMQ: .*heartbeat.*; reconnecting" "$work/service.log"; }
wait_for $hang missed || fail "the frozen broker was not noticed"
kill -CONT "$RIG_BROKER_PID"
frozen=
wait_for $hang test "$(reconnections)" -ge 3 || fail "no reconnection after the broker thawed"
echo "   reconnected; $(accepted) taken by the sink so far"
wait_for $hang accepted_at_least $total || fail "not every request was sent: $(accepted) of $total"
wait_for $hang drained || fail "the queue did not drain: $(queue_left) left"

if [ "$service_pid" != "$pid_at_start" ] || ! kill -0 "$service_pid"; then fail "the service ended"; fi
stop_service service
stop_sink
grep -q 'Lost connection to RabbitMQ: Exception (320) Reason: "CONNECTION_FORCED - reconnect fault run closes it"; reconnecting' \
  "$work/service.log" || fail "no loss line for the forced close"
[ "$(grep -c "Email service started successfully" "$work/service.log")" = 1 ] || fail "the service started more than once"
[ "$(lost_lines)" -ge 3 ] || fail "$(lost_lines) loss lines, not 3"

echo "-- accounting"
/usr/bin/python3 - "$total" "$work/sink.rcpt" "$workers" "$(lost_lines)" <<'PY'
import collections, sys
total, workers, losses = int(sys.argv[1]), int(sys.argv[3]), int(sys.argv[4])
sent = collections.Counter(open(sys.argv[2]).read().split())
expected = {"user%d@load.test" % k for k in range(total)}
lost = sorted(expected - set(sent))
doubled = sorted(t for t, n in sent.items() if n > 1)
stray = sorted(set(sent) - expected)
print("sent %d (unique %d), lost %d, duplicates %d" % (sum(sent.values()), len(sent), len(lost), len(doubled)))
if lost or stray:
    print("lost:", lost[:20], "stray:", stray[:20])
    sys.exit(1)
# A send whose ack died with the connection comes again: at most one per worker busy at
# each loss.
if len(doubled) > losses * workers:
    print("more duplicates than workers busy at the losses:", doubled[:20])
    sys.exit(1)
PY
echo "== reconnect fault run passed in $((SECONDS - began)) s"
