// The admin-message element setters the provider's managers share: a
// string (also given as a literal, which must not turn into a boolean) or a
// boolean set by name, and the ERROR under the caller's category when the
// message's schema has no such element or it does not take the value.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/log.h"
#include "src/common/correlationid.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/provider/providermessageutil.h"
#include "src/services/serviceimpl.h"
#include "src/services/testutil.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"

namespace qvlink::providerMessageUtilTest {

// A message of the event "Notice": "topic" (String), "isSolicited"
// (Boolean), "count" (Int32); the service its definition lives in is kept
// for the test's life.
struct Notice {
    std::shared_ptr<ServiceImpl> d_service;
    std::shared_ptr<MessageImpl> d_message;

    Notice()
    {
        static const std::string k_DOCUMENT =
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
            "<ServiceDefinition name=\"d\" version=\"1\">"
            "<service name=\"//ns/svc\" version=\"1.0.0\">"
            "<event name=\"Notice\" eventType=\"NoticeType\"><eventId>1</eventId></event>"
            "</service>"
            "<schema name=\"s\" version=\"1\">"
            "<sequenceType name=\"NoticeType\">"
            "<element name=\"topic\" type=\"String\" minOccurs=\"0\" maxOccurs=\"1\"/>"
            "<element name=\"isSolicited\" type=\"Boolean\" minOccurs=\"0\" maxOccurs=\"1\"/>"
            "<element name=\"count\" type=\"Int32\" minOccurs=\"0\" maxOccurs=\"1\"/>"
            "</sequenceType>"
            "</schema></ServiceDefinition>";
        EXPECT_EQ(0, TestUtil::deserializeService(&d_service, k_DOCUMENT.data(),
                                                  k_DOCUMENT.size()));
        const SchemaFieldDefImpl* definition =
            d_service ? d_service->eventDefinition(Name("Notice")) : nullptr;
        EXPECT_NE(nullptr, definition);
        if (definition) {
            d_message = createMessageImpl(std::make_shared<FieldImpl>(definition, false, nullptr),
                                          CorrelationId());
        }
    }
};

FieldImpl* elementOf(MessageImpl& message, const char* name)
{
    FieldImpl* element = nullptr;
    EXPECT_EQ(0, message.fieldImpl()->getElement(&element, Name(name))) << name;
    return element;
}

TEST(ProviderMessageUtilTest, SetsStringAndBooleanElementsByName)
{
    const foundation::ComponentCategoryHolder logger("qvlink.ProviderMessageUtilTest");
    const Notice notice;
    ASSERT_TRUE(notice.d_message);
    MessageImpl* const message = notice.d_message.get();

    // A literal: the string overload, not a boolean.
    ProviderMessageUtil::setStringElement(logger, *message, "topic", "//ns/svc/IBM");
    ProviderMessageUtil::setBoolElement(logger, *message, "isSolicited", true);

    const char* text = nullptr;
    std::size_t length = 0;
    ASSERT_EQ(0, elementOf(*message, "topic")->getValueAsString(&text, &length, 0));
    EXPECT_EQ("//ns/svc/IBM", std::string(text, length));
    bool flag = false;
    ASSERT_EQ(0, elementOf(*message, "isSolicited")->getValueAsBool(&flag, 0));
    EXPECT_TRUE(flag);

    ProviderMessageUtil::setBoolElement(logger, *message, "isSolicited", false);
    ASSERT_EQ(0, elementOf(*message, "isSolicited")->getValueAsBool(&flag, 0));
    EXPECT_FALSE(flag);
}

TEST(ProviderMessageUtilTest, AnElementTheSchemaLacksOrThatRefusesTheValueIsLogged)
{
    testing_support::runInChild([] {
        const Notice notice;
        ASSERT_TRUE(notice.d_message);
        MessageImpl* const message = notice.d_message.get();
        testing_support::LogCapture capture;
        // Bound to a category of the capture's logger manager.
        const foundation::ComponentCategoryHolder logger("qvlink.ProviderMessageUtilTest");
        ProviderMessageUtil::setStringElement(logger, *message, "reason", "gone");
        ProviderMessageUtil::setBoolElement(logger, *message, "isForced", true);
        // "count" is there but takes no text that is not a number.
        ProviderMessageUtil::setStringElement(logger, *message, "count", "many");
        ProviderMessageUtil::setStringElement(logger, *message, "topic", "kept");
        EXPECT_EQ((std::vector<std::string>{
                      "ERROR Notice schema does not contain 'reason' field",
                      "ERROR Notice schema does not contain 'isForced' field",
                      "ERROR Notice schema does not contain 'count' field",
                  }),
                  capture.observer().namedMessagesOf("qvlink.ProviderMessageUtilTest"));
    });
}

}  // namespace qvlink::providerMessageUtilTest
