#!/usr/bin/env bash
# A private rspamd for the message judges, kept by one folder, that can reach no network.
#
#   scripts/rspamd-rig.sh start DIR   start rspamd in a network namespace of its own; wait
#                                     until it answers a scan
#   scripts/rspamd-rig.sh stop DIR    stop it by its process id, remove the namespace (exit 0
#                                     if nothing runs)
#
# rspamd runs with Debian's rules (/etc/rspamd) and DIR's own overrides: its scanner on
# 127.0.0.1:11333 inside the namespace, no proxy, its databases, pid file and log in DIR.
# The namespace has its loopback and nothing else, so DNS and every other lookup fail at
# once: the scores are those of the message alone. DIR/rspamd.env holds
# RIG_RSPAMD_NETNS and RIG_RSPAMD_ADDRESS; scan with
#   ip netns exec "$RIG_RSPAMD_NETNS" rspamc -h "$RIG_RSPAMD_ADDRESS" ...
# Needs root (ip netns). The machine's own rspamd, if any, is neither used nor touched.
set -euo pipefail

command=${1:?usage: rspamd-rig.sh start|stop DIR}
dir=${2:?usage: rspamd-rig.sh start|stop DIR}
address=127.0.0.1:11333

stop() {
    if [[ -f $dir/pid ]]; then
        local pid
        pid=$(cat "$dir/pid")
        if kill "$pid" 2>/dev/null; then
            # The main process ends its workers and then itself.
            for _ in $(seq 100); do
                kill -0 "$pid" 2>/dev/null || break
                sleep 0.1
            done
            kill -KILL "$pid" 2>/dev/null || true
        fi
        rm -f "$dir/pid"
    fi
    if [[ -f $dir/netns ]]; then
        ip netns del "$(cat "$dir/netns")" 2>/dev/null || true
        rm -f "$dir/netns"
    fi
}

case $command in
start)
    stop
    rm -rf "$dir"
    mkdir -p "$dir/override.d" "$dir/local.d" "$dir/db" "$dir/run" "$dir/log"
    echo "bind_socket = \"$address\";" >"$dir/override.d/worker-normal.inc"
    echo 'bind_socket = "127.0.0.1:11334";' >"$dir/override.d/worker-controller.inc"
    echo 'enabled = false;' >"$dir/override.d/worker-proxy.inc"
    printf 'type = "file";\nfilename = "%s";\nlevel = "error";\n' "$dir/log/rspamd.log" >"$dir/override.d/logging.inc"
    # No resolver answers in the namespace: fail each lookup fast.
    printf 'dns {\n  timeout = 0.2s;\n  retransmits = 1;\n}\n' >"$dir/local.d/options.inc"
    # rspamd and rspamc crash under libfaketime (scripts/faketime-check.sh): the judge keeps
    # the machine's clock.
    unset LD_PRELOAD
    netns=email-rspamd-$$
    ip netns add "$netns"
    echo "$netns" >"$dir/netns"
    ip netns exec "$netns" ip link set lo up
    ip netns exec "$netns" rspamd -f -u root -g root -c /etc/rspamd/rspamd.conf \
        --var="LOCAL_CONFDIR=$dir" --var="DBDIR=$dir/db" --var="RUNDIR=$dir/run" --var="LOGDIR=$dir/log" \
        >"$dir/log/stdout" 2>&1 &
    echo $! >"$dir/pid"
    printf 'RIG_RSPAMD_NETNS=%s\nRIG_RSPAMD_ADDRESS=%s\n' "$netns" "$address" >"$dir/rspamd.env"
    printf 'From: a@b.example\r\nTo: c@d.example\r\nSubject: ping\r\n\r\nping\r\n' >"$dir/ping.eml"
    # A bound, not a wait: loading the rules takes seconds on a quiet machine.
    for _ in $(seq 600); do
        if ip netns exec "$netns" rspamc -h "$address" -t 5 symbols "$dir/ping.eml" >/dev/null 2>&1; then
            exit 0
        fi
        kill -0 "$(cat "$dir/pid")" 2>/dev/null || { cat "$dir/log/stdout" >&2; stop; exit 1; }
        sleep 0.2
    done
    echo "rspamd did not answer" >&2
    stop
    exit 1
    ;;
stop)
    stop
    rm -rf "$dir"
    ;;
*)
    echo "usage: rspamd-rig.sh start|stop DIR" >&2
    exit 2
    ;;
esac
