// Correlation ids: layout, kinds, copies and releases through the manager,
// equality, the printed form and autogeneration from the process counter.

#include <cstddef>
#include <cstring>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/correlationid.h"
#include "testing/childprocess.h"
#include "testing/countedpointerid.h"

namespace qvlink {
namespace {

std::string printed(const CorrelationId& id)
{
    std::ostringstream stream;
    printCorrelationId(stream, id);
    return stream.str();
}

// The application's bytes of an id with the given header and value.
CorrelationIdData rawData(std::uint32_t header, std::uint64_t value)
{
    CorrelationIdData data;
    std::memset(&data, 0, sizeof data);
    data.header = header;
    data.value.intValue = value;
    return data;
}

TEST(CorrelationIdTest, LayoutIsFiftySixBytes)
{
    EXPECT_EQ(56u, sizeof(CorrelationIdData));
    EXPECT_EQ(56u, sizeof(CorrelationId));
    EXPECT_EQ(8u, offsetof(CorrelationIdData, value));
    EXPECT_EQ(8u, offsetof(ManagedPtr, userData));
    EXPECT_EQ(40u, offsetof(ManagedPtr, manager));

    // Bits 0-7 size, 8-11 value type, 12-27 class id.
    const CorrelationId id(std::uint64_t(42), 0xabcd);
    EXPECT_EQ(56u | 1u << 8 | 0xabcdu << 12, id.data().header);
    EXPECT_EQ(56u, id.size());
    EXPECT_EQ(CorrelationId::e_INT, id.valueType());
    EXPECT_EQ(0xabcdu, id.classId());
    EXPECT_EQ(42u, id.asInteger());

    const CorrelationId unset;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&unset.data());
    for (std::size_t i = 0; i < sizeof(CorrelationIdData); ++i) {
        ASSERT_EQ(0, bytes[i]) << "an UNSET id is all zero, byte " << i;
    }
}

TEST(CorrelationIdTest, PrintedForms)
{
    int object = 0;
    std::ostringstream pointerText;
    pointerText << static_cast<const void*>(&object);
    struct Case {
        CorrelationId id;
        std::string expected;
    };
    const Case cases[] = {
        {CorrelationId(), "[ valueType=UNSET classId=0 value=0 ]"},
        {CorrelationId(std::uint64_t(42)), "[ valueType=INT classId=0 value=42 ]"},
        {CorrelationId(std::uint64_t(18446744073709551615ull), 65535),
         "[ valueType=INT classId=65535 value=18446744073709551615 ]"},
        {CorrelationId(static_cast<void*>(&object), 7),
         "[ valueType=POINTER classId=7 value=" + pointerText.str() + " ]"},
        {CorrelationId(rawData(3u << 8, 9)), "[ valueType=AUTOGEN classId=0 value=9 ]"},
        {CorrelationId(rawData(4u << 8, 1)), "[ valueType=UNKNOWN classId=0 value=1 ]"},
        {CorrelationId(rawData(15u << 8 | 3u << 12, 2)), "[ valueType=UNKNOWN classId=3 value=2 ]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, printed(c.id));
        std::ostringstream stream;
        stream << c.id;
        EXPECT_EQ(c.expected, stream.str());
    }
}

TEST(CorrelationIdTest, Equality)
{
    int a = 0;
    int b = 0;
    const CorrelationId int5(std::uint64_t(5));
    struct Case {
        CorrelationId other;
        bool equal;
    };
    const Case cases[] = {
        {CorrelationId(std::uint64_t(5)), true},
        {CorrelationId(rawData(0, 5) /* size 0 */), false},  // UNSET kind
        {CorrelationId(rawData(1u << 8, 5)), true},           // size differs: ignored
        {CorrelationId(std::uint64_t(5), 1), false},          // class ids 0 and 1
        {CorrelationId(rawData(3u << 8, 5)), false},          // AUTOGEN with the same value
        {CorrelationId(std::uint64_t(6)), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.equal, int5 == c.other) << printed(c.other);
        EXPECT_EQ(!c.equal, int5 != c.other) << printed(c.other);
    }
    EXPECT_EQ(CorrelationId(static_cast<void*>(&a)), CorrelationId(static_cast<void*>(&a)));
    EXPECT_NE(CorrelationId(static_cast<void*>(&a)), CorrelationId(static_cast<void*>(&b)));

    // User data and manager take no part; equal ids hash alike.
    ManagedPtr withData{};
    withData.pointer.pointer = &a;
    withData.userData[2].intValue = 99;
    const CorrelationId plain(static_cast<void*>(&a), 3);
    const CorrelationId data(withData, 3);
    EXPECT_EQ(plain, data);
    EXPECT_EQ(std::hash<CorrelationId>()(plain), std::hash<CorrelationId>()(data));
    std::unordered_set<CorrelationId> registry = {plain, int5};
    EXPECT_EQ(1u, registry.count(data));
    EXPECT_EQ(0u, registry.count(CorrelationId(std::uint64_t(5), 2)));
}

TEST(CorrelationIdTest, PointerIdsCopyAndReleaseThroughTheirManager)
{
    std::vector<int> log;
    testing_support::CountedTarget first{0, {}, &log};
    testing_support::CountedTarget second{0, {}, &log};
    {
        CorrelationId a(testing_support::countedPointer(&first), 1);
        EXPECT_EQ(1, first.references);
        {
            CorrelationId copy(a);
            EXPECT_EQ(2, first.references);
        }
        EXPECT_EQ(1, first.references);

        // Assignment calls the manager once with 1 for the new value, then
        // once with -1 for the value it replaced.
        CorrelationId b(testing_support::countedPointer(&second));
        log.clear();
        b = a;
        EXPECT_EQ((std::vector<int>{1, -1}), log);
        EXPECT_EQ(2, first.references);
        EXPECT_EQ(0, second.references);
        EXPECT_EQ(a, b);

        log.clear();
        const CorrelationId& self = b;
        b = self;
        EXPECT_TRUE(log.empty()) << "assigning an id to itself does nothing";

        // Replacing a pointer id with an integer releases it.
        b = CorrelationId(std::uint64_t(3));
        EXPECT_EQ(1, first.references);
    }
    EXPECT_EQ(0, first.references);
    EXPECT_EQ(0, second.references);

    // Without a manager the pointer is only copied.
    int object = 0;
    CorrelationId bare(static_cast<void*>(&object));
    CorrelationId copy = bare;
    EXPECT_EQ(&object, copy.asPointer());
}

TEST(CorrelationIdTest, AssignmentFromAValueTheOldOneOwns)
{
    // The new value is copied before the old one is released, so an id may
    // be assigned a copy that only the old value keeps alive.
    std::vector<int> log;
    testing_support::CountedTarget counted{0, {}, &log};
    CorrelationId id(testing_support::countedPointer(&counted));
    const CorrelationId& alias = id;
    id = CorrelationId(alias);
    EXPECT_EQ(1, counted.references);
    EXPECT_EQ(static_cast<void*>(&counted), id.asPointer());
}

TEST(CorrelationIdTest, AutogeneratedValuesCountFromOne)
{
    // The counter is process-wide: a fresh process starts it.
    testing_support::runInChild([] {
        const CorrelationId first = makeAutogenCorrelationId();
        EXPECT_EQ(CorrelationId::e_AUTOGEN, first.valueType());
        EXPECT_EQ(1u, first.asInteger());
        EXPECT_EQ(56u, first.size());
        EXPECT_EQ(0u, first.classId());
        EXPECT_EQ("[ valueType=AUTOGEN classId=0 value=1 ]", printed(first));

        // Filling the application's UNSET id in place: the next value, size
        // left at 0.
        CorrelationIdData data = rawData(0, 0);
        autogenerateInPlace(&data);
        EXPECT_EQ(3u << 8, data.header);
        EXPECT_EQ(2u, data.value.intValue);

        EXPECT_EQ(3u, makeAutogenCorrelationId().asInteger());
    });
}

}  // namespace
}  // namespace qvlink
