#ifndef TESTS_SRC_MESSAGEBUILDING_SERVICEDOCUMENTTESTUTIL_H
#define TESTS_SRC_MESSAGEBUILDING_SERVICEDOCUMENTTESTUTIL_H

// Services and topics for the tests of the contribution, response and test
// events: a contribution service "//ns/svc" whose operations take an
// "events" array of items with a "TOPIC" string, a second service
// "//ns/other", and topics whose resolved topic string names either.

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "include/qvlink/qvlink.h"
#include "src/messagebuilding/topicimpl.h"
#include "src/services/serviceimpl.h"
#include "src/services/testutil.h"

namespace qvlink::serviceDocumentTestUtil {

// `recaps` adds the unsolicited (10000, named like the operation "Quote")
// and solicited (9999) recap events.
inline std::string serviceDocument(const std::string& name, bool recaps)
{
    const std::string recapEvents =
        recaps ? "<event name=\"Quote\" eventType=\"Item\"><eventId>10000</eventId></event>"
                 "<event name=\"Solicited\" eventType=\"Item\"><eventId>9999</eventId></event>"
               : "";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
           "<ServiceDefinition name=\"d\" version=\"1\">"
           "<service name=\"" +
           name +
           "\" version=\"1.0.0\">"
           "<operation name=\"Quote\" serviceId=\"1\">"
           "<request>Contribution</request><response>Ack</response></operation>"
           "<operation name=\"Trade\" serviceId=\"2\">"
           "<request>Contribution</request><response>Ack</response></operation>"
           "<operation name=\"Silent\" serviceId=\"3\">"
           "<request>Contribution</request></operation>"
           "<event name=\"Tick\" eventType=\"Item\"><eventId>1</eventId></event>" +
           recapEvents +
           "<publisherType>contribution</publisherType>"
           "</service>"
           "<schema name=\"s\" version=\"1\">"
           "<sequenceType name=\"Item\">"
           "<element name=\"TOPIC\" type=\"String\" minOccurs=\"0\" maxOccurs=\"1\"/>"
           "<element name=\"price\" type=\"Float64\" minOccurs=\"0\" maxOccurs=\"1\"/>"
           "</sequenceType>"
           "<sequenceType name=\"Contribution\">"
           "<element name=\"events\" type=\"Item\" minOccurs=\"0\" maxOccurs=\"unbounded\"/>"
           "</sequenceType>"
           "<sequenceType name=\"Ack\">"
           "<element name=\"status\" type=\"Int32\" minOccurs=\"0\" maxOccurs=\"1\"/>"
           "</sequenceType>"
           "</schema></ServiceDefinition>";
}

// The service of `serviceDocument`; fails the test and gives null when the
// document is refused.
inline std::shared_ptr<ServiceImpl> makeService(const std::string& name = "//ns/svc",
                                                bool recaps = true)
{
    const std::string text = serviceDocument(name, recaps);
    std::shared_ptr<ServiceImpl> service;
    const int rc = TestUtil::deserializeService(&service, text.data(), text.size());
    EXPECT_EQ(0, rc) << qvlink_getLastErrorDescription(rc);
    return service;
}

// A topic "t" whose resolved topic string is `resolved` (none when empty).
inline std::shared_ptr<TopicImpl> makeTopic(const std::shared_ptr<ServiceImpl>& service,
                                            const std::string& resolved, std::int64_t id = -1)
{
    auto text = std::make_shared<const std::string>("t");
    auto topic = std::make_shared<TopicImpl>(text, text, id, service);
    if (!resolved.empty()) {
        topic->setResolvedTopic(std::make_shared<const std::string>(resolved));
    }
    return topic;
}

}  // namespace qvlink::serviceDocumentTestUtil

#endif
