// The public C header compiled as C++, first in its unit so that it has to
// stand on its own, and the library's C++ types that use its records: the
// bits the header documents are the bits the library writes.

#include "include/qvlink/qvlink.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#include <gtest/gtest.h>

#include "src/common/correlationid.h"
#include "src/common/datetimeutil.h"

namespace qvlink::qvlinkHeaderTest {
namespace {

TEST(QvlinkHeader, RecordsHaveOneLayoutInCAndCpp)
{
    static_assert(std::is_standard_layout_v<qvlink_CorrelationId>);
    static_assert(std::is_trivially_copyable_v<qvlink_CorrelationId>);
    EXPECT_EQ(56u, sizeof(qvlink_CorrelationId));
    EXPECT_EQ(8u, alignof(qvlink_CorrelationId));
    EXPECT_EQ(8u, offsetof(qvlink_CorrelationId, value));
    EXPECT_EQ(8u, sizeof(qvlink_ManagedPtrSlot));
    EXPECT_EQ(8u, sizeof(qvlink_ManagedPtrManagerSlot));
    EXPECT_EQ(48u, offsetof(qvlink_CorrelationId, value.ptrValue.manager));
    EXPECT_EQ(12u, sizeof(qvlink_Datetime));
    EXPECT_EQ(16u, sizeof(qvlink_HighPrecisionDatetime));
    EXPECT_TRUE((std::is_same_v<CorrelationIdData, qvlink_CorrelationId>));
    EXPECT_TRUE((std::is_same_v<HighPrecisionDatetime, qvlink_HighPrecisionDatetime>));
}

// The header word as the header describes it: size in bits 0-7, value type
// in 8-11, class id in 12-27.
TEST(QvlinkHeader, CorrelationIdHeaderBitsAreTheDocumentedOnes)
{
    struct Row {
        CorrelationId id;
        std::uint32_t header;
    };
    int target = 0;
    const Row rows[] = {
        {CorrelationId(), 0},
        {CorrelationId(std::uint64_t(9), 0xabcd),
         QVLINK_CORRELATIONID_SIZE | QVLINK_CORRELATION_TYPE_INT << 8 | 0xabcdu << 12},
        {CorrelationId(&target, 3),
         QVLINK_CORRELATIONID_SIZE | QVLINK_CORRELATION_TYPE_POINTER << 8 | 3u << 12},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.header, row.id.data().header);
    }
    EXPECT_EQ(9u, rows[1].id.data().value.intValue);
    EXPECT_EQ(&target, rows[2].id.data().value.ptrValue.pointer.pointer);

    const CorrelationId autogen = makeAutogenCorrelationId();
    EXPECT_EQ(unsigned(QVLINK_CORRELATION_TYPE_AUTOGEN), (autogen.data().header >> 8) & 0xfu);
}

// An id a C program fills is read by the library as the program meant it.
TEST(QvlinkHeader, CorrelationIdFilledThroughTheHeaderIsReadByTheLibrary)
{
    qvlink_CorrelationId data;
    std::memset(&data, 0, sizeof data);
    data.header = QVLINK_CORRELATIONID_SIZE | QVLINK_CORRELATION_TYPE_INT << 8 | 17u << 12;
    data.value.intValue = 0x0102030405060708u;
    const CorrelationId id(data);
    EXPECT_EQ(CorrelationId::e_INT, id.valueType());
    EXPECT_EQ(17u, id.classId());
    EXPECT_EQ(56u, id.size());
    EXPECT_EQ(0x0102030405060708u, id.asInteger());
}

}  // namespace
}  // namespace qvlink::qvlinkHeaderTest
