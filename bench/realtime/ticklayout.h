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
// In the self-describing layout the records take the short form, each
// padded to whole words; the judge (feeder_judge.py) checks these values
// with the simulator's decoders. In the schema-based layout the event's
// body (1-byte prefix, encoding 2) is the BER of the "Ticks" record as the
// simulator writes schema values (psim/elementtree.py): a universal
// SEQUENCE of indefinite length holding each member under the context tag
// of its element id, in the schema's order; integers as INTEGER, floats as
// REAL, the text as UTF-8, the date and the time as ISO 8601 text.

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/ber/berconstants.h"
#include "foundation/codec/ber/berutil.h"
#include "foundation/system/byteorder.h"
#include "foundation/time/date.h"
#include "foundation/time/timeofday.h"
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

// Writes the BER body of tick `k`, sent at `sendTime`, for the
// schema-based layout into `out` (which it resets).
inline void writeSchemaTickBody(foundation::MemOutStreamBuf* out, std::uint64_t k,
                                std::int64_t sendTime)
{
    using foundation::BerConstants;
    using foundation::BerUtil;
    out->pubseekpos(0, std::ios_base::out);
    auto member = [out](int id) {
        BerUtil::putIdentifierOctets(out, BerConstants::CONTEXT, BerConstants::PRIMITIVE, id);
    };
    BerUtil::putIdentifierOctets(out, BerConstants::UNIVERSAL, BerConstants::CONSTRUCTED,
                                 foundation::BerUniversalTag::SEQUENCE);
    BerUtil::putIndefiniteLengthOctet(out);
    member(3);
    BerUtil::putIntegerValue(out, static_cast<std::int32_t>(k % 30000));
    member(5);
    BerUtil::putIntegerValue(out, static_cast<std::int32_t>(static_cast<std::uint32_t>(k)));
    member(6);
    BerUtil::putIntegerValue(out, static_cast<std::int64_t>(static_cast<std::uint32_t>(3 * k)));
    member(7);
    BerUtil::putFloatValue(out, static_cast<float>(k % 1000) / 4.0f);
    member(8);
    BerUtil::putDoubleValue(out, static_cast<double>(k) / 8.0);
    member(9);
    BerUtil::putDateValue(out, foundation::Date(2026, 12, 18));
    member(10);
    const int seconds = static_cast<int>(k % 86400);
    BerUtil::putTimeValue(out, foundation::Time(seconds / 3600, seconds / 60 % 60, seconds % 60));
    member(12);
    char text[16];
    const int length = std::snprintf(text, sizeof text, "tick %u", static_cast<unsigned>(k % 1000));
    BerUtil::putStringValue(out, text, length);
    member(14);
    BerUtil::putBooleanValue(out, (k & 1) != 0);
    member(15);
    BerUtil::putIntegerValue(out, sendTime);
    BerUtil::putEndOfContentOctets(out);
}

}  // namespace qvlink::realtimebench

#endif
