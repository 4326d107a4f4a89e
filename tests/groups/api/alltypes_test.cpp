// What holds for every generated type alike: BER round trips through the
// generic codec (every selection of every choice included) that
// `openssl asn1parse` can read, copies and decoded values that take all
// their memory from their own allocator, and reset to the default value.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/countingallocator.h"
#include "tests/groups/api/alltypes.h"
#include "tests/groups/api/typetestutil.h"

namespace {

using foundation::CodecCategory;
using testing_support::CountingAllocator;

template <class T>
constexpr bool isRecord()
{
    if constexpr (api_test::isEnumeration<T>()) {
        return false;
    }
    else {
        return foundation::codecCategoryOf<T>() == CodecCategory::e_SEQUENCE ||
               foundation::codecCategoryOf<T>() == CodecCategory::e_CHOICE;
    }
}

template <class T>
void expectRoundTrip(const T& value, const std::string& what)
{
    std::string log;
    const std::string bytes = api_test::encodeBer(value, &log);
    ASSERT_FALSE(bytes.empty()) << what << ": " << log;
    CountingAllocator allocator;
    {
        T decoded(&allocator);
        ASSERT_EQ(0, api_test::decodeBer(bytes, &decoded, &log)) << what << ": " << log;
        EXPECT_EQ(value, decoded) << what << "\n"
                                  << api_test::printed(value, 0, -1) << "\n"
                                  << api_test::printed(decoded, 0, -1);
        const std::vector<std::string> foreign = api_test::findForeignMemory(decoded, allocator);
        EXPECT_TRUE(foreign.empty()) << what << ": " << testing::PrintToString(foreign);
    }
    EXPECT_EQ(0u, allocator.outstanding()) << what;
}

template <class T>
void expectRoundTrips(const char* name)
{
    if constexpr (isRecord<T>()) {
        SCOPED_TRACE(name);
        expectRoundTrip(T(), std::string(name) + " default");
        for (int seed = 0; seed < 3; ++seed) {
            T value;
            api_test::Filler(seed).fill(value);
            expectRoundTrip(value, std::string(name) + " seed " + std::to_string(seed));
        }
        if constexpr (foundation::codecCategoryOf<T>() == CodecCategory::e_CHOICE) {
            for (int id = 0; id < T::NUM_SELECTIONS; ++id) {
                T value;
                value.makeSelection(id);
                expectRoundTrip(value, std::string(name) + " default selection " +
                                           std::to_string(id));
                value.manipulateSelection([](auto& selection, const api::SelectionInfo&) {
                    api_test::Filler().fill(selection);
                    return 0;
                });
                expectRoundTrip(value, std::string(name) + " selection " + std::to_string(id));
            }
        }
    }
}

TEST(AllGeneratedTypesTest, BerRoundTrip)
{
#define QV_ROUND_TRIP(grouping, Type) expectRoundTrips<api::grouping::Type>(#grouping "::" #Type);
    QV_API_ALL_TYPES(QV_ROUND_TRIP)
#undef QV_ROUND_TRIP
}

TEST(AllGeneratedTypesTest, CustomizedValuesRoundTripAlone)
{
    api::protocol::Result result;
    result.fromBaseValue(14);
    api::protocol::Result decoded;
    ASSERT_EQ(0, api_test::decodeBer(api_test::encodeBer(result), &decoded));
    EXPECT_EQ(14, decoded.toBaseValue());

    api::token::AddressType type;
    type.fromBaseValue(3);
    api::token::AddressType decodedType;
    ASSERT_EQ(0, api_test::decodeBer(api_test::encodeBer(type), &decodedType));
    EXPECT_EQ(3, decodedType.toBaseValue());
}

TEST(AllGeneratedTypesTest, DecodingRefusesAResultOutOfRange)
{
    api::protocol::ResultCode code;
    code.result().fromBaseValue(14);
    std::string bytes = api_test::encodeBer(code);
    // The first member: context tag 0, length 1, the value.
    const std::string member("\x80\x01\x0E", 3);
    const std::size_t position = bytes.find(member);
    ASSERT_NE(std::string::npos, position) << api_test::printed(code, 0, -1);
    for (char value : {char(15), char(0xFF)}) {
        bytes[position + 2] = value;
        api::protocol::ResultCode decoded;
        std::string log;
        EXPECT_NE(0, api_test::decodeBer(bytes, &decoded, &log));
        EXPECT_NE(std::string::npos,
                  log.find("Error converting from base type for customized")) << log;
    }
}

template <class T>
void expectAsn1Readable(const char* name)
{
    if constexpr (isRecord<T>()) {
        T value;
        api_test::Filler().fill(value);
        const std::string bytes = api_test::encodeBer(value);
        int status = -1;
        const std::string parsed = api_test::asn1parse(bytes, &status);
        EXPECT_EQ(0, status) << name << "\n" << parsed;
        EXPECT_EQ(std::string::npos, parsed.find("rror")) << name << "\n" << parsed;
        // The outermost element is a constructed universal SEQUENCE.
        EXPECT_NE(std::string::npos, parsed.find("d=0  hl=2 l=inf  cons: SEQUENCE"))
            << name << "\n" << parsed;
    }
}

TEST(AllGeneratedTypesTest, OpensslReadsTheEncodings)
{
#define QV_ASN1_READABLE(grouping, Type) expectAsn1Readable<api::grouping::Type>(#grouping "::" #Type);
    QV_API_ALL_TYPES(QV_ASN1_READABLE)
#undef QV_ASN1_READABLE
}

TEST(AllGeneratedTypesTest, MemberTagsAreTheAttributeIds)
{
    // openssl shows every attribute of a full ResultCode with its context
    // tag, in id order.
    api::protocol::ResultCode code;
    api_test::Filler().fill(code);
    int status = -1;
    const std::string parsed = api_test::asn1parse(api_test::encodeBer(code), &status);
    ASSERT_EQ(0, status) << parsed;
    std::size_t position = 0;
    for (int id = 0; id < api::protocol::ResultCode::NUM_ATTRIBUTES; ++id) {
        const std::string context = "cont [ " + std::to_string(id) + " ]";
        position = parsed.find(context, position);
        ASSERT_NE(std::string::npos, position) << context << "\n" << parsed;
    }
}

template <class T>
void expectAllocatorUse(const char* name)
{
    if constexpr (isRecord<T>()) {
        SCOPED_TRACE(name);
        for (int seed = 0; seed < 2; ++seed) {
            CountingAllocator sourceAllocator;
            CountingAllocator copyAllocator;
            CountingAllocator targetAllocator;
            {
                T source(&sourceAllocator);
                api_test::Filler(seed).fill(source);
                EXPECT_TRUE(api_test::findForeignMemory(source, sourceAllocator).empty());
                const std::size_t sourceRequests = sourceAllocator.allocations();

                const T copy(source, &copyAllocator);
                EXPECT_EQ(source, copy);
                const std::vector<std::string> foreign =
                    api_test::findForeignMemory(copy, copyAllocator);
                EXPECT_TRUE(foreign.empty()) << testing::PrintToString(foreign);
                EXPECT_EQ(sourceRequests, sourceAllocator.allocations());

                T target(&targetAllocator);
                target = source;
                EXPECT_EQ(source, target);
                const std::vector<std::string> foreignTarget =
                    api_test::findForeignMemory(target, targetAllocator);
                EXPECT_TRUE(foreignTarget.empty()) << testing::PrintToString(foreignTarget);

                target.reset();
                EXPECT_EQ(T(), target);
                EXPECT_EQ(api_test::printed(T(), 0, -1), api_test::printed(target, 0, -1));
            }
            EXPECT_EQ(0u, sourceAllocator.outstanding());
            EXPECT_EQ(0u, copyAllocator.outstanding());
            EXPECT_EQ(0u, targetAllocator.outstanding());
        }
    }
}

TEST(AllGeneratedTypesTest, CopiesAssignmentsAndResets)
{
#define QV_ALLOCATOR_USE(grouping, Type) expectAllocatorUse<api::grouping::Type>(#grouping "::" #Type);
    QV_API_ALL_TYPES(QV_ALLOCATOR_USE)
#undef QV_ALLOCATOR_USE
}

}  // namespace
