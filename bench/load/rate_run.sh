#!/usr/bin/env bash
# The send rate's run: an isolated broker, our SMTP sink noting each message's arrival, N
# requests published at once, and the built service with SMTP_RATE_LIMIT=RATE and
# MAX_WORKERS=W until the sink has them all; then bench/load/rate_check.py prints the rate
# over the run and the busiest second and checks them: RATE +/- TOLERANCE per second, no
# second over 2 x RATE, N messages, none twice.
#
#   bench/load/rate_run.sh [N]     N defaults to 2000; RATE (50), TOLERANCE (2), W (50)
#   RELAYS=2 sends through two sinks (SMTP_RELAYS, SMTP_RELAY_ORDER=roundrobin), whose
#   limits add up: the check is then for 2 x RATE.
#   BUILD_DIR (default build) and BUILD_TYPE (default RelWithDebInfo) choose the build;
#   BUILD=0 takes the binaries as they are.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${BUILD_DIR:-$root/build}
messages=${1:-2000}
rate=${RATE:-50}
tolerance=${TOLERANCE:-2}
workers=${W:-50}
relays=${RELAYS:-1}

if [ "${BUILD:-1}" != 0 ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
  cmake --build "$build" --target email-service smtp_sink -j8 >/dev/null
fi
service=$build/cmd/email-service/email-service
sink=$build/bench/load/smtp_sink

# shellcheck source=bench/load/bench-rig.sh
source bench/load/bench-rig.sh
bench_rig rate


sink_pids=() arrivals=() urls=()
for i in $(seq 1 "$relays"); do
  port=$(free_port)
  "$sink" --port "$port" --status "$work/sink$i.status" --arrivals "$work/sink$i.arrivals" &
  sink_pids+=($!)
  pids+=($!)
  arrivals+=("$work/sink$i.arrivals")
  urls+=("smtp://velmora:secret@127.0.0.1:$port")
  until [ -f "$work/sink$i.status" ]; do sleep 0.05; done
done
# The sum of the sinks' counts, from their status files.
accepted() { cat "$work"/sink*.status 2>/dev/null | awk '{n += $2} END {print n + 0}'; }

queue=rate_run
/usr/bin/python3 bench/load/publish.py "$amqp_url" "$queue" "$messages"
smtp_env=(SMTP_RELAYS="${urls[*]}" SMTP_RELAY_ORDER=roundrobin)
if [ "$relays" = 1 ]; then
  smtp_env=(SMTP_HOST=127.0.0.1 SMTP_PORT="${urls[0]##*:}" SMTP_USER=velmora SMTP_PASS=secret)
fi
env -i PATH="$PATH" RABBITMQ_URL="$amqp_url" QUEUE_NAME="$queue" MAX_WORKERS="$workers" \
  SMTP_FROM=no-reply@velmora.local SMTP_RATE_LIMIT="$rate" "${smtp_env[@]}" \
  "$service" 2>"$work/service.log" &
service_pid=$!
pids+=("$service_pid")
while [ "$(accepted)" -lt "$messages" ]; do
  kill -0 "$service_pid" 2>/dev/null || { echo "service died"; tail "$work/service.log"; exit 1; }
  sleep 0.5
done
kill -TERM "$service_pid"; wait "$service_pid" || true
for pid in "${sink_pids[@]}"; do kill -TERM "$pid"; wait "$pid" 2>/dev/null || true; done
echo "SMTP_RATE_LIMIT=$rate, $relays relay(s), W=$workers, $messages requests"
/usr/bin/python3 bench/load/rate_check.py "${arrivals[@]}" --rate "$(echo "$rate * $relays" | bc -l)" \
  --tolerance "$(echo "$tolerance * $relays" | bc -l)" --max-window "$(echo "2 * $rate * $relays / 1" | bc)" \
  --expect "$messages"
