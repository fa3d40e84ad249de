#!/usr/bin/env bash
# The Windows build, run under Wine on this Linux machine:
#   1. OpenSSL for mingw-w64 from Debian's source package (scripts/build-openssl-mingw.sh;
#      built once per machine, then taken from its cache);
#   2. email-service.exe, email-preview.exe and the unit tests cross-built with Debian's
#      MinGW-w64 toolchain (cmake/mingw-w64-x86_64.cmake: Release, static runtime);
#   3. under Wine (a throw-away WINEPREFIX, WINEDEBUG=-all): every cross-built unit test;
#      email-preview.exe's output against the Linux build's, byte for byte; and
#      email-service.exe against a broker rig (scripts/rabbitmq-rig.sh) and aiosmtpd with
#      STARTTLS required and AUTH PLAIN, the server's certificate checked against the test
#      CA named by SSL_CERT_FILE: start lines, one request in and one mail out, then a
#      console control event (Wine raises CTRL_C_EVENT for SIGINT), the stop lines and
#      exit status 0.
# Everything listens on loopback. Exits non-zero at the first check that fails.
#   scripts/windows.sh [unit] [preview] [service]    the named checks only (default: all)
# WINDOWS_BUILD_DIR (default build-windows) is the cross build's folder; LINUX_BUILD_DIR
# (default build-asan, configured when missing) the Linux build whose email-preview is
# the reference.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=rig-common.sh
source scripts/rig-common.sh  # wait_for, free_port
root=$PWD
build=${WINDOWS_BUILD_DIR:-build-windows}
linux_build=${LINUX_BUILD_DIR:-build-asan}
jobs=$(nproc)
checks=" ${*:-unit preview service} "
wanted() { [[ $checks == *" $1 "* ]]; }

# Without the cross compiler or Wine the stage cannot run at all: it says so and exits with
# status 77, which the test command reports as "not run" with the reason (the file named by
# STAGE_NOTE). Any other missing tool is a failure, as elsewhere in the tests.
wine=/usr/lib/wine/wine64 wineserver=/usr/lib/wine/wineserver
for tool in x86_64-w64-mingw32-g++-posix "$wine"; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool not found; scripts/install-deps.sh installs it" | tee "${STAGE_NOTE:-/dev/null}" >&2
    exit 77
  fi
done
for tool in /usr/bin/python3 amqp-publish dpkg-source; do
  command -v "$tool" >/dev/null || { echo "windows: $tool not found (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

# Each step's time; the last line lists them all.
step_name= step_began=0 times=()
step() {
  [[ -n $step_name ]] && times+=("$step_name $((SECONDS - step_began))s")
  step_name=$1 step_began=$SECONDS
  [[ -n $step_name ]] && echo "-- windows: $step_name (${SECONDS}s into the stage)"
  return 0
}

# --- 1 and 2: the cross build ---------------------------------------------------------
step "OpenSSL for mingw-w64"
openssl_root=$(bash scripts/build-openssl-mingw.sh | tail -n 1)

# Only the unit tests that run here are built: the platform code's and the log's
# (base_test), the pure cores' and the metrics'. Not yet here: config_test (sets variables
# with POSIX setenv), http_test (its client uses POSIX sockets; the endpoint itself is
# checked through the service below), the drivers' tests.
unit_tests=(base_test json_test mail_test html_test models_test templates_test amqp_uri_test amqp_wire_test
  metrics_test)
step "cross build in $build"
# ccache, when the machine has it, makes a rebuild after a change (or in a new clone) quick.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# OpenSSL is looked up afresh each time (FindOpenSSL keeps its paths as OPENSSL_*, and for
# MinGW as LIB_EAY and SSL_EAY): a build folder from an earlier OpenSSL build (another
# version or options, in another cache folder) must not keep that build's paths.
cmake -S . -B "$build" --toolchain cmake/mingw-w64-x86_64.cmake -DEMAIL_OPENSSL_ROOT="$openssl_root" \
  -U 'OPENSSL_*' -U 'LIB_EAY*' -U 'SSL_EAY*' -DEMAIL_BUILD_BENCHMARKS=OFF "${launcher[@]}" >/dev/null
targets=()
wanted unit && targets+=("${unit_tests[@]}")
wanted preview && targets+=(email-preview)
wanted service && targets+=(email-service)
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

# --- 3: under Wine --------------------------------------------------------------------
work=$(mktemp -d)
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
service_pid= smtp_pid=
# Under -e a failing step here would become the script's status: the wine server, for one,
# may have gone on its own (wineserver -k then exits 1) when the rig's stop was slow.
cleanup() {
  local status=$?
  set +e
  [[ -n $service_pid ]] && kill "$service_pid" 2>/dev/null
  [[ -n $smtp_pid ]] && kill "$smtp_pid" 2>/dev/null
  [[ -f $work/broker/broker.env ]] && scripts/rabbitmq-rig.sh stop "$work/broker" >/dev/null 2>&1
  # The wine server of this prefix alone; it would linger a few seconds on its own.
  [[ -d $WINEPREFIX ]] && "$wineserver" -k 2>/dev/null
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
winpath() { echo "Z:${1//\//\\}"; }  # Wine maps the Linux root to drive Z:

step "Wine prefix"
"$wine" wineboot --init >/dev/null 2>&1
"$wineserver" -w  # until the prefix is set up

if wanted unit; then
  step "unit tests under Wine"
  failed=()
  for test in "${unit_tests[@]}"; do
    exe=$(find "$build/tests/unit" -name "$test.exe" | head -n 1)
    if "$wine" "$exe" --gtest_brief=1 >"$work/$test.log" 2>&1; then
      echo "wine $test.exe: $(grep -Eo '[0-9]+ tests? from [0-9]+ test suites? ran' "$work/$test.log" | head -n 1), passed"
    else
      cat "$work/$test.log"
      echo "wine $test.exe: FAILED"
      failed+=("$test")
    fi
  done
  ((${#failed[@]} == 0)) || { echo "windows: unit tests failed under Wine: ${failed[*]}" >&2; exit 1; }
fi

request=examples/email-request.json
if wanted preview; then
  step "email-preview.exe against the Linux build"
  [[ -f $linux_build/CMakeCache.txt ]] || cmake -S . -B "$linux_build" >/dev/null
  cmake --build "$linux_build" -j"$jobs" --target email-preview >/dev/null
  "$linux_build/cmd/email-preview/email-preview" "$request" >"$work/preview-linux.html"
  "$wine" "$build/cmd/email-preview/email-preview.exe" "$(winpath "$root/$request")" >"$work/preview-windows.html"
  "$wine" "$build/cmd/email-preview/email-preview.exe" - <"$request" >"$work/preview-windows-stdin.html"
  cmp "$work/preview-linux.html" "$work/preview-windows.html"
  cmp "$work/preview-linux.html" "$work/preview-windows-stdin.html"
  echo "email-preview.exe: $(wc -c <"$work/preview-windows.html") bytes from a file and from standard input," \
    "identical to the Linux build's"
fi

if ! wanted service; then
  step ""
  echo "-- windows: times: $(printf '%s, ' "${times[@]}" | sed 's/, $//')"
  exit 0
fi
step "email-service.exe against the broker rig and aiosmtpd"
scripts/test-ca.sh "$work/ca" >/dev/null
scripts/rabbitmq-rig.sh start "$work/broker" >/dev/null
# shellcheck disable=SC1091
. "$work/broker/broker.env"
password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
/usr/bin/python3 tests/integration/smtp/aiosmtpd_peer.py "$work/ca/server.pem" "$work/ca/server.key" \
  windows "$password" >"$work/smtp.out" 2>"$work/smtp.err" &
smtp_pid=$!
# wait_line FILE PATTERN PID [ERRORS]: until a line of FILE matches, or process PID ends.
# Five minutes without either is a hang, not slowness: the run then fails.
seen_or_ended() { grep -qE "$2" "$1" 2>/dev/null || ! kill -0 "$3" 2>/dev/null; }
wait_line() {
  wait_for 300 seen_or_ended "$1" "$2" "$3" && grep -qE "$2" "$1" 2>/dev/null && return 0
  echo "windows: \"$2\" did not appear in $1:" >&2
  cat "$1" "${4:-/dev/null}" "$work/service.log" >&2 2>/dev/null
  return 1
}
wait_line "$work/smtp.out" '^READY ' "$smtp_pid" "$work/smtp.err"
smtp_port=$(awk '/^READY /{print $2}' "$work/smtp.out")

metrics_port=$(free_port)
queue=windows_e2e
METRICS_ADDR=127.0.0.1:$metrics_port RABBITMQ_URL="amqp://guest:guest@127.0.0.1:$RIG_AMQP_PORT" QUEUE_NAME=$queue MAX_WORKERS=2 \
  SMTP_HOST=localhost SMTP_PORT=$smtp_port SMTP_USER=windows SMTP_PASS=$password \
  SMTP_FROM=accounts@velmora.example SSL_CERT_FILE=$(winpath "$work/ca/ca.pem") \
  "$wine" "$build/cmd/email-service/email-service.exe" >"$work/service.out" 2>"$work/service.log" &
service_pid=$!
wait_line "$work/service.log" 'Email service started successfully' "$service_pid"
# The consumer tag names the program as Windows started it.
tag=$(scripts/rabbitmq-rig.sh ctl "$work/broker" -q list_consumers queue_name consumer_tag | awk -v q="$queue" '$1 == q {print $2}')
[[ $tag =~ ^ctag-.*email-service\.exe-1$ ]] || { echo "windows: unexpected consumer tag \"$tag\"" >&2; exit 1; }
echo "consumer tag: $tag"
amqp-publish --url="amqp://guest:guest@127.0.0.1:$RIG_AMQP_PORT" --routing-key="$queue" --persistent \
  --content-type=application/json --body="$(cat "$request")"
wait_line "$work/smtp.out" '^\{' "$smtp_pid" "$work/smtp.err"
/usr/bin/python3 - "$work/smtp.out" <<'EOF'
import base64, json, sys
record = json.loads(next(line for line in open(sys.argv[1]) if line.startswith("{")))
content = base64.b64decode(record["content"]).decode()
assert record["login"] == "windows", record
assert record["rcpt_tos"] == ["ada.lovelace@example.com"], record
assert "Subject: Confirm your e-mail address" in content, content[:400]
print(f"aiosmtpd: one mail over STARTTLS for {record['rcpt_tos'][0]}, AUTH PLAIN as {record['login']}")
EOF

# The endpoint (Asio's acceptor on Winsock): healthy, and the mail counted once acked.
/usr/bin/python3 - "$metrics_port" <<'EOF'
import sys, time, urllib.request
base = f"http://127.0.0.1:{sys.argv[1]}"
with urllib.request.urlopen(base + "/healthz", timeout=30) as reply:
    assert reply.status == 200, reply.status
sent = 'email_deliveries_total{outcome="sent"} 1'
began = time.monotonic()
while True:  # the ack follows the mail; five minutes without it is a hang, as above
    with urllib.request.urlopen(base + "/metrics", timeout=30) as reply:
        text = reply.read().decode()
    if sent in text.splitlines():
        break
    assert time.monotonic() - began < 300, text
    time.sleep(0.2)
print(f"metrics endpoint: /healthz 200, /metrics shows {sent}")
EOF

step "console control event"
kill -INT "$service_pid"
status=0
wait "$service_pid" || status=$?
service_pid=
cat "$work/service.log"
[[ $status -eq 0 ]] || { echo "windows: email-service.exe exited with status $status" >&2; exit 1; }
stop_lines=$(grep -oE '(Shutdown signal received|RabbitMQ consumer stopped|Email service stopped gracefully)$' \
  "$work/service.log" | paste -sd'|')
[[ $stop_lines == 'Shutdown signal received|RabbitMQ consumer stopped|Email service stopped gracefully' ]] ||
  { echo "windows: the stop lines are missing or out of order: $stop_lines" >&2; exit 1; }
# Acknowledged before the stop: nothing is left in the queue, nor handed back to it.
left=$(scripts/rabbitmq-rig.sh ctl "$work/broker" -q list_queues name messages | awk -v q="$queue" '$1 == q {print $2}')
[[ $left == 0 ]] || { echo "windows: the queue holds \"$left\" messages after the stop" >&2; exit 1; }
echo "email-service.exe: sent the mail and acknowledged it, stopped on CTRL_C_EVENT with the three stop lines, exit status 0"
step ""
echo "-- windows: times: $(printf '%s, ' "${times[@]}" | sed 's/, $//')"
