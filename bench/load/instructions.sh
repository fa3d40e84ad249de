#!/usr/bin/env bash
# Instructions per message, counted by valgrind's callgrind, for the cost of the metrics
# endpoint: the service with METRICS_ADDR unset and set, alternating, in one run. Unlike
# CPU seconds, the count does not move with the machine's load, so it resolves differences
# far below the load bench's noise. Start-up is included, spread over the M messages.
#
#   bench/load/instructions.sh [M]     M messages per run (default 1200); ROUNDS (default 2)
#   BUILD_DIR (default build) and BUILD_TYPE (default RelWithDebInfo) choose the build.
set -euo pipefail
cd "$(dirname "$0")/../.."
command -v valgrind >/dev/null || { echo "needs valgrind (apt-get install valgrind)"; exit 1; }
build=${BUILD_DIR:-$PWD/build}
messages=${1:-1200}
rounds=${ROUNDS:-2}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$build" --target email-service smtp_sink -j"$(nproc)" >/dev/null
service=$build/cmd/email-service/email-service
sink=$build/bench/load/smtp_sink

# shellcheck source=bench/load/bench-rig.sh
source bench/load/bench-rig.sh
bench_rig instructions
bash scripts/test-ca.sh "$work/ca" >/dev/null

# count NAME [ENV=VALUE...]: runs the service under callgrind until the sink has every
# message, then prints the instructions per message.
count() {
  local name=$1; shift
  local port sink_pid pid
  port=$(free_port)
  "$sink" --port "$port" --status "$work/$name.status" --recipients "$work/$name.rcpt" \
    --expect "$messages" --done "$work/$name.done" &
  sink_pid=$!
  pids+=("$sink_pid")
  until [ -f "$work/$name.status" ]; do sleep 0.05; done
  /usr/bin/python3 bench/load/publish.py "$amqp_url" "q_$name" "$messages"
  env -i PATH="$PATH" RABBITMQ_URL="$amqp_url" QUEUE_NAME="q_$name" MAX_WORKERS=50 \
    SMTP_HOST=127.0.0.1 SMTP_PORT="$port" SMTP_USER=velmora SMTP_PASS=secret \
    SMTP_FROM=no-reply@velmora.local "$@" \
    valgrind --tool=callgrind --callgrind-out-file="$work/$name.cg" "$service" 2>"$work/$name.log" &
  pid=$!
  pids+=("$pid")
  while [ ! -s "$work/$name.done" ]; do
    kill -0 "$pid" 2>/dev/null || { echo "service died" >&2; tail "$work/$name.log" >&2; exit 1; }
    sleep 0.5
  done
  kill -TERM "$pid"; wait "$pid" || true
  kill "$sink_pid"; wait "$sink_pid" 2>/dev/null || true
  local total sent
  total=$(awk '/^(summary|totals):/ {print $2; exit}' "$work/$name.cg")
  sent=$(sort -u "$work/$name.rcpt" | wc -l)
  ((sent == messages)) || { echo "$name: the sink has $sent of $messages" >&2; exit 1; }
  echo $((total / messages))
}

off=() on=()
for ((r = 1; r <= rounds; r++)); do
  off+=("$(count "off-$r")")
  on+=("$(count "on-$r" METRICS_ADDR="127.0.0.1:$(free_port)")")
  printf 'round %d: instructions per message, METRICS_ADDR unset %d, set %d\n' "$r" "${off[-1]}" "${on[-1]}"
done
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
m_off=$(median "${off[@]}") m_on=$(median "${on[@]}")
printf 'median of %d rounds of %d messages: unset %.0f, set %.0f instructions per message (%+.2f%%)\n' \
  "$rounds" "$messages" "$m_off" "$m_on" "$(echo "($m_on - $m_off) * 100 / $m_off" | bc -l)"
