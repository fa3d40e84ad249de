#!/usr/bin/env bash
# Builds the Dockerfile's image with podman and runs it for real: on the host network,
# against an isolated broker on loopback, with METRICS_ADDR set; checks /healthz and
# /readyz from the host, the image's HEALTHCHECK (healthy, then unhealthy once the broker
# drops the connection) and the orderly stop.
#
# No registry is asked for anything: the two base images are made here with debootstrap
# (Debian 12 minbase, the archive's bookworm, bookworm-updates and security suites) and
# imported as debian:12 and debian:12-slim (the same system without documentation, man
# pages, locales and apt lists). They stay in podman's store; the debootstrap tree is
# kept in IMAGES_DIR (default ${XDG_CACHE_HOME:-~/.cache}/email-service/images, beside the
# test command's other caches) for the next import.
#
# On these machines (a container whose cgroups are in hybrid mode, with lower rlimits than
# podman's defaults) crun refuses to start containers ("cgroups in hybrid mode not
# supported") and any runtime fails to raise RLIMIT_NOFILE/NPROC to podman's defaults;
# so the script uses runc and explicit ulimits, which work wherever the defaults do.
#   scripts/container-check.sh [--no-build]    --no-build: run the image built last
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=rig-common.sh
source scripts/rig-common.sh  # wait_for, free_port

# Podman unpacks image layers in a mount namespace of its own, remounting / there, and runc
# starts containers with pivot_root: neither works where / is not a mount point, as in a
# plain chroot (where podman import fails with "remount /, flags: 0x44000: invalid
# argument"). There the stage cannot run at all: it says why and exits with status 77, which
# the test command reports as "not run" with the reason.
if ! mountpoint -q /; then
  echo "podman cannot unpack images where / is not a mount point (a chroot)" | tee "${STAGE_NOTE:-/dev/null}" >&2
  exit 77
fi
images_dir=${IMAGES_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/email-service/images}
podman=(podman --runtime runc)
limits=(--ulimit nofile=4096:4096 --ulimit nproc=4096:4096)
image=localhost/email-service:check

make_base_images() {
  if "${podman[@]}" image exists debian:12 && "${podman[@]}" image exists debian:12-slim; then return 0; fi
  local rootfs=$images_dir/rootfs
  if [ ! -x "$rootfs/usr/bin/apt-get" ]; then
    # Into a folder of its own first: an interrupted debootstrap leaves a tree that looks done.
    mkdir -p "$images_dir"
    rm -rf "$rootfs" "$rootfs.new"
    debootstrap --variant=minbase bookworm "$rootfs.new" http://deb.debian.org/debian >"$images_dir/debootstrap.log"
    mv "$rootfs.new" "$rootfs"
  fi
  cat >"$rootfs/etc/apt/sources.list" <<'SOURCES'
deb http://deb.debian.org/debian bookworm main
deb http://deb.debian.org/debian bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
SOURCES
  rm -rf "$rootfs"/var/lib/apt/lists/* "$rootfs"/var/cache/apt/*.bin
  tar -C "$rootfs" -c . | "${podman[@]}" import --change 'CMD ["bash"]' - debian:12 >/dev/null
  local slim=$images_dir/slim
  rm -rf "$slim"
  cp -a "$rootfs" "$slim"
  rm -rf "$slim"/usr/share/doc/* "$slim"/usr/share/man/* "$slim"/usr/share/info/* "$slim"/usr/share/locale/*
  tar -C "$slim" -c . | "${podman[@]}" import --change 'CMD ["bash"]' - debian:12-slim >/dev/null
  rm -rf "$slim"
  echo "base images debian:12 and debian:12-slim made with debootstrap"
}

if [ "${1:-}" != --no-build ]; then
  make_base_images
  began=$SECONDS
  # --pull=never: the base images come from the local store or the build fails.
  "${podman[@]}" build "${limits[@]}" --network host --pull=never --format docker -t "$image" . \
    >/tmp/email-image-build.log 2>&1 || { tail -40 /tmp/email-image-build.log; exit 1; }
  echo "image built in $((SECONDS - began)) s"
fi
echo "image $image: $("${podman[@]}" image inspect "$image" --format '{{.Size}}') bytes"
[ "$("${podman[@]}" image inspect "$image" --format '{{.HealthCheck.Test}}')" = "[CMD /usr/local/bin/email-service-healthcheck]" ] ||
  { echo "the image has no HEALTHCHECK"; exit 1; }

work=$(mktemp -d /tmp/email-container.XXXXXX)
name=email-check-$$
cleanup() {
  "${podman[@]}" rm -f "$name" >/dev/null 2>&1 || true
  bash scripts/rabbitmq-rig.sh stop "$work/broker" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
bash scripts/test-ca.sh "$work/ca" >/dev/null
bash scripts/rabbitmq-rig.sh start "$work/broker" >/dev/null
# shellcheck disable=SC1091
. "$work/broker/broker.env"
port=$(free_port)

probe() {  # probe PATH: the status line of the endpoint's answer, from the host
  /usr/bin/python3 - "$port" "$1" <<'PY'
import socket, sys
try:
    with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5) as s:
        s.sendall(b"GET " + sys.argv[2].encode() + b" HTTP/1.1\r\nHost: check\r\n\r\n")
        print(s.recv(4096).split(b"\r\n")[0].decode())
except OSError as e:
    print("no answer:", e)
PY
}
await() {  # await WHAT COMMAND...: up to 60 s, else the container's logs and the run fails
  local what=$1; shift
  wait_for 60 "$@" && return 0
  echo "timed out waiting for $what"; "${podman[@]}" logs "$name" | tail -20; cat "$work/podman.err"; exit 1
}
answers() { [ "$(probe "$1")" = "$2" ]; }

# Without systemd as the machine's init podman cannot set the health check's timer and says
# so on stderr at run and stop; the check runs HEALTHCHECK itself (podman healthcheck run),
# so those lines go to a file of their own, shown when the check fails.
"${podman[@]}" run -d "${limits[@]}" --name "$name" --network host \
  -e RABBITMQ_URL="amqp://guest:guest@127.0.0.1:$RIG_AMQP_PORT/" -e QUEUE_NAME=container_check \
  -e SMTP_HOST=127.0.0.1 -e SMTP_PORT=1 -e METRICS_ADDR="127.0.0.1:$port" -e LOG_FORMAT=json "$image" >/dev/null 2>>"$work/podman.err" || { cat "$work/podman.err"; exit 1; }
await "the service's start" answers /readyz "HTTP/1.1 200 OK"
answers /healthz "HTTP/1.1 200 OK"
"${podman[@]}" healthcheck run "$name" >/dev/null || { echo "HEALTHCHECK failed while consuming"; exit 1; }
echo "container: /healthz and /readyz 200 from the host, HEALTHCHECK healthy"
"${podman[@]}" logs "$name" 2>&1 | sed -n 1,4p

bash scripts/rabbitmq-rig.sh ctl "$work/broker" close_all_connections "container check" >/dev/null
await "/healthz to report the loss" answers /healthz "HTTP/1.1 503 Service Unavailable"
if "${podman[@]}" healthcheck run "$name" >/dev/null 2>&1; then echo "HEALTHCHECK passed after the loss"; exit 1; fi
echo "container: after the broker closed the connection /healthz 503 and HEALTHCHECK unhealthy"

"${podman[@]}" stop -t 30 "$name" >/dev/null 2>>"$work/podman.err" || { cat "$work/podman.err"; exit 1; }
status=$("${podman[@]}" inspect "$name" --format '{{.State.ExitCode}}')
[ "$status" = 0 ] || { echo "the service exited with $status"; "${podman[@]}" logs "$name" | tail; exit 1; }
"${podman[@]}" logs "$name" 2>&1 | tail -n 3
echo "container: stopped with exit status 0"
