# shellcheck shell=bash disable=SC2154  # run_name, work, build and queue come from the run
# The pieces the fault runs share: their folder and its clean-up, the broker rig, the
# flapping SMTP sink and the service under test. Sourced by the fault runs (tests/fault/*.sh)
# from the project's folder, once they have set:
#   run_name   how the run names itself in its failure line ("fault run")
#   work       its folder: the broker, the sinks' counts, the service logs
#   build      the build folder with the service and the sink
# and, where they differ from the defaults:
#   vhost        the broker vhost in the service's URL (default "%2F", the default vhost)
#   sink_faults  the sink's fault options (or its gate, --hold), an array (default: none)
#   service_env  settings added to the service's environment, an array
#   workers      the service's MAX_WORKERS (default 20)
# IO_THREADS in the caller's environment reaches every service the run starts
# (IO_THREADS=4 tests/fault/run.sh); unset, each runs one loop, as the service's default.
# A failed run keeps its folder and says where; a passed one removes it.

service=$build/cmd/email-service/email-service
sink=$build/bench/load/smtp_sink
pids=()
sink_pid=
sink_name=
service_pid=
[ -v sink_faults ] || sink_faults=()
[ -v service_env ] || service_env=()
loops_env=()
[ -z "${IO_THREADS:-}" ] || loops_env=("IO_THREADS=$IO_THREADS")

# ours, wait_for and free_port; the fail below replaces the rigs' own.
# shellcheck source=../../scripts/rig-common.sh
source scripts/rig-common.sh
# The sinks and services still running: TERM, then KILL for any still there after 30 s, so
# that none outlives the run.
end_started() {
  local pid deadline=$((SECONDS + 30)) running=()
  for pid in "${pids[@]}"; do ! ours "$pid" || running+=("$pid"); done
  ((${#running[@]})) || return 0
  kill -TERM "${running[@]}" 2>/dev/null || true
  for pid in "${running[@]}"; do
    while ours "$pid" && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
    ! ours "$pid" || kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

# cleanup [STATUS]: the run's exit status, $? by default. A trap of a run's own that does
# something first passes it on: under set -e, restoring $? with a failing command such as
# (exit 1) would end the trap there.
cleanup() {
  local status=${1:-$?}
  end_started
  bash scripts/rabbitmq-rig.sh stop "$work/broker" >/dev/null 2>&1 || true
  if [ "$status" -eq 0 ]; then rm -rf "$work"; else echo "$run_name: its logs are kept in $work"; fi
}
trap cleanup EXIT

fail() {
  echo "${run_name^^} FAILED: $*"
  for f in "$work"/service*.log; do echo "-- $f"; tail -20 "$f"; done
  exit 1
}


# --- the broker ---------------------------------------------------------------------
ctl() { bash scripts/rabbitmq-rig.sh ctl "$work/broker" "$@"; }
broker_env() {  # the rig's ports and pid, and the service's URL, after each (re)start
  # shellcheck disable=SC1091
  . "$work/broker/broker.env"
  amqp_url="amqp://guest:guest@127.0.0.1:${RIG_AMQP_PORT}/${vhost:-%2F}"
}
start_broker() { bash scripts/rabbitmq-rig.sh start "$work/broker" >/dev/null; broker_env; }
stop_broker() { bash scripts/rabbitmq-rig.sh stop "$work/broker" >/dev/null; }
restart_broker() {  # the same node over its database: durable queues and persistent messages kept
  bash scripts/rabbitmq-rig.sh restart "$work/broker" >/dev/null
  broker_env
}

# --- the SMTP sink: one port for the whole run, a sink of its own for each service run ---
sink_port=$(free_port)
start_sink() {  # start_sink NAME SEED: its counts go to NAME.status, its recipients to NAME.rcpt
  sink_name=$1
  "$sink" --port "$sink_port" --status "$work/$1.status" --recipients "$work/$1.rcpt" \
    "${sink_faults[@]}" --seed "$2" &
  sink_pid=$!
  pids+=("$sink_pid")
  wait_for 5 test -f "$work/$1.status" || fail "sink did not start"
}
stop_sink() {  # writes the recipients file
  kill "$sink_pid"; wait "$sink_pid" || true
  test -f "$work/$sink_name.rcpt" || fail "sink wrote no recipients"
}
# sink_count NAME: one count of the sink's status line ("accepted <n> cut <c> ...").
sink_count() { awk -v name="$1" '{ for (i = 1; i < NF; i++) if ($i == name) print $(i + 1) }' "$work/$sink_name.status"; }
accepted() { sink_count accepted; }
accepted_at_least() { [ "$(accepted)" -ge "$1" ]; }
# Distinct recipients the sink took: every request sent at least once, whatever the broker's
# counts say (a quorum queue's can read 0 while its members recover after a restart).
distinct() { sink_count distinct; }
distinct_at_least() { [ "$(distinct)" -ge "$1" ]; }

# --- the service ----------------------------------------------------------------------
start_service() {  # start_service LOGNAME: $workers workers (20) on $queue, the log in LOGNAME.log
  env -i PATH="$PATH" RABBITMQ_URL="$amqp_url" QUEUE_NAME="$queue" MAX_WORKERS="${workers:-20}" "${loops_env[@]}" "${service_env[@]}" \
    SMTP_HOST=127.0.0.1 SMTP_PORT="$sink_port" SMTP_USER=velmora SMTP_PASS=secret \
    SMTP_FROM=no-reply@velmora.local "$service" 2>"$work/$1.log" &
  service_pid=$!
  pids+=("$service_pid")
  wait_for 15 grep -q "Email service started successfully" "$work/$1.log" || fail "service did not start"
}
stop_service() {  # stop_service LOGNAME: SIGTERM, exit 0 and the closing lines
  kill -TERM "$service_pid"
  local status=0
  wait "$service_pid" || status=$?
  [ "$status" -eq 0 ] || fail "service exited with $status after SIGTERM"
  grep -q "Shutdown signal received" "$work/$1.log" || fail "no shutdown line in $1"
  grep -q "Email service stopped gracefully" "$work/$1.log" || fail "no graceful-stop line in $1"
}
