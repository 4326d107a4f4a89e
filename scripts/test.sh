#!/usr/bin/env bash
# The project's test command: installs what the machine lacks, then builds and
# runs the whole suite under ASan+UBSan (building the benchmarks too), the
# tests not labelled concurrency in the 32-bit configuration, and the
# concurrency-labelled tests under ThreadSanitizer; builds the libFuzzer
# targets and runs each briefly; runs the README's run command
# (scripts/demo.sh) with the sanitized program in a temporary folder and
# checks its lines and the schema it writes. This is what CI runs. Every
# stage is configured first; then each stage's build (the fuzz stage's
# build and run) runs in the background, at the lowest priority, while the
# stage before it runs its tests, so that it takes the cores they leave idle.
# Usage: scripts/test.sh [stage ...]   (stages: asan m32 tsan fuzz demo by
# default; `release` builds the benchmarks and the program optimised and
# runs no test; `default` builds and tests the plain debug build; CI leaves
# both out, since the ASan+UBSan stage builds and runs all that they do)
set -euo pipefail
cd "$(dirname "$0")/.."

stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(asan m32 tsan fuzz demo)
jobs=$(nproc)

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/qvlink-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
# Clones in other folders share the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# On a miss, ccache takes the included files from the compiler's own
# dependency output (-MD, which every compile here has) instead of running
# the preprocessor first: a cold build then spends about 4% less CPU.
export CCACHE_DEPEND=${CCACHE_DEPEND:-1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
export GTEST_COLOR=no

# The CPU time (user + system) of this shell's finished children so far, in
# clock ticks, into cpu_ticks (read without starting a process, which would
# have children of its own). Each stage's share shows where the CPU goes,
# beside the wall time, which on a busy or small machine also counts waiting.
ticks_per_second=$(getconf CLK_TCK)
read_cpu_ticks() {
  local stat fields
  read -r stat </proc/$BASHPID/stat
  # After "pid (name) ", cutime and cstime are the 14th and 15th fields.
  read -r -a fields <<<"${stat##*) }"
  cpu_ticks=$((fields[13] + fields[14]))
}
seconds_of() { echo $((($1 + ticks_per_second / 2) / ticks_per_second)); }

total_start=$SECONDS
stage_times=()
run_stage() {
  local name=$1; shift
  local start=$SECONDS cpu_start
  read_cpu_ticks; cpu_start=$cpu_ticks
  echo "=== stage $name ==="
  "$@"
  local took=$((SECONDS - start)) cpu
  read_cpu_ticks; cpu=$(seconds_of $((cpu_ticks - cpu_start)))
  stage_times+=("$name: ${took}s wall, ${cpu}s CPU")
  echo "=== stage $name took ${took}s wall, ${cpu}s CPU ==="
}

quiet() { "$@" >/dev/null; }

# The run command from a temporary folder: the lines it prints from the
# simulator's start on (the library's log records left out): the fixed
# lines first and last, between them the printed token message (its token
# masked) and then the authorization's success, and the schema it writes,
# byte for byte the served definition and well-formed XML.
demo_stage() {
  local folder status=0 repo=$PWD
  folder=$(mktemp -d)
  # Removed however the stage ends; the trap then clears itself.
  # shellcheck disable=SC2064  # the folder is fixed now
  trap "rm -rf '$folder'; trap - RETURN" RETURN
  # The program that an earlier stage of this run built serves (the
  # sanitized one first, which also checks the run for leaks and undefined
  # behaviour): the demo then builds nothing more.
  local preset=default candidate
  for candidate in release asan; do
    [ -d "build/$candidate" ] && [[ " ${stages[*]} " == *" $candidate "* ]] && preset=$candidate
  done
  (cd "$folder" && QV_DEMO_PRESET=$preset bash "$repo/scripts/demo.sh") >"$folder/demo.out" || status=$?
  cat "$folder/demo.out"
  if [ "$status" -ne 0 ]; then
    echo "demo stage: scripts/demo.sh exited with status $status" >&2
    return 1
  fi
  local port size head tail
  port=$(sed -n 's/^Platform simulator listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$folder/demo.out")
  size=$(stat -c %s "$folder/schema.xsd" 2>/dev/null || echo 0)
  head="Platform simulator listening on 127.0.0.1:$port
Running: Tolvane_64 -ip 127.0.0.1 -p $port
Connecting to port $port on 127.0.0.1"
  tail="Service schema for //zelqor/mktdata has been successfully downloaded. Saving to file ...
Service schema for //zelqor/mktdata has been successfully saved to file.schema.xsd
Wrote schema.xsd ($size bytes)"
  local got
  got=$(sed -n '/^Platform simulator listening on /,$p' "$folder/demo.out" |
        grep -Ev '^$|^[0-9]{2}[A-Z]{3}[0-9]{4}_[0-9:.]+ ' || true)
  local ok=1
  if [ -z "$port" ] || [ "$(head -n 3 <<<"$got")" != "$head" ] ||
     [ "$(tail -n 3 <<<"$got")" != "$tail" ]; then
    echo "demo stage: unexpected lines; expected first:" >&2; echo "$head" >&2
    echo "and last:" >&2; echo "$tail" >&2; ok=0
  fi
  # The printed messages, in this order, between the fixed lines.
  local middle token masked authorized
  middle=$(sed -n '4,$p' <<<"$got" | head -n -3)
  token=$(grep -n -x -m 1 'TokenGenerationSuccess = {' <<<"$middle" | cut -d: -f1)
  masked=$(grep -n -x -m 1 '    token = "\*\*\*\*"' <<<"$middle" | cut -d: -f1)
  authorized=$(grep -n -x -m 1 'AuthorizationSuccess = {' <<<"$middle" | cut -d: -f1)
  if [ -z "$token" ] || [ -z "$masked" ] || [ -z "$authorized" ] ||
     [ "$token" -ge "$masked" ] || [ "$masked" -ge "$authorized" ]; then
    echo "demo stage: expected the token message (token \"****\") and then AuthorizationSuccess" \
      "before the schema lines" >&2; ok=0
  fi
  if grep -q 'sim-token:' "$folder/demo.out"; then
    echo "demo stage: the token is printed in the clear" >&2; ok=0
  fi
  if ! cmp -s "$folder/schema.xsd" testing/servicedefinitions/zelqor_mktdata.xml; then
    echo "demo stage: schema.xsd differs from testing/servicedefinitions/zelqor_mktdata.xml" >&2; ok=0
  fi
  if ! xmllint --noout "$folder/schema.xsd"; then
    echo "demo stage: schema.xsd is not well-formed XML" >&2; ok=0
  fi
  [ "$ok" -eq 1 ]
}

# The build steps' compilers and linkers keep their large allocations on
# transparent huge pages where the kernel gives them only on request: the
# library scripts/hugepages.c, preloaded, for their large anonymous mappings
# (GCC's heap), glibc's own setting for malloc (clang, lld). huge_pages holds
# the environment settings that do it, or nothing. QV_HUGEPAGES=0 builds
# without.
huge_pages=()
use_huge_pages() {
  [ "${QV_HUGEPAGES:-1}" != 0 ] || return 0
  grep -qF '[madvise]' /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null || return 0
  local library=$PWD/build/hugepages/libqv_hugepages.so
  # The loader splits LD_PRELOAD at blanks and colons.
  if [[ $library == *[[:space:]:]* ]]; then
    echo "Builds run without transparent huge pages: the path $library has a blank or a colon"
    return 0
  fi
  mkdir -p build/hugepages
  local settings=("LD_PRELOAD=$library${LD_PRELOAD:+:$LD_PRELOAD}"
                  "GLIBC_TUNABLES=glibc.malloc.hugetlb=1${GLIBC_TUNABLES:+:$GLIBC_TUNABLES}")
  # A library the loader cannot preload only earns a message on standard
  # error, so the check is that the compiler runs with it and says nothing.
  if cc -O2 -Wall -Wextra -Werror -shared -fPIC -o "$library" scripts/hugepages.c &&
     [ -z "$(env "${settings[@]}" cc --version 2>&1 >/dev/null)" ]; then
    huge_pages=("${settings[@]}")
    echo "The builds' compilers and linkers run on transparent huge pages ($library)"
  else
    echo "Builds run without transparent huge pages: $library could not be built or preloaded"
  fi
}

# Each stage is configured before anything is built (configure_step), and
# has a build step (its build, or the fuzz targets' build and run) and a run
# step (its tests, the demo).
configure_step() {
  case $1 in
    demo) ;;
    # The ASan preset builds the fuzz targets beside the tests.
    fuzz) quiet cmake --preset asan -Wno-dev ;;
    *) quiet cmake --preset "$1" -Wno-dev ;;
  esac
}
# Every stage's configuration at once, before the first build: each is a
# few seconds of mostly one core, which beside the first build's compilers
# cost little, while done later, at the background's low priority beside the
# tests, each held back the build behind it for close to a minute. The
# presets that two stages share (the fuzz stage's is asan's) are configured
# once.
configure_all() {
  local stage preset pids=() seen=" " status=0 pid
  for stage in "${stages[@]}"; do
    preset=$stage
    [ "$stage" != fuzz ] || preset=asan
    [ "$stage" != demo ] && [[ $seen != *" $preset "* ]] || continue
    seen+="$preset "
    configure_step "$stage" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || status=$?; done
  return "$status"
}
build_step() {
  case $1 in
    demo) ;;
    # The ASan stage has built the targets already (unoptimised: they run
    # for seconds here, so that is as good as any). They run here, in the
    # build step, so that in a run of every stage they fuzz in the
    # background, on the cores that the ThreadSanitizer tests leave idle:
    # each target runs for a fixed time, at whatever speed it gets.
    fuzz)
      run_stage fuzz-build env "${huge_pages[@]}" cmake --build build/asan --target qv_fuzz_targets -j "$jobs"
      run_stage fuzz-run env QV_FUZZ_TREE=build/asan bash scripts/fuzz.sh --run "${QV_FUZZ_SECONDS:-3}"
      ;;
    *) run_stage "$1-build" env "${huge_pages[@]}" cmake --build --preset "$1" -j "$jobs" ;;
  esac
}
run_step() {
  case $1 in
    release | fuzz) ;;
    demo) run_stage demo demo_stage ;;
    *)
      # TSan needs a fixed address layout on kernels with high mmap entropy.
      local runner=()
      if [ "$1" = tsan ] && command -v setarch >/dev/null; then runner=(setarch "$(uname -m)" -R); fi
      # A test that fails is run once more: its failed run is still printed
      # whole above the second, so a rare scheduling fault stays in the log
      # for tracing, while one failed run alone does not fail the stage. A
      # test that fails twice fails it.
      run_stage "$1-test" "${runner[@]}" ctest --preset "$1" -j "$jobs" --repeat until-pass:2
      ;;
  esac
}

# While one stage's run step goes on, the next stage's build step runs in the
# background at the lowest priority: the tests leave cores idle (they wait on
# sockets, timers and child processes) and the build takes only those, so
# the tests' timing is as before. Its output is kept in a log and printed
# when it is waited for; it runs in a process group of its own, stopped
# whole if the run ends early.
logs=build/ci-logs
mkdir -p "$logs"
background_pid=
stop_background() {
  [ -z "$background_pid" ] || kill -- "-$background_pid" 2>/dev/null || true
}
trap stop_background EXIT
start_build_step() {
  set -m
  (
    renice -n 19 -p "$BASHPID" >/dev/null
    stage_times=()
    build_step "$1"
    : >"$logs/$1-build.times"
    [ ${#stage_times[@]} -eq 0 ] ||
      printf '%s (in the background)\n' "${stage_times[@]}" >"$logs/$1-build.times"
  ) >"$logs/$1-build.log" 2>&1 &
  background_pid=$!
  set +m
}
wait_build_step() {
  local status=0
  wait "$background_pid" || status=$?
  background_pid=
  cat "$logs/$1-build.log"
  if [ "$status" -ne 0 ]; then
    echo "=== the build step of stage $1 failed (exit status $status) ===" >&2
    exit "$status"
  fi
  mapfile -t -O ${#stage_times[@]} stage_times <"$logs/$1-build.times"
}

# Every stage together writes about 6 GB into build/ (the ASan stage 2.6 GB,
# whose sanitizer builds share their libraries among the test executables).
# A disk that fills up mid-run makes a linker die of a bus error far from
# the cause, so a short disk is named before anything is built.
warn_if_short_of_disk() {
  local free_kb
  free_kb=$(df -Pk build 2>/dev/null | awk 'NR == 2 { print $4 }')
  if [[ $free_kb =~ ^[0-9]+$ ]] && [ "$free_kb" -lt $((10 * 1024 * 1024)) ]; then
    echo "Warning: $((free_kb / 1024 / 1024)) GB free for build/; every stage together writes about 6 GB" \
      "(a full disk shows as a linker's bus error)" >&2
  fi
}

run_stage deps bash scripts/install-deps.sh
use_huge_pages
warn_if_short_of_disk

run_stage configure configure_all
[ ${#stages[@]} -eq 0 ] || build_step "${stages[0]}"
for ((i = 0; i < ${#stages[@]}; i++)); do
  next=${stages[i + 1]:-}
  [ -z "$next" ] || start_build_step "$next"
  run_step "${stages[i]}"
  [ -z "$next" ] || wait_build_step "$next"
done

echo "=== stage times ==="
printf '%s\n' "${stage_times[@]}"
read_cpu_ticks
echo "total: $((SECONDS - total_start))s wall, $(seconds_of "$cpu_ticks")s CPU"
