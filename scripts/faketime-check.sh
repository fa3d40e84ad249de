#!/usr/bin/env bash
# Runs the unit and end-to-end tests with the clock at its edges, through Debian's
# faketime: the 1st and the 9th of a month (one-digit days, the month's turn), a second
# before midnight on 31 December (the year's turn), and a second before each of the
# Europe/Berlin daylight-saving changes (under TZ=Europe/Berlin). Each instant is the next
# one after today, so the rigs' test certificates, made now, are valid then. The fake clock
# starts a few seconds before the edge and runs on, so every wait on a condition keeps its
# real length. The test harnesses hand LD_PRELOAD, FAKETIME and TZ on to the service they
# start.
#   scripts/faketime-check.sh [BUILD_DIR]     (default build-faketime)
# Prints one line per instant and exits 1 when any instant had a failing test.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-faketime}
jobs=$(nproc)
# The library itself, with FAKETIME in the environment: the faketime command would also
# share its start time through a semaphore that processes of other users (Postfix's
# checks run as nobody) may not open, and a relative offset needs none.
libfaketime=$(dpkg -L libfaketime 2>/dev/null | grep '/libfaketime\.so\.1$' | head -n 1)
[ -n "$libfaketime" ] || { echo "faketime-check.sh: libfaketime is missing (bash scripts/install-deps.sh)" >&2; exit 1; }

# libfaketime rewrites the absolute times given to timerfd_settime, and Asio's epoll reactor
# arms its timer file that way for a timer due at once, which then never fires: this tree's
# Asio uses its select reactor (ASIO_DISABLE_EPOLL), whose waits are relative. Our code is
# the same; a process of this tree handles at most FD_SETSIZE (1024) descriptors.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEMAIL_BUILD_BENCHMARKS=OFF \
  -DCMAKE_CXX_FLAGS=-DASIO_DISABLE_EPOLL >/dev/null
cmake --build "$build" -j"$jobs"

# Instants are UTC. The next date after today on which `date -u +FORMAT` prints VALUE, at TIME.
next_date() {  # next_date FORMAT VALUE TIME
  local day
  for day in $(seq 1 400); do
    if [[ $(date -u -d "today + $day days" "+$1") == "$2" ]]; then
      date -u -d "today + $day days" "+%Y-%m-%d $3"
      return 0
    fi
  done
  return 1
}
# The last Sunday of a month (01..12) after today, at TIME: Europe/Berlin changes its clock
# at 01:00 UTC on the last Sundays of March and October.
next_last_sunday() {  # next_last_sunday MONTH TIME
  local day date
  for day in $(seq 1 400); do
    date=$(date -u -d "today + $day days" +%Y-%m-%d)
    [[ $(date -u -d "$date" +%m) == "$1" && $(date -u -d "$date" +%u) == 7 ]] || continue
    [[ $(date -u -d "$date + 7 days" +%m) == "$1" ]] && continue
    echo "$date $2"
    return 0
  done
  return 1
}

# label | TZ of the tests | the edge, UTC. The clock starts 5 s before each edge.
instants=(
  "the 1st of a month|UTC|$(next_date %d 01 00:00:00)"
  "the 9th of a month|UTC|$(next_date %d 09 10:00:00)"
  "the year's turn|UTC|$(next_date %m-%d 01-01 00:00:00)"
  "the year's turn, local|Europe/Berlin|$(next_date %m-%d 12-31 23:00:00)"
  "Europe/Berlin springs forward|Europe/Berlin|$(next_last_sunday 03 01:00:00)"
  "Europe/Berlin falls back|Europe/Berlin|$(next_last_sunday 10 01:00:00)"
)

# In the order they come, so that nothing a run makes (the rigs' certificates among them)
# is dated after the instant of a later run; the test CA is made first, on the real clock.
mapfile -t instants < <(printf '%s\n' "${instants[@]}" | sort -t'|' -k3)
rm -rf "$build/rig/ca"
bash scripts/test-ca.sh "$build/rig/ca" >/dev/null

results=()
status=0
for row in "${instants[@]}"; do
  IFS='|' read -r label zone edge <<<"$row"
  at=$(date -u -d "$edge 5 seconds ago" '+%Y-%m-%d %H:%M:%S')
  echo
  echo "== $label: $at UTC, TZ=$zone"
  log=$build/faketime-$(tr -c 'A-Za-z0-9\n' '-' <<<"$label" | tr -s '-').log
  # An offset, not a start time: every process of the run (the tests, the service, the
  # rigs) shares one clock that runs on from the instant. The C++ tests and the service keep
  # the real monotonic clock; Python's sleeps fail under a moved wall clock unless the
  # monotonic one moves with it, so the Python test runs on its own, and hands the service
  # the real one.
  offset=$(($(date -u -d "$at" +%s) - $(date -u +%s)))
  failed=
  if ! TZ=$zone FAKETIME_DONT_FAKE_MONOTONIC=1 LD_PRELOAD=$libfaketime FAKETIME="+$offset" \
    ctest --test-dir "$build" -L 'unit|e2e' -E '^metrics_e2e$' -j"$jobs" --timeout 600 --output-on-failure >"$log" 2>&1; then
    failed=$(grep -E '^[[:space:]]+[0-9]+ - ' "$log" | sed 's/^ *[0-9]* - //' | paste -sd, - | sed 's/,/, /g')
    failed=${failed:-see $log}
  fi
  offset=$(($(date -u -d "$at" +%s) - $(date -u +%s)))
  if ! TZ=$zone LD_PRELOAD=$libfaketime FAKETIME="+$offset" \
    ctest --test-dir "$build" -R '^metrics_e2e$' --timeout 600 --output-on-failure >"$log.metrics" 2>&1; then
    failed+="${failed:+, }metrics_e2e (see $log.metrics)"
  fi
  if [ -z "$failed" ]; then
    results+=("passed   $label ($at UTC, TZ=$zone)")
  else
    status=1
    results+=("FAILED   $label ($at UTC, TZ=$zone): $failed")
  fi
  tail -n 3 "$log"
done
echo
echo "== faketime summary"
printf '%s\n' "${results[@]}"
exit "$status"
