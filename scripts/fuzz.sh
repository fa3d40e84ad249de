#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 16 and libc++ (libstdc++ 12 hides std::expected
# from clang) under ASan+UBSan, and runs each for a bounded time on its seed corpus.
#   scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
dir=build-fuzz
CC=clang-16 CXX=clang++-16 cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_CXX_FLAGS_FUZZ="-O1 -g1" \
  -DCMAKE_CXX_FLAGS="-stdlib=libc++" -DEMAIL_SANITIZE=address,undefined \
  -DEMAIL_BUILD_FUZZERS=ON -DEMAIL_BUILD_TESTS=OFF -DEMAIL_BUILD_BENCHMARKS=OFF >/dev/null
targets=()
for corpus in fuzz/*/corpus; do targets+=("fuzz_$(basename "$(dirname "$corpus")")"); done
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"
for corpus in fuzz/*/corpus; do
  target=$(basename "$(dirname "$corpus")")
  echo "== fuzz $target for ${seconds}s"
  work=$(mktemp -d)
  cp -r "$corpus"/. "$work"/
  status=0
  "$dir/fuzz/$target/fuzz_$target" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 \
    -print_final_stats=1 "$work" >"$work.log" 2>&1 || status=$?
  grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|INFO: seed corpus)|ERROR|SUMMARY' "$work.log" || true
  [ "$status" -eq 0 ] || tail -50 "$work.log"
  rm -rf "$work" "$work.log"
  [ "$status" -eq 0 ] || { echo "fuzz target $target failed"; exit 1; }
done
