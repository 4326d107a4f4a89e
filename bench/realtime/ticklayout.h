#ifndef BENCH_REALTIME_TICKLAYOUT_H
#define BENCH_REALTIME_TICKLAYOUT_H

// The ten fields of every tick the feeder sends, by the field ids of the
// tick service's schema (testing/servicedefinitions/ticks/zelqor_ticks.xml,
// event "Ticks", event id 1). Tick number k (0, 1, 2, ... over the whole
// run, topic k mod N) carries:
//
//   id  name         tick type     value
//   15  long64Value  LONG64        the send time (CLOCK_MONOTONIC, ns)
//    5  longValue    LONG          k
//    3  shortValue   SHORT         k mod 30000
//    6  ulongValue   ULONG         3k mod 2^32
//    7  floatValue   IEEE_FLOAT    (k mod 1000) / 4
//    8  doubleValue  IEEE_DOUBLE   k / 8
//    9  dateValue    DATE          20261218
//   10  timeValue    TIME          k mod 86400 (seconds since midnight)
//   12  text         STRING        "tick " and k mod 1000 in decimal, NUL
//   14  flag         BOOLEAN       k odd
//
// The records take the short form, each padded to whole words. The judge
// (feeder_judge.py) checks these values with the simulator's decoders.

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/system/byteorder.h"
#include "groups/api/ticks/eventbuilders.h"
#include "groups/api/ticks/fieldrecord.h"

namespace qvlink::realtimebench {

constexpr int k_TICK_EVENT_ID = 1;
constexpr int k_SEND_TIME_FIELD_ID = 15;
constexpr int k_TICK_NUMBER_FIELD_ID = 5;
constexpr int k_TICK_NUM_FIELDS = 10;

// Appends the ten field records of tick `k`, sent at `sendTime`, to
// `builder`.
inline void appendTickFields(api::SubscriptionDataMsgBuilder* builder, std::uint64_t k,
                             std::int64_t sendTime)
{
    using foundation::storeBigEndian;
    using Type = api::TickFieldType;
    unsigned char bytes[8];
    storeBigEndian<std::uint64_t>(bytes, static_cast<std::uint64_t>(sendTime));
    builder->appendItem(15, Type::LONG64, bytes, 8, false);
    storeBigEndian<std::uint32_t>(bytes, static_cast<std::uint32_t>(k));
    builder->appendItem(5, Type::LONG, bytes, 4, false);
    storeBigEndian<std::uint16_t>(bytes, static_cast<std::uint16_t>(k % 30000));
    builder->appendPaddedItem(3, Type::SHORT, bytes, 2, false);
    storeBigEndian<std::uint32_t>(bytes, static_cast<std::uint32_t>(3 * k));
    builder->appendItem(6, Type::ULONG, bytes, 4, false);
    const float quarter = static_cast<float>(k % 1000) / 4.0f;
    std::uint32_t floatBits;
    std::memcpy(&floatBits, &quarter, 4);
    storeBigEndian<std::uint32_t>(bytes, floatBits);
    builder->appendItem(7, Type::IEEE_FLOAT, bytes, 4, false);
    const double eighth = static_cast<double>(k) / 8.0;
    std::uint64_t doubleBits;
    std::memcpy(&doubleBits, &eighth, 8);
    storeBigEndian<std::uint64_t>(bytes, doubleBits);
    builder->appendItem(8, Type::IEEE_DOUBLE, bytes, 8, false);
    storeBigEndian<std::uint32_t>(bytes, 20261218u);
    builder->appendItem(9, Type::DATE, bytes, 4, false);
    storeBigEndian<std::uint32_t>(bytes, static_cast<std::uint32_t>(k % 86400));
    builder->appendItem(10, Type::TIME, bytes, 4, false);
    char text[16];
    const int length = std::snprintf(text, sizeof text, "tick %u", static_cast<unsigned>(k % 1000));
    builder->appendPaddedItem(12, Type::STRING, text, length + 1, false);
    const unsigned char flag = (k & 1) ? 1 : 0;
    builder->appendPaddedItem(14, Type::BOOLEAN, &flag, 1, false);
}

}  // namespace qvlink::realtimebench

#endif
