# Sourced by the load benches (run.sh, rate_run.sh, instructions.sh) from the project's
# root: the folder and the broker each bench runs in, and their clean-up.
# shellcheck shell=bash

# shellcheck source=scripts/rig-common.sh
source scripts/rig-common.sh  # free_port

# bench_rig NAME: a fresh folder /tmp/email-NAME.XXXXXX in $work, a broker of its own under
# it ($amqp_url, and RIG_* from its broker.env), an empty $pids; at exit every process in
# $pids is ended, the broker stopped and the folder removed.
bench_rig() {
  work=$(mktemp -d "/tmp/email-$1.XXXXXX")
  pids=()
  trap bench_rig_cleanup EXIT
  bash scripts/rabbitmq-rig.sh start "$work/broker" >/dev/null
  # shellcheck disable=SC1091
  . "$work/broker/broker.env"
  # shellcheck disable=SC2034  # for the bench that sources this
  amqp_url="amqp://guest:guest@127.0.0.1:${RIG_AMQP_PORT}/"
}

bench_rig_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  bash scripts/rabbitmq-rig.sh stop "$work/broker" >/dev/null 2>&1 || true
  rm -rf "$work"
}
