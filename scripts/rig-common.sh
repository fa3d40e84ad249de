# shellcheck shell=bash
# Helpers shared by the test rigs (rabbitmq-rig.sh, postfix-rig.sh), the fault runs, the
# load benches and the Windows and container checks; sourced, not run. The rigs set
# RIG_NAME (the prefix of fail's messages), HOST and STOP_SECONDS.

fail() {
  echo "$RIG_NAME: $*" >&2
  exit 1
}

# --- processes ------------------------------------------------------------------------
# A pid file holds "PID STARTTIME": the start time (from /proc) tells our process from a
# stranger that reused the pid after ours ended.

# process_fields PID: the fields of /proc/PID/stat after the command name (which is in
# parentheses and may hold spaces), from the state on; fails for a process that is gone or
# a zombie, which has already ended.
process_fields() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  local -a fields
  read -r -a fields <<<"${stat##*) }"
  [[ ${fields[0]} != Z ]] || return 1
  echo "${fields[@]}"
}

process_start_time() {
  local -a fields
  read -r -a fields <<<"$(process_fields "$1")" && ((${#fields[@]} > 19)) || return 1
  echo "${fields[19]}"
}

# ours PID: a child of this shell that has not ended (a pid reused since is not).
ours() {
  local -a fields
  read -r -a fields <<<"$(process_fields "$1")" && ((${#fields[@]} > 1)) || return 1
  [[ ${fields[1]} == "$$" ]]
}

# wait_for SECONDS CONDITION...: true once CONDITION holds, false after SECONDS without.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

record_pid() {  # record_pid FILE PID
  local start_time
  start_time=$(process_start_time "$2") || return 1
  echo "$2 $start_time" >"$1"
}

# recorded_pid FILE: prints the pid if that very process is still running.
recorded_pid() {
  [[ -s $1 ]] || return 1
  local pid start_time now
  read -r pid start_time <"$1" || true
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  now=$(process_start_time "$pid") || return 1
  [[ $now == "$start_time" ]] || return 1
  echo "$pid"
}

# wait_for_exit SECONDS PID...: true once every given pid has ended.
wait_for_exit() {
  local deadline=$((SECONDS + $1)) pid
  shift
  for pid in "$@"; do
    while process_start_time "$pid" >/dev/null; do
      ((SECONDS < deadline)) || return 1
      sleep 0.1
    done
  done
}

# end_recorded FILE...: TERM, then KILL after a grace period, each process recorded in
# the files; only those processes, by pid.
end_recorded() {
  local file pid
  local -a pids=()
  for file in "$@"; do
    pid=$(recorded_pid "$file") && pids+=("$pid")
  done
  ((${#pids[@]})) || return 0
  kill -TERM "${pids[@]}" 2>/dev/null || true
  wait_for_exit "$STOP_SECONDS" "${pids[@]}" && return 0
  echo "$RIG_NAME: still running after ${STOP_SECONDS}s, killing: ${pids[*]}" >&2
  kill -KILL "${pids[@]}" 2>/dev/null || true
  wait_for_exit 5 "${pids[@]}" || true
}

# --- the folder -----------------------------------------------------------------------

# free_ports N [ADDRESS...]: N distinct ports that nobody listens on right now, on every
# given address (default: HOST).
free_ports() {
  python3 - "$@" <<'EOF'
import socket, sys
count, addresses = int(sys.argv[1]), sys.argv[2:] or ["127.0.0.1"]
held, ports = [], []
while len(ports) < count:
    first = socket.socket(socket.AF_INET6 if ":" in addresses[0] else socket.AF_INET)
    first.bind((addresses[0], 0))
    held.append(first)
    port = first.getsockname()[1]
    try:
        for address in addresses[1:]:
            other = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
            held.append(other)
            other.bind((address, port))
    except OSError:
        continue  # taken on another address: pick again, this one stays held
    ports.append(port)
print(" ".join(map(str, ports)))
EOF
}

free_port() { free_ports 1 "$@"; }  # free_port [ADDRESS...]

locked() {  # locked DIR COMMAND...: one start or stop at a time per folder
  mkdir -p "$1"
  exec 9>"$1/.lock"
  flock 9
  "${@:2}"
}
