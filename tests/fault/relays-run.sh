#!/usr/bin/env bash
# Relays fault run: one service with two relays (SMTP_RELAYS): the bench's SMTP sink first,
# the Postfix rig (scripts/postfix-rig.sh, STARTTLS and a Dovecot login) second.
#   failover: 2,000 requests published at once. Once the first relay took 100, it is
#   stopped; once the second took 100, the first is started again on the same port. Every
#   request must reach a relay (none lost, the queue empty). The run prints how soon the second relay took a message after
#   the stop and how soon the first took one again after its start, beside the down times
#   the service logged for it.
#   roundrobin: 1,000 requests over both relays up; each must take 500 +/- 50.
# Every wait is for a condition (a sink's count, the queue's), so any machine speed passes.
# The sink holds each message 100 ms before taking it, so that with 20 workers the load
# lasts several seconds on the fastest machine: long past the first relay's down time.
#   tests/fault/relays-run.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}

run_name="relays fault run"
work=$(mktemp -d /tmp/email-relays.XXXXXX)
workers=20
# shellcheck source-path=SCRIPTDIR source=common.sh
source tests/fault/common.sh

total=2000
# The machine's monotonic clock, which the sinks' arrival times are on.
mono() { /usr/bin/python3 -c 'import time; print("%.6f" % time.monotonic())'; }
# field NAME FIELD: one count of sink NAME's status line.
field() { awk -v name="$2" '{ for (i = 1; i < NF; i++) if ($i == name) print $(i + 1) }' "$work/$1.status"; }
at_least() { [ "$(field "$1" accepted)" -ge "$2" ]; }
declare -A relay_pid
start_relay() {  # start_relay NAME PORT: a sink whose files are NAME.*
  "$sink" --port "$2" --status "$work/$1.status" --recipients "$work/$1.rcpt" --arrivals "$work/$1.arrivals" \
    --delay-ms 100 &
  relay_pid[$1]=$!
  pids+=("$!")
  wait_for 10 test -f "$work/$1.status" || fail "sink $1 did not start"
}
stop_relay() {  # writes NAME.rcpt and NAME.arrivals
  kill -TERM "${relay_pid[$1]}"
  wait "${relay_pid[$1]}" || true
  test -f "$work/$1.arrivals" || fail "sink $1 wrote no arrivals"
}
# Every request of $queue settled: none ready, none held by a worker.
settled() {
  [ "$(ctl list_queues -q name messages_ready messages_unacknowledged | awk -v q="$queue" '$1 == q { print $2 + $3 }')" = 0 ]
}
total_distinct() { cat "$@" | sort -u | wc -l; }
# The Postfix rig: its recipients as the To lines of what it delivered, and whether its
# queue is empty (everything it accepted is delivered).
postfix_recipients() { find "$RIG_MAILDIR" -type f -path '*/new/*' -exec grep -h -m1 '^To: ' {} + 2>/dev/null | cut -c5-; }
postfix_took() { postfix_recipients | grep -c "$1" || true; }
postfix_idle() { [ -z "$(find "$RIG_POSTFIX_DIR/queue/incoming" "$RIG_POSTFIX_DIR/queue/active" \
  "$RIG_POSTFIX_DIR/queue/maildrop" "$RIG_POSTFIX_DIR/queue/deferred" -type f -print -quit 2>/dev/null)" ]; }
postfix_at_least() { [ "$(postfix_took "$1")" -ge "$2" ]; }
run_service() {  # run_service LOGNAME ORDER
  env -i PATH="$PATH" RABBITMQ_URL="$amqp_url" QUEUE_NAME="$queue" MAX_WORKERS="$workers" "${loops_env[@]}" \
    SMTP_RELAYS="smtp://velmora:secret@127.0.0.1:$port1 smtp://$postfix_account@$RIG_SMTP_HOST:$RIG_SUBMISSION_PORT" \
    SMTP_RELAY_ORDER="$2" SMTP_FROM=no-reply@velmora.local SSL_CERT_FILE="$RIG_CA_FILE" \
    "$service" 2>"$work/$1.log" &
  service_pid=$!
  pids+=("$service_pid")
  wait_for 15 grep -qs "Email service started successfully" "$work/$1.log" || fail "service did not start"
}
# first_after FILE T: the earliest arrival in FILE at or after T, as seconds after T.
first_after() {
  awk -v t="$2" '$1 >= t && (best == "" || $1 < best) { best = $1 } END { if (best != "") printf "%.3f", best - t }' "$1"
}

start_broker
bash scripts/postfix-rig.sh start "$work/postfix" >/dev/null || fail "the Postfix rig did not start"
trap 'status=$?; bash scripts/postfix-rig.sh stop "$work/postfix" >/dev/null 2>&1 || true; cleanup "$status"' EXIT
# shellcheck disable=SC1091
. "$work/postfix/postfix.env"
postfix_account=$(/usr/bin/python3 -c 'import sys, urllib.parse as u; print(u.quote(sys.argv[1], safe="") + ":" + u.quote(sys.argv[2], safe=""))' \
  "$RIG_SMTP_USER" "$RIG_SMTP_PASSWORD")
port1=$(free_port)
queue=relays_failover

echo "== failover: $total requests, the first relay (the sink) stopped under load, then started again"
start_relay first "$port1"
/usr/bin/python3 bench/load/publish.py "$amqp_url" "$queue" "$total" >/dev/null
run_service service-failover failover
wait_for 120 at_least first 100 || fail "the first relay took fewer than 100"
stopped=$(mono)
stop_relay first
# Postfix's log is on the wall clock: the second relay's first message is timed by watching
# its Maildir, which also counts Postfix's own delivery (an upper bound, to 0.1 s).
wait_for 120 postfix_at_least '^user[0-9]*@load.test$' 1 || fail "the second relay took nothing after the stop"
to_second=$(awk -v a="$stopped" -v b="$(mono)" 'BEGIN { printf "%.3f", b - a }')
wait_for 120 postfix_at_least '^user[0-9]*@load.test$' 100 ||
  fail "the second relay took fewer than 100 after the first stopped"
started=$(mono)
start_relay first_again "$port1"
wait_for 300 settled || fail "the queue still holds requests"
wait_for 120 postfix_idle || fail "the Postfix rig still holds messages"
stop_service service-failover
stop_relay first_again
postfix_recipients | grep '^user[0-9]*@load.test$' >"$work/second.rcpt" || true
sent=$(total_distinct "$work/first.rcpt" "$work/first_again.rcpt" "$work/second.rcpt")
queued=$(/usr/bin/python3 tests/fault/drain.py "$amqp_url" "$queue" | wc -l)
echo "   $total requests: sent $sent, back in the queue $queued, lost $((total - sent - queued))"
[ "$sent" -eq "$total" ] || fail "only $sent of $total requests reached a relay"
over=$(cat "$work"/{first,first_again,second}.rcpt | wc -l)
echo "   taken: the sink $(wc -l <"$work/first.rcpt") before its stop, $(wc -l <"$work/first_again.rcpt") after its" \
  "start, Postfix $(wc -l <"$work/second.rcpt"); sent twice $((over - sent))"
back_to_first=$(first_after "$work/first_again.arrivals" "$started")
[ -n "$back_to_first" ] || fail "the first relay took nothing after its start"
down_times=$(grep -o "SMTP relay 127.0.0.1:$port1 is down after [0-9]* failures\?; retrying it in [0-9.]*s" \
  "$work/service-failover.log" | sed 's/.*retrying it in //' | paste -sd, -)
[ -n "$down_times" ] || fail "no line says the first relay went down"
grep -q "SMTP relay 127.0.0.1:$port1 is back" "$work/service-failover.log" || fail "no line says the first relay is back"
echo "   the second relay's first message delivered ${to_second}s after the stop"
echo "   the first relay's first message ${back_to_first}s after its start; its down times: $down_times"

half=$((total / 2))
echo "== roundrobin: $half requests over both relays"
queue=relays_roundrobin
start_relay rr1 "$port1"
/usr/bin/python3 bench/load/publish.py "$amqp_url" "$queue" "$half" --start 100000 >/dev/null
run_service service-roundrobin roundrobin
wait_for 300 settled || fail "the queue still holds requests"
wait_for 120 postfix_idle || fail "the Postfix rig still holds messages"
stop_service service-roundrobin
stop_relay rr1
postfix_recipients | grep '^user1[0-9]\{5\}@load.test$' >"$work/rr2.rcpt" || true
sent=$(total_distinct "$work/rr1.rcpt" "$work/rr2.rcpt")
one=$(wc -l <"$work/rr1.rcpt")
two=$(wc -l <"$work/rr2.rcpt")
echo "   $half requests: sent $sent; the sink took $one, Postfix $two"
[ "$sent" -eq "$half" ] || fail "only $sent of $half requests reached a relay"
for share in "$one" "$two"; do
  if [ "$share" -lt $((half / 2 - half / 20)) ] || [ "$share" -gt $((half / 2 + half / 20)) ]; then
    fail "a relay took $share of $half, outside 10% of an even share"
  fi
done
echo "relays fault run passed"
