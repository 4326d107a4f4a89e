#ifndef GROUPS_API_TICKS_COMPACTEDREGISTERS_H
#define GROUPS_API_TICKS_COMPACTEDREGISTERS_H

// `CompactedRegisters`: the values that the events of a compacted
// subscription-data payload carry over from one to the next. A compacted
// event states only the values that differ from the previous event's, so
// its writer and its reader each keep the values last stated. They start
// afresh with every payload: the stream id and the 32-bit values all ones,
// the double and float values NaN (which no value equals, so the writer
// states each of them in the first event that has it).

#include <cstdint>
#include <limits>

namespace qvlink::api {

struct CompactedRegisters {
    std::uint64_t streamId = ~std::uint64_t(0);
    double value64 = std::numeric_limits<double>::quiet_NaN();
    std::uint32_t eventTime = 0xFFFFFFFFu;
    float value32 = std::numeric_limits<float>::quiet_NaN();
    std::uint32_t size = 0xFFFFFFFFu;
    std::uint32_t shortFlags = 0xFFFFFFFFu;
    std::uint32_t longFlags = 0xFFFFFFFFu;
    std::uint32_t publisherId = 0xFFFFFFFFu;
    std::uint32_t dataSourceId = 0xFFFFFFFFu;
    std::uint32_t groupId = 0xFFFFFFFFu;
};

}  // namespace qvlink::api

#endif
