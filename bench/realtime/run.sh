#!/bin/bash
# Runs the real-time consumer benchmark: for each case the feeder
# (qv_feeder) serves the bare reader (qv_bare_reader, the floor) and then
# the C consumer (qv_consumer_bench, by nextEvent and then through an
# event handler) with the same ticks, one after the other in this run, and
# the figures of each pair are printed with their ratio consumer / bare
# (CPU per tick and p99 latency) and the consumer's RSS growth after
# warm-up (final / warm). With --publisher it runs the publisher
# benchmark instead: the feeder's mode `publish` reads the reference
# (qv_publisher_reference, the protocol layer's builders writing to a raw
# socket, the floor) and then the C publisher (qv_publisher_bench, a
# provider session) publishing the same ticks, and each pair's ratio
# publisher / reference of CPU per tick is printed.
#
#   bench/realtime/run.sh [--build DIR] [--ticks COUNT] [--rate TICKS_PER_S]
#                         [--topics "1 100 10000"] [--layouts "self schema"]
#                         [--no-handler] [--publisher] [--timeout SECONDS]
#
# DIR is the build tree (default build/release, after
# `cmake --preset release && cmake --build --preset release`). Without
# --rate the feeder sends as fast as the socket takes the ticks (the
# throughput and CPU figures; latency and RSS then measure the queue, which
# is as large as the run so that nothing is dropped); with a rate the
# latency and RSS figures count. Latency counts after the warm-up (the
# first tenth of the ticks). The feeder runs on the CPUs of $FEEDER_CPUS
# (default 2), the readers and publishers on $READER_CPUS (default 0,1).
# Every wait is bounded by --timeout (default 300 s) per program; the
# script exits non-zero when a program fails.

set -u
cd "$(dirname "$0")/../.."

build=build/release
ticks=1000000
rate=0
topics_cases="1 100 10000"
layouts="self"
handler=1
publisher=0
timeout_s=300
feeder_cpus=${FEEDER_CPUS:-2}
reader_cpus=${READER_CPUS:-0,1}

while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$2; shift 2 ;;
        --ticks) ticks=$2; shift 2 ;;
        --rate) rate=$2; shift 2 ;;
        --topics) topics_cases=$2; shift 2 ;;
        --layouts) layouts=$2; shift 2 ;;
        --no-handler) handler=0; shift ;;
        --publisher) publisher=1; shift ;;
        --timeout) timeout_s=$2; shift 2 ;;
        *) sed -n '2,27p' "$0"; exit 2 ;;
    esac
done

programs=$build/bench/realtime
programs_needed="qv_feeder qv_bare_reader qv_consumer_bench"
if [ $publisher = 1 ]; then
    programs_needed="qv_feeder qv_publisher_reference qv_publisher_bench"
fi
for program in $programs_needed; do
    if [ ! -x "$programs/$program" ]; then
        echo "run.sh: $programs/$program is not built" >&2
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

# Starts the feeder in the given mode with the given options; sets $port
# (waits at most 10 s).
start_feeder() {
    : > "$scratch/feeder.out"
    timeout "$timeout_s" taskset -c "$feeder_cpus" "$programs/qv_feeder" "$@" \
        --timeout "$timeout_s" \
        > "$scratch/feeder.out" 2> "$scratch/feeder.err" &
    feeder_pid=$!
    port=
    for _ in $(seq 100); do
        port=$(awk '/^port /{print $2}' "$scratch/feeder.out")
        [ -n "$port" ] && return 0
        sleep 0.1
    done
    echo "run.sh: the feeder did not start" >&2
    cat "$scratch/feeder.err" >&2
    exit 1
}

# Waits for the feeder (bounded by its own time-out).
stop_feeder() {
    wait "$feeder_pid"
    local status=$?
    feeder_pid=
    return $status
}

# Runs one reader; prints its RESULT line (or fails).
run_reader() {
    local output
    output=$(timeout "$timeout_s" taskset -c "$reader_cpus" "$@" 2> "$scratch/reader.err")
    local status=$?
    local line
    line=$(echo "$output" | grep '^RESULT ')
    if [ $status -ne 0 ] || [ -z "$line" ]; then
        echo "run.sh: $(basename "$1") failed ($status)" >&2
        tail -5 "$scratch/reader.err" >&2
        return 1
    fi
    echo "$line"
}

# The value of `name=` in a RESULT line.
field() {
    echo "$1" | tr ' ' '\n' | awk -F= -v name="$2" '$1 == name {print $2}'
}

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'
}

failed=0
if [ $publisher = 1 ]; then
    for topics in $topics_cases; do
        echo "== publisher: $topics topics, $ticks ticks, rate ${rate} (0: as fast as taken)"
        start_feeder publish --raw --topics "$topics" --expect "$ticks"
        reference=$(run_reader "$programs/qv_publisher_reference" 127.0.0.1 "$port" \
                               --topics "$topics" --ticks "$ticks" --rate "$rate") || failed=1
        stop_feeder || failed=1
        echo "$reference"
        start_feeder publish --topics "$topics" --expect "$ticks"
        published=$(run_reader "$programs/qv_publisher_bench" 127.0.0.1 "$port" \
                               --topics "$topics" --ticks "$ticks" --rate "$rate") || failed=1
        stop_feeder || failed=1
        echo "$published"
        if [ -n "$reference" ] && [ -n "$published" ]; then
            echo "RATIO publisher/reference topics=$topics" \
                 "cpu_per_tick=$(ratio "$(field "$published" cpu_ns_per_tick)" \
                                       "$(field "$reference" cpu_ns_per_tick)")"
        fi
    done
    exit $failed
fi
for layout in $layouts; do
    layout_option=()
    if [ "$layout" = schema ]; then
        layout_option=(--schema-based)
    fi
    for topics in $topics_cases; do
        echo "== $topics topics, $layout layout, $ticks ticks, rate ${rate} (0: as fast as taken)"
        start_feeder consume --ticks "$ticks" --rate "$rate" --raw --topics "$topics" \
                     "${layout_option[@]}"
        bare=$(run_reader "$programs/qv_bare_reader" "$port" --topics "$topics" \
                          --ticks "$ticks" --timeout "$timeout_s") || failed=1
        stop_feeder || failed=1
        echo "$bare"
        modes=("")
        if [ $handler = 1 ]; then
            modes+=("--handler")
        fi
        # The library queues what the application has not taken yet, and
        # drops ticks past the queue's size: as fast as taken, and while
        # many subscriptions start, the queue must hold the whole run.
        queue=(--queue-size "$ticks")
        # Ticks start once the subscriptions have settled: a second, and
        # one more per 5,000 topics.
        pause_ms=$((1000 + topics / 5))
        for mode in "${modes[@]}"; do
            start_feeder consume --ticks "$ticks" --rate "$rate" --topics "$topics" \
                         --pause "$pause_ms" "${layout_option[@]}"
            consumer=$(run_reader "$programs/qv_consumer_bench" 127.0.0.1 "$port" \
                                  --topics "$topics" --ticks "$ticks" "${queue[@]}" \
                                  --timeout "$timeout_s" $mode) || failed=1
            stop_feeder || failed=1
            echo "$consumer"
            if [ -n "$bare" ] && [ -n "$consumer" ]; then
                echo "RATIO $(echo "$consumer" | awk '{print $2}')/bare" \
                     "topics=$topics layout=$layout" \
                     "cpu_per_tick=$(ratio "$(field "$consumer" cpu_ns_per_tick)" \
                                           "$(field "$bare" cpu_ns_per_tick)")" \
                     "p99=$(ratio "$(field "$consumer" p99_us)" "$(field "$bare" p99_us)")" \
                     "consumer_rss_final/warm=$(ratio "$(field "$consumer" rss_final_kb)" \
                                                      "$(field "$consumer" rss_warm_kb)")"
            fi
        done
    done
done
exit $failed
