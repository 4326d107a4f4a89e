// The operations each writable event kind refuses: 0x10009, the text
// "'<operation>' is not supported for <kind> events" in the last-error
// record and at INFO under the kind's category; the refused call leaves
// the event's messages as they were.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/elements/messageproperties.h"
#include "src/messagebuilding/outresponseeventimpl.h"
#include "src/messagebuilding/writablecontributionevent.h"
#include "src/messagebuilding/writablegenericevent.h"
#include "src/services/serviceimpl.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "tests/src/messagebuilding/servicedocumenttestutil.h"

namespace qvlink::writableEventRefusalsTest {

using serviceDocumentTestUtil::makeService;
using serviceDocumentTestUtil::makeTopic;
using Service = std::shared_ptr<ServiceImpl>;

// An event of one kind holding one message.
using Factory = std::function<std::shared_ptr<WritableEvent>(const Service&)>;

std::shared_ptr<WritableEvent> contributionEvent(const Service& service)
{
    auto event = std::make_shared<WritableContributionEvent>(service);
    EXPECT_EQ(0, event->appendMessage(makeTopic(service, "//ns/svc/t"), Name("Quote"), {}));
    return event;
}

std::shared_ptr<WritableEvent> responseEvent(const Service& service)
{
    auto event = std::make_shared<OutResponseEventImpl>(CorrelationId(4), service, false);
    EXPECT_EQ(0, event->setResponseMessage(Name("Quote")));
    return event;
}

std::shared_ptr<WritableEvent> testEvent(const Service& service)
{
    auto event = std::make_shared<WritableGenericEvent>(8);
    EXPECT_EQ(0, event->appendTestMessage(service->eventDefinition(Name("Tick")),
                                          MessageProperties()));
    return event;
}

using Call = std::function<int(WritableEvent&, const Service&)>;

int appendMessage(WritableEvent& event, const Service& service)
{
    return event.appendMessage(makeTopic(service, "//ns/svc/t"), Name("Quote"), std::nullopt);
}

int appendRecapMessage(WritableEvent& event, const Service& service)
{
    return event.appendRecapMessage(makeTopic(service, "//ns/svc/t"), CorrelationId(), 0,
                                    std::nullopt, std::nullopt);
}

int setResponseMessage(WritableEvent& event, const Service&)
{
    return event.setResponseMessage(Name("Quote"));
}

struct Case {
    const char* d_category;
    Factory d_factory;
    Call d_call;
    std::string d_text;
};

TEST(WritableEventRefusalsTest, UnsupportedOperationsPerKind)
{
    const Case k_CASES[] = {
        {"qvlink.WritableContributionEvent", contributionEvent, setResponseMessage,
         "'setResponseMessage' is not supported for contribution events"},
        {"qvlink.OutResponseEventImpl", responseEvent, appendMessage,
         "'appendMessage' is not supported for response events"},
        {"qvlink.OutResponseEventImpl", responseEvent, appendRecapMessage,
         "'appendRecapMessage' is not supported for response events"},
        {"qvlink.WritableGenericEvent", testEvent, appendMessage,
         "'appendMessage' is not supported for test events"},
        {"qvlink.WritableGenericEvent", testEvent, appendRecapMessage,
         "'appendRecapMessage' is not supported for test events"},
        {"qvlink.WritableGenericEvent", testEvent, setResponseMessage,
         "'setResponseMessage' is not supported for test events"},
    };
    testing_support::runInChild([&k_CASES] {
        for (const Case& c : k_CASES) {
            const Service service = makeService();
            ASSERT_TRUE(service) << c.d_text;
            const std::shared_ptr<WritableEvent> event = c.d_factory(service);
            ASSERT_EQ(1u, event->numMessages()) << c.d_text;
            const std::shared_ptr<PublishMessageInfo> last = event->lastMessage();
            testing_support::LogCapture capture;
            EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE, c.d_call(*event, service)) << c.d_text;
            EXPECT_EQ(c.d_text, qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_STATE));
            EXPECT_EQ(std::vector<std::string>{"INFO " + c.d_text},
                      capture.observer().namedMessagesOf(c.d_category));
            EXPECT_EQ(1u, capture.observer().records().size()) << c.d_text;
            EXPECT_EQ(1u, event->numMessages()) << c.d_text;
            EXPECT_EQ(last, event->lastMessage()) << c.d_text;
        }
    });
}

}  // namespace qvlink::writableEventRefusalsTest
