#!/bin/bash
# Runs the real-time publisher benchmark: for each case the feeder
# (qv_feeder publish) reads the reference (qv_publisher_reference, the
# protocol layer's builders writing to a raw socket, the floor) and then
# the C publisher (qv_publisher_bench, a provider session over the public
# header) publishing the same ticks, one after the other in this run, and
# prints each one's figures and the ratio publisher / reference of CPU per
# tick.
#
#   bench/realtime/run-publisher.sh [--build DIR] [--ticks COUNT]
#                                   [--topics "1 100 10000"] [--batch TICKS]
#                                   [--rate TICKS_PER_S] [--verify]
#                                   [--timeout SECONDS]
#
# DIR is the build tree (default build/release, after
# `cmake --preset release && cmake --build --preset release`); COUNT ticks
# (default 1,000,000) per run, TICKS to an event and a frame (default 10),
# as fast as they go or at TICKS_PER_S. With --verify the feeder checks
# every tick's values (it costs the feeder, not the publisher). The feeder
# runs on the CPUs of $FEEDER_CPUS (default 2), the publishers on
# $PUBLISHER_CPUS (default 0,1). Every wait is bounded by --timeout
# (default 300 s) per program; the script exits non-zero when a program
# fails or the feeder did not receive every tick.

set -u
cd "$(dirname "$0")/../.."

build=build/release
ticks=1000000
topics_cases="1 100 10000"
batch=10
rate=0
verify=
timeout_s=300
feeder_cpus=${FEEDER_CPUS:-2}
publisher_cpus=${PUBLISHER_CPUS:-0,1}

while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$2; shift 2 ;;
        --ticks) ticks=$2; shift 2 ;;
        --topics) topics_cases=$2; shift 2 ;;
        --batch) batch=$2; shift 2 ;;
        --rate) rate=$2; shift 2 ;;
        --verify) verify=--verify; shift ;;
        --timeout) timeout_s=$2; shift 2 ;;
        *) sed -n '2,23p' "$0"; exit 2 ;;
    esac
done

programs=$build/bench/realtime
for program in qv_feeder qv_publisher_reference qv_publisher_bench; do
    if [ ! -x "$programs/$program" ]; then
        echo "run-publisher.sh: $programs/$program is not built" >&2
        exit 2
    fi
done

scratch=$(mktemp -d)
feeder_pid=
cleanup() {
    if [ -n "$feeder_pid" ]; then
        kill "$feeder_pid" 2>/dev/null
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

# value KEY LINE: the value of KEY=... in LINE.
value() {
    printf '%s\n' "$2" | tr ' ' '\n' | sed -n "s/^$1=//p"
}

# run LABEL TOPICS PROGRAM [FEEDER_OPTION]: one run of PROGRAM into the
# feeder; sets $result (the program's RESULT line).
run() {
    local label=$1 topics=$2 program=$3 mode=${4:-}
    taskset -c "$feeder_cpus" timeout "$timeout_s" "$programs/qv_feeder" publish \
        --topics "$topics" --expect "$ticks" --timeout "$timeout_s" $mode $verify \
        > "$scratch/feeder.out" 2> "$scratch/feeder.err" &
    feeder_pid=$!
    local port= tries=0
    while [ -z "$port" ]; do
        port=$(sed -n 's/^port //p' "$scratch/feeder.out")
        tries=$((tries + 1))
        if [ -z "$port" ] && { [ $tries -gt 100 ] || ! kill -0 "$feeder_pid" 2>/dev/null; }; then
            echo "run-publisher.sh: the feeder did not start" >&2
            cat "$scratch/feeder.err" >&2
            exit 1
        fi
        [ -n "$port" ] || sleep 0.1
    done
    taskset -c "$publisher_cpus" timeout "$timeout_s" "$programs/$program" 127.0.0.1 "$port" \
        --topics "$topics" --ticks "$ticks" --batch "$batch" --rate "$rate" --label "$label" \
        > "$scratch/program.out" 2> "$scratch/program.err"
    local status=$?
    result=$(grep '^RESULT' "$scratch/program.out")
    wait "$feeder_pid"
    local feeder_status=$?
    feeder_pid=
    if [ $status -ne 0 ] || [ $feeder_status -ne 0 ]; then
        cat "$scratch/program.err" "$scratch/feeder.err" >&2
        echo "run-publisher.sh: $label failed ($program $status, feeder $feeder_status)" >&2
        exit 1
    fi
    echo "$result"
    echo "  feeder: $(grep '^RECEIVED' "$scratch/feeder.out")"
}

for topics in $topics_cases; do
    echo "== $topics topics, $ticks ticks of ten fields, $batch to an event"
    run reference "$topics" qv_publisher_reference --raw
    reference=$result
    run publisher "$topics" qv_publisher_bench
    publisher=$result
    awk -v t="$topics" -v s="$(value cpu_ns_per_tick "$publisher")" \
        -v r="$(value cpu_ns_per_tick "$reference")" \
        -v sr="$(value ticks_per_s "$publisher")" -v rr="$(value ticks_per_s "$reference")" \
        'BEGIN { printf "RATIO topics=%s cpu_per_tick publisher/reference=%.2f (%s / %s ns) ticks_per_s %s / %s\n", t, s / r, s, r, sr, rr }'
done
