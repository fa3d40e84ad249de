#!/usr/bin/env bash
# Refusals fault run: what refusals cost the server, and that none loses a request. With 5
# workers against the SMTP sink: every message deferred at RCPT (451), every final dot
# deferred (451) or refused (554); 2 of 300 recipients refused (550); one {} beside valid
# requests. Each pass counts the attempts (the handler's "Processing email for:" lines) over
# a window it measures itself, from the publish to the count, at least 8 s long, and holds
# them to the goals per second of that window: 5 a second for everything refused, 1.25 a
# second (10 in 8 s) for each request refused alone. Then it accounts for every request:
# sent (counted by the sink) or back in the queue, none lost.
#   tests/fault/refusals-run.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
window=8

run_name="refusals fault run"
work=$(mktemp -d /tmp/email-refusals.XXXXXX)
workers=5
# shellcheck source-path=SCRIPTDIR source=common.sh
source tests/fault/common.sh

now() { date +%s.%N; }
attempts() {  # attempts LOGNAME [RECIPIENT]: the attempts in the log, all or at one recipient
  if [ $# -eq 2 ]; then
    grep -c -x -F -e "$(printf 'Processing email for: %s' "$2")" <(cut -c21- "$work/$1.log") || true
  else
    grep -c "Processing email for: " "$work/$1.log" || true
  fi
}
publish_bodies() {  # publish_bodies QUEUE FILE: one JSON body a line, each confirmed
  /usr/bin/python3 - "$amqp_url" "$1" "$2" <<'PY'
import sys, pika
url, queue, path = sys.argv[1:4]
c = pika.BlockingConnection(pika.URLParameters(url)); ch = c.channel()
ch.queue_declare(queue, durable=True); ch.confirm_delivery()
for line in open(path, "rb").read().splitlines():
    ch.basic_publish("", queue, line, pika.BasicProperties(delivery_mode=2, content_type="application/json"))
c.close()
PY
}
body() {  # body RECIPIENT: a valid request to it
  printf '{"to":"%s","subject":"Confirm","timestamp":"2026-12-15T09:30:00Z","firstName":"Ada","lastName":"L","userName":"ada","email":"%s","confirmationLink":"https://velmora.example/confirm?token=1","templateType":"email_confirmation"}\n' "$1" "$1"
}
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
# wait_window START: until the window from START is at least $window seconds; prints it.
wait_window() {
  local left
  left=$(awk -v a="$1" -v b="$(now)" -v w="$window" 'BEGIN { d = a + w - b; printf "%.3f", (d > 0 ? d : 0) }')
  sleep "$left"
  since "$1"
}
within() {  # within COUNT PER_SECOND WINDOW: COUNT <= PER_SECOND * WINDOW
  awk -v n="$1" -v r="$2" -v w="$3" 'BEGIN { exit !(n <= r * w) }'
}
# account QUEUE TOTAL SENT_EXPECTED: every request sent or back in the queue, none lost
account() {
  local queue=$1 total=$2 sent queued
  sent=$(sort -u "$work/$sink_name.rcpt" | wc -l)
  queued=$(/usr/bin/python3 tests/fault/drain.py "$amqp_url" "$queue" | wc -l)
  echo "   $queue: $total requests, sent $sent, back in the queue $queued, lost $((total - sent - queued))"
  [ "$sent" -eq "$3" ] || fail "$queue: $sent sent, $3 expected"
  [ $((sent + queued)) -eq "$total" ] || fail "$queue: $((total - sent - queued)) lost"
}

echo "== refusals fault run: $workers workers, windows of at least ${window} s"
start_broker

pass=0
for refusal in "--rcpt-reply|451 4.7.1 deferred by the sink" "--dot-reply|451 4.7.1 deferred by the sink" \
  "--dot-reply|554 5.7.1 refused by the sink"; do
  pass=$((pass + 1))
  queue=refused$pass
  option=${refusal%%|*} reply=${refusal#*|}
  echo "-- every message: $option \"$reply\""
  for k in $(seq 0 99); do body "user$k@load.test"; done >"$work/$queue.bodies"
  sink_faults=("$option" "$reply")
  start_sink "$queue" $((20 + pass))
  start_service "service_$queue"
  start=$(now)
  publish_bodies "$queue" "$work/$queue.bodies"
  took=$(wait_window "$start")
  count=$(attempts "service_$queue")
  echo "   $count attempts in $took s (goal: at most 5 a second)"
  within "$count" 5 "$took" || fail "$count attempts in $took s"
  stop_service "service_$queue"
  stop_sink
  account "$queue" 100 0
done

echo "-- 2 of 300 recipients refused (550)"
queue=refused_two
{ for k in $(seq 0 299); do
  if [ "$k" -eq 10 ] || [ "$k" -eq 150 ]; then body "refused$k@load.test"; else body "user$k@load.test"; fi
done; } >"$work/$queue.bodies"
sink_faults=(--refuse-prefix refused)
start_sink "$queue" 30
start_service "service_$queue"
start=$(now)
publish_bodies "$queue" "$work/$queue.bodies"
wait_for 120 distinct_at_least 298 || fail "the 298 others were not all sent"
all_sent=$(since "$start")
took=$(wait_window "$start")
for k in 10 150; do
  count=$(attempts "service_$queue" "refused$k@load.test")
  echo "   refused$k@load.test: $count attempts in $took s (goal: at most 10 in 8 s)"
  within "$count" 1.25 "$took" || fail "refused$k: $count attempts in $took s"
done
echo "   the 298 others sent within $all_sent s"
stop_service "service_$queue"
stop_sink
account "$queue" 300 298

echo "-- one {} beside 200 valid requests"
queue=empty_one
{ echo '{}'; for k in $(seq 0 199); do body "user$k@load.test"; done; } >"$work/$queue.bodies"
sink_faults=()
start_sink "$queue" 31
start_service "service_$queue"
start=$(now)
publish_bodies "$queue" "$work/$queue.bodies"
wait_for 120 distinct_at_least 200 || fail "the 200 valid ones were not all sent"
all_sent=$(since "$start")
took=$(wait_window "$start")
count=$(attempts "service_$queue" "")
echo "   {}: $count attempts in $took s (goal: at most 10 in 8 s); the 200 valid ones sent within $all_sent s"
within "$count" 1.25 "$took" || fail "{}: $count attempts in $took s"
stop_service "service_$queue"
stop_sink
account "$queue" 201 200
echo "== refusals fault run passed"
