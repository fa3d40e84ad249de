#!/usr/bin/env bash
# Reconnect fault run: one service with RABBITMQ_RECONNECT=true rides through a broker
# restart, a connection the broker closes by force and a broker that stops answering
# (missed heartbeats), each while every worker is in the middle of a send, and sends every
# request without being restarted.
#
# The service (20 workers, a 5 s heartbeat) consumes a durable queue on one broker node and
# sends to an SMTP sink whose gate (smtp_sink --hold) holds every message before the reply
# to its final dot while the gate file exists. Each of the three phases closes the gate,
# publishes a batch of persistent requests with confirms, and waits until the sink holds 20
# sessions: every worker is mid-send, its delivery unacknowledged, and the rest of the batch
# is still queued. Only then comes the fault: the broker is stopped (and started again over
# its database once the held sends are done), the broker closes the service's connection,
# or the broker's process is frozen with SIGSTOP until the service notices the missed
# heartbeats (then thawed with SIGCONT). After the service's loss line the gate opens: the
# held sends complete, but their acks cannot reach the broker, which has put the deliveries
# back, so each is sent again. In the forced-close phase the gate opens only once the
# service has reconnected, so those acks come while a new connection is current and must
# not be settled on it. Each phase then waits for the reconnection and the queue drained.
# Every wait is for a condition; the bound (300 s) only catches a hang. At the end: the same
# process ran throughout and stops with status 0, one start line, a loss line per fault,
# 0 lost, each phase's held sends all sent again, and no more duplicates than the workers
# busy at each loss.
#   tests/fault/reconnect-run.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
batch=500  # per phase
phases=3
total=$((batch * phases))
queue=reconnect_requests
vhost=reconnect
workers=20
hang=300  # seconds: the bound of each wait, which only a hang reaches

run_name="reconnect fault run"
work=$(mktemp -d /tmp/email-reconnect.XXXXXX)
gate=$work/gate
sink_faults=(--hold "$gate")
service_env=(RABBITMQ_RECONNECT=true)
# shellcheck source-path=SCRIPTDIR source=common.sh
source tests/fault/common.sh
frozen=
# A failed run must not leave the broker stopped: the rig's own stop could not end it.
trap 'status=$?; if [ -n "$frozen" ]; then kill -CONT "$RIG_BROKER_PID" 2>/dev/null || true; fi; cleanup "$status"' EXIT

lost_lines() { grep -c "Lost connection to RabbitMQ: " "$work/service.log" || true; }
lost_at_least() { [ "$(lost_lines)" -ge "$1" ]; }
loss_line() { grep "Lost connection to RabbitMQ: " "$work/service.log" | sed -n "$1p"; }
reconnections() { grep -c "Reconnected to RabbitMQ at 127.0.0.1:${RIG_AMQP_PORT}" "$work/service.log" || true; }
reconnected_at_least() { [ "$(reconnections)" -ge "$1" ]; }
queue_left() {
  ctl list_queues -p "$vhost" -q name messages_ready messages_unacknowledged | awk -v q=$queue '$1==q {print $2 + $3}'
}
drained() { [ "$(queue_left)" = 0 ]; }
held() { sink_count held; }
held_at_least() { [ "$(held)" -ge "$1" ]; }
none_held() { [ "$(held)" = 0 ]; }

# load_and_hold PHASE: closes the gate, publishes the phase's batch and waits until every
# worker's send is held at the sink.
load_and_hold() {
  touch "$gate"
  /usr/bin/python3 bench/load/publish.py "$amqp_url" $queue $batch --start $(($1 * batch - batch))
  wait_for $hang held_at_least $workers || fail "phase $1: the sink holds $(held) sends, not $workers"
}
# open_gate: the held sends complete (the sink accepts each as it lets it go).
open_gate() {
  rm "$gate"
  wait_for $hang none_held || fail "the sink still holds $(held) sends"
}
# await_loss PHASE PATTERN: the service's loss line for this phase (the lines before it
# belong to the phases before), which must match PATTERN.
await_loss() {
  wait_for $hang lost_at_least "$1" || fail "phase $1: no loss line"
  grep -q -- "$2" <<<"$(loss_line "$1")" || fail "phase $1: the loss line is not for this fault: $(loss_line "$1")"
  echo "   $(loss_line "$1" | sed 's/.*Lost connection/lost connection/')"
}
# finish_phase PHASE: the service consumes again and the batch is done.
finish_phase() {
  wait_for $hang reconnected_at_least "$1" || fail "phase $1: no reconnection"
  wait_for $hang drained || fail "phase $1: the queue did not drain: $(queue_left) left"
  wait_for $hang distinct_at_least $(($1 * batch)) || fail "phase $1: $(distinct) of $(($1 * batch)) sent"
  echo "   reconnected and drained; the sink took $(accepted) so far"
}

began=$SECONDS
echo "== reconnect fault run: $total requests in $phases batches, one broker node, reconnection on"
start_broker
ctl add_vhost "$vhost" >/dev/null
ctl set_permissions -p "$vhost" guest '.*' '.*' '.*' >/dev/null
start_sink sink 11
# A short heartbeat, so that a broker that stops answering is noticed within 7.5 s.
amqp_url+="?heartbeat=5"
start_service service
pid_at_start=$service_pid

echo "-- 1: the broker restarted with every worker mid-send"
load_and_hold 1
stop_broker
await_loss 1 "Lost connection to RabbitMQ: .*; reconnecting"
open_gate
restart_broker
finish_phase 1

echo "-- 2: the connection closed by the broker with every worker mid-send"
load_and_hold 2
# The service's own connection, not a publisher's that the broker has yet to forget.
connection=$(ctl list_connections -q --no-table-headers pid vhost client_properties |
  awk -v v=$vhost '$2==v && /AMQP 0\.9\.1 Client/ {print $1; exit}')
[ -n "$connection" ] || fail "no connection of the service to close"
ctl close_connection "$connection" "reconnect fault run closes it" >/dev/null
await_loss 2 'Lost connection to RabbitMQ: Exception (320) Reason: "CONNECTION_FORCED - reconnect fault run closes it"; reconnecting'
# The acks of the held sends come while the new connection is current: none may reach it.
wait_for $hang reconnected_at_least 2 || fail "phase 2: no reconnection"
open_gate
finish_phase 2

echo "-- 3: the broker frozen (SIGSTOP) with every worker mid-send: missed heartbeats"
load_and_hold 3
frozen=1
kill -STOP "$RIG_BROKER_PID"
await_loss 3 "Lost connection to RabbitMQ: .*heartbeat.*; reconnecting"
open_gate
kill -CONT "$RIG_BROKER_PID"
frozen=
finish_phase 3

if [ "$service_pid" != "$pid_at_start" ] || ! kill -0 "$service_pid"; then fail "the service ended"; fi
stop_service service
stop_sink
[ "$(grep -c "Email service started successfully" "$work/service.log")" = 1 ] || fail "the service started more than once"

echo "-- accounting"
/usr/bin/python3 - "$batch" "$phases" "$work/sink.rcpt" "$workers" "$(lost_lines)" <<'PY'
import collections, sys
batch, phases, workers, losses = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[4]), int(sys.argv[5])
total = batch * phases
sent = collections.Counter(open(sys.argv[3]).read().split())
expected = {"user%d@load.test" % k for k in range(total)}
lost = sorted(expected - set(sent))
stray = sorted(set(sent) - expected)
again = sum(n - 1 for n in sent.values())
print("sent %d (unique %d), lost %d, sent again %d after %d losses" % (sum(sent.values()), len(sent), len(lost), again, losses))
failed = False
if lost or stray:
    print("lost:", lost[:20], "stray:", stray[:20])
    failed = True
# Each phase's fault came while all its workers' sends were held: each of those sends
# completed, its ack died with the connection, and the broker delivered it again.
for phase in range(phases):
    doubled = [k for k in range(phase * batch, (phase + 1) * batch) if sent["user%d@load.test" % k] > 1]
    print("phase %d: %d requests sent twice" % (phase + 1, len(doubled)))
    if len(doubled) < workers:
        print("  fewer than the %d sends in flight at the fault" % workers)
        failed = True
# A send whose ack died with the connection comes again: at most one per worker busy at
# each loss.
if again > losses * workers:
    print("more sent again than workers busy at the losses:", sorted(t for t, n in sent.items() if n > 1)[:20])
    failed = True
sys.exit(1 if failed else 0)
PY
echo "== reconnect fault run passed in $((SECONDS - began)) s"
