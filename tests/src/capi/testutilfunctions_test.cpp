// The test utilities' C functions: a service written as its XML
// service-definition document through a writer and read back as a test
// service (the realistic "//zelqor/mktdata" golden round trip, byte for
// byte, with ElementTree reading the golden for names, operations and
// events), the refusals of both in their order, admin message
// definitions by name, and test topics.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/capi/capi.h"
#include "src/common/sharedhandle.h"
#include "src/elements/fieldimpl.h"
#include "src/messagebuilding/writablegenericevent.h"
#include "src/messagebuilding/topicimpl.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/services/servicehandleutil.h"
#include "src/services/serviceimpl.h"
#include "testing/judge.h"

#ifndef QV_TESTING_DIR
#error "QV_TESTING_DIR names the testing folder"
#endif

namespace qvlink::testUtilFunctionsTest {
namespace {

std::string goldenPath()
{
    return std::string(QV_TESTING_DIR) + "/servicedefinitions/zelqor_mktdata.xml";
}

// Read in binary mode so that no line ending is changed before the byte-for-byte comparison. A
// file that cannot be opened gives an empty string, which the round-trip test refuses first.
std::string golden()
{
    std::ifstream in(goldenPath(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the writer received.
struct Written {
    // Counting the calls separately from the text tells one whole write from several pieces that
    // add up to the same document.
    int d_calls = 0;
    std::vector<int> d_lengths;
    std::string d_text;
};

int recordingWriter(const char* data, int length, void* stream)
{
    Written* written = static_cast<Written*>(stream);
    ++written->d_calls;
    written->d_lengths.push_back(length);
    // The length alone bounds the data; the writer does not look for a NUL.
    written->d_text.append(data, static_cast<std::size_t>(length));
    return -1;  // a failing writer: the result is ignored
}

// A service from a document; fails the test and gives null when refused.
qvlink_Service* deserialize(const std::string& text)
{
    // Starts as null and is returned even after a refusal. The ASSERT macros need a function
    // returning void, so this one only records the failure, and callers must check for null before
    // using the service.
    qvlink_Service* service = nullptr;
    const int rc = qvlink_TestUtil_deserializeService(text.data(), text.size(), &service);
    EXPECT_EQ(0, rc) << qvlink_getLastErrorDescription(rc);
    return service;
}

// Expects exactly one writer call, so it is meant for services that can be written; the refusals
// are tested against the C function directly.
std::string serialize(const qvlink_Service* service)
{
    Written written;
    EXPECT_EQ(0, qvlink_TestUtil_serializeService(&recordingWriter, &written, service));
    EXPECT_EQ(1, written.d_calls);
    return written.d_text;
}

// A document of one definition holding the given service elements.
std::string document(const std::string& services, const std::string& schema = "<schema/>")
{
    // The services come first and the schema after them, inside a definition named "d" of version
    // "1". The default schema is empty, which is enough for services that name no types.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
           "<ServiceDefinition name=\"d\" version=\"1\">" +
           services + schema + "</ServiceDefinition>";
}

TEST(TestUtilSerializeTest, TheRealisticGoldenRoundTripsByteForByte)
{
    const std::string text = golden();
    ASSERT_FALSE(text.empty());
    qvlink_Service* service = deserialize(text);
    // Stops the test here, since everything below uses the service.
    ASSERT_NE(service, nullptr);

    Written written;
    EXPECT_EQ(0, qvlink_TestUtil_serializeService(&recordingWriter, &written, service));
    // One call with the whole text; its length counts no NUL.
    EXPECT_EQ(1, written.d_calls);
    ASSERT_EQ(1u, written.d_lengths.size());
    EXPECT_EQ(static_cast<int>(text.size()), written.d_lengths[0]);
    EXPECT_EQ(text, written.d_text);

    // The written text read back gives the same text again.
    qvlink_Service* again = deserialize(written.d_text);
    ASSERT_NE(again, nullptr);
    // Shows that writing is stable: a service read from written text gives that same text, so
    // nothing is lost or reordered on the second pass.
    EXPECT_EQ(text, serialize(again));

    // Each deserialize call hands its caller one reference, so both services are released
    // separately.
    qvlink_Service_release(again);
    qvlink_Service_release(service);
}

// The names ElementTree reads from the golden's first service: the
// service's name, its operations in order and its events (sorted: the
// service keeps events in an order of its own).
std::string goldenNames()
{
    // Gives three lines: the name, the operations joined by spaces and the sorted events. Python's
    // print ends each with a newline, which the comparison must also add. The path is pasted into
    // a single-quoted Python literal, so it must hold no quote or backslash.
    return testing_support::runPython(
        "import xml.etree.ElementTree as ET\n"
        "service = ET.parse('" + goldenPath() + "').getroot().find('service')\n"
        "print(service.get('name'))\n"
        "print(' '.join(o.get('name') for o in service.findall('operation')))\n"
        "print(' '.join(sorted(e.get('name') for e in service.findall('event'))))\n");
}

TEST(TestUtilDeserializeTest, TheTestServiceHasTheDocumentsNamesOperationsAndEvents)
{
    const std::string expected = goldenNames();
    ASSERT_FALSE(expected.empty());
    qvlink_Service* service = deserialize(golden());
    ASSERT_NE(service, nullptr);

    std::string operations;
    // Operations are joined in index order without sorting, so their order in the document is part
    // of what is compared.
    for (int i = 0; i < qvlink_Service_numOperations(service); ++i) {
        qvlink_Operation* operation = nullptr;
        ASSERT_EQ(0, qvlink_Service_getOperationAt(service, &operation, std::size_t(i)));
        operations += (i ? " " : "") + std::string(qvlink_Operation_name(operation));
    }
    std::vector<std::string> events;
    for (int i = 0; i < qvlink_Service_numEventDefinitions(service); ++i) {
        qvlink_SchemaElementDefinition* definition = nullptr;
        ASSERT_EQ(0, qvlink_Service_getEventDefinitionAt(service, &definition, std::size_t(i)));
        events.push_back(
            qvlink_Name_string(qvlink_SchemaElementDefinition_name(definition)));
    }
    // Puts the events in the same order as Python's sorted(), as the service's own order need not
    // be the document's.
    std::sort(events.begin(), events.end());
    std::string eventNames;
    for (const std::string& name : events) {
        eventNames += (eventNames.empty() ? "" : " ") + name;
    }
    // The service name is compared exactly as the document spells it. That works only while the
    // golden's name is in lower case, because the service's name is given in lower case, as
    // "//t/First" shows below.
    EXPECT_EQ(expected, std::string(qvlink_Service_name(service)) + "\n" + operations + "\n" +
                            eventNames + "\n");

    const ServiceImpl* impl = ServiceHandleUtil::serviceOf(service);
    EXPECT_TRUE(impl->isTestService());
    EXPECT_TRUE(impl->adminServiceHolder()) << "a test service has an admin holder of its own";
    // The caller's reference is the only one, so the single release below gives up the service.
    EXPECT_EQ(1, ServiceHandleUtil::numReferences(service));
    qvlink_Service_release(service);
}

TEST(TestUtilDeserializeTest, TwoServicesGiveTheFirst)
{
    const std::string text = document("<service name=\"//t/First\" version=\"1.0\"/>"
                                      "<service name=\"//t/second\" version=\"2.0\"/>");
    qvlink_Service* service = deserialize(text);
    ASSERT_NE(service, nullptr);
    // The name function gives the lower-case form, while the written document further down keeps
    // "//t/First" as it was read.
    EXPECT_STREQ("//t/first", qvlink_Service_name(service));
    EXPECT_TRUE(ServiceHandleUtil::serviceOf(service)->isTestService());
    // Its document holds only itself.
    const std::string written = serialize(service);
    EXPECT_NE(std::string::npos, written.find("name=\"//t/First\""));
    EXPECT_EQ(std::string::npos, written.find("//t/second"));
    qvlink_Service_release(service);
}

TEST(TestUtilDeserializeTest, RefusalsLeaveTheOutPointerAlone)
{
    struct Case {
        const char* what;
        std::string text;
        int code;
        const char* message;
    };
    // The cases follow the stages of reading: the text must decode, then hold a service, then give
    // a model that can be built. An error in a later service refuses the whole text even though
    // "//t/a" was read. The cut text ends inside the service tag: the declaration line takes 40
    // characters and the opening tag 40 more, so 90 leaves just "<service n".
    const Case cases[] = {
        {"empty", "", QVLINK_ERROR_ILLEGAL_ARG, "Failed to decode the input schema."},
        {"not XML", "this is no document", QVLINK_ERROR_ILLEGAL_ARG,
         "Failed to decode the input schema."},
        {"an error after a service was read",
         document("<service name=\"//t/a\"/><service name=\"//t/b\">"
                  "<operation name=\"o\" serviceId=\"x\"/></service>"),
         QVLINK_ERROR_ILLEGAL_ARG, "Failed to decode the input schema."},
        {"cut short", document("<service name=\"//t/a\"/>").substr(0, 90),
         QVLINK_ERROR_ILLEGAL_ARG, "Failed to decode the input schema."},
        {"no service", document(""), QVLINK_ERROR_ILLEGAL_ARG,
         "Service definition does not contain any services."},
        {"a model that cannot be built",
         document("<service name=\"//t/a\"><operation name=\"op\" serviceId=\"1\">"
                  "<request>Missing</request></operation></service>"),
         QVLINK_ERROR_INTERNAL_ERROR, "Failed to parse service definition."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An address that is neither null nor a real service and is never dereferenced, so storing
        // null on a refusal would be noticed as well as storing a service.
        qvlink_Service* const sentinel = reinterpret_cast<qvlink_Service*>(0x1);
        qvlink_Service* service = sentinel;
        // The empty case passes a non-null pointer with length 0, so it gets as far as the decoder
        // instead of the null check.
        EXPECT_EQ(c.code,
                  qvlink_TestUtil_deserializeService(c.text.data(), c.text.size(), &service));
        EXPECT_STREQ(c.message, qvlink_getLastErrorDescription(c.code));
        EXPECT_EQ(sentinel, service);
    }

    // Null text first, then the null out pointer.
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, qvlink_TestUtil_deserializeService(nullptr, 0, nullptr));
    EXPECT_STREQ("qvlink_TestUtil_deserializeService: Null Schema",
                 qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG));
    // "x" is no document either, yet the message is about the out pointer: that check comes before
    // any decoding.
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, qvlink_TestUtil_deserializeService("x", 1, nullptr));
    EXPECT_STREQ("qvlink_TestUtil_deserializeService: Null Service.",
                 qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG));
}

TEST(TestUtilSerializeTest, RefusalsComeInOrderAndCallNoWriter)
{
    qvlink_Service* service = deserialize(document("<service name=\"//t/a\"/>"));
    ASSERT_NE(service, nullptr);
    Written written;
    struct Case {
        qvlink_StreamWriter writer;
        void* stream;
        const qvlink_Service* service;
        const char* message;
    };
    // Each row shows which check comes first. With everything null the writer is named; with a
    // writer given but stream and service null, the stream is named; the service comes last.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "qvlink_TestUtil_serializeService: Null StreamWriter"},
        {nullptr, &written, service, "qvlink_TestUtil_serializeService: Null StreamWriter"},
        {&recordingWriter, nullptr, nullptr, "qvlink_TestUtil_serializeService: Null Stream"},
        {&recordingWriter, &written, nullptr, "qvlink_TestUtil_serializeService: Null Service."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG,
                  qvlink_TestUtil_serializeService(c.writer, c.stream, c.service));
        EXPECT_STREQ(c.message, qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG));
    }

    // A service that keeps no schema (one made for routing) cannot be
    // written.
    const auto bare = std::make_shared<ServiceImpl>("//t/bare", 7);
    EXPECT_EQ(QVLINK_ERROR_INTERNAL_ERROR,
              qvlink_TestUtil_serializeService(&recordingWriter, &written,
                                               ServiceHandleUtil::handleOf(bare.get())));
    EXPECT_STREQ("Failed to serialize service using XML encoder",
                 qvlink_getLastErrorDescription(QVLINK_ERROR_INTERNAL_ERROR));
    // The same Written went into the rows above and into the last call, so a count of 0 covers all
    // the refusals at once.
    EXPECT_EQ(0, written.d_calls);
    qvlink_Service_release(service);
}

TEST(TestUtilSerializeTest, AnEmptyDefinitionNameAndVersionAreWrittenAsEmptyAttributes)
{
    // This document has no XML declaration, which the reader accepts.
    qvlink_Service* service = deserialize(
        "<ServiceDefinition name=\"\" version=\"\"><service name=\"//t/a\"/><schema/>"
        "</ServiceDefinition>");
    ASSERT_NE(service, nullptr);
    const std::string text = serialize(service);
    // The attributes must be present with empty values, on an indented line of their own; leaving
    // them out would fail the search.
    EXPECT_NE(std::string::npos, text.find("\n    name=\"\" version=\"\">\n")) << text;
    // xmllint judges the document well-formed.
    char path[] = "/tmp/qv_testutil_XXXXXX";
    // mkstemp creates the file, so the name is reserved for this run. Only the name is needed, and
    // the descriptor is closed before the text is written through a stream.
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before xmllint reads it.
    std::ofstream(path, std::ios::binary) << text;
    // Starts as a failure, so a status that was never set cannot pass for success.
    int status = -1;
    // Standard error is joined to the output, so xmllint's complaints appear in the failure
    // message; --noout keeps the document itself out of it.
    const std::string output =
        testing_support::runCommand("xmllint --noout '" + std::string(path) + "' 2>&1", &status);
    ::unlink(path);
    EXPECT_EQ(0, status) << output;
    qvlink_Service_release(service);
}

TEST(TestUtilAdminMessageTest, DefinitionsByName)
{
    qvlink_SchemaElementDefinition* definition = nullptr;
    qvlink_Name* started = qvlink_Name_create("SessionStarted");
    ASSERT_EQ(0, qvlink_TestUtil_getAdminMessageDefinition(&definition, started));
    ASSERT_NE(definition, nullptr);
    // Compares handles, not texts: the definition's name is the very handle that
    // qvlink_Name_create gave for the same text.
    EXPECT_EQ(started, qvlink_SchemaElementDefinition_name(definition));
    // The same definition every time: the process has one admin service.
    qvlink_SchemaElementDefinition* again = nullptr;
    ASSERT_EQ(0, qvlink_TestUtil_getAdminMessageDefinition(&again, started));
    EXPECT_EQ(definition, again);

    qvlink_Name* other = qvlink_Name_create("NotAnAdminMessage");
    // A non-null start value shows that an unknown name sets the out pointer to null. This differs
    // from qvlink_TestUtil_deserializeService, which leaves its out pointer alone when it refuses.
    definition = reinterpret_cast<qvlink_SchemaElementDefinition*>(0x1);
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG,
              qvlink_TestUtil_getAdminMessageDefinition(&definition, other));
    EXPECT_EQ(nullptr, definition);
    EXPECT_STREQ("Invalid Message name.", qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG));

    // With both arguments null the name is the one reported, so it is checked before the out
    // pointer.
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG,
              qvlink_TestUtil_getAdminMessageDefinition(nullptr, nullptr));
    EXPECT_STREQ("qvlink_TestUtil_getAdminMessageDefinition: Null Message name.",
                 qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG));
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG,
              qvlink_TestUtil_getAdminMessageDefinition(nullptr, started));
    EXPECT_STREQ("qvlink_TestUtil_getAdminMessageDefinition: Null definition ptr.",
                 qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG));
    qvlink_Name_destroy(other);
    qvlink_Name_destroy(started);
}

// A test topic: "//test/testtopic" as its text, key and resolved topic
// string, no subscription topic string, id 0, the given service, and a
// creation count and active flag that follow the flag given (any non-zero
// value is active). Refusals store nothing in the out pointer.
TEST(TestUtilCreateTopicTest, TopicsFollowTheActiveFlagAndRefusalsStoreNothing)
{
    qvlink_Service* service = deserialize(document("<service name=\"//t/s\" version=\"1\"/>"));
    ASSERT_NE(service, nullptr);
    // Held weakly so that the test does not become another owner of the service; lock() below
    // gives the owner to compare with the topic's.
    const std::weak_ptr<ServiceImpl> serviceOwner =
        ServiceHandleUtil::serviceOf(service)->weak_from_this();

    struct Case {
        int isActive;
        int createCount;
        bool active;
    };
    // The rows are the flag passed, the creation count and the active state. A flag of -7 gives a
    // count of 1, so the count is not the flag's own value.
    for (const Case& c : {Case{0, 0, false}, Case{1, 1, true}, Case{-7, 1, true}}) {
        SCOPED_TRACE(c.isActive);
        qvlink_Topic* handle = nullptr;
        ASSERT_EQ(0, qvlink_TestUtil_createTopic(&handle, service, c.isActive));
        ASSERT_NE(handle, nullptr);
        // From here the test looks at the implementation behind the handle. The pointer owns
        // nothing, so it must not be used once the handle's reference is released.
        TopicImpl* topic = objectOf<TopicImpl>(handle);
        EXPECT_EQ(c.createCount, topic->createCount());
        EXPECT_EQ(c.active, topic->isActive());
        ASSERT_TRUE(topic->topicString());
        EXPECT_EQ("//test/testtopic", *topic->topicString());
        ASSERT_TRUE(topic->key());
        EXPECT_EQ("//test/testtopic", *topic->key());
        ASSERT_TRUE(topic->resolvedTopic());
        EXPECT_EQ("//test/testtopic", *topic->resolvedTopic());
        EXPECT_FALSE(topic->subscriptionTopicString());
        EXPECT_EQ(0, topic->id());
        EXPECT_EQ(0u, topic->sequenceNumber());
        EXPECT_FALSE(topic->isControlTopic());
        EXPECT_EQ(serviceOwner.lock(), topic->service());
        // The handle's one reference keeps the topic; dropping it frees it.
        const std::weak_ptr<TopicImpl> kept = SharedHandle::sharedOf(topic);
        EXPECT_FALSE(kept.expired());
        // Drops the reference that createTopic gave the caller. If anything else still owned the
        // topic, kept would not expire.
        objectOf<SharedHandle>(handle)->releaseReference();
        EXPECT_TRUE(kept.expired());
    }

    // The made-up address is only compared, never followed; it shows that a refused call does not
    // even store null.
    qvlink_Topic* untouched = reinterpret_cast<qvlink_Topic*>(0x1);
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, qvlink_TestUtil_createTopic(&untouched, nullptr, 1));
    EXPECT_STREQ("qvlink_TestUtil_createTopic: Null Service.",
                 qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG));
    EXPECT_EQ(reinterpret_cast<qvlink_Topic*>(0x1), untouched);
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, qvlink_TestUtil_createTopic(nullptr, service, 1));
    EXPECT_STREQ("qvlink_TestUtil_createTopic: Null Topic.",
                 qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG));
    qvlink_Service_release(service);
}


// Test messages and the text that fills them, through the C functions.
struct TestMessages {
    // Both events name their types in the schema. "M" has a nested sequence "s" holding "v", an
    // integer "i" and a string "t"; "D" has one Decimal element, there for the refusal of
    // unsupported types. Every element is optional, so a message may be appended before anything
    // is filled in.
    qvlink_Service* service = deserialize(document(
        "<service name=\"//t/m\" version=\"1\">"
        "<event name=\"M\" eventType=\"M\"><eventId>1</eventId></event>"
        "<event name=\"D\" eventType=\"D\"><eventId>2</eventId></event></service>",
        "<schema name=\"s\" version=\"1\">"
        "<sequenceType name=\"S\"><element name=\"v\" type=\"Int32\" minOccurs=\"0\" "
        "maxOccurs=\"1\"/></sequenceType>"
        "<sequenceType name=\"M\"><element name=\"s\" type=\"S\" minOccurs=\"0\" "
        "maxOccurs=\"1\"/><element name=\"i\" type=\"Int32\" minOccurs=\"0\" "
        "maxOccurs=\"1\"/><element name=\"t\" type=\"String\" minOccurs=\"0\" "
        "maxOccurs=\"1\"/></sequenceType>"
        "<sequenceType name=\"D\"><element name=\"x\" type=\"Decimal\" minOccurs=\"0\" "
        "maxOccurs=\"1\"/></sequenceType></schema>"));
    qvlink_Event* event = nullptr;
    qvlink_MessageProperties* properties = nullptr;

    // The service is already made by its member initializer when this runs. Failures are only
    // recorded, since a constructor cannot use the ASSERT macros.
    TestMessages()
    {
        EXPECT_EQ(0, qvlink_TestUtil_createEvent(&event, 1));
        EXPECT_EQ(0, qvlink_MessageProperties_create(&properties));
    }
    // Releases in the reverse of the order made, with the service last. A formatter is not held
    // here, so a test that gets one destroys it before this runs.
    ~TestMessages()
    {
        qvlink_MessageProperties_destroy(properties);
        qvlink_Event_release(event);
        qvlink_Service_release(service);
    }
    // The tests do not release the definition and use it only while this object keeps the service.
    // An unknown name records a failure and gives null.
    qvlink_SchemaElementDefinition* definition(const char* name) const
    {
        qvlink_SchemaElementDefinition* result = nullptr;
        EXPECT_EQ(0, qvlink_Service_getEventDefinition(service, &result, name, nullptr));
        return result;
    }
    WritableGenericEvent& testEvent() const
    {
        // A cast to a reference throws std::bad_cast when the event is of another class, so a
        // wrong event fails the test instead of giving a null to follow.
        return dynamic_cast<WritableGenericEvent&>(*objectOf<EventImpl>(event));
    }
};

// Reads the stored error text without needing its code, which suits the call below that returns 6.
// Each refusal replaces the text, so read it before making another call that may fail.
std::string lastErrorText()
{
    return ErrorUtil::errorInfo()->text;
}

TEST(TestUtilAppendMessageTest, RefusalsInTheirOrderAppendNothing)
{
    TestMessages m;
    qvlink_SchemaElementDefinition* message = m.definition("M");
    qvlink_MessageFormatter* formatter = nullptr;
    struct Row {
        qvlink_MessageFormatter** out;
        qvlink_Event* event;
        qvlink_SchemaElementDefinition* definition;
        qvlink_MessageProperties* properties;
        const char* text;
    };
    // Each row supplies one more argument than the check before it needs, which fixes the order:
    // event, formatter, definition, properties. The last row passes all four, and only then is the
    // definition's content looked at and its Decimal element refused.
    const Row rows[] = {
        {nullptr, nullptr, nullptr, nullptr, "qvlink_TestUtil_appendMessage: Null Event."},
        {nullptr, m.event, nullptr, nullptr,
         "qvlink_TestUtil_appendMessage: Null Message Formatter."},
        {&formatter, m.event, nullptr, nullptr,
         "qvlink_TestUtil_appendMessage: Null Message Schema."},
        {&formatter, m.event, message, nullptr,
         "qvlink_TestUtil_appendMessage: Null Message Properties."},
        {&formatter, m.event, m.definition("D"), m.properties,
         "Unsupported type found in schema: DECIMAL"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG,
                  qvlink_TestUtil_appendMessage(row.out, row.event, row.definition,
                                                row.properties));
        EXPECT_EQ(row.text, lastErrorText());
    }
    // One check after the loop is enough: formatter was the out pointer of the later rows, and a
    // single store or append by any of them would remain visible here.
    EXPECT_EQ(nullptr, formatter);
    EXPECT_EQ(0u, m.testEvent().numMessages());

    qvlink_Event* publish = nullptr;
    // A publish event made by the service is valid in itself, so the refusal can only come from
    // its not being a test event. The other arguments are the ones that would be accepted for
    // m.event.
    ASSERT_EQ(0, qvlink_Service_createPublishEvent(m.service, &publish));
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG,
              qvlink_TestUtil_appendMessage(&formatter, publish, message, m.properties));
    EXPECT_EQ("Attempting to append a test message to a non-test event.", lastErrorText());
    EXPECT_EQ(nullptr, formatter);
    qvlink_Event_release(publish);
}

TEST(TestUtilAppendMessageTest, TextFillsTheAppendedMessage)
{
    TestMessages m;
    qvlink_MessageFormatter* formatter = nullptr;
    ASSERT_EQ(0, qvlink_TestUtil_appendMessage(&formatter, m.event, m.definition("M"),
                                               m.properties));
    ASSERT_NE(nullptr, formatter);
    // The message is in the event as soon as it is appended, before any text fills it.
    ASSERT_EQ(1u, m.testEvent().numMessages());

    // Both arguments are null and the formatter is named, so it is checked before the text. The
    // XML function is given a real formatter to reach its check of the text.
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, qvlink_MessageFormatter_FormatMessageJson(nullptr, nullptr));
    EXPECT_EQ("qvlink_MessageFormatter_FormatMessageJson: Null formatter.", lastErrorText());
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, qvlink_MessageFormatter_FormatMessageXml(formatter, nullptr));
    EXPECT_EQ("qvlink_MessageFormatter_FormatMessageXml: Null Message.", lastErrorText());

    // Sets all three elements of "M" in one call. Neither refused call above has touched the
    // message, so this is its first filling.
    ASSERT_EQ(0, qvlink_MessageFormatter_FormatMessageJson(
                     formatter, "{\"s\":{\"v\":3},\"i\":5,\"t\":\"x\"}"));
    // Reads the message inside the event, not the formatter, so the values below show that the
    // text reached the message itself. The shared pointer keeps the root element for the later
    // reads.
    const std::shared_ptr<FieldImpl> root = m.testEvent().lastMessage()->element();
    FieldImpl* field = nullptr;
    std::int32_t value = 0;
    ASSERT_EQ(0, root->getElement(&field, Name("i")));
    ASSERT_EQ(0, field->getValueAsInt32(&value, 0));
    EXPECT_EQ(5, value);
    // The nested value takes two steps: the element "s" from the root, then "v" from inside it.
    // value goes from 5 to 3 here, so a read that stored nothing would be noticed.
    FieldImpl* nested = nullptr;
    ASSERT_EQ(0, root->getElement(&field, Name("s")));
    ASSERT_EQ(0, field->getElement(&nested, Name("v")));
    ASSERT_EQ(0, nested->getValueAsInt32(&value, 0));
    EXPECT_EQ(3, value);

    // Filled a second time, the message refuses its first element again:
    // the replay stops there with the message's text and sets nothing.
    EXPECT_EQ(6, qvlink_MessageFormatter_FormatMessageXml(formatter, "<m><i>9</i></m>"));
    EXPECT_EQ("Name 's' already set in current element.", lastErrorText());
    // value still holds 3 from the nested read, so the 5 must be read afresh; it is the JSON's
    // value, not the 9 of the refused XML.
    ASSERT_EQ(0, root->getElement(&field, Name("i")));
    ASSERT_EQ(0, field->getValueAsInt32(&value, 0));
    EXPECT_EQ(5, value);
    // Destroyed before m goes out of scope and releases the event that the formatter's message
    // belongs to.
    qvlink_MessageFormatter_destroy(formatter);
}

}  // namespace
}  // namespace qvlink::testUtilFunctionsTest
