#!/usr/bin/env bash
# The project's test command: installs what the machine lacks, then builds and
# runs the whole suite under ASan+UBSan and in the 32-bit configuration, and
# the concurrency-labelled tests under ThreadSanitizer; builds the benchmarks
# and the program optimised; builds the libFuzzer targets and runs each
# briefly. This is what CI runs.
# Usage: scripts/test.sh [stage ...]   (stages: asan m32 tsan release fuzz,
# all by default; `default` builds and tests the plain debug build, which CI
# leaves out since the ASan+UBSan stage runs every test; the release stage
# runs no test)
#
# The first stage builds in the foreground; the builds of the later stages
# run meanwhile, one after another, in a background chain at the lowest CPU
# priority, so that they take only the CPU time that the foreground leaves
# idle (link steps, the tail of a build, tests waiting on sockets, timers
# and child processes) and the tests keep their timing. Each stage's tests
# run in the foreground once its build is done. The background builds'
# output is kept in build/ci-logs and printed when their stage's turn comes.
set -euo pipefail
cd "$(dirname "$0")/.."

stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(asan m32 tsan release fuzz)
jobs=$(nproc)

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/qvlink-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
# Clones in other folders share the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
export GTEST_COLOR=no

logs=build/ci-logs
rm -rf "$logs"
mkdir -p "$logs"

total_start=$SECONDS
stage_times=()
run_stage() {
  local name=$1; shift
  local start=$SECONDS
  echo "=== stage $name ==="
  "$@"
  local took=$((SECONDS - start))
  stage_times+=("$name: ${took}s")
  echo "=== stage $name took ${took}s ==="
}

quiet() { "$@" >/dev/null; }

# The build of one stage (configure and build; for fuzz, its build step).
build_stage() {
  local preset=$1
  if [ "$preset" = fuzz ]; then
    bash scripts/fuzz.sh --build-only
  else
    quiet cmake --preset "$preset" -Wno-dev
    cmake --build --preset "$preset" -j "$jobs"
  fi
}

# The tests of one stage (for fuzz, its runs).
test_stage() {
  local preset=$1
  case "$preset" in
    fuzz) bash scripts/fuzz.sh --run-only "${QV_FUZZ_SECONDS:-10}" ;;
    release) ;;
    tsan)
      # TSan needs a fixed address layout on kernels with high mmap entropy.
      local runner=()
      if command -v setarch >/dev/null; then runner=(setarch "$(uname -m)" -R); fi
      "${runner[@]}" ctest --preset tsan -j "$jobs" ;;
    *) ctest --preset "$preset" -j "$jobs" ;;
  esac
}

# Background chain: builds stages 2.. in order, each into its own log; a
# stage's status file appears when its build ends (0 or the exit status),
# with its time; a failure ends the chain.
background_chain() {
  local preset start status
  for preset in "$@"; do
    start=$SECONDS
    status=0
    build_stage "$preset" >"$logs/$preset-build.log" 2>&1 || status=$?
    echo "$status $((SECONDS - start))" >"$logs/$preset-build.status"
    [ "$status" -eq 0 ] || return 0
  done
}

chain_pid=""
stop_chain() {
  if [ -n "$chain_pid" ] && kill -0 "$chain_pid" 2>/dev/null; then
    kill -- "-$chain_pid" 2>/dev/null || true
  fi
}
trap stop_chain EXIT
# A stop from outside ends the run through its EXIT trap, background and all.
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits for a background stage's build, prints its log and fails with it.
await_build() {
  local preset=$1
  local start=$SECONDS
  echo "=== stage $preset-build (in the background) ==="
  while [ ! -f "$logs/$preset-build.status" ]; do
    if ! kill -0 "$chain_pid" 2>/dev/null && [ ! -f "$logs/$preset-build.status" ]; then
      echo "the background build chain ended before $preset was built"
      return 1
    fi
    sleep 2
  done
  cat "$logs/$preset-build.log"
  local status took
  read -r status took <"$logs/$preset-build.status"
  stage_times+=("$preset-build: ${took}s (background; waited $((SECONDS - start))s)")
  echo "=== stage $preset-build took ${took}s in the background ==="
  return "$status"
}

run_stage deps bash scripts/install-deps.sh

first=${stages[0]}
rest=("${stages[@]:1}")
if [ ${#rest[@]} -gt 0 ]; then
  # A process group of its own, so that stop_chain ends every build in it;
  # in the same session, since the kernel shares the CPU fairly between
  # sessions (autogroups) whatever their priority.
  set -m
  nice -n 19 bash -c "$(declare -f quiet build_stage background_chain); \
    logs=$logs jobs=$jobs background_chain ${rest[*]}" &
  chain_pid=$!
  set +m
fi

run_stage "$first-build" build_stage "$first"
[ "$first" = release ] || run_stage "$first-test" test_stage "$first"
for preset in "${rest[@]}"; do
  await_build "$preset"
  [ "$preset" = release ] || run_stage "$preset-test" test_stage "$preset"
done

echo "=== stage times ==="
printf '%s\n' "${stage_times[@]}"
echo "total: $((SECONDS - total_start))s"
