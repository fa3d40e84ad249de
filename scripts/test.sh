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
#   4. every fuzz target for a bounded time on its seed corpus (clang 16, libc++);
#   5. the Windows compile check of the platform file and the log (mingw-w64).
# A missing peer fails the run; nothing is skipped.
#   scripts/test.sh            FUZZ_SECONDS (default 30) sets the time per fuzz target
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-30}
started=$SECONDS

bash scripts/install-deps.sh

step() { echo; echo "== $* ($((SECONDS - started)) s)"; }
# Sanitizer builds: -O1 keeps them quick to run, -g1 gives stack traces their lines and
# compiles far faster than full debug information.
configure() {  # configure DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_CXX_FLAGS_SANITIZE="-O1 -g1" "$@" >/dev/null
}
run_tests() {  # run_tests DIR [ctest options...]
  local dir=$1; shift
  if ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600 "$@"; then return 0; fi
  # The failures' own output scrolled by among a thousand passing tests: run them again
  # one at a time, so that what they print ends the log. The run stays failed either way.
  echo; echo "== the failed tests once more, one at a time"
  ctest --test-dir "$dir" --rerun-failed --output-on-failure -j1 --timeout 600 "$@" || true
  return 1
}

step "every test under ASan+UBSan"
configure build-asan -DEMAIL_SANITIZE=address,undefined
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan

step "unit and end-to-end tests under TSan"
# The programs whose threads or tasks meet: the log, the signal wait, concurrent SMTP
# sends, the AMQP driver's shared channel, concurrent renders, and the service itself.
configure build-tsan -DEMAIL_SANITIZE=thread -DEMAIL_BUILD_BENCHMARKS=OFF
cmake --build build-tsan -j"$jobs" --target email-service service_e2e_test base_test \
  smtp_client_test amqp_driver_test templates_test
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_tests build-tsan -L 'unit|e2e'

step "fault run"
bash tests/fault/run.sh build-asan

step "fuzz targets, ${fuzz_seconds} s each"
bash scripts/fuzz.sh "$fuzz_seconds"

step "Windows compile check"
bash scripts/check-windows-build.sh

step "all tests passed"
