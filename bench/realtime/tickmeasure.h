#ifndef BENCH_REALTIME_TICKMEASURE_H
#define BENCH_REALTIME_TICKMEASURE_H

/* What the real-time readers measure, in C (for the C consumer) and C++
 * (for the bare reader), so that both report alike:
 *  - the monotonic clock in nanoseconds (the feeder stamps each tick with
 *    it, so a reader's latency is its clock minus the stamp);
 *  - the CPU time of the whole process (getrusage RUSAGE_SELF: every
 *    thread, user and system);
 *  - the resident set size now (/proc/self/statm) and at its peak
 *    (ru_maxrss);
 *  - a latency histogram: 100 ns steps below 100 us, 10 us steps below
 *    10 ms, 1 ms steps below 10 s (later ones in the last bucket), so a
 *    percentile is exact to its step;
 *  - the result line: "RESULT <name> topics=N ticks=COUNT seconds=S
 *    ticks_per_s=R cpu_ns_per_tick=C p50_us=.. p99_us=.. p999_us=..
 *    rss_warm_kb=.. rss_peak_kb=.. rss_final_kb=.. lost=L" (run.sh reads
 *    it), where the warm RSS is the one once a tenth of the ticks was read,
 *    so that final / warm shows whether memory stays flat. */

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

enum {
    TICKMEASURE_FINE = 1000,   /* 100 ns each, to 100 us */
    TICKMEASURE_MEDIUM = 990,  /* 10 us each, to 10 ms */
    TICKMEASURE_COARSE = 9990, /* 1 ms each, to 10 s */
    TICKMEASURE_BUCKETS = TICKMEASURE_FINE + TICKMEASURE_MEDIUM + TICKMEASURE_COARSE
};

typedef struct TickLatencies {
    uint64_t counts[TICKMEASURE_BUCKETS];
    uint64_t total;
} TickLatencies;

static inline int64_t tickMonotonicNs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

/* User and system CPU time of every thread of the process. */
static inline int64_t tickProcessCpuNs(void)
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return ((int64_t)usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000000 +
           ((int64_t)usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000;
}

static inline long tickRssKb(void)
{
    long pages = 0;
    long resident = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm != NULL) {
        if (fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        fclose(statm);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

static inline long tickPeakRssKb(void)
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

static inline void tickLatencyAdd(TickLatencies* latencies, int64_t nanoseconds)
{
    int64_t bucket;
    if (nanoseconds < 0) {
        nanoseconds = 0;
    }
    if (nanoseconds < 100000) {
        bucket = nanoseconds / 100;
    }
    else if (nanoseconds < 10000000) {
        bucket = TICKMEASURE_FINE + (nanoseconds - 100000) / 10000;
    }
    else {
        bucket = TICKMEASURE_FINE + TICKMEASURE_MEDIUM + (nanoseconds - 10000000) / 1000000;
        if (bucket >= TICKMEASURE_BUCKETS) {
            bucket = TICKMEASURE_BUCKETS - 1;
        }
    }
    ++latencies->counts[bucket];
    ++latencies->total;
}

/* The upper edge, in microseconds, of the bucket holding the `fraction`
 * percentile; 0 without samples. */
static inline double tickLatencyPercentileUs(const TickLatencies* latencies, double fraction)
{
    uint64_t wanted = (uint64_t)(fraction * (double)latencies->total);
    uint64_t seen = 0;
    int bucket;
    if (latencies->total == 0) {
        return 0;
    }
    if (wanted >= latencies->total) {
        wanted = latencies->total - 1;
    }
    for (bucket = 0; bucket < TICKMEASURE_BUCKETS; ++bucket) {
        seen += latencies->counts[bucket];
        if (seen > wanted) {
            break;
        }
    }
    if (bucket < TICKMEASURE_FINE) {
        return (bucket + 1) * 0.1;
    }
    if (bucket < TICKMEASURE_FINE + TICKMEASURE_MEDIUM) {
        return 100.0 + (bucket - TICKMEASURE_FINE + 1) * 10.0;
    }
    return 10000.0 + (bucket - TICKMEASURE_FINE - TICKMEASURE_MEDIUM + 1) * 1000.0;
}

/* Prints the result line to stdout. */
static inline void tickPrintResult(const char* name, int topics, uint64_t ticks, double seconds,
                                   int64_t cpuNs, const TickLatencies* latencies, long warmRssKb,
                                   long peakRssKb, long finalRssKb, uint64_t lost)
{
    printf("RESULT %s topics=%d ticks=%llu seconds=%.3f ticks_per_s=%.0f cpu_ns_per_tick=%.1f "
           "p50_us=%.1f p99_us=%.1f p999_us=%.1f rss_warm_kb=%ld rss_peak_kb=%ld rss_final_kb=%ld "
           "lost=%llu\n",
           name, topics, (unsigned long long)ticks, seconds,
           seconds > 0 ? (double)ticks / seconds : 0.0,
           ticks > 0 ? (double)cpuNs / (double)ticks : 0.0,
           tickLatencyPercentileUs(latencies, 0.50), tickLatencyPercentileUs(latencies, 0.99),
           tickLatencyPercentileUs(latencies, 0.999), warmRssKb, peakRssKb, finalRssKb,
           (unsigned long long)lost);
    fflush(stdout);
}

/* Prints a progress line to stderr. */
static inline void tickPrintProgress(const char* name, uint64_t ticks, double seconds)
{
    fprintf(stderr, "progress %s ticks=%llu seconds=%.1f ticks_per_s=%.0f rss_kb=%ld\n", name,
            (unsigned long long)ticks, seconds, seconds > 0 ? (double)ticks / seconds : 0.0,
            tickRssKb());
}

#endif
