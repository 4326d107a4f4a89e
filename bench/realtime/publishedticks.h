#ifndef BENCH_REALTIME_PUBLISHEDTICKS_H
#define BENCH_REALTIME_PUBLISHEDTICKS_H

/*
 * The ticks that the publisher benchmarks publish, shared by the three
 * programs of the pair (plain C, usable from C++): the C application over
 * the library, the reference that encodes the same ticks with the
 * protocol layer's builders, and the feeder's mode `publish`, which checks
 * every tick it reads against them with --verify.
 *
 * The service is QVBENCH_PUBLISH_SERVICE (bench/realtime/tickpublish.xml);
 * the feeder subscribes its topics "<service>/T<n>", n from 0 to N - 1.
 * Every tick is one "Ticks" message with the ten fields of the consumer
 * benchmark's ticks (ticklayout.h), by the same names, ids and schema
 * types, in the same order; a publisher writes each as the tick type of
 * its schema type (Int32 as LONG, Int64 as LONG64). The values follow the
 * consumer's too: tick number k counts the ticks of the run, published
 * round robin, so that the tick of sequence number s (from 1) on topic n
 * of N is k = (s - 1) N + n, and a reader checks each tick from where it
 * arrived alone; only long64Value, the send time on the monotonic clock
 * in nanoseconds, differs from run to run.
 */

#include <stdint.h>
#include <stdio.h>

#define QVBENCH_PUBLISH_SERVICE "//zelqor/tickpub"
#define QVBENCH_TICK_TYPE "Ticks"
#define QVBENCH_TICK_EVENT_ID 1
#define QVBENCH_NUM_FIELDS 10
/* dateValue: 2026-12-18 */
#define QVBENCH_DATE_YEAR 2026
#define QVBENCH_DATE_MONTH 12
#define QVBENCH_DATE_DAY 18
#define QVBENCH_DATE_NUMBER 20261218

/* The fields in the order they are set and travel. */
enum {
    QVBENCH_SEND_TIME = 0, /* long64Value, id 15, Int64 (LONG64): monotonic ns */
    QVBENCH_NUMBER,        /* longValue, id 5, Int32 (LONG): k */
    QVBENCH_SHORT,         /* shortValue, id 3, Int32 (LONG): k mod 30000 */
    QVBENCH_ULONG,         /* ulongValue, id 6, Int64 (LONG64): 3k mod 2^32 */
    QVBENCH_FLOAT,         /* floatValue, id 7, Float32 (IEEE_FLOAT): (k mod 1000) / 4 */
    QVBENCH_DOUBLE,        /* doubleValue, id 8, Float64 (IEEE_DOUBLE): k / 8 */
    QVBENCH_DATE,          /* dateValue, id 9, Date (DATE): 20261218 */
    QVBENCH_TIME,          /* timeValue, id 10, Time (TIME): k mod 86400 seconds */
    QVBENCH_TEXT,          /* text, id 12, String (STRING): "tick " and k mod 1000 */
    QVBENCH_FLAG           /* flag, id 14, Boolean (BOOLEAN): k odd */
};

static const char* const qvbench_FIELD_NAMES[QVBENCH_NUM_FIELDS] = {
    "long64Value", "longValue", "shortValue", "ulongValue", "floatValue",
    "doubleValue", "dateValue", "timeValue",  "text",       "flag"};
static const int qvbench_FIELD_IDS[QVBENCH_NUM_FIELDS] = {15, 5, 3, 6, 7, 8, 9, 10, 12, 14};
/* The tick type codes a publisher writes them with. */
static const int qvbench_FIELD_TYPE_CODES[QVBENCH_NUM_FIELDS] = {14, 4, 4, 14, 6, 7, 8, 9, 11, 13};

typedef struct qvbench_Tick {
    int32_t number;
    int32_t shortValue;
    int64_t ulongValue;
    float floatValue;
    double doubleValue;
    uint32_t secondOfDay; /* 0 to 86399 */
    char text[16];        /* NUL-terminated */
    int flag;
} qvbench_Tick;

/* The tick number of sequence number `sequence` (from 1) on topic `topic`
 * of `numTopics`. */
static inline uint64_t qvbench_tickNumber(uint32_t topic, uint32_t sequence, uint32_t numTopics)
{
    return (uint64_t)(sequence - 1) * numTopics + topic;
}

/* The values of tick number `k`; the float and double are exact in binary,
 * so that every side computes the same bits. */
static inline qvbench_Tick qvbench_tick(uint64_t k)
{
    qvbench_Tick tick;
    tick.number = (int32_t)(uint32_t)k;
    tick.shortValue = (int32_t)(k % 30000);
    tick.ulongValue = (int64_t)(uint32_t)(3 * k);
    tick.floatValue = (float)(k % 1000) / 4.0f;
    tick.doubleValue = (double)k / 8.0;
    tick.secondOfDay = (uint32_t)(k % 86400);
    snprintf(tick.text, sizeof tick.text, "tick %u", (unsigned)(k % 1000));
    tick.flag = (int)(k & 1);
    return tick;
}

#endif
