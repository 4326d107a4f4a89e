// The platform-protocol types of service registration: registration in
// parts with sub-service-code ranges, deregistration, service-code state
// and sub-service-code status, and the registration and service-state
// messages with their paths and the `ServiceState` enumeration. Their
// print labels and forms (unsigned 64-bit numbers, date-times), lookups,
// defaults and resets.

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "groups/api/messages/protocol.h"
#include "testing/countingallocator.h"
#include "tests/groups/api/typetestutil.h"

namespace registrationtypes_test {
namespace {

using namespace qvlink::api::protocol;
using api_test::printed;
using testing_support::CountingAllocator;

// The lookups and `fromString` take the length of a text as an int beside the pointer; this spares
// the cases a count of their own.
int length(const char* text)
{
    return static_cast<int>(std::strlen(text));
}

// ---- registration in parts ----

TEST(RegistrationTypesPrintTest, SubServiceCodeRanges)
{
    SubServiceCodeRange range;
    // This is 2^64 - 1, the largest unsigned 64-bit value. Handled as a signed number anywhere on
    // its way, it would come out as -1. The start is left alone and shows the default of 0.
    range.end() = 18446744073709551615ULL;
    EXPECT_EQ("[ start = 0 end = 18446744073709551615 ]", printed(range, 0, -1));

    // The largest value survives both encodings.
    std::string log;
    SubServiceCodeRange fromBer;
    // BER integers are two's complement, where eight octets of FF mean -1; this value therefore
    // needs a leading zero octet, nine in all.
    ASSERT_EQ(0, api_test::decodeBer(api_test::encodeBer(range), &fromBer, &log)) << log;
    EXPECT_EQ(18446744073709551615ULL, fromBer.end());
    const std::string xml = api_test::encodeXml(range, &log);
    EXPECT_NE(std::string::npos, xml.find("<end>18446744073709551615</end>")) << log << xml;
    SubServiceCodeRange fromXml;
    ASSERT_EQ(0, api_test::decodeXml(xml, &fromXml, &log)) << log;
    // Compares the whole range, so the start that was never set must come back as 0 along with the
    // end.
    EXPECT_EQ(range, fromXml);

    // The range is a member held by value and can be filled in place. The two expected texts show
    // both print forms: a last argument of -1 gives a single line without a line break at its end,
    // and 4 gives one line per member, indented by four spaces per level and ended by a line
    // break.
    SubServiceCodeRangePriority priority;
    priority.range().start() = 1;
    priority.range().end() = 2;
    priority.priority() = 3;
    EXPECT_EQ("[ range = [ start = 1 end = 2 ] priority = 3 ]", printed(priority, 0, -1));
    EXPECT_EQ("[\n"
              "    range = [\n"
              "        start = 1\n"
              "        end = 2\n"
              "    ]\n"
              "    priority = 3\n"
              "]\n",
              printed(priority, 0, 4));
}

// The types here have two sets of names. Printing uses `serviceName` and `serviceCode`, while
// lookups and XML use `ServiceName` and `ServiceCode`. Both are checked on the same types, so a
// change to one set that leaks into the other is noticed.
TEST(RegistrationTypesPrintTest, CapitalisedNamesPrintInLowerCase)
{
    RegisterSubscriptionServiceRequest request;
    request.serviceName() = "//svc/a";
    request.serviceCode() = 3;
    request.group() = "g";
    request.priority() = 1;
    EXPECT_EQ("[ serviceName = \"//svc/a\" serviceCode = 3 group = \"g\" priority = 1 "
              "subServiceCodes = NULL ]",
              printed(request, 0, -1));
    // Making the optional member present turns NULL into an entry with two empty lists. Only the
    // start of the range is then set, which gives 9 to 0: the type itself does not demand that the
    // end follow the start.
    SubServiceCodeRegistrationEntry& codes = request.subServiceCodes().makeDefaultValue();
    codes.badRanges().emplace_back().start() = 9;
    EXPECT_EQ("[ serviceName = \"//svc/a\" serviceCode = 3 group = \"g\" priority = 1 "
              "subServiceCodes = [ goodRanges = [ ] badRanges = [ [ start = 9 end = 0 ] ] ] ]",
              printed(request, 0, -1));

    RegisterResolveServiceRequest resolve;
    resolve.serviceCode() = 4;
    EXPECT_EQ("[ serviceCode = 4 ]", printed(resolve, 0, -1));
    RegisterRequestServiceRequest requestPart;
    requestPart.list().emplace_back().serviceCode() = 5;
    EXPECT_EQ("[ list = [ [ serviceCode = 5 ] ] ]", printed(requestPart, 0, -1));
    // An empty list has a form of its own in each style: `[ ]` on one line, and an opening and a
    // closing bracket on separate lines when indented.
    DeregisterService deregister;
    EXPECT_EQ("[ list = [ ] ]", printed(deregister, 0, -1));
    EXPECT_EQ("[\n"
              "    list = [\n"
              "    ]\n"
              "]\n",
              printed(deregister, 0, 4));
    deregister.list().emplace_back().serviceCode() = 6;
    EXPECT_EQ("[ list = [ [ serviceCode = 6 ] ] ]", printed(deregister, 0, -1));

    // Lookup and the encoders use the descriptor names.
    EXPECT_EQ(0, RegisterSubscriptionServiceRequest::lookupAttributeInfo("ServiceName", 11)->d_id);
    EXPECT_EQ(1, RegisterSubscriptionServiceRequest::lookupAttributeInfo("ServiceCode", 11)->d_id);
    // Lookup is by exact letter case: the name that appears in print finds nothing, and the answer
    // is a null pointer. The 11 is the length of the name.
    EXPECT_EQ(nullptr, RegisterSubscriptionServiceRequest::lookupAttributeInfo("serviceName", 11));
    EXPECT_EQ(nullptr, RegisterSubscriptionServiceRequest::lookupAttributeInfo("serviceCode", 11));
    EXPECT_EQ(0, RegisterResolveServiceRequest::lookupAttributeInfo("ServiceCode", 11)->d_id);
    EXPECT_EQ(0, RegisterRequestServiceRequestEntry::lookupAttributeInfo("ServiceCode", 11)->d_id);
    EXPECT_EQ(nullptr, DeregisterServiceEntry::lookupAttributeInfo("serviceCode", 11));
    std::string log;
    // The request still holds the values set at the top of the test, so the elements can be
    // searched for with their contents.
    const std::string xml = api_test::encodeXml(request, &log);
    EXPECT_NE(std::string::npos, xml.find("<ServiceName>//svc/a</ServiceName>")) << log << xml;
    EXPECT_NE(std::string::npos, xml.find("<ServiceCode>3</ServiceCode>")) << xml;
}

// ---- service-code state and sub-service-code status ----

TEST(RegistrationTypesPrintTest, ServiceCodeStateEntry)
{
    // The flag is not set at first and prints its default, false. It is set before the second
    // print, so both words are seen.
    ServiceCodeStateEntry entry;
    entry.serviceCodeBegin() = 1;
    entry.serviceCodeEnd() = 2;
    entry.dynamicLoadHint() = 3;
    EXPECT_EQ("[ serviceCodeBegin = 1 serviceCodeEnd = 2 dynamicLoadHint = 3 "
              "highWaterMarkReached = false ]",
              printed(entry, 0, -1));
    entry.highWaterMarkReached() = true;
    EXPECT_EQ("[\n"
              "    serviceCodeBegin = 1\n"
              "    serviceCodeEnd = 2\n"
              "    dynamicLoadHint = 3\n"
              "    highWaterMarkReached = true\n"
              "]\n",
              printed(entry, 0, 4));
    ServiceCodeStateIndication indication;
    indication.serviceCodeStateEntry().push_back(entry);
    // Reset must empty the list, not just reset the entry in it.
    indication.reset();
    EXPECT_TRUE(indication.serviceCodeStateEntry().empty());
}

// A list grown by `resize` must hold entries equal to freshly made ones, and these must take their
// memory from the list's allocator. The first entry is filled beforehand, to show that growing
// keeps it.
TEST(RegistrationTypesCopyTest, GrownStatusListsHoldDefaultEntries)
{
    // The allocator stands outside the inner block, so the status is destroyed before the count of
    // outstanding memory is taken and while its allocator still exists.
    CountingAllocator allocator;
    {
        SubServiceCodeStatus status(&allocator);
        SubServiceCodeStatusEntry& first = status.list().emplace_back();
        first.serviceCode() = 8;
        first.goodRanges().emplace_back().priority() = 2;
        // Growth may move the entries, so `first` is not used from here on and the checks go
        // through the list again.
        status.list().resize(3);
        ASSERT_EQ(3u, status.list().size());
        EXPECT_EQ(8, status.list()[0].serviceCode());
        for (std::size_t i = 1; i < 3; ++i) {
            EXPECT_EQ(0, status.list()[i].serviceCode());
            EXPECT_TRUE(status.list()[i].goodRanges().empty());
            EXPECT_TRUE(status.list()[i].badRanges().empty());
            // Besides the members checked one by one, the entry must equal a default one as a
            // whole, which also covers a member added to the type later.
            EXPECT_EQ(SubServiceCodeStatusEntry(), status.list()[i]);
        }
        // Filling an entry that `resize` made forces it to allocate. Had it been built with
        // another allocator, the search for foreign memory below would find that memory.
        status.list()[2].badRanges().emplace_back().end() = 1;
        EXPECT_TRUE(api_test::findForeignMemory(status, allocator).empty())
            << testing::PrintToString(api_test::findForeignMemory(status, allocator));
        EXPECT_EQ("[ list = [ [ serviceCode = 8 goodRanges = [ [ range = [ start = 0 end = 0 ] "
                  "priority = 2 ] ] badRanges = [ ] ] [ serviceCode = 0 goodRanges = [ ] "
                  "badRanges = [ ] ] [ serviceCode = 0 goodRanges = [ ] badRanges = [ [ "
                  "start = 0 end = 1 ] ] ] ] ]",
                  printed(status, 0, -1));
    }
    EXPECT_EQ(0u, allocator.outstanding());

    // Here the service code is named with a lower-case letter.
    EXPECT_EQ(0, SubServiceCodeStatusEntry::lookupAttributeInfo("serviceCode", 11)->d_id);
    EXPECT_EQ(nullptr, SubServiceCodeStatusEntry::lookupAttributeInfo("ServiceCode", 11));
}

// ---- registration and service-state messages ----

TEST(RegistrationTypesEnumerationTest, ServiceState)
{
    EXPECT_STREQ("ServiceState", ServiceState::TYPE_NAME);
    EXPECT_STREQ("available", ServiceState::toString(ServiceState::available));
    EXPECT_STREQ("unavailable", ServiceState::toString(ServiceState::unavailable));
    EXPECT_EQ(nullptr, ServiceState::toString(static_cast<ServiceState::Value>(2)));

    // `d_value` is what the variable must hold after the call. For the refused texts that is
    // `unavailable`, the value it had before, so a refusal must leave it untouched.
    struct Case {
        const char* d_text;
        int d_result;
        ServiceState::Value d_value;
    };
    const Case cases[] = {
        {"available", 0, ServiceState::available},
        {"unavailable", 0, ServiceState::unavailable},
        {"Available", -1, ServiceState::unavailable},
        {"Unavailable", -1, ServiceState::unavailable},
        {"AVAILABLE", -1, ServiceState::unavailable},
        {"availabl", -1, ServiceState::unavailable},
        {"", -1, ServiceState::unavailable},
    };
    for (const Case& c : cases) {
        ServiceState::Value value = ServiceState::unavailable;
        // The text must match in full and in letter case. "availabl" is passed with its length of
        // 8 and is refused, so a mere beginning of a name is not enough.
        EXPECT_EQ(c.d_result, ServiceState::fromString(&value, c.d_text, length(c.d_text)))
            << c.d_text;
        EXPECT_EQ(c.d_value, value) << c.d_text;
    }
    // Only 0 and 1 are enumerators. With 0 the variable changes to `available`; with 2 or -1 the
    // call returns -1 and the variable keeps `unavailable`, whose number is 1, hence the 1 in the
    // second check.
    for (int number : {0, 1, 2, -1}) {
        ServiceState::Value value = ServiceState::unavailable;
        const int expected = number == 0 || number == 1 ? 0 : -1;
        EXPECT_EQ(expected, ServiceState::fromInt(&value, number)) << number;
        EXPECT_EQ(expected == 0 ? number : 1, static_cast<int>(value)) << number;
    }
}

TEST(RegistrationTypesPrintTest, ServiceCodeEntry)
{
    ServiceCodeEntry entry;
    EXPECT_EQ(ServiceState::available, entry.state());
    EXPECT_EQ("[ serviceCodeName = \"\" serviceCode = 0 state = available serviceCodeEnd = NULL "
              "pathList = [ ] ]",
              printed(entry, 0, -1));
    EXPECT_EQ("[\n"
              "    serviceCodeName = \"\"\n"
              "    serviceCode = 0\n"
              "    state = available\n"
              "    serviceCodeEnd = NULL\n"
              "    pathList = [\n"
              "    ]\n"
              "]\n",
              printed(entry, 0, 4));
    // Ids count from 0 in the order of printing: name, code, state, end, and so 4 for the list of
    // paths. Among the names checked here, lookup knows it only with a capital letter.
    EXPECT_EQ(4, ServiceCodeEntry::lookupAttributeInfo("PathList", 8)->d_id);
    EXPECT_EQ(nullptr, ServiceCodeEntry::lookupAttributeInfo("pathList", 8));

    entry.state() = ServiceState::unavailable;
    entry.serviceCodeEnd().makeValue(12);
    Path& path = entry.pathList().emplace_back();
    path.hops() = {qvlink::api::String("h1")};
    EXPECT_EQ("[ serviceCodeName = \"\" serviceCode = 0 state = unavailable serviceCodeEnd = 12 "
              "pathList = [ [ sourceAttributes = NULL hops = [ \"h1\" ] ] ] ]",
              printed(entry, 0, -1));
    std::string log;
    const std::string xml = api_test::encodeXml(entry, &log);
    EXPECT_NE(std::string::npos, xml.find("<state>unavailable</state>")) << log << xml;
    EXPECT_NE(std::string::npos, xml.find("<PathList>")) << xml;
    // The state was changed to `unavailable` above, so this shows that reset brings back the
    // default and does not merely leave it.
    entry.reset();
    EXPECT_EQ(ServiceState::available, entry.state());
}

TEST(RegistrationTypesPrintTest, DefaultPathSourceAttributes)
{
    const PathSourceAttributes attributes;
    // The default date-time: 0001-01-01, 24:00:00.000000, offset 0.
    EXPECT_EQ(qvlink::foundation::DatetimeTz(qvlink::foundation::Datetime(1, 1, 1, 24, 0, 0, 0), 0),
              attributes.startTime());
    EXPECT_EQ(0, attributes.startTime().offset());
    EXPECT_EQ("[\n"
              "    publisherConnections = [\n"
              "    ]\n"
              "    startTime = 01JAN0001_24:00:00.000000+0000\n"
              "    priority = 0\n"
              "    tieBreaker = 0\n"
              "    serviceName = \"\"\n"
              "    subServiceCodes = [\n"
              "    ]\n"
              "    updateSequence = NULL\n"
              "    backupTieBreaker = NULL\n"
              "]\n",
              printed(attributes, 0, 4));

    PathUpdateSequence sequence;
    // The last number of the date-time is milliseconds, so 9 prints as .009000. The offset is in
    // minutes: -90 is one hour and a half behind and prints as -0130.
    sequence.time() = qvlink::foundation::DatetimeTz(qvlink::foundation::Datetime(2024, 3, 5, 6, 7, 8, 9), -90);
    sequence.sequence() = 18446744073709551615ULL;
    EXPECT_EQ("[ time = 05MAR2024_06:07:08.009000-0130 sequence = 18446744073709551615 ]",
              printed(sequence, 0, -1));

    // The date-time travels as ISO 8601 text in XML.
    std::string log;
    const std::string xml = api_test::encodeXml(sequence, &log);
    const std::size_t time = xml.find("<time>2024-03-05T06:07:08.009");
    ASSERT_NE(std::string::npos, time) << log << xml;
    // The first search gives the position of the offset, the second that of the next tag after
    // `<time>`. "-01:30" has six characters, so the positions agree only if the offset ends the
    // element's text. Digits between .009 and the offset are left open.
    EXPECT_EQ(xml.find("-01:30</time>"), xml.find('<', time + 1) - 6) << xml;
    PathUpdateSequence decoded;
    ASSERT_EQ(0, api_test::decodeXml(xml, &decoded, &log)) << log;
    EXPECT_EQ(sequence, decoded);
}

TEST(RegistrationTypesCopyTest, ResettingARegistrationRequest)
{
    RegistrationRequest request;
    api_test::Filler().fill(request);
    // These checks come before the reset because a filler that put nothing in would let the ones
    // after it pass without any proof.
    ASSERT_FALSE(request.serviceName().empty());
    ASSERT_FALSE(request.serviceCodes().empty());
    ASSERT_FALSE(request.load().isNull());
    ASSERT_FALSE(request.properties().empty());
    request.reset();
    EXPECT_TRUE(request.serviceName().empty());
    EXPECT_TRUE(request.serviceCodes().empty());
    EXPECT_EQ(0, request.maxPendingRequests());
    EXPECT_TRUE(request.load().isNull());
    EXPECT_TRUE(request.properties().empty());
    EXPECT_EQ("[ serviceName = \"\" serviceCodes = [ ] maxPendingRequests = 0 load = NULL "
              "properties = [ ] ]",
              printed(request, 0, -1));

    // The two responses differ in their status text: here it is optional and prints as NULL, while
    // in the deregistration response it is a plain string and prints as "".
    RegistrationResponse response;
    EXPECT_EQ("[ status = 0 statusText = NULL serviceIdentifier = NULL errorCategory = NULL "
              "errorSubcategory = NULL ]",
              printed(response, 0, -1));
    DeregistrationResponse deregistration;
    EXPECT_EQ("[ status = 0 statusText = \"\" ]", printed(deregistration, 0, -1));
    RerouteIndication reroute;
    // An optional string prints its text without quotes, as `busy` shows; the plain strings of the
    // property below are quoted.
    reroute.reasonText().makeValue(qvlink::api::String("busy"));
    EXPECT_EQ("[ serviceIdentifier = 0 requestSeqno = 0 newServiceCode = 0 reason = NULL "
              "reasonText = busy ]",
              printed(reroute, 0, -1));
    ServiceProperty property;
    property.name() = "n";
    property.value() = "v";
    EXPECT_EQ("[ name = \"n\" value = \"v\" ]", printed(property, 0, -1));
}

}  // namespace
}  // namespace registrationtypes_test
