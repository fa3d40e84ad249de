#!/usr/bin/env bash
# Runs every test on a fresh Debian machine: installs what is missing, builds, then runs
# the whole suite (unit, real-peer integration, end-to-end) and the unit tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/install-deps.sh

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

echo "== build and test"
build build
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== unit tests under ASan+UBSan"
build build-asan -DEMAIL_SANITIZE=address,undefined -DEMAIL_BUILD_BENCHMARKS=OFF
ctest --test-dir build-asan --output-on-failure -j"$jobs" -L unit
