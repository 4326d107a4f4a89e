#ifndef GROUPS_API_WIRE_HPTIME_H
#define GROUPS_API_WIRE_HPTIME_H

// The high-precision time value of a subscription-data tick field (field
// type HP_TIME): a 4-byte field holds a signed 32-bit big-endian number of
// whole seconds, an 8-byte field a signed 64-bit big-endian number of
// nanoseconds. Shared by the reader of subscription-data fields and the
// message hex dump.

#include <cstdint>

namespace qvlink::api {

// The time value of the field whose value bytes start at `bytes` and are
// `size` bytes long, in nanoseconds: for size 4 the seconds x 1,000,000,000,
// for size 8 the 8-byte value. A field of any other size holds no time
// value this code can read: 0.
std::int64_t hpTimeNanoseconds(const void* bytes, int size);

// Reads the value of an HP_TIME tick field whose data starts at `data` and
// is `dataLength` bytes long into `*picoseconds`, the time since midnight:
// 4 bytes are a signed 32-bit big-endian count of milliseconds (times
// 1,000,000,000), 8 or more bytes a signed 64-bit big-endian count of
// picoseconds in the first eight. Any other length holds no value: false,
// and `*picoseconds` is left unchanged. Never reads beyond `dataLength`.
bool readHpTime(std::int64_t* picoseconds, const void* data, int dataLength);

}  // namespace qvlink::api

#endif
