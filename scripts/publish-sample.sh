#!/usr/bin/env bash
# Publishes a request (default: examples/email-request.json) to the local run's queue, as a
# persistent message through the default exchange, with amqp-tools' amqp-publish.
#   scripts/publish-sample.sh [REQUEST.json]
set -euo pipefail
cd "$(dirname "$0")/.."
request=${1:-examples/email-request.json}
env_file=.rig/broker/broker.env
[ -f "$env_file" ] || { echo "no local broker: start it with scripts/run.sh" >&2; exit 1; }
# shellcheck disable=SC1090
. "$env_file"
amqp-publish --url="amqp://guest:guest@127.0.0.1:${RIG_AMQP_PORT}" \
  --routing-key="${QUEUE_NAME:-email_queue}" --persistent \
  --content-type=application/json --body="$(cat "$request")"
echo "published $request"
