#!/bin/sh
# Runs the publisher pair against the feeder's publisher mode, one case
# after the other, and prints each figure and the ratio subject/reference:
#
#   bench/realtime/run-publisher.sh [BUILD_DIR [TICKS [TOPIC_COUNTS]]]
#
# BUILD_DIR (default build/release) holds qv_feeder, qv_publisher_bench
# and qv_publisher_reference (the release preset's qv_benchmarks target
# builds them); TICKS (default 2000000) ticks per run; TOPIC_COUNTS
# (default "1 100 10000") the cases. For each case the feeder listens on
# loopback, the reference writes its frames into `publish --raw`, then the
# C application publishes through a provider session into `publish`; each
# run prints its RESULT line (publishrun.h) and the feeder's RECEIVED line,
# and the case ends with the ratio of their CPU per tick. The feeder runs
# on the cores of FEEDER_CPUS (default 0), the publishers on those of
# PUBLISHER_CPUS (default 1); QV_FEEDER_ARGS adds options to the feeder
# (such as --verify). Exits non-zero when a run fails or the feeder did
# not receive every tick.

set -eu

build=${1:-build/release}
ticks=${2:-2000000}
cases=${3:-"1 100 10000"}
feeder_cpus=${FEEDER_CPUS:-0}
publisher_cpus=${PUBLISHER_CPUS:-1}
bin=$build/bench/realtime
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for program in qv_feeder qv_publisher_bench qv_publisher_reference; do
    if [ ! -x "$bin/$program" ]; then
        echo "run-publisher.sh: $bin/$program is missing (build the release preset's qv_benchmarks)" >&2
        exit 2
    fi
done

# field NAME LINE: the value of NAME=... in LINE.
field() {
    printf '%s\n' "$2" | tr ' ' '\n' | sed -n "s/^$1=//p"
}

# run LABEL TOPICS FEEDER_MODE_OPTIONS PROGRAM: one run; sets $result and
# $received to the program's RESULT line and the feeder's RECEIVED line.
run() {
    label=$1 topics=$2 mode=$3 program=$4
    rm -f "$scratch/port" "$scratch/feeder.out"
    # shellcheck disable=SC2086
    taskset -c "$feeder_cpus" "$bin/qv_feeder" publish --port-file "$scratch/port" \
        --topics "$topics" --expect "$ticks" $mode ${QV_FEEDER_ARGS:-} \
        > "$scratch/feeder.out" &
    feeder=$!
    tries=0
    while [ ! -s "$scratch/port" ]; do
        tries=$((tries + 1))
        if [ $tries -gt 100 ] || ! kill -0 $feeder 2>/dev/null; then
            echo "run-publisher.sh: the feeder did not start" >&2
            exit 1
        fi
        sleep 0.1
    done
    port=$(cat "$scratch/port")
    result=$(taskset -c "$publisher_cpus" "$bin/$program" 127.0.0.1 "$port" --topics "$topics" \
        --ticks "$ticks" --label "$label" | grep '^RESULT') || {
        echo "run-publisher.sh: $program failed" >&2
        kill $feeder 2>/dev/null || true
        exit 1
    }
    if ! wait $feeder; then
        cat "$scratch/feeder.out" >&2
        echo "run-publisher.sh: the feeder failed after $label" >&2
        exit 1
    fi
    received=$(grep '^RECEIVED' "$scratch/feeder.out" || true)
    echo "$result"
    echo "  feeder: $received"
}

for topics in $cases; do
    echo "== $topics topics, $ticks ticks of ten fields"
    run reference "$topics" --raw qv_publisher_reference
    reference=$(field cpu_ns_per_tick "$result")
    run subject "$topics" "" qv_publisher_bench
    subject=$(field cpu_ns_per_tick "$result")
    awk -v s="$subject" -v r="$reference" -v t="$topics" \
        'BEGIN { printf "RATIO topics=%s cpu_per_tick subject/reference = %.2f (%s ns / %s ns)\n", t, s / r, s, r }'
done
