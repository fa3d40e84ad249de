#!/usr/bin/env bash
# The end-to-end load bench. Starts an isolated broker and our SMTP sink, publishes N
# persistent requests with an independent client, runs the built service with MAX_WORKERS
# W until the sink has N messages and the queue is empty, and prints throughput, CPU per
# 1,000 messages, peak RSS and lost/doubled messages. In the same run it measures the
# machine's SMTP limit with a load client that speaks the same dialogue to the same sink
# with the same concurrency, and prints service/limit. Then the same at W=50 with STARTTLS.
#
# The broker's and the sink's CPU per 1,000 messages are printed beside the service's and
# the load client's. When the runs saturate the cores, the ratio follows from them:
# (load client + sink) / (service + sink + broker). The broker is what the service's runs
# carry and the limit runs do not.
#
#   bench/load/run.sh [N]        N defaults to 20000; WORKERS="5 50 500" to choose W
#   BUILD_DIR (default build) and BUILD_TYPE (default RelWithDebInfo) choose the build.
#
# METRICS=1 measures the metrics endpoint's cost instead: per round and for each W, the
# service with METRICS_ADDR unset, set and scraped every second (bench/load/flood.py
# --scrape-every 1), and set while bench/load/flood.py hammers the endpoint (waves of 1,000 connections of bad requests, idle and trickling clients, with a
# scrape after each), in the same run; it prints CPU per 1,000 messages and throughput of
# each, and their medians over the rounds with the difference in per cent.
#
# ROUNDS=R runs each case R times, alternating service and limit runs, and prints the
# median of the R ratios: on a shared virtual machine one run's ratio moves by a tenth
# either way. REFERENCE=BINARY runs that service binary (another commit's build) in each
# round of the loopback runs too, after ours, and prints the medians of both.
#
# Latency runs: RTTS="0 5 20 50" adds, for each round trip time above 0 (ms), runs with the
# delay proxy between the service and the sink, at each W, plain and STARTTLS, in each of
# MODES (default "default keepalive pipelining": the connection per message, SMTP_KEEPALIVE
# against a sink that does not list PIPELINING, and SMTP_KEEPALIVE with PIPELINING). Beside
# each rate stands its ceiling W / (k x RTT), k being the mode's round trips per message:
# 8.5 plain and 11.5 with STARTTLS for a connection per message (connect and greeting 1.5,
# EHLO, [STARTTLS, the TLS 1.3 handshake, EHLO,] AUTH, MAIL, RCPT, DATA, the data, QUIT),
# 4 with keep-alive (MAIL, RCPT, DATA, the data) and 2 with PIPELINING (MAIL, RCPT and DATA
# in one write, the data). A latency run sends about LATENCY_SECONDS (default 15) of its
# ceiling's worth of messages, at least 4 W and at most N. With ROUNDS=R the median rate of
# the R runs follows. The proxy's own CPU per 1,000 messages is printed too, and how late
# on average it let chunks go (a busy machine's scheduling adds that to every hop). RTT 0 means
# the loopback runs above (WORKERS, limit beside); leave it out to run only latency runs.
#
# IO_THREADS, when set, goes to the service (unset, the service runs one loop; IO_THREADS=auto
# takes one loop per CPU of its affinity: taskset's cores). PLAIN=0 leaves out the plain
# loopback runs, STARTTLS=0 the STARTTLS one.
#
# The sink and the load client run --threads PEER_THREADS event loops each: by default one per
# CPU of the run's affinity (nproc, which taskset narrows), so that on several cores they are
# not the bound they measure. PEER_THREADS=1 gives the single-loop peers of earlier figures.
#
# LOOPBACK_MODE (one of MODES, default "default") picks the connections of the loopback
# runs, the service's and the load client's alike: "keepalive" and "pipelining" run the
# service with SMTP_KEEPALIVE and the load client with --keepalive 1, so that service/limit
# sets the service beside a bare client that keeps its connections too.
#
#   RTTS="0 5 20 50" bench/load/run.sh      the whole latency bench (the README's table)
#   RTTS=20 WORKERS=50 ROUNDS=3 bench/load/run.sh    the goals' case
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${BUILD_DIR:-$root/build}
messages=${1:-20000}
workers=${WORKERS:-"5 50 500"}
rounds=${ROUNDS:-1}
rtts=${RTTS:-0}
modes=${MODES:-"default keepalive pipelining"}
latency_seconds=${LATENCY_SECONDS:-15}
loopback_mode=${LOOPBACK_MODE:-default}
peer_threads=${PEER_THREADS:-$(nproc)}
all_messages=$messages

# BUILD=0 takes the binaries in the build folder as they are (a figure of an earlier commit).
if [ "${BUILD:-1}" != 0 ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
  cmake --build "$build" --target email-service smtp_sink smtp_load delay_proxy -j"$(nproc)" >/dev/null
fi
service=$build/cmd/email-service/email-service
sink=$build/bench/load/smtp_sink
load=$build/bench/load/smtp_load
proxy=$build/bench/load/delay_proxy
reference=${REFERENCE:-}

# shellcheck source=bench/load/bench-rig.sh
source bench/load/bench-rig.sh
bench_rig load
bash scripts/test-ca.sh "$work/ca" >/dev/null

clock_ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
per_thousand() { echo "$1 / $clock_ticks / $messages * 1000" | bc -l; }  # per_thousand TICKS

# start_sink NAME [--cert F --key F]: sets sink_pid and sink_port. The sink notes in
# NAME.done when it has accepted all the messages.
start_sink() {
  local name=$1; shift
  sink_port=$(free_port)
  "$sink" --port "$sink_port" --status "$work/$name.status" --recipients "$work/$name.rcpt" \
    --expect "$messages" --done "$work/$name.done" --threads "$peer_threads" "$@" &
  sink_pid=$!
  pids+=("$sink_pid")
  until [ -f "$work/$name.status" ]; do sleep 0.05; done
}
stop_sink() { kill "$sink_pid"; wait "$sink_pid" 2>/dev/null || true; }

# server_for TLS: sets sink_args and server_host. With STARTTLS the server is named, so that
# its certificate can be checked against the name.
server_for() {
  sink_args=() server_host=127.0.0.1
  [ "$1" = 1 ] || return 0
  sink_args=(--cert "$work/ca/server.pem" --key "$work/ca/server.key") server_host=localhost
}

# run_service NAME W TLS [RTT MODE]: publishes, runs the service until done, prints one
# result line. With RTT (ms) above 0 the service reaches the sink through the delay proxy;
# MODE picks the service's connection settings and the sink's EHLO reply.
run_service() {
  local name=$1 w=$2 tls=$3 rtt=${4:-0} mode=${5:-default} queue="load_$1"
  local sink_args server_host smtp_port mode_env=() proxy_pid=
  server_for "$tls"
  [ "$mode" = keepalive ] && sink_args+=(--no-pipelining 1)
  [ "$mode" = default ] || mode_env=(SMTP_KEEPALIVE=true)
  start_sink "$name" "${sink_args[@]}"
  smtp_port=$sink_port
  if [ "$rtt" != 0 ]; then
    smtp_port=$(free_port)
    "$proxy" --listen "$smtp_port" --to "127.0.0.1:$sink_port" --delay-ms "$(echo "$rtt / 2" | bc -l)" \
      --status "$work/$name.proxy" &
    proxy_pid=$!
    pids+=("$proxy_pid")
    until [ -f "$work/$name.proxy" ]; do sleep 0.05; done
  fi
  /usr/bin/python3 bench/load/publish.py "$amqp_url" "$queue" "$messages"

  local start end pid broker_ticks
  broker_ticks=$(cpu_ticks "$RIG_BROKER_PID")
  start=$(date +%s.%N)
  # The wait below polls rarely: the service shares the two cores
  # with the broker, the sink and this script, and the limit run has no such guest.
  env -i PATH="$PATH" RABBITMQ_URL="$amqp_url" QUEUE_NAME="$queue" MAX_WORKERS="$w" \
    SMTP_HOST="$server_host" SMTP_PORT="$smtp_port" SMTP_USER=velmora SMTP_PASS=secret \
    SMTP_FROM=no-reply@velmora.local SSL_CERT_FILE="$work/ca/ca.pem" "${service_env[@]}" "${mode_env[@]}" \
    "$service" 2>"$work/$name.log" &
  pid=$!
  pids+=("$pid")
  local flood_pid=
  if [ -n "$flood_port" ]; then
    until grep -q "Email service started successfully" "$work/$name.log"; do sleep 0.05; done
    /usr/bin/python3 bench/load/flood.py "$flood_port" "${flood_args[@]}" >"$work/$name.flood" &
    flood_pid=$!
    pids+=("$flood_pid")
  fi
  while [ ! -s "$work/$name.done" ]; do
    kill -0 "$pid" 2>/dev/null || { echo "service died"; tail "$work/$name.log"; exit 1; }
    sleep 0.5
  done
  read -r end <"$work/$name.done"
  # CPU and peak memory of the service, read before it stops.
  local ticks hwm sink_ticks
  ticks=$(cpu_ticks "$pid")
  broker_ticks=$(($(cpu_ticks "$RIG_BROKER_PID") - broker_ticks))
  sink_ticks=$(cpu_ticks "$sink_pid")
  proxy_ticks=0
  [ -z "$proxy_pid" ] || proxy_ticks=$(cpu_ticks "$proxy_pid")
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
  service_cpu=$(per_thousand "$ticks")
  service_rss=$(echo "$hwm / 1024" | bc -l)
  if [ -n "$flood_pid" ]; then kill -TERM "$flood_pid"; wait "$flood_pid" || true; cat "$work/$name.flood"; fi
  kill -TERM "$pid"; wait "$pid" || true
  proxy_late=-
  if [ -n "$proxy_pid" ]; then
    kill "$proxy_pid"; wait "$proxy_pid" 2>/dev/null || true
    proxy_late=$(awk '{printf "%.1f", $2}' "$work/$name.proxy")
  fi
  stop_sink
  local left unique total
  left=$(bash scripts/rabbitmq-rig.sh ctl "$work/broker" list_queues -q name messages | awk -v q="$queue" '$1==q {print $2}')
  total=$(wc -l <"$work/$name.rcpt")
  unique=$(sort -u "$work/$name.rcpt" | wc -l)
  service_rate=$(echo "$messages / ($end - $start)" | bc -l)
  service_lost=$((messages - unique)) service_doubled=$((total - unique))
  [ "$rtt" = 0 ] || return 0
  printf '%-14s W=%-4s service %8.1f msg/s  cpu %.3f s/1000  peak RSS %6.1f MB  left %s  lost %d  doubled %d  broker cpu %.3f  sink cpu %.3f\n' \
    "$name" "$w" "$service_rate" "$(per_thousand "$ticks")" "$(echo "$hwm / 1024" | bc -l)" "$left" \
    $((messages - unique)) $((total - unique)) "$(per_thousand "$broker_ticks")" "$(per_thousand "$sink_ticks")"
}

# run_limit NAME W TLS [MODE]: the load client against a fresh sink; prints the limit and
# the ratio. MODE as run_service's: keepalive and pipelining keep the client's connections.
run_limit() {
  local name=$1 w=$2 tls=$3 mode=${4:-default}
  local sink_args server_host keep=0
  server_for "$tls"
  [ "$mode" = keepalive ] && sink_args+=(--no-pipelining 1)
  [ "$mode" = default ] || keep=1
  start_sink "$name-limit" "${sink_args[@]}"
  local out limit_rate cpu sink_ticks
  # The load client's own CPU (user + sys), to set beside the service's.
  out=$( { TIMEFORMAT='%U %S'; time SSL_CERT_FILE="$work/ca/ca.pem" "$load" --host "$server_host" --port "$sink_port" \
    --messages "$messages" --concurrency "$w" --tls "$tls" --keepalive "$keep" --threads "$peer_threads"; } 2>"$work/$name-limit.cpu")
  sink_ticks=$(cpu_ticks "$sink_pid")
  stop_sink
  limit_rate=$(echo "$out" | awk '{print $8}')
  cpu=$(tail -n 1 "$work/$name-limit.cpu" | awk '{print $1 + $2}')
  ratio=$(echo "$service_rate / $limit_rate" | bc -l)
  printf '%-14s W=%-4s limit   %8.1f msg/s  cpu %.3f s/1000  sink cpu %.3f  service/limit %.2f\n' "$name" "$w" \
    "$limit_rate" "$(echo "$cpu / $messages * 1000" | bc -l)" "$(per_thousand "$sink_ticks")" "$ratio"
}

# run_case NAME W TLS: ROUNDS pairs of runs; with more than one, the median ratio. With
# REFERENCE set, each round also runs that binary (another commit's build) right after ours,
# and the medians of both stand side by side.
run_case() {
  local name=$1 w=$2 tls=$3 r ratios=() rates=() cpus=() ref_rates=() ref_cpus=()
  for ((r = 1; r <= rounds; r++)); do
    local tag=$name
    ((rounds == 1)) || tag=$name-r$r
    run_service "$tag" "$w" "$tls" 0 "$loopback_mode"
    rates+=("$service_rate") cpus+=("$service_cpu")
    run_limit "$tag" "$w" "$tls" "$loopback_mode"
    ratios+=("$ratio")
    if [ -n "$reference" ]; then
      local ours=$service
      service=$reference
      run_service "$tag-ref" "$w" "$tls" 0 "$loopback_mode"
      service=$ours
      ref_rates+=("$service_rate") ref_cpus+=("$service_cpu")
    fi
  done
  ((rounds > 1)) || [ -n "$reference" ] || return 0
  printf '%-14s W=%-4s median service/limit %.2f over %d rounds\n' "$name" "$w" \
    "$(printf '%s\n' "${ratios[@]}" | median)" \
    "$rounds"
  [ -n "$reference" ] || return 0
  printf '%-14s W=%-4s median over %d rounds: this build %.1f msg/s cpu %.3f s/1000, reference %.1f msg/s cpu %.3f s/1000\n' \
    "$name" "$w" "$rounds" "$(printf '%s\n' "${rates[@]}" | median)" "$(printf '%s\n' "${cpus[@]}" | median)" \
    "$(printf '%s\n' "${ref_rates[@]}" | median)" "$(printf '%s\n' "${ref_cpus[@]}" | median)"
}

service_env=() flood_port= flood_args=()
[ -z "${IO_THREADS:-}" ] || service_env=(IO_THREADS="$IO_THREADS")

median() { sort -g | awk '{r[NR] = $1} END {print NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2}'; }

# metrics_case W: ROUNDS triples of runs (METRICS_ADDR off, on, on under a flood) side by side.
metrics_case() {
  local w=$1 r off=() on=() flood=() off_rate=() on_rate=() flood_rate=() port
  for ((r = 1; r <= rounds; r++)); do
    service_env=() flood_port=
    run_service "off-w$w-r$r" "$w" 0
    off+=("$service_cpu") off_rate+=("$service_rate")
    port=$(free_port)
    service_env=(METRICS_ADDR="127.0.0.1:$port") flood_port=$port flood_args=(--scrape-every 1)
    run_service "on-w$w-r$r" "$w" 0
    on+=("$service_cpu") on_rate+=("$service_rate")
    port=$(free_port)
    service_env=(METRICS_ADDR="127.0.0.1:$port") flood_port=$port flood_args=()
    run_service "flood-w$w-r$r" "$w" 0
    flood+=("$service_cpu") flood_rate+=("$service_rate")
  done
  service_env=() flood_port= flood_args=()
  local m_off m_on m_flood
  m_off=$(printf '%s\n' "${off[@]}" | median)
  m_on=$(printf '%s\n' "${on[@]}" | median)
  m_flood=$(printf '%s\n' "${flood[@]}" | median)
  printf 'metrics W=%-4s median cpu s/1000: off %.4f  on %.4f (%+.1f%%)  on+flood %.4f (%+.1f%%)\n' "$w" \
    "$m_off" "$m_on" "$(echo "($m_on - $m_off) / $m_off * 100" | bc -l)" \
    "$m_flood" "$(echo "($m_flood - $m_off) / $m_off * 100" | bc -l)"
  printf 'metrics W=%-4s median msg/s:      off %.1f  on %.1f  on+flood %.1f\n' "$w" \
    "$(printf '%s\n' "${off_rate[@]}" | median)" "$(printf '%s\n' "${on_rate[@]}" | median)" \
    "$(printf '%s\n' "${flood_rate[@]}" | median)"
}

# Round trips per message of MODE, with TLS 0 or 1.
round_trips() {
  case $1 in
    default) [ "$2" = 1 ] && echo 11.5 || echo 8.5 ;;
    keepalive) echo 4 ;;
    pipelining) echo 2 ;;
  esac
}

# run_latency NAME W TLS RTT MODE: ROUNDS runs through the delay proxy, one line each,
# then the median rate beside the ceiling.
run_latency() {
  local name=$1 w=$2 tls=$3 rtt=$4 mode=$5 r rates=() k ceiling
  k=$(round_trips "$mode" "$tls")
  ceiling=$(echo "$w / ($k * $rtt / 1000)" | bc -l)
  messages=$(echo "$ceiling * $latency_seconds / 1" | bc)
  ((messages >= 4 * w)) || messages=$((4 * w))
  ((messages <= all_messages)) || messages=$all_messages
  for ((r = 1; r <= rounds; r++)); do
    local tag=$name-$mode
    ((rounds == 1)) || tag=$tag-r$r
    run_service "$tag" "$w" "$tls" "$rtt" "$mode"
    rates+=("$service_rate")
    printf '%-28s W=%-4s %7.1f msg/s  ceiling %7.1f (k=%s)  %.2f of it  cpu %.3f s/1000  peak RSS %5.1f MB  proxy cpu %.3f s/1000 late %s ms  n %d lost %d doubled %d\n' \
      "$tag" "$w" "$service_rate" "$ceiling" "$k" "$(echo "$service_rate / $ceiling" | bc -l)" "$service_cpu" \
      "$service_rss" "$(per_thousand "$proxy_ticks")" "$proxy_late" "$messages" "$service_lost" "$service_doubled"
  done
  ((rounds > 1)) || return 0
  local rate
  rate=$(printf '%s\n' "${rates[@]}" | median)
  printf '%-28s W=%-4s median %7.1f msg/s  ceiling %7.1f  %.2f of it  over %d rounds\n' "$name-$mode" "$w" "$rate" \
    "$ceiling" "$(echo "$rate / $ceiling" | bc -l)" "$rounds"
}

echo "load bench: $messages messages per run, $(nproc) cores, $rounds round(s), loopback connections: $loopback_mode, peers' threads: $peer_threads"
if [ "${METRICS:-0}" = 1 ]; then
  for w in $workers; do metrics_case "$w"; done
  exit 0
fi
for rtt in $rtts; do
  if [ "$rtt" = 0 ]; then
    messages=$all_messages
    if [ "${PLAIN:-1}" != 0 ]; then
      for w in $workers; do run_case "plain-w$w" "$w" 0; done
    fi
    [ "${STARTTLS:-1}" = 0 ] || run_case "starttls-w50" 50 1
    continue
  fi
  for w in $workers; do
    for tls in 0 1; do
      for mode in $modes; do
        label=plain
        [ "$tls" = 0 ] || label=starttls
        run_latency "rtt$rtt-$label-w$w" "$w" "$tls" "$rtt" "$mode"
      done
    done
  done
done
