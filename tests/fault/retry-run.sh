#!/usr/bin/env bash
# Retry fault run: with bounded retries on (RETRY_LIMIT=3, RETRY_DELAYS=1s,2s) on a plain
# classic queue, nothing may be lost. Publishes a known set of requests (good ones,
# undecodable ones and ones with an unknown template type) while the SMTP sink flaps (drops
# in the data, stalls, 4xx, 5xx, resets at QUIT), and kills the broker with SIGKILL while
# failed requests are being copied to the delay queues and acknowledged; the broker comes
# back over its database, a second service run finishes the work. Then every request is
# accounted for: sent (counted by the sinks), still in the request queue or a delay queue,
# or parked in <queue>.failed. Duplicates are counted, and each explained: a copy confirmed
# before the kill whose original's ack died with the broker exists twice (both are
# handled), and so does a request sent whose ack died.
#   tests/fault/retry-run.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
total=1500
queue=retries

run_name="retry fault run"
work=$(mktemp -d /tmp/email-retry-faults.XXXXXX)
sink_faults=(--drop-in-data 0.04 --stall 0.02 --stall-seconds 1 --fail-4xx 0.06 --fail-5xx 0.06 --reset-at-quit 0.04)
service_env=(RETRY_LIMIT=3 "RETRY_DELAYS=1s,2s")
# shellcheck source-path=SCRIPTDIR source=common.sh
source tests/fault/common.sh

moved() { grep -c -E "Retrying email|Giving up on email|Moved undecodable|Moved email" "$work/$1.log" || true; }
moved_at_least() { [ "$(moved "$1")" -ge "$2" ]; }
left() {  # messages ready or held in the request queue and the delay queues
  ctl list_queues -q name messages_ready messages_unacknowledged |
    awk -v q=$queue '$1==q || index($1, q".retry.")==1 {n += $2 + $3} END {print n + 0}'
}

echo "== retry fault run: $total requests"
start_broker
start_sink sink1 11
start_service service1  # declares the queues before anything is published
/usr/bin/python3 bench/load/publish.py "$amqp_url" $queue $total --mix

echo "-- the broker killed (SIGKILL) while failed requests are copied and acknowledged"
wait_for 120 moved_at_least service1 200 || fail "too few failures moved before the kill"
kill -KILL "$RIG_BROKER_PID"
sleep 2
kill -0 "$service_pid" || fail "service died when the broker was killed"
stop_service service1
stop_sink
stop_broker
restart_broker

echo "-- the broker back over its database; the rest"
start_sink sink2 12
start_service service2
deadline=$((SECONDS + 180))
until [ "$(left)" -eq 0 ]; do
  [ $SECONDS -lt $deadline ] || fail "the queues did not drain: $(left) left"
  sleep 0.5
done
stop_service service2
stop_sink

echo "-- accounting"
ctl list_queues -q name messages | sort | sed 's/^/   /'
for q in $queue $queue.retry.1s $queue.retry.2s; do /usr/bin/python3 tests/fault/drain.py "$amqp_url" "$q"; done >"$work/queued.txt"
/usr/bin/python3 tests/fault/drain.py "$amqp_url" "$queue.failed" >"$work/failed.txt"
/usr/bin/python3 - "$total" "$work"/sink{1,2}.rcpt "$work/queued.txt" "$work/failed.txt" <<'PY'
import collections, sys
total = int(sys.argv[1])
sent = sum((collections.Counter(open(f).read().split()) for f in sys.argv[2:4]), collections.Counter())
queued = collections.Counter(open(sys.argv[4]).read().split())
failed = collections.Counter(open(sys.argv[5]).read().split())
expected = {("bad" if k % 10 == 0 else "unknown" if k % 10 == 5 else "user") + "%d@load.test" % k for k in range(total)}
lost = sorted(t for t in expected if not sent[t] and not queued[t] and not failed[t])
strays = sorted(t for t in list(sent) + list(queued) + list(failed) if t not in expected)
misplaced = sorted(t for t in sent if not t.startswith("user"))
copies = {t: sent[t] + queued[t] + failed[t] for t in expected}
doubled = sorted(t for t, n in copies.items() if n > 1)
sent_twice = sorted(t for t in sent if sent[t] > 1)
print("sent %d (unique %d), still queued %d, parked %d (undecodable %d, unknown template %d, valid %d), lost %d"
      % (sum(sent.values()), len(sent), sum(queued.values()), sum(failed.values()),
         sum(n for t, n in failed.items() if t.startswith("bad")),
         sum(n for t, n in failed.items() if t.startswith("unknown")),
         sum(n for t, n in failed.items() if t.startswith("user")), len(lost)))
print("duplicates: %d requests exist more than once (%d of them sent twice); each is a copy confirmed, or a send"
      " accepted, whose ack died with the broker" % (len(doubled), len(sent_twice)))
if doubled:
    print("  e.g.", ", ".join("%s: sent %d, queued %d, parked %d" % (t, sent[t], queued[t], failed[t]) for t in doubled[:5]))
if lost or strays or misplaced:
    print("lost:", lost[:20], "strays:", strays[:20], "misplaced:", misplaced[:20])
    sys.exit(1)
# Duplicates are counted, not bounded: besides the deliveries the service held when the
# broker died (their copies or sends done, their acks lost), a classic queue writes
# acknowledgements to disk lazily, so after a SIGKILL it may deliver again requests
# whose acks it had taken.
PY
echo "== retry fault run passed"
