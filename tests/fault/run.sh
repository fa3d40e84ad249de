#!/usr/bin/env bash
# Fault run: nothing may be lost. Publishes a known set of requests (good ones, undecodable
# ones and ones with an unknown template type), then, under load, has the SMTP sink drop
# connections in the middle of the data, stall, answer 4xx and 5xx, and reset the connection
# at QUIT after taking the message, at random; stops and restarts the broker (the service
# must stay up, idle and silent, and stop cleanly); sends SIGTERM in the middle of the flow
# (no request the sink took in that run may be sent again or be left in the queue); and at
# the end accounts for every request: sent (counted by the sink), still in the queue, or
# dead-lettered. Each of the three service runs has a sink of its own, so the account knows
# which run sent what.
#
# The queue is set up as the README tells operators to: a quorum queue (the vhost's default
# type, so the service's plain declaration fits it) with a delivery limit and a dead-letter
# exchange. Requests that can never succeed are requeued on every attempt, each after its
# worker's hold, and the broker puts a requeued message back at the head; as many of them as
# there are workers hold every worker and the valid requests behind them stop moving
# (docs/refusals.md), so there are fewer of them here (10) than workers (20). With the limit
# they circle a few times and then leave.
#   tests/fault/run.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
total=1500
queue=faults
vhost=faults
delivery_limit=5
unknown_every=150  # 10 requests of an unknown template type among the 1500

run_name="fault run"
work=$(mktemp -d /tmp/email-faults.XXXXXX)
sink_faults=(--drop-in-data 0.04 --stall 0.02 --stall-seconds 1 --fail-4xx 0.04 --fail-5xx 0.04 --reset-at-quit 0.04)
# shellcheck source-path=SCRIPTDIR source=common.sh
source tests/fault/common.sh

await_drained() {  # await_drained QUEUE TOTAL: until nothing is ready or unacknowledged, 120 s at most
  local deadline=$((SECONDS + 120)) left
  while :; do
    left=$(ctl list_queues -p "$vhost" -q name messages_ready messages_unacknowledged | awk -v q="$1" '$1==q {print $2 + $3}')
    [ "${left:-$2}" -eq 0 ] && return 0
    [ $SECONDS -lt $deadline ] || fail "queue $1 did not drain: $left left, $(accepted) sent"
    sleep 0.5
  done
}

echo "== fault run: $total requests"
start_broker
ctl add_vhost "$vhost" --default-queue-type quorum >/dev/null
ctl set_permissions -p "$vhost" guest '.*' '.*' '.*' >/dev/null
# Undecodable requests and those over the delivery limit go to a dead-letter queue through
# a policy, which leaves the queue's own declaration untouched.
ctl set_policy -p "$vhost" limits "^${queue}\$" \
  "{\"dead-letter-exchange\":\"rejected\",\"delivery-limit\":${delivery_limit}}" --apply-to queues >/dev/null
/usr/bin/python3 - "$amqp_url" <<'PY'
import sys, pika
c = pika.BlockingConnection(pika.URLParameters(sys.argv[1])); ch = c.channel()
ch.exchange_declare("rejected", "fanout", durable=True)
ch.queue_declare("faults_rejected", durable=True); ch.queue_bind("faults_rejected", "rejected"); c.close()
PY
/usr/bin/python3 bench/load/publish.py "$amqp_url" $queue $total --mix --unknown-every $unknown_every

echo "-- faults at the SMTP server, then the broker stops under load"
start_sink sink1 7
start_service service1
wait_for 60 accepted_at_least 300 || fail "no progress before the broker stop"
stop_broker
sleep 3
kill -0 "$service_pid" || fail "service died when the broker went away"
lines_before=$(wc -l <"$work/service1.log")
sleep 2
[ "$(wc -l <"$work/service1.log")" -eq "$lines_before" ] || fail "service logged while idle without a broker"
stop_service service1
stop_sink

echo "-- broker back with what it held; SIGTERM in the middle of the flow"
restart_broker
start_sink sink2 8
start_service service2
wait_for 60 accepted_at_least 300 || fail "no progress after the broker came back"
stop_service service2
stop_sink

echo "-- the rest"
start_sink sink3 9
start_service service3
await_drained $queue $total
stop_service service3
stop_sink

echo "-- accounting"
/usr/bin/python3 tests/fault/drain.py "$amqp_url" $queue >"$work/queued.txt"
/usr/bin/python3 tests/fault/drain.py "$amqp_url" faults_rejected >"$work/rejected.txt"
/usr/bin/python3 - "$total" "$work"/sink{1,2,3}.rcpt "$work/queued.txt" "$work/rejected.txt" "$unknown_every" <<'PY'
import collections, sys
total = int(sys.argv[1])
unknown_every = int(sys.argv[7])
runs = [collections.Counter(open(f).read().split()) for f in sys.argv[2:5]]
sent = sum(runs, collections.Counter())
queued = set(open(sys.argv[5]).read().split())
rejected = set(open(sys.argv[6]).read().split())
# The SIGTERM run: every request the sink took then was settled as sent, whatever became of
# the connection after the sink's 250 (the sink resets some at QUIT). None may be sent
# again, by that run or the next, nor be left in the queue.
again = sorted(t for t, n in runs[1].items() if n + runs[2][t] > 1 or t in queued or t in rejected)
print("SIGTERM run: %d accepted, %d of them sent again or left in the queue" % (sum(runs[1].values()), len(again)))
if again:
    print("accepted in the SIGTERM run, then sent again or left queued:", again[:20])
    sys.exit(1)
expected = {("bad" if k % 10 == 0 else "unknown" if k % unknown_every == 5 else "user") + "%d@load.test" % k
            for k in range(total)}
lost = sorted(t for t in expected if t not in sent and t not in queued and t not in rejected)
doubled = {t: n for t, n in sent.items() if n > 1}
# Undecodable requests are rejected at once, unknown template types leave over the delivery
# limit; a valid request there failed at the SMTP sink on every attempt, which the random
# faults make rare but possible.
unlucky = sorted(t for t in rejected if t.startswith("user"))
# What was still held when the queue read empty counts as queued, of any kind.
misplaced = [t for t in sent if not t.startswith("user")]
print("sent %d (unique %d), still queued %d, dead-lettered %d (%d valid ones over the limit), lost %d, doubled %d"
      % (sum(sent.values()), len(sent), len(queued), len(rejected), len(unlucky), len(lost), len(doubled)))
if lost or misplaced:
    print("lost:", lost[:20], "misplaced:", misplaced[:20])
    sys.exit(1)
if doubled:
    # A delivery whose message went out but whose ack died with the broker comes back and
    # is sent again: at most one per worker busy when the broker stopped.
    print("doubled (acks lost when the broker went away mid-flight):", sorted(doubled)[:20])
    if len(doubled) > 20:
        sys.exit(1)
PY

# Kept connections: the sink closes some between messages, answers 421 to some MAILs of a
# kept connection, and takes some messages but cuts the connection before its reply to the
# final dot, besides the faults above. Then SIGTERM mid-flow, and a second run for the rest.
# Nothing may be lost, and a request may be sent twice only after a cut final dot.
echo "-- keep-alive: idle drops, 421 between messages, cuts after the final dot, SIGTERM"
kept_queue=faults_kept
kept_total=600
kept_faults=(--drop-in-data 0.02 --fail-4xx 0.03 --fail-5xx 0.03 --idle-drop 0.05 --idle-421 0.05
  --cut-after-dot 0.02)
/usr/bin/python3 bench/load/publish.py "$amqp_url" $kept_queue $kept_total
queue=$kept_queue sink_faults=("${kept_faults[@]}")
service_env=(SMTP_KEEPALIVE=true SMTP_IDLE_SECONDS=1 SMTP_MAX_MESSAGES=20)
start_sink kept1 10
start_service kept1
wait_for 60 accepted_at_least 200 || fail "no progress with kept connections"
stop_service kept1
stop_sink
start_sink kept2 11
start_service kept2
await_drained $kept_queue $kept_total
stop_service kept2
stop_sink
# A request whose send failed as the stop came goes back to the queue: it is still there.
/usr/bin/python3 tests/fault/drain.py "$amqp_url" $kept_queue >"$work/kept-queued.txt"
/usr/bin/python3 - "$kept_total" "$work"/kept{1,2}.rcpt "$work/kept-queued.txt" <<'PY'
import collections, sys
total = int(sys.argv[1])
sent = sum((collections.Counter(open(f).read().split()) for f in sys.argv[2:4]), collections.Counter())
queued = set(open(sys.argv[4]).read().split())
cut = collections.Counter()
for f in sys.argv[2:4]:
    cut.update(open(f + ".cut").read().split())
lost = sorted("user%d@load.test" % k for k in range(total)
              if "user%d@load.test" % k not in sent and "user%d@load.test" % k not in queued)
# A request may go out again only after the sink took it and cut the reply to its final dot,
# once for each such cut.
again = sorted(t for t, n in sent.items() if n - 1 > cut[t])
print("keep-alive: sent %d (unique %d), still queued %d, lost %d, sent again %d, cut after the final dot %d"
      % (sum(sent.values()), len(sent), len(queued), len(lost), sum(n - 1 for n in sent.values()), sum(cut.values())))
if lost:
    print("lost:", lost[:20])
    sys.exit(1)
if again:
    print("sent again without a cut final dot:", again[:20])
    sys.exit(1)
PY
grep -q "SMTP connection opened to " "$work/kept1.log" || fail "no kept connection was opened"
echo "== fault run passed"
