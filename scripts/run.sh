#!/usr/bin/env bash
# A complete local run on a fresh Debian machine: installs what is missing, builds the
# service, starts an isolated RabbitMQ and a mail catcher with a web page (maildev), then
# runs the service in the foreground against them. Ctrl+C stops the service gracefully and
# everything this script started.
#   scripts/run.sh     (MAX_WORKERS, QUEUE_NAME, CATCHER_SMTP_PORT, CATCHER_WEB_PORT and
#                       BUILD_DIR, default build, may be set)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
rig=$root/.rig
smtp_port=${CATCHER_SMTP_PORT:-1025}
web_port=${CATCHER_WEB_PORT:-1080}
build=${BUILD_DIR:-build}

bash scripts/install-deps.sh
if ! command -v npm >/dev/null; then
  sudo_cmd=(); [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq nodejs npm >/dev/null
fi

echo "== building"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# All three programs: the README shows the preview and the replay tools beside the service.
cmake --build "$build" --target email-service email-preview email-requeue -j"$(nproc)"

# From the first thing started on, every way out (a failure, Ctrl+C, the service's end)
# stops everything this script started.
catcher_pid=
cleanup() {
  local status=$?
  if [ -n "$catcher_pid" ]; then
    kill "$catcher_pid" 2>/dev/null || true
    # Its end, before the broker's, so nothing of this run outlives the script.
    for _ in $(seq 50); do kill -0 "$catcher_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  bash scripts/rabbitmq-rig.sh stop "$rig/broker" >/dev/null 2>&1 || true
  echo "== stopped the mail catcher and RabbitMQ"
  exit "$status"
}
trap cleanup EXIT
# Until the service runs, Ctrl+C (or a TERM or HUP) ends the script, through the clean-up.
trap 'exit 130' INT
trap 'exit 143' TERM HUP

echo "== starting RabbitMQ (isolated under .rig/broker)"
mkdir -p "$rig"
# setsid keeps the helpers out of the terminal's process group: Ctrl+C reaches the service,
# which stops gracefully, and this script then stops the rest in order.
setsid bash scripts/rabbitmq-rig.sh start "$rig/broker" </dev/null
# shellcheck disable=SC1091
. "$rig/broker/broker.env"

echo "== starting the mail catcher"
if [ ! -x "$rig/maildev/node_modules/.bin/maildev" ]; then
  mkdir -p "$rig/maildev"
  if ! npm install --prefix "$rig/maildev" --no-audit --no-fund --loglevel=error maildev@2 \
    >"$rig/npm-install.log" 2>&1 </dev/null; then
    registry=$(npm config get registry 2>/dev/null || echo https://registry.npmjs.org/)
    {
      echo "run.sh: npm could not install the mail catcher (maildev@2); npm said (all in $rig/npm-install.log):"
      grep -v -e '^npm ERR! *at ' -e '^npm ERR! *$' "$rig/npm-install.log" | head -n 8 | sed 's/^/    /'
      cat <<HELP
run.sh: npm needs HTTPS access to the npm registry, $registry
  - behind a proxy: export https_proxy=http://PROXY:PORT (npm reads it), then run this again;
  - behind a proxy that inspects TLS: its CA must be trusted by the system (put it in
    /usr/local/share/ca-certificates/ and run update-ca-certificates) and by node, which
    keeps its own list: export NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt
HELP
    } >&2
    exit 1
  fi
fi
catcher_user=velmora
catcher_pass=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
setsid "$rig/maildev/node_modules/.bin/maildev" --ip 127.0.0.1 --smtp "$smtp_port" --web "$web_port" \
  --incoming-user "$catcher_user" --incoming-pass "$catcher_pass" >"$rig/maildev.log" 2>&1 </dev/null &
catcher_pid=$!
# The service's first sends must find the catcher listening, or they go back to the queue.
for ((tries = 0; ; tries++)); do
  (exec 3<>"/dev/tcp/127.0.0.1/$smtp_port") 2>/dev/null && break
  if ! kill -0 "$catcher_pid" 2>/dev/null || ((tries == 1200)); then
    echo "run.sh: the mail catcher is not listening on 127.0.0.1:$smtp_port; the end of $rig/maildev.log:" >&2
    tail -n 20 "$rig/maildev.log" >&2
    exit 1
  fi
  sleep 0.1
done

export RABBITMQ_URL="amqp://guest:guest@127.0.0.1:${RIG_AMQP_PORT}/"
export QUEUE_NAME=${QUEUE_NAME:-email_queue}
export SMTP_HOST=127.0.0.1 SMTP_PORT=$smtp_port SMTP_USER=$catcher_user SMTP_PASS=$catcher_pass
# A bare address: the envelope carries SMTP_FROM as written, and a display name there is
# refused by strict servers.
export SMTP_FROM=no-reply@velmora.local
export MAX_WORKERS=${MAX_WORKERS:-5}

cat <<INFO

  Broker:        amqp://guest:guest@127.0.0.1:${RIG_AMQP_PORT}/  queue ${QUEUE_NAME}
  Mail catcher:  http://127.0.0.1:${web_port}/   (SMTP 127.0.0.1:${smtp_port}, AUTH PLAIN)

  In another terminal, publish the sample request:
      bash scripts/publish-sample.sh                 (examples/email-request.json)
  then open the mail catcher's page to see the e-mail. Ctrl+C here stops everything.

  The replay tool, against this broker (its port is this run's own; the failed queue
  exists only when the service runs with RETRY_LIMIT set, as in RETRY_LIMIT=3 bash scripts/run.sh):
      RABBITMQ_URL=amqp://guest:guest@127.0.0.1:${RIG_AMQP_PORT}/ QUEUE_NAME=${QUEUE_NAME} \\
        ${build}/cmd/email-requeue/email-requeue

INFO

# Job control puts the service in a process group of its own, with SIGINT at its default;
# Ctrl+C reaches this script, which hands it on.
set -m
"$build/cmd/email-service/email-service" &
service_pid=$!
interrupted=0
trap 'interrupted=1; kill -INT "$service_pid" 2>/dev/null || true' INT
trap 'interrupted=1; kill -TERM "$service_pid" 2>/dev/null || true' TERM HUP
# A trapped signal interrupts `wait` (status 128 + the signal's number); wait again for the
# graceful stop to finish, and exit with the service's own status.
while :; do
  interrupted=0
  status=0
  wait "$service_pid" || status=$?
  ((interrupted && status > 128)) || break
done
exit "$status"
