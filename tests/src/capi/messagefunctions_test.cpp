// The exported functions of messages over messages made as the library
// makes them: type, service, correlation ids (copied through a POINTER
// id's manager), elements, private data, fragment and recap types, request
// id, receive time and print; and the results for a null message.

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/capi/capi.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/services/servicehandleutil.h"
#include "src/services/serviceimpl.h"
#include "testing/countedpointerid.h"

namespace qvlink::messageFunctionsTest {
namespace {

// The handle is the address of the message itself and adds no reference. The shared pointer passed
// in must outlive all use of the handle, which is why the tests keep it in a local variable.
qvlink_Message* handleOf(const std::shared_ptr<MessageImpl>& message)
{
    return reinterpret_cast<qvlink_Message*>(message.get());
}

// A message whose root element is a "Quote" {price Float64}.
class MessageFunctionsTest : public ::testing::Test {
  protected:
    // Builds a message around a fresh root field. The field gets the address of the fixture's
    // definition, so a message made here must not outlive the fixture. Time and request id stay
    // absent unless given.
    std::shared_ptr<MessageImpl> make(const CorrelationId& id,
                                      const std::optional<qvlink_TimePoint>& time = std::nullopt,
                                      const std::optional<RequestGuid>& guid = std::nullopt)
    {
        return createMessageImpl(std::make_shared<FieldImpl>(&d_definition, true, nullptr), id,
                                 time, guid);
    }

    SchemaTypeDefImpl d_float64{DataType::FLOAT64, Name("Float64"), "", 0};
    SchemaTypeDefImpl d_quote{DataType::SEQUENCE, Name("Quote"), "", 0};
    // Holds the address of d_quote and so is declared after it: members are built in order of
    // declaration and destroyed in reverse.
    SchemaFieldDefImpl d_definition{Name("Quote"), 0, 0, &d_quote, "", 1, 1, 0, false,
                                    nullptr, nullptr};
};

TEST_F(MessageFunctionsTest, WhatAMessageTells)
{
    const auto message = make(CorrelationId(std::uint64_t(5)));
    const auto service = std::make_shared<ServiceImpl>("//msg/svc", 4);
    message->setService(service);
    message->setTopicString(std::make_shared<const std::string>("//msg/svc/topic"));
    const unsigned char bytes[] = {1, 2, 3};
    // The test later expects this very address back, so the array has to live as long as the
    // message is read.
    message->setPrivateData(bytes, sizeof bytes, nullptr);
    qvlink_Message* handle = handleOf(message);

    // Names are compared by handle, not by text: the message must give the same handle that a Name
    // made from "Quote" has.
    EXPECT_EQ(qvlink_Message_messageType(handle), Name("Quote").handle());
    EXPECT_STREQ(qvlink_Message_typeString(handle), "Quote");
    // The topic string set above does not show here; the result is an empty string, the same as
    // for the message below that has none.
    EXPECT_STREQ(qvlink_Message_topicName(handle), "");
    EXPECT_EQ(qvlink_Message_service(handle), ServiceHandleUtil::handleOf(service.get()));
    EXPECT_EQ(qvlink_Message_elements(handle),
              reinterpret_cast<qvlink_Element*>(message->elements().get()));
    EXPECT_EQ(qvlink_Message_numCorrelationIds(handle), 1);
    const qvlink_CorrelationId id = qvlink_Message_correlationId(handle, 0);
    // Wrapped again for the comparison, since the C function gives back a plain struct.
    EXPECT_TRUE(CorrelationId(id) == CorrelationId(std::uint64_t(5)));
    std::size_t size = 0;
    EXPECT_EQ(qvlink_Message_privateData(handle, &size), reinterpret_cast<const char*>(bytes));
    EXPECT_EQ(size, 3u);
    // The size is optional: a null pointer for it is accepted and the data comes back all the
    // same.
    EXPECT_EQ(qvlink_Message_privateData(handle, nullptr), reinterpret_cast<const char*>(bytes));

    // A message without a root element.
    const auto empty = createMessageImpl(std::nullopt);
    // Without a root element there is no type to tell, and the functions answer with null instead
    // of an error. Only the topic name stays a valid empty string, so a caller must check the
    // others before reading them.
    EXPECT_EQ(qvlink_Message_messageType(handleOf(empty)), nullptr);
    EXPECT_EQ(qvlink_Message_typeString(handleOf(empty)), nullptr);
    EXPECT_EQ(qvlink_Message_elements(handleOf(empty)), nullptr);
    EXPECT_EQ(qvlink_Message_numCorrelationIds(handleOf(empty)), 0);
    EXPECT_EQ(qvlink_Message_service(handleOf(empty)), nullptr);
    EXPECT_STREQ(qvlink_Message_topicName(handleOf(empty)), "");
}

TEST_F(MessageFunctionsTest, ANullMessage)
{
    EXPECT_EQ(qvlink_Message_service(nullptr), nullptr);
    EXPECT_EQ(qvlink_Message_numCorrelationIds(nullptr), 0);
    EXPECT_EQ(qvlink_Message_elements(nullptr), nullptr);
    std::size_t size = 77;
    EXPECT_EQ(qvlink_Message_privateData(nullptr, &size), nullptr);
    // The out value keeps its 77, so a caller that passes a null message cannot take the size as
    // set.
    EXPECT_EQ(size, 77u);
    // This function returns a struct by value and has no way to report an error, so a null message
    // gives a struct of zero bytes throughout.
    const qvlink_CorrelationId id = qvlink_Message_correlationId(nullptr, 0);
    const qvlink_CorrelationId zeros{};
    EXPECT_EQ(std::memcmp(&id, &zeros, sizeof id), 0);

    qvlink_TimePoint time = 42;
    // Unlike the functions above, these return a code and can refuse. The time goes in by
    // reference so that the check after the loop can see whether the refused call wrote to it.
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        {"qvlink_Message_fragmentType", [] { return qvlink_Message_fragmentType(nullptr); }},
        {"qvlink_Message_recapType", [] { return qvlink_Message_recapType(nullptr); }},
        {"qvlink_Message_timeReceived",
         [&time] { return qvlink_Message_timeReceived(nullptr, &time); }},
        {"qvlink_Message_print",
         [] { return qvlink_Message_print(nullptr, nullptr, nullptr, 0, 4); }},
    };
    for (const auto& [function, call] : calls) {
        EXPECT_EQ(call(), QVLINK_ERROR_ILLEGAL_ARG) << function;
        // The text has to name the function that was called, so a refusal passed on from another
        // function would be noticed.
        EXPECT_EQ(qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG),
                  std::string(function) + ": Invalid Message handle");
    }
    EXPECT_EQ(time, 42);
}

TEST_F(MessageFunctionsTest, FragmentAndRecapTypes)
{
    const auto message = make(CorrelationId(std::uint64_t(1)));
    qvlink_Message* handle = handleOf(message);
    struct Fragment {
        std::uint8_t stored;
        int reported;
    };
    // The values 0 to 3 come back as they are, while the out-of-range 9 is stored without
    // complaint and reported as 2. The limit is applied on reading, not on setting.
    for (const Fragment& f : {Fragment{0, 0}, Fragment{1, 1}, Fragment{2, 2}, Fragment{3, 3},
                              Fragment{9, 2}}) {
        message->setFragmentType(f.stored);
        EXPECT_EQ(qvlink_Message_fragmentType(handle), f.reported) << int(f.stored);
    }
    struct Recap {
        bool recap;
        bool solicited;
        int reported;
    };
    // Solicited counts only together with recap: alone it still gives 0. With recap it separates
    // 1, solicited, from 2, unsolicited.
    for (const Recap& r : {Recap{false, false, 0}, Recap{false, true, 0}, Recap{true, true, 1},
                           Recap{true, false, 2}}) {
        message->setIsRecap(r.recap);
        message->setIsSolicited(r.solicited);
        EXPECT_EQ(qvlink_Message_recapType(handle), r.reported) << r.recap << r.solicited;
    }
}

TEST_F(MessageFunctionsTest, CorrelationIdsComeBackAsPlainCopies)
{
    // Declared outside the block so that it outlives the ids and the message, whose releases are
    // counted in it at the end.
    testing_support::CountedTarget target;
    {
        const CorrelationId pointer(testing_support::countedPointer(&target));
        const CorrelationId ids[] = {CorrelationId(std::uint64_t(7), 3), pointer,
                                     makeAutogenCorrelationId()};
        // The message takes copies of the ids, among them one managed pointer between two plain
        // ids.
        const auto message = createMessageImpl(nullptr, std::begin(ids), std::end(ids));
        EXPECT_EQ(qvlink_Message_numCorrelationIds(handleOf(message)), 3);
        // Taken after the message is built, so that it covers the local ids and the message's own
        // copies, and what follows measures the one call alone.
        const int references = target.references;
        target.operations.clear();

        // The returned struct still carries the pointer, but no reference stands behind it. It is
        // good only while the message or another owner keeps the target.
        const qvlink_CorrelationId second = qvlink_Message_correlationId(handleOf(message), 1);
        EXPECT_EQ(second.value.ptrValue.pointer.pointer, &target);
        // Copied and released again: the caller holds no copy of its own.
        EXPECT_EQ(target.operations, (std::vector<int>{1, -1}));
        EXPECT_EQ(target.references, references);

        // The ids must come back in the order given, with the class id 3 of the first and the
        // generated value of the last intact.
        EXPECT_TRUE(CorrelationId(qvlink_Message_correlationId(handleOf(message), 0)) == ids[0]);
        EXPECT_TRUE(CorrelationId(qvlink_Message_correlationId(handleOf(message), 2)) == ids[2]);
    }
    // With the ids and the message gone all references must be back, so a copy left behind by
    // reading an id would show here.
    EXPECT_EQ(target.references, 0);
}

TEST_F(MessageFunctionsTest, RequestIdAndReceiveTime)
{
    const RequestGuid guid;
    const auto withBoth = make(CorrelationId(), qvlink_TimePoint(1234567890123), guid);
    const auto withNeither = make(CorrelationId());

    const char* requestId = nullptr;
    EXPECT_EQ(qvlink_Message_getRequestId(handleOf(withBoth), &requestId), 0);
    EXPECT_EQ(std::string(requestId), std::string(guid.text()));
    // A non-null start value proves that the call writes null for a missing request id. A missing
    // id is not an error: the result stays 0 and the pointer tells.
    requestId = "untouched";
    EXPECT_EQ(qvlink_Message_getRequestId(handleOf(withNeither), &requestId), 0);
    EXPECT_EQ(requestId, nullptr);

    qvlink_TimePoint time = 0;
    EXPECT_EQ(qvlink_Message_timeReceived(handleOf(withBoth), &time), 0);
    EXPECT_EQ(time, 1234567890123);

    // No receive time: 1, the out value and the last error untouched.
    qvlink::ErrorUtil::setError(QVLINK_ERROR_UNKNOWN, "an earlier failure");
    // The missing time is told by a result of 1, unlike the request id, and the caller must look
    // at the result before using the value, which stays 99 here.
    time = 99;
    EXPECT_EQ(qvlink_Message_timeReceived(handleOf(withNeither), &time), 1);
    EXPECT_EQ(time, 99);
    EXPECT_STREQ(qvlink_getLastErrorDescription(QVLINK_ERROR_UNKNOWN), "an earlier failure");
}

TEST_F(MessageFunctionsTest, PrintHandsTheWholeTextToTheWriterOnce)
{
    const auto message = make(CorrelationId(std::uint64_t(5)));
    struct Written {
        std::vector<std::string> calls;
        void* stream = nullptr;
    } written;
    // Captures nothing, so it converts to the plain function pointer that the C interface takes.
    // What it collects has to travel through the stream pointer.
    auto writer = [](const char* data, int length, void* stream) {
        // Built from pointer and length, so the text need not end in a zero byte.
        static_cast<Written*>(stream)->calls.emplace_back(data, std::size_t(length));
        return 1;
    };
    EXPECT_EQ(qvlink_Message_print(handleOf(message), writer, &written, 2, 3), 0);
    ASSERT_EQ(written.calls.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this tests a prefix.
    // Level 2 with 3 spaces per level gives the 6 spaces in front of "CID".
    EXPECT_EQ(written.calls[0].rfind("      CID: {[ valueType=INT classId=0 value=5 ]}\n", 0),
              0u)
        << written.calls[0];
    // A message without a fragment type still prints the line, with nothing after the colon.
    EXPECT_NE(written.calls[0].find("\n      FragmentType: \n"), std::string::npos);
}

}  // namespace
}  // namespace qvlink::messageFunctionsTest
