#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer in build/fuzz, then runs each target for a
# bounded time on its corpus (kept in build/fuzz/corpus).
# Usage: scripts/fuzz.sh [seconds per target]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
jobs=${JOBS:-$(nproc)}
targets=(berdecoder_fuzz xmlreader_fuzz xmldecoder_fuzz identificationoption_fuzz prolog_fuzz packet_fuzz negotiation_fuzz usercredentials_fuzz decimalarith_fuzz platformmessage_fuzz)

cmake -S . -B build/fuzz -G Ninja -Wno-dev \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQV_BUILD_FUZZ=ON -DQV_BUILD_TESTS=OFF -DQV_WERROR=ON \
  -DQV_SANITIZE=address,undefined >/dev/null
cmake --build build/fuzz --target "${targets[@]}" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for target in "${targets[@]}"; do
  corpus=build/fuzz/corpus/$target
  mkdir -p "$corpus"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1)
  if [ -f "fuzz/$target.dict" ]; then
    args+=(-dict="fuzz/$target.dict")
  fi
  echo "=== $target: ${seconds}s ==="
  "build/fuzz/fuzz/$target" "${args[@]}" "$corpus"
done
