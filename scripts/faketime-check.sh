#!/usr/bin/env bash
# Runs the unit and end-to-end tests with the clock at its edges, through Debian's
# faketime: the 1st and the 9th of a month (one-digit days, the month's turn), a second
# before midnight on 31 December (the year's turn), and a second before each of the
# Europe/Berlin daylight-saving changes (under TZ=Europe/Berlin). Each instant is the next
# one after today, so the rigs' test certificates, made now, are valid then. The fake clock
# starts a few seconds before the edge and runs on; the monotonic clock is left alone, so
# every wait on a condition keeps its real length.
#   scripts/faketime-check.sh [BUILD_DIR]     (default build-faketime)
# Prints one line per instant and exits 1 when any instant had a failing test.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-faketime}
jobs=$(nproc)
command -v faketime >/dev/null || { echo "faketime-check.sh: faketime is missing (bash scripts/install-deps.sh)" >&2; exit 1; }

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEMAIL_BUILD_BENCHMARKS=OFF >/dev/null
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

# label | TZ of the tests | the instant, UTC. The clock starts 5 s before each edge.
instants=(
  "the 1st of a month|UTC|$(next_date %d 01 00:00:00)"
  "the 9th of a month|UTC|$(next_date %d 09 09:59:55)"
  "23:59:59 on 31 December|UTC|$(next_date %m-%d 12-31 23:59:59)"
  "23:59:59 on 31 December, local|Europe/Berlin|$(next_date %m-%d 12-31 22:59:59)"
  "Europe/Berlin springs forward|Europe/Berlin|$(next_last_sunday 03 00:59:55)"
  "Europe/Berlin falls back|Europe/Berlin|$(next_last_sunday 10 00:59:55)"
)

results=()
status=0
for row in "${instants[@]}"; do
  IFS='|' read -r label zone at <<<"$row"
  echo
  echo "== $label: $at UTC, TZ=$zone"
  log=$build/faketime-$(tr -c 'A-Za-z0-9\n' '-' <<<"$label" | tr -s '-').log
  # An offset, not a start time: every process of the run (the tests, the service, the
  # rigs) shares one clock that runs on from the instant.
  offset=$(($(date -u -d "$at" +%s) - $(date -u +%s)))
  if TZ=$zone FAKETIME_DONT_FAKE_MONOTONIC=1 faketime -f "+$offset" \
    ctest --test-dir "$build" -L 'unit|e2e' -j"$jobs" --timeout 600 --output-on-failure >"$log" 2>&1; then
    results+=("passed   $label ($at UTC, TZ=$zone)")
  else
    status=1
    failed=$(grep -E '^[[:space:]]+[0-9]+ - ' "$log" | sed 's/^ *[0-9]* - //' | paste -sd, - | sed 's/,/, /g')
    results+=("FAILED   $label ($at UTC, TZ=$zone): ${failed:-see $log}")
  fi
  tail -n 3 "$log"
done
echo
echo "== faketime summary"
printf '%s\n' "${results[@]}"
exit "$status"
