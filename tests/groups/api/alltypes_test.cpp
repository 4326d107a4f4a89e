// What holds for every generated type alike: BER round trips through the
// generic codec (every selection of every choice included) that
// `openssl asn1parse` can read, copies and decoded values that take all
// their memory from their own allocator, and reset to the default value.
// The checks over every type run over the parts of the type list
// (alltypeschecks.h), each compiled in its own unit.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/groups/api/alltypeschecks.h"

namespace {

std::map<int, api_test::TypesPart>& typesParts()
{
    static std::map<int, api_test::TypesPart> parts;
    return parts;
}

}  // namespace

int api_test::registerTypesPart(int number, TypesPart part)
{
    typesParts()[number] = part;
    return number;
}

void api_test::checkAllTypes(TypeCheck check, std::vector<Document>* documents)
{
    // Parts 1 to QV_API_TYPES_PART_COUNT, each once, and together every type.
    ASSERT_EQ(QV_API_TYPES_PART_COUNT, static_cast<int>(typesParts().size()));
    int number = 0;
    int checked = 0;
    for (const auto& [partNumber, part] : typesParts()) {
        ASSERT_EQ(++number, partNumber);
        checked += part(check, documents);
    }
#define QV_API_COUNT_TYPE(grouping, Type) +1
    EXPECT_EQ(0 QV_API_ALL_TYPES(QV_API_COUNT_TYPE), checked);
#undef QV_API_COUNT_TYPE
}

namespace {

TEST(AllGeneratedTypesTest, BerRoundTrip)
{
    QV_API_SKIP_UNLESS_TYPE_WIDE();
    api_test::checkAllTypes(api_test::TypeCheck::e_BER_ROUND_TRIP);
}

TEST(AllGeneratedTypesTest, CustomizedValuesRoundTripAlone)
{
    qvlink::api::protocol::Result result;
    result.fromBaseValue(14);
    qvlink::api::protocol::Result decoded;
    ASSERT_EQ(0, api_test::decodeBer(api_test::encodeBer(result), &decoded));
    EXPECT_EQ(14, decoded.toBaseValue());

    qvlink::api::token::AddressType type;
    type.fromBaseValue(3);
    qvlink::api::token::AddressType decodedType;
    ASSERT_EQ(0, api_test::decodeBer(api_test::encodeBer(type), &decodedType));
    EXPECT_EQ(3, decodedType.toBaseValue());
}

TEST(AllGeneratedTypesTest, DecodingRefusesAResultOutOfRange)
{
    qvlink::api::protocol::ResultCode code;
    code.result().fromBaseValue(14);
    std::string bytes = api_test::encodeBer(code);
    // The first member: context tag 0, length 1, the value.
    const std::string member("\x80\x01\x0E", 3);
    const std::size_t position = bytes.find(member);
    ASSERT_NE(std::string::npos, position) << api_test::printed(code, 0, -1);
    for (char value : {char(15), char(0xFF)}) {
        bytes[position + 2] = value;
        qvlink::api::protocol::ResultCode decoded;
        std::string log;
        EXPECT_NE(0, api_test::decodeBer(bytes, &decoded, &log));
        EXPECT_NE(std::string::npos,
                  log.find("Error converting from base type for customized")) << log;
    }
}

TEST(AllGeneratedTypesTest, OpensslReadsTheEncodings)
{
    QV_API_SKIP_UNLESS_TYPE_WIDE();
    api_test::checkAllTypes(api_test::TypeCheck::e_ASN1_READABLE);
}

TEST(AllGeneratedTypesTest, MemberTagsAreTheAttributeIds)
{
    // openssl shows every attribute of a full ResultCode with its context
    // tag, in id order.
    qvlink::api::protocol::ResultCode code;
    api_test::Filler().fill(code);
    int status = -1;
    const std::string parsed = api_test::asn1parse(api_test::encodeBer(code), &status);
    ASSERT_EQ(0, status) << parsed;
    std::size_t position = 0;
    for (int id = 0; id < qvlink::api::protocol::ResultCode::NUM_ATTRIBUTES; ++id) {
        const std::string context = "cont [ " + std::to_string(id) + " ]";
        position = parsed.find(context, position);
        ASSERT_NE(std::string::npos, position) << context << "\n" << parsed;
    }
}

TEST(AllGeneratedTypesTest, CopiesAssignmentsAndResets)
{
    QV_API_SKIP_UNLESS_TYPE_WIDE();
    api_test::checkAllTypes(api_test::TypeCheck::e_ALLOCATOR_USE);
}

}  // namespace
