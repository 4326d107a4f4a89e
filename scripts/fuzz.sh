#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer in build/fuzz, then runs each target for a
# bounded time on its corpus (kept in the tree's folder corpus, and seeded
# from the inputs kept in fuzz/corpus/TARGET), as many at once as there are
# jobs (JOBS, by default the number of cores).
# Usage: scripts/fuzz.sh [--build | --run] [seconds per target]   (default
# 60; --build only builds the targets, --run only runs the built ones)
# QV_FUZZ_OPT sets the optimisation of the build (default -O1, libFuzzer's
# usual choice). QV_FUZZ_TREE=build/asan runs the targets that the ASan
# preset builds beside the tests (unoptimised, over the layers' own
# libraries), as CI does: --run only, since that preset builds them.
set -euo pipefail
cd "$(dirname "$0")/.."

step=all
case ${1:-} in
  --build) step=build; shift ;;
  --run) step=run; shift ;;
esac
seconds=${1:-60}
opt=${QV_FUZZ_OPT:--O1}
jobs=${JOBS:-$(nproc)}
# Every target that fuzz/CMakeLists.txt adds.
targets=($(sed -n 's/^qv_add_fuzz(\([a-z0-9_]*\) .*/\1/p' fuzz/CMakeLists.txt))
tree=${QV_FUZZ_TREE:-build/fuzz}

if [ "$step" != run ]; then
  if [ "$tree" != build/fuzz ]; then
    echo "fuzz.sh: the targets of $tree are built with its preset; use --run" >&2
    exit 2
  fi
  cmake -S . -B build/fuzz -G Ninja -Wno-dev \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$opt -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$opt -g1 -DNDEBUG" \
    -DQV_BUILD_FUZZ=ON -DQV_BUILD_TESTS=OFF -DQV_WERROR=ON -DQV_SHARED_LIBRARIES=ON \
    -DQV_SANITIZE=address,undefined >/dev/null
  cmake --build build/fuzz --target "${targets[@]}" -j "$jobs"
fi
[ "$step" != build ] || exit 0

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Each target fuzzes on one core; as many run at once as there are jobs,
# each with its own log, printed whole when it ends.
logs=$tree/fuzz-logs
mkdir -p "$logs"
fuzz_one() {
  local target=$1
  local corpus=$tree/corpus/$target
  mkdir -p "$corpus"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1)
  if [ -f "fuzz/$target.dict" ]; then
    args+=(-dict="fuzz/$target.dict")
  fi
  local env=()
  if [ "$target" = jsontokenizer_fuzz ]; then
    # Python's json judges a corpus of valid and malformed documents: the
    # documents seed the corpus and the target checks its verdicts first.
    python3 testing/jsoncorpus.py --write "$corpus" >"$tree/jsonverdicts.txt"
    env=(QV_JSON_VERDICTS="$tree/jsonverdicts.txt")
  fi
  # New inputs go to the first folder; the kept ones are only read.
  local kept=()
  if [ -d "fuzz/corpus/$target" ]; then
    kept=("fuzz/corpus/$target")
  fi
  env "${env[@]}" "$tree/fuzz/$target" "${args[@]}" "$corpus" "${kept[@]}" >"$logs/$target.log" 2>&1
}
declare -A running=()
failed=()
finish_one() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  local target=${running[$pid]}
  unset "running[$pid]"
  echo "=== $target: ${seconds}s ==="
  cat "$logs/$target.log"
  if [ "$status" -ne 0 ]; then
    echo "=== $target failed (exit status $status) ==="
    failed+=("$target")
  fi
}
for target in "${targets[@]}"; do
  while [ ${#running[@]} -ge "$jobs" ]; do
    finish_one
  done
  fuzz_one "$target" &
  running[$!]=$target
done
while [ ${#running[@]} -gt 0 ]; do
  finish_one
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]}"
  exit 1
fi
