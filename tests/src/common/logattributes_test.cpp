// The log attributes of the client library's types, printed inside log
// messages.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/logmessage.h"
#include "src/common/logattributes.h"

#include "testing/countedpointerid.h"

namespace qvlink {
namespace logattributes_test {
namespace {

using foundation::LogMessage;

// Prints into a string stream so that the expected texts can be compared whole, including the
// blank after the closing brace.
std::string printed(const LogMessage& message)
{
    std::ostringstream stream;
    foundation::printLogMessage(stream, message);
    return stream.str();
}

TEST(LogAttributesTest, PrintedInsideMessages)
{
    // Distinct byte values show where the dashes fall: groups of 4, 2, 2, 2 and 6 bytes, in order.
    // The pair 0x40, 2 prints as 4002 and 0x80, 3 as 8003, so a small byte keeps its leading zero.
    const unsigned char bytes[16] = {0xde, 0xad, 0xbe, 0xef, 0, 1, 0x40, 2,
                                     0x80, 3,    4,    5,    6, 7, 8,    9};
    struct Case {
        foundation::LogAttribute attribute;
        const char* expected;
    };
    // A null request id prints as the bare word NULL, while the correlation id and the context
    // print inside square brackets.
    const Case cases[] = {
        {correlationIdAttribute(CorrelationId(std::uint64_t(5))),
         "Connection lost { CorrelationId=[ valueType=INT classId=0 value=5 ] } "},
        {connectionContextAttribute(ConnectionContext(0, 3)),
         "Connection lost { ConnectionContext=[0/3] } "},
        {requestIdAttribute(foundation::NullableValue<RequestGuid>()),
         "Connection lost { RequestId=NULL } "},
        {requestIdAttribute(foundation::NullableValue<RequestGuid>(RequestGuid(bytes))),
         "Connection lost { RequestId=deadbeef-0001-4002-8003-040506070809 } "},
    };
    for (const Case& c : cases) {
        // A new message per case, since attributes appended to one message gather in the same pair
        // of braces.
        LogMessage message;
        message << "Connection lost" << c.attribute;
        EXPECT_EQ(c.expected, printed(message));
    }

    // Integer attributes print first, whatever the order of appending.
    LogMessage message;
    // The correlation id goes in first and still prints second, so the expected text would fail if
    // the order of appending decided.
    message << "Connection lost" << correlationIdAttribute(CorrelationId(std::uint64_t(5)))
            << foundation::platformIdAttribute(2);
    EXPECT_EQ("Connection lost { PlatformId=2 CorrelationId=[ valueType=INT classId=0 value=5 ] } ",
              printed(message));
}

TEST(LogAttributesTest, ACorrelationIdAttributeHoldsItsOwnReference)
{
    // Declared outside the block so that it outlives the ids pointing to it and its count can
    // still be read at the end.
    testing_support::CountedTarget object;
    const int& references = object.references;
    {
        const CorrelationId id(testing_support::countedPointer(&object));
        ASSERT_EQ(1, references);
        // The id accounts for the first reference and the attribute for the second; the copy below
        // makes three and gives its own back when its block ends.
        foundation::LogAttribute attribute = correlationIdAttribute(id);
        EXPECT_EQ(2, references);
        {
            const foundation::LogAttribute copy(attribute);
            EXPECT_EQ(3, references);
        }
        EXPECT_EQ(2, references);
        LogMessage message;
        message << attribute;
        EXPECT_EQ(2, references) << "a message keeps the printed text, not the id";
        EXPECT_NE(std::string::npos, printed(message).find("valueType=POINTER"));
    }
    // Leaving the block destroyed the attribute and the id, which takes the count from 2 to 0.
    EXPECT_EQ(0, references);
}

}  // namespace
}  // namespace logattributes_test
}  // namespace qvlink
