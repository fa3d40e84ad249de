#!/usr/bin/env bash
# The heavier checks, run after scripts/test.sh (whose ASan build the fault run uses):
#   1. the unit and end-to-end tests under ThreadSanitizer;
#   2. the fault run: SMTP faults, broker loss and restart, SIGTERM, nothing lost.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

echo "== unit and end-to-end tests under TSan"
# The programs whose threads or coroutines meet: the log, the signal wait, concurrent SMTP
# sends, the AMQP driver's shared channel, concurrent renders, and the service itself.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_CXX_FLAGS_SANITIZE="-O1 -g1" -DEMAIL_SANITIZE=thread -DEMAIL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-tsan -j"$jobs" --target email-service service_e2e_test base_test \
  smtp_client_test amqp_driver_test templates_test
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout 600 -L 'unit|e2e'

echo "== fault run"
bash tests/fault/run.sh build-asan
