#!/bin/bash
# Probes the e-mail service's health endpoint at METRICS_ADDR: exit 0 when /healthz (or
# the path given) answers 200, 1 otherwise. With METRICS_ADDR unset there is no endpoint to
# ask, and the check passes. Needs nothing but bash (its /dev/tcp), so it runs in the slim
# image; installed as email-service-healthcheck.
#   email-service-healthcheck [/healthz|/readyz]
addr=${METRICS_ADDR:-}
[ -n "$addr" ] || exit 0
path=${1:-/healthz}
host=${addr%:*} port=${addr##*:}
host=${host#[} host=${host%]}
# An endpoint on every address is reached on loopback.
case $host in 0.0.0.0) host=127.0.0.1 ;; ::) host=::1 ;; esac
exec 3<>"/dev/tcp/$host/$port" || exit 1
printf 'GET %s HTTP/1.1\r\nHost: %s\r\n\r\n' "$path" "$addr" >&3
IFS= read -r -t 5 status <&3 || exit 1
[[ $status == "HTTP/1.1 200 "* ]]
