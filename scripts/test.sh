#!/usr/bin/env bash
# Runs every test on a fresh Debian machine: installs what is missing, then
#   1. builds and runs the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer:
#      unit, real-peer integration (an isolated RabbitMQ, a private Postfix with Dovecot
#      SASL, a test CA, aiosmtpd; CTest's fixtures start and stop them) and end-to-end
#      tests of the built binary;
#   2. the unit and end-to-end tests of the programs whose threads or tasks meet, under
#      ThreadSanitizer;
#   3. the fault run (tests/fault/run.sh) with the ASan build: SMTP faults, the broker
#      stopped and restarted under load, SIGTERM mid-flow, every request accounted for;
#      then the refusals fault run (tests/fault/refusals-run.sh): the sink refusing every
#      message at RCPT or the final dot, 2 of 300 recipients, one {}; attempts held to
#      their rates per second, nothing lost;
#      then the retry fault run (tests/fault/retry-run.sh): bounded retries on a classic
#      queue, the SMTP sink flapping and the broker killed with SIGKILL, nothing lost;
#      then the reconnect fault run (tests/fault/reconnect-run.sh): one service with
#      reconnection on through a broker restart, a forced close and a frozen broker, each
#      while the SMTP sink holds every worker's send, nothing lost;
#      then the relays fault run (tests/fault/relays-run.sh): two sinks as SMTP_RELAYS, the
#      first stopped under load and started again, nothing lost; round-robin's even shares;
#   4. the cluster fault run (tests/fault/cluster.sh) with the ASan build: two services with
#      reconnection on, broker nodes killed and restarted under load, nothing lost;
#   5. every fuzz target for a bounded time on its seed corpus (clang 16, libc++);
#   6. Windows: the service, the preview tool and the unit tests cross-built with mingw-w64
#      (OpenSSL from Debian's source package, built once per machine and cached), then run
#      under Wine against a broker rig and aiosmtpd (scripts/windows.sh);
#   7. the container image built from the Dockerfile and run with podman against a broker rig
#      (scripts/container-check.sh; its two base images made with debootstrap once per machine).
# A missing peer fails the run; nothing is skipped but the Windows stage on a machine
# without mingw-w64 or Wine (install-deps.sh installs both) and the container stage in a
# plain chroot (podman needs / to be a mount point), each shown as not run with the
# reason. After a failed stage the rest are not run; the last lines say how each stage
# ended, how long it took, and what failed.
#   scripts/test.sh                  every stage, as CI runs it; FUZZ_SECONDS (default 30)
#                                    sets the time per fuzz target
#   scripts/test.sh quick            the everyday loop: a plain build and the unit tests
#   scripts/test.sh STAGE...         the stages named, in the order above: packages asan tsan
#                                    fault refusals retry reconnect relays cluster fuzz windows
#                                    container
#                                    (a fault run builds the ASan build it needs first)
#   scripts/test.sh faketime         the unit and end-to-end tests under faketime at the
#                                    clock's edges (scripts/faketime-check.sh); not in the
#                                    whole run
set -euo pipefail
cd "$(dirname "$0")/.."
all_stages=(packages asan tsan fault refusals retry reconnect relays cluster fuzz windows container)
selected=("$@")
if ((${#selected[@]} == 0)); then selected=("${all_stages[@]}"); fi
for name in "${selected[@]}"; do
  case " ${all_stages[*]} quick faketime " in
    *" $name "*) ;;
    *) echo "test.sh: no stage \"$name\"; the stages: ${all_stages[*]} quick faketime" >&2; exit 2 ;;
  esac
done
wanted() { [[ " ${selected[*]} " == *" $1 "* ]]; }
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-30}
started=$SECONDS

# --- stages ---------------------------------------------------------------------------
# `stage NAME COMMAND [ARGS...]` runs one stage in a subshell of its own (with -e) and
# notes its result and time; after a failed stage the rest are not run. The run ends with
# one line per stage and, when it failed, a last line naming the stage and its failing tests.
# A stage whose tools are missing exits with status 77 after writing the reason to the file
# named by STAGE_NOTE: it is "not run", with that reason, and the run goes on.
stage_names=() stage_results=() stage_times=()
failed_stage=
interrupted=0
trap 'interrupted=1' INT  # Ctrl+C ends the running stage (the signal reaches it too) and the run
# The tests that failed, one per line, appended by run_tests from within a stage.
failed_tests=$(mktemp)
STAGE_NOTE=$(mktemp)
export STAGE_NOTE
trap 'rm -f "$failed_tests" "$STAGE_NOTE"' EXIT
not_run=()

stage() {  # stage KEY NAME COMMAND [ARGS...]: run only when KEY was asked for
  wanted "$1" || return 0
  local name=$2 began=$SECONDS status=0
  shift 2
  stage_names+=("$name")
  if [ -n "$failed_stage" ]; then
    stage_results+=("not run") stage_times+=("")
    return 0
  fi
  echo
  echo "== $name ($(duration $((SECONDS - started))) into the run)"
  set +e
  (set -e; "$@")
  status=$?
  set -e
  if ((interrupted)); then
    status=130
    stop_rigs
  fi
  stage_times+=("$(duration $((SECONDS - began)))")
  if ((status == 0)); then
    stage_results+=(passed)
  elif ((status == 77)) && [ -s "$STAGE_NOTE" ]; then
    stage_results+=("not run")
    stage_names[-1]+=" ($(head -n 1 "$STAGE_NOTE"))"
    not_run+=("$name")
    : >"$STAGE_NOTE"
  else
    stage_results+=(FAILED)
    failed_stage=$name
    ((interrupted == 0)) || failed_stage="$name (interrupted)"
  fi
}

# CTest stops its fixtures' rigs after the last test that needs them; a Ctrl+C ends ctest
# before that, and the brokers and the Postfix rig would go on running. Stop them here.
stop_rigs() {
  local build
  for build in build-asan build-tsan; do
    [ ! -d "$build/rig/broker" ] || bash scripts/rabbitmq-rig.sh stop "$build/rig/broker" || true
    [ ! -d "$build/rig/postfix" ] || bash scripts/postfix-rig.sh stop "$build/rig/postfix" || true
  done
}

duration() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

summary() {  # the last lines of every run; its exit status is the run's
  local i
  echo
  echo "== summary"
  for i in "${!stage_names[@]}"; do
    printf '%-8s %7s  %s\n' "${stage_results[i]}" "${stage_times[i]}" "${stage_names[i]}"
  done
  if [ -z "$failed_stage" ] && ((${#not_run[@]})); then
    echo "test.sh: $((${#stage_names[@]} - ${#not_run[@]})) of ${#stage_names[@]} stages passed in" \
      "$(duration $((SECONDS - started))); not run: $(printf '%s, ' "${not_run[@]}" | sed 's/, $//')"
    return 0
  elif [ -z "$failed_stage" ]; then
    local stages="all ${#stage_names[@]} stages"
    ((${#stage_names[@]} > 1)) || stages="the 1 stage"
    echo "test.sh: $stages passed in $(duration $((SECONDS - started)))"
    return 0
  fi
  local tests="no test names: see the stage's output above"
  ((interrupted == 0)) || tests="stopped by Ctrl+C"
  [ -s "$failed_tests" ] && tests="failing tests: $(paste -sd, "$failed_tests" | sed 's/,/, /g')"
  echo "test.sh: FAILED in stage \"$failed_stage\" after $(duration $((SECONDS - started))); $tests"
  return 1
}

# Sanitizer builds: -O1 keeps them quick to run, -g1 gives stack traces their lines and
# compiles far faster than full debug information.
configure() {  # configure DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_CXX_FLAGS_SANITIZE="-O1 -g1" "$@" >/dev/null
}
run_tests() {  # run_tests DIR [ctest options...]
  local dir=$1; shift
  if ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600 "$@"; then return 0; fi
  local list=$dir/Testing/Temporary/LastTestsFailed.log first
  [ -s "$list" ] || return 1  # ctest itself failed: its message is above
  first=$(cut -d: -f2- "$list")
  # The failures' own output scrolled by among a thousand passing tests: run them again
  # one at a time, so that what they print ends the log. The run stays failed either way,
  # and a test that passes alone is named as such. (ctest leaves the list of failures as
  # it was when the second run has none.)
  echo; echo "== the failed tests once more, one at a time"
  local again=
  if ! ctest --test-dir "$dir" --rerun-failed --output-on-failure -j1 --timeout 600 "$@"; then
    again=$(cut -d: -f2- "$list")
  fi
  local name
  while IFS= read -r name; do
    if grep -qxF -- "$name" <<<"$again"; then
      echo "$name" >>"$failed_tests"
    else
      echo "$name (passed when run again alone)" >>"$failed_tests"
    fi
  done <<<"$first"
  echo "== failed in the full run: $(paste -sd' ' <<<"$first") (the run stays failed)"
  return 1
}

asan_build() {
  configure build-asan -DEMAIL_SANITIZE=address,undefined
  cmake --build build-asan -j"$jobs"
}
asan_stage() {
  asan_build
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan
}
# A fault run asked for without the ASan stage builds what it runs first.
fault_stage() {  # fault_stage SCRIPT
  wanted asan || asan_build
  bash "$1" build-asan
}
quick_stage() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$jobs"
  run_tests build -L unit
}

# The programs whose threads or tasks meet: the log, the signal wait, concurrent SMTP
# sends, the AMQP driver's shared channel, the workers and their delivery channel, also
# across reconnections, concurrent renders, the name lookup pool, the metrics' atomics,
# the endpoint's server, and the service itself, also with its workers publishing retries
# on the shared channel, and the relays and their rate shared by every loop.
tsan_stage() {
  configure build-tsan -DEMAIL_SANITIZE=thread -DEMAIL_BUILD_BENCHMARKS=OFF
  cmake --build build-tsan -j"$jobs" --target email-service service_e2e_test base_test \
    smtp_client_test amqp_driver_test rabbitmq_core_test worker_test rabbitmq_resumable_test templates_test \
    lookup_test lookup_e2e_test retry_e2e_test stop_e2e_test metrics_test http_test io_test config_test observe_test \
    rabbitmq_cross_thread_test smtp_per_loop_test threads_e2e_test email_relays_test email_sender_test
  # The metrics end-to-end test bounds the service's memory, which TSan's shadow would blur.
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_tests build-tsan -L 'unit|e2e' -E '^metrics_e2e$'
}

stage packages "packages" bash scripts/install-deps.sh
# Every build of the run goes through a compiler cache kept beside the OpenSSL cross build
# (${XDG_CACHE_HOME:-~/.cache}/email-service): the next run, in this clone or a new one,
# compiles only what changed. Paths below the clone are hashed relative to it, so a clone
# in another folder hits the same entries. A launcher set by the caller is kept.
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
  export CCACHE_DIR=${XDG_CACHE_HOME:-$HOME/.cache}/email-service/ccache CCACHE_BASEDIR=$PWD \
    CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=4G
fi
stage quick "plain build and unit tests" quick_stage
stage asan "every test under ASan+UBSan" asan_stage
stage tsan "unit and end-to-end tests under TSan" tsan_stage
stage fault "fault run" fault_stage tests/fault/run.sh
stage refusals "refusals fault run" fault_stage tests/fault/refusals-run.sh
stage retry "retry fault run" fault_stage tests/fault/retry-run.sh
stage reconnect "reconnect fault run" fault_stage tests/fault/reconnect-run.sh
stage relays "relays fault run" fault_stage tests/fault/relays-run.sh
stage cluster "cluster fault run" fault_stage tests/fault/cluster.sh
stage fuzz "fuzz targets, ${fuzz_seconds} s each" bash scripts/fuzz.sh "$fuzz_seconds"
stage windows "Windows build under Wine" bash scripts/windows.sh
stage container "container image (podman)" bash scripts/container-check.sh
stage faketime "unit and end-to-end tests under faketime" bash scripts/faketime-check.sh

summary || exit "$((interrupted ? 130 : 1))"
