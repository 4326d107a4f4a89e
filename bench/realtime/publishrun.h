#ifndef BENCH_REALTIME_PUBLISHRUN_H
#define BENCH_REALTIME_PUBLISHRUN_H

/*
 * What the two publisher programs share about a run (plain C, usable from
 * C++), so that the subject and its reference take the same options and
 * measure and print the same way: the options, the pacing at a set rate,
 * the progress line each second and the closing figures, measured and
 * printed as the consumer benchmark's are (tickmeasure.h).
 *
 *   PROGRAM HOST PORT [--topics N] [--ticks T] [--rate R] [--batch B]
 *                     [--seconds S] [--label TEXT]
 *
 * N topics (default 1), T ticks (default 1,000,000) round robin over them,
 * B ticks to an event and a frame (default 10), R ticks per second (0, the
 * default: as fast as they go), at most S seconds (0: no limit).
 *
 * The closing line, on stdout:
 *
 *   RESULT LABEL topics=N ticks=T seconds=W ticks_per_s=X
 *          cpu_ns_per_tick=C rss_peak_kb=P rss_final_kb=F
 *
 * CPU is the whole process's (all its threads) over the publishing alone.
 */

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "bench/realtime/tickmeasure.h"

typedef struct qvbench_PublishOptions {
    const char* host;
    int port;
    int topics;
    int64_t ticks;
    double rate;
    int batch;
    double seconds;
    const char* label;
} qvbench_PublishOptions;

/* The measures of a run in progress. */
typedef struct qvbench_PublishRun {
    int64_t start;      /* monotonic ns */
    int64_t startCpu;   /* process CPU ns */
    int64_t stop;       /* monotonic ns; 0 without a time limit */
    int64_t nextReport; /* monotonic ns of the next progress line */
} qvbench_PublishRun;

/* Reads the options after HOST and PORT; non-zero (and a usage line on
 * stderr) when they do not hold. */
static inline int qvbench_parsePublishOptions(int argc, char* argv[], const char* label,
                                              qvbench_PublishOptions* options)
{
    int i;
    memset(options, 0, sizeof *options);
    options->topics = 1;
    options->ticks = 1000000;
    options->batch = 10;
    options->label = label;
    if (argc >= 3) {
        options->host = argv[1];
        options->port = atoi(argv[2]);
    }
    for (i = 3; i + 1 < argc; i += 2) {
        const char* value = argv[i + 1];
        if (strcmp(argv[i], "--topics") == 0) {
            options->topics = atoi(value);
        }
        else if (strcmp(argv[i], "--ticks") == 0) {
            options->ticks = strtoll(value, NULL, 10);
        }
        else if (strcmp(argv[i], "--rate") == 0) {
            options->rate = strtod(value, NULL);
        }
        else if (strcmp(argv[i], "--batch") == 0) {
            options->batch = atoi(value);
        }
        else if (strcmp(argv[i], "--seconds") == 0) {
            options->seconds = strtod(value, NULL);
        }
        else if (strcmp(argv[i], "--label") == 0) {
            options->label = value;
        }
        else {
            break;
        }
    }
    if (argc < 3 || i != argc || options->port <= 0 || options->topics <= 0 ||
        options->ticks <= 0 || options->batch <= 0 || options->rate < 0 ||
        options->seconds < 0) {
        fprintf(stderr,
                "usage: %s HOST PORT [--topics N] [--ticks T] [--rate R] [--batch B] "
                "[--seconds S] [--label TEXT]\n",
                argv[0]);
        return -1;
    }
    return 0;
}

static inline void qvbench_startRun(qvbench_PublishRun* run, const qvbench_PublishOptions* options)
{
    run->start = tickMonotonicNs();
    run->startCpu = tickProcessCpuNs();
    run->stop = options->seconds > 0 ? run->start + (int64_t)(options->seconds * 1e9) : 0;
    run->nextReport = run->start + 1000000000;
}

/* The ticks of the next event: the batch, or what is left of the run. */
static inline int qvbench_nextCount(const qvbench_PublishOptions* options, int64_t published)
{
    return options->ticks - published < options->batch ? (int)(options->ticks - published)
                                                        : options->batch;
}

/* With a set rate, sleeps until tick `published` is due. */
static inline void qvbench_pace(const qvbench_PublishRun* run,
                                const qvbench_PublishOptions* options, int64_t published)
{
    struct timespec due;
    int64_t at;
    if (options->rate <= 0) {
        return;
    }
    at = run->start + (int64_t)((double)published * 1e9 / options->rate);
    due.tv_sec = (time_t)(at / 1000000000);
    due.tv_nsec = (long)(at % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL) == EINTR) {
    }
}

/* After an event: the progress line on stderr once a second has passed;
 * non-zero when the run's time is up. */
static inline int qvbench_afterEvent(qvbench_PublishRun* run,
                                     const qvbench_PublishOptions* options, int64_t published)
{
    const int64_t now = tickMonotonicNs();
    if (now >= run->nextReport) {
        tickPrintProgress(options->label, (uint64_t)published, (double)(now - run->start) / 1e9);
        run->nextReport += 1000000000;
    }
    return run->stop != 0 && now >= run->stop;
}

static inline void qvbench_printResult(const qvbench_PublishRun* run,
                                       const qvbench_PublishOptions* options, int64_t published)
{
    const double seconds = (double)(tickMonotonicNs() - run->start) / 1e9;
    const double cpu = (double)(tickProcessCpuNs() - run->startCpu);
    printf("RESULT %s topics=%d ticks=%" PRId64 " seconds=%.3f ticks_per_s=%.0f "
           "cpu_ns_per_tick=%.1f rss_peak_kb=%ld rss_final_kb=%ld\n",
           options->label, options->topics, published, seconds,
           seconds > 0 ? (double)published / seconds : 0.0,
           published > 0 ? cpu / (double)published : 0.0, tickPeakRssKb(), tickRssKb());
    fflush(stdout);
}

#endif
