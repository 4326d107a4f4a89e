// Log messages with named attributes: the printed form, the list each value
// kind goes to, the makers' names, copies of attributes, and the
// allocator of the attribute lists.

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "foundation/codec/nullablevalue.h"
#include "foundation/logging/logmessage.h"
#include "testing/countingallocator.h"

namespace qvlink::foundation {
namespace {

// Builds log messages from texts, plain values and named attributes and compares their printed
// form, which this helper returns as a string by way of `printLogMessage`. A message keeps its
// text apart from two attribute lists, one for integers and one for texts, and the cases check
// which list a value enters and that integers are printed first. Two local types stand in for
// callers' own: `RequestResult` has an enumerator printed by name, and `Counted` shows when an
// attribute copies its object. The last case follows the lists' memory through a counting
// allocator.
std::string printed(const LogMessage& message)
{
    std::ostringstream stream;
    printLogMessage(stream, message);
    return stream.str();
}

// An enumerator with a printable name, as the request layers have them.
struct RequestResult {
    enum Type { e_FINAL_RESPONSE = 0, e_TIMEOUT = 5 };
};

// Must be in the enum's namespace so that argument-dependent lookup finds it from the attribute
// code. Without it the unscoped enumerator would convert to an integer and print as 5 instead of
// TIMEOUT.
std::ostream& operator<<(std::ostream& stream, RequestResult::Type type)
{
    return stream << (type == RequestResult::e_TIMEOUT ? "TIMEOUT" : "FINAL_RESPONSE");
}

// An object printed by its own stream output that counts its copies.
struct Counted {
    // Shared by all objects of the type, so a test has to set it to 0 before it counts.
    static int s_copies;
    Counted() = default;
    Counted(const Counted&) { ++s_copies; }
    // Assignment is deliberately not counted: the counter tells of copy constructions alone.
    Counted& operator=(const Counted&) = default;
};
int Counted::s_copies = 0;

std::ostream& operator<<(std::ostream& stream, const Counted&)
{
    return stream << "counted";
}

TEST(LogMessageTest, PrintedForms)
{
    struct Case {
        const char* what;
        // Fills a fresh message, so rows cannot affect each other.
        std::function<void(LogMessage&)> build;
        const char* expected;
    };
    // Attributes follow the text as " { ", then name=value and a blank for each, then "} ". The
    // closing blank is part of the form, and without attributes the braces are left out as well.
    const Case cases[] = {
        {"text only", [](LogMessage& m) { m << "Connection lost"; }, "Connection lost"},
        {"empty", [](LogMessage&) {}, ""},
        {"one integer attribute",
         [](LogMessage& m) { m << "Connection lost" << platformIdAttribute(2); },
         "Connection lost { PlatformId=2 } "},
        {"text attributes only",
         [](LogMessage& m) {
             m << "x" << endpointAttribute("host:8194") << fieldNameAttribute("BID");
         },
         "x { Endpoint=host:8194 FieldName=BID } "},
        {"integers before texts whatever the order",
         [](LogMessage& m) {
             // The four attributes are added alternating between text and integer. Printing goes
             // list by list, and within a list the order of adding is kept: ResultCode before
             // FieldId, then Endpoint before FieldName.
             m << "t" << endpointAttribute("e") << resultCodeAttribute(7) << fieldNameAttribute("f")
               << fieldIdAttribute(3);
         },
         "t { ResultCode=7 FieldId=3 Endpoint=e FieldName=f } "},
        {"the same attribute twice",
         [](LogMessage& m) { m << "t" << platformIdAttribute(1) << platformIdAttribute(1); },
         "t { PlatformId=1 PlatformId=1 } "},
        {"negative int", [](LogMessage& m) { m << "t" << resultCodeAttribute(-42); },
         "t { ResultCode=-42 } "},
        {"attributes without text", [](LogMessage& m) { m << topicIdAttribute(9); },
         " { TopicId=9 } "},
        {"values of other types append their text",
         [](LogMessage& m) { m << "n=" << 12 << ' ' << std::string("s") << " d=" << 2.5; },
         "n=12 s d=2.5"},
    };
    for (const Case& c : cases) {
        LogMessage message;
        c.build(message);
        EXPECT_EQ(c.expected, printed(message)) << c.what;
    }
}

TEST(LogMessageTest, ValueKindsChooseTheList)
{
    // int and 64-bit unsigned go to the integer list; 16-bit, unsigned
    // 32-bit, enumerators, texts and objects to the text list.
    struct Case {
        LogAttribute attribute;
        // The list is chosen by the C++ type of the value, not by its look: the 16-bit 1208 is
        // expected in the text list, while the int 12 goes to the integer list.
        bool integer;
        const char* name;
        const char* value;
    };
    // The numbers probe the width of each type. 0x20002 is 2 * 65536 + 2 = 131074 and would lose
    // its upper part in 16 bits, 1 << 40 does not fit 32 bits, and 4294967295 is the largest
    // 32-bit unsigned value, which a signed int would show as -1.
    const Case cases[] = {
        {platformIdAttribute(-3), true, "PlatformId", "-3"},
        {resultCodeAttribute(0x20002), true, "ResultCode", "131074"},
        {fieldIdAttribute(12), true, "FieldId", "12"},
        {streamHandleAttribute(std::uint64_t(1) << 40), true, "StreamHandle", "1099511627776"},
        {streamIdAttribute(std::uint64_t(77)), true, "StreamId", "77"},
        {topicIdAttribute(std::uint64_t(5)), true, "TopicId", "5"},
        {prologMessageTypeAttribute(std::int16_t(1208)), false, "PrologMessageType", "1208"},
        {prologMessageTypeAttribute(std::int16_t(-1)), false, "PrologMessageType", "-1"},
        {prologMessageTypeAttribute("SUBSCRIPTION"), false, "PrologMessageType", "SUBSCRIPTION"},
        {contextIdAttribute(std::uint32_t(4294967295u)), false, "ContextId", "4294967295"},
        {endpointAttribute("10.0.0.1:8194"), false, "Endpoint", "10.0.0.1:8194"},
        {fieldNameAttribute(""), false, "FieldName", ""},
        {requestResultAttribute(RequestResult::e_TIMEOUT), false, "RequestResult", "TIMEOUT"},
        {requestStatusAttribute(RequestResult::e_FINAL_RESPONSE), false, "RequestStatus",
         "FINAL_RESPONSE"},
        {sendResultAttribute(RequestResult::e_TIMEOUT), false, "SendResult", "TIMEOUT"},
    };
    for (const Case& c : cases) {
        LogMessage message;
        message << c.attribute;
        EXPECT_EQ(c.name, c.attribute.name());
        if (c.integer) {
            // An assertion rather than an expectation, because the element at index 0 is read
            // below and must exist.
            ASSERT_EQ(1u, message.integerAttributes().size()) << c.name;
            EXPECT_TRUE(message.textAttributes().empty()) << c.name;
            EXPECT_EQ(c.name, std::string(message.integerAttributes()[0].first));
        }
        else {
            ASSERT_EQ(1u, message.textAttributes().size()) << c.name;
            EXPECT_TRUE(message.integerAttributes().empty()) << c.name;
            EXPECT_EQ(c.value, std::string(message.textAttributes()[0].second)) << c.name;
        }
        // Covers the value of an integer attribute too, which the branch above does not compare.
        // The first row has to print " { PlatformId=-3 } ".
        EXPECT_EQ(std::string(" { ") + c.name + "=" + c.value + " } ", printed(message));
        EXPECT_TRUE(message.text().empty()) << "an attribute leaves the text alone";
    }
}

TEST(LogMessageTest, OptionalValuesPrintNullWhenAbsent)
{
    LogMessage message;
    // The absent value keeps its name and prints NULL, so a reader can tell it from an attribute
    // that was not added.
    message << "t" << LogAttribute("RequestId", NullableValue<int>())
            << LogAttribute("Other", NullableValue<int>(5));
    EXPECT_EQ("t { RequestId=NULL Other=5 } ", printed(message));
}

TEST(LogMessageTest, AttributesOwnCopiesOfTheirObjects)
{
    Counted::s_copies = 0;
    {
        Counted object;
        LogAttribute attribute("Object", object);
        // Building the attribute makes exactly one copy of the object; more would mean a needless
        // intermediate one.
        EXPECT_EQ(1, Counted::s_copies);
        LogAttribute copy(attribute);
        EXPECT_EQ(2, Counted::s_copies);
        // Starts as an integer attribute so that the assignment has to change the kind as well as
        // the name and value.
        LogAttribute assigned("Other", 1);
        assigned = copy;
        // The third copy must come from a copy construction, since assigning a `Counted` does not
        // raise the counter.
        EXPECT_EQ(3, Counted::s_copies);
        EXPECT_EQ("Object", assigned.name());
        EXPECT_FALSE(assigned.isInteger());
        EXPECT_EQ("counted", assigned.valueText());

        // An object attribute assigned an integer one drops the object.
        assigned = LogAttribute("Number", 4);
        EXPECT_TRUE(assigned.isInteger());
        EXPECT_EQ("4", assigned.valueText());
    }
}

TEST(LogMessageTest, MessageGoesIntoAStreamInOnePiece)
{
    LogMessage message;
    message << "Connection lost" << platformIdAttribute(2);
    std::ostringstream stream;
    // The blank before "]" belongs to the message's own form; the stream operator adds nothing
    // around it.
    stream << "[" << message << "]";
    EXPECT_EQ("[Connection lost { PlatformId=2 } ]", stream.str());
}

TEST(LogMessageTest, AttributeListsUseTheGivenAllocator)
{
    // Declared outside the block so that it outlives the message and also sees what the message's
    // destructor gives back.
    testing_support::CountingAllocator allocator;
    {
        LogMessage message(&allocator);
        const auto reserved = allocator.allocations();
        EXPECT_GE(reserved, 2u) << "both lists reserve room at construction";
        // Twenty attributes for each list, with endpoint texts too long for a small-string buffer,
        // force requests beyond the room reserved at construction.
        for (int i = 0; i < 20; ++i) {
            message << endpointAttribute("a long endpoint text beyond any small buffer")
                    << platformIdAttribute(i);
        }
        EXPECT_GT(allocator.allocations(), reserved);
        EXPECT_EQ(20u, message.textAttributes().size());
        EXPECT_EQ(20u, message.integerAttributes().size());
    }
    // With the message gone, equal counts mean that each block was given back to the same
    // allocator.
    EXPECT_EQ(allocator.allocations(), allocator.deallocations());
}

}  // namespace
}  // namespace qvlink::foundation
