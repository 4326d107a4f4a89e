/*
 * Drives a response manager end to end without a network. A test feeds requests in through
 * ResponseFixture, whose manager publishes events to the fake publisher and sends through
 * SyncProxy. The correlation id read from a published REQUEST event is what ties a response built
 * here to its request. takeEvents, takeLogs and the proxy's take each hand over what has gathered
 * since their last call, so a test can check one step at a time. The free functions at the end
 * fill in response elements and read message elements back as text.
 */
#ifndef TESTS_SRC_PROVIDER_RESPONSEMANAGERFIXTURES_H
#define TESTS_SRC_PROVIDER_RESPONSEMANAGERFIXTURES_H

// A response manager over the subscriber manager's fakes ("//ns/svc"
// registered with service id 120 and the operations ReferenceDataRequest
// (101) and UserEntitlementsAuthorization; "//ns/other" loaded but not
// registered), a proxy that records every synchronous frame and answers
// with scripted results, and helpers that make requests and responses.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blobutil.h"
#include "groups/api/wire/messageprolog.h"
#include "src/common/correlationid.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/simpleevent.h"
#include "src/messagebuilding/outresponseeventimpl.h"
#include "src/provider/responsemanager.h"
#include "src/services/serviceimpl.h"
#include "testing/stubplatformproxy.h"
#include "tests/src/provider/subscribermanagerfixtures.h"

namespace qvlink::responseManagerTest {

// Holds copies rather than references, so a frame stays readable after the sender's prolog and
// blob are gone.
struct SentFrame {
    api::MessageProlog prolog;
    std::string prologBytes;
    std::string payload;
    ConnectionContext connection = ConnectionContext::invalidContext();
};

// One mutex guards all the state, because a test may script, open the gate or take frames while
// another thread is inside a send.
class SyncProxy : public testing_support::StubPlatformProxy {
  public:
    // Runs in two locked phases with the copying between them unlocked. Entry is counted before
    // the gate, so waitEntered can see a send that is still held; the frame is stored only after
    // the gate. With a closed gate the call blocks without a time limit, so it has to run on a
    // different thread from the one that will open the gate.
    int sendMessageSync(const api::MessageProlog& prolog, const foundation::Blob& payload,
                        const ConnectionContext& connection) override
    {
        {
            std::unique_lock<std::mutex> lock(d_mutex);
            ++d_entered;
            // Wakes waitEntered, which sleeps on the same condition variable as the held senders.
            // Since the two kinds of waiter test different predicates, notify_all is needed:
            // notify_one could wake the wrong one.
            d_gateChanged.notify_all();
            // A closed gate holds the sender, as a peer that stopped
            // reading holds a blocking write.
            d_gateChanged.wait(lock, [this] { return d_gateOpen; });
        }
        SentFrame frame;
        frame.prolog = prolog;
        frame.prologBytes.assign(reinterpret_cast<const char*>(prolog.data()),
                                 static_cast<std::size_t>(prolog.numBytes()));
        frame.payload.resize(static_cast<std::size_t>(payload.dataLength()));
        // An empty payload skips the copy and is recorded as an empty string.
        if (!frame.payload.empty()) {
            foundation::BlobUtil::copy(frame.payload.data(), payload, 0, payload.dataLength());
        }
        frame.connection = connection;
        std::lock_guard<std::mutex> guard(d_mutex);
        // The frame is stored before the result is chosen, so a send scripted to fail still shows
        // up in take().
        d_frames.push_back(std::move(frame));
        // Success is the default once the script runs out. After script({5, 0}) the sends return
        // 5, then 0, then 0 for each later one.
        if (d_results.empty()) {
            return 0;
        }
        const int result = d_results.front();
        d_results.pop_front();
        return result;
    }

    // Appends to results not yet used; it does not replace them.
    void script(const std::vector<int>& results)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_results.insert(d_results.end(), results.begin(), results.end());
    }

    // Closing the gate affects sends that reach it later, while opening releases those already
    // held. A test that closes it must open it again before joining the sending thread.
    void setGate(bool open)
    {
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            d_gateOpen = open;
        }
        d_gateChanged.notify_all();
    }

    // Waits (at most 10 seconds) until `count` sends have entered; true
    // when they have.
    bool waitEntered(int count)
    {
        std::unique_lock<std::mutex> lock(d_mutex);
        // The count runs from construction and neither take() nor setGate() resets it. After two
        // finished sends, waiting for a third held one needs waitEntered(3), not waitEntered(1).
        return d_gateChanged.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return d_entered >= count; });
    }

    std::vector<SentFrame> take()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        std::vector<SentFrame> result(d_frames.begin(), d_frames.end());
        // Clears the frames only; scripted results and the entry count stay.
        d_frames.clear();
        return result;
    }

  private:
    std::mutex d_mutex;
    std::condition_variable d_gateChanged;
    bool d_gateOpen = true;
    int d_entered = 0;
    std::deque<int> d_results;
    std::vector<SentFrame> d_frames;
};

constexpr std::uint32_t k_SERVICE_CODE = 120;

inline ContextIds wordsToBytes(const std::vector<std::uint32_t>& words)
{
    return subscriberManagerTest::Fixture::bytesOf(words);
}

// Gives sixteen consecutive byte values starting at the seed, so different seeds give different
// ids and equal seeds equal ones. guidOf(1) holds 1 to 16; the cast wraps past 255, so guidOf(250)
// runs 250 to 255 and then 0 to 9.
inline RequestGuid guidOf(unsigned char seed)
{
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i) {
        bytes[i] = static_cast<unsigned char>(seed + i);
    }
    return RequestGuid(bytes);
}

struct ResponseFixture {
    subscriberManagerTest::Fixture f;
    std::shared_ptr<SyncProxy> d_proxy = std::make_shared<SyncProxy>();
    // Declared before d_manager, so that it is destroyed after the fixture's reference to the
    // manager: the manager's collaborators hold only a raw pointer to it.
    foundation::PooledBlobBufferFactory d_buffers{256};
    std::shared_ptr<ResponseManager> d_manager;
    std::string d_category;
    // Number of published events already returned by takeEvents.
    std::size_t d_seen = 0;

    ResponseFixture()
    {
        f.d_services->getService("//ns/other")->setIsRegistered(false);
        f.d_service->setAdminServiceHolder(f.d_admin);
        // The service manager, admin holder, publisher and deferred requests are the ones in `f`,
        // so a test sets up and observes the manager through them. Only the proxy and the buffer
        // factory belong to this fixture.
        ProviderCollaborators collaborators;
        collaborators.d_serviceManager = f.d_services;
        collaborators.d_instanceNumber = f.d_instance;
        collaborators.d_platformProxy = d_proxy;
        collaborators.d_adminServiceHolder = f.d_admin;
        collaborators.d_eventPublisher = f.d_publisher;
        collaborators.d_deferredRequestManager = f.d_deferred;
        collaborators.d_blobBufferFactory_p = &d_buffers;
        d_manager = std::make_shared<ResponseManager>(collaborators);
        // Has to match the category the manager logs under, instance number included, or takeLogs
        // finds nothing. Instance 3 gives "qvlink.responsemanager.{3}".
        d_category = "qvlink.responsemanager.{" + std::to_string(f.d_instance) + "}";
    }

    // The manager's log lines as "<severity number> <message>", taken;
    // the attributes printed after the message (" { ... } ") are dropped
    // unless `withAttributes`.
    std::vector<std::string> takeLogs(bool withAttributes = false)
    {
        std::vector<std::string> result;
        for (const auto& record : providerTestUtil::providerLogs().records()) {
            if (record.d_category == d_category) {
                std::string message = record.d_message;
                // Searches from the end so that braces within the message survive: "sent { a } {
                // b=1 } " becomes "sent { a }". The check for a closing "} " keeps a message that
                // merely contains " { " whole.
                const std::size_t attributes = message.rfind(" { ");
                if (!withAttributes && attributes != std::string::npos &&
                    message.size() >= 2 && message.compare(message.size() - 2, 2, "} ") == 0) {
                    message.erase(attributes);
                }
                result.push_back(std::to_string(record.d_severity) + " " + message);
            }
        }
        // Names no category, unlike the filter above, so read any other category's records before
        // calling this.
        providerTestUtil::providerLogs().take();
        return result;
    }

    // Events published since the last call.
    std::vector<std::shared_ptr<EventImpl>> takeEvents()
    {
        // Works by position in the publisher's list, which must therefore not shrink between
        // calls. With 2 events seen and 5 now present, those at indexes 2, 3 and 4 are returned.
        const auto events = f.d_publisher->events();
        std::vector<std::shared_ptr<EventImpl>> result(
            events.begin() + static_cast<std::ptrdiff_t>(d_seen), events.end());
        d_seen = events.size();
        return result;
    }

    // Requests made with the defaults share guidOf(1) and one connection; pass another guid when a
    // test needs requests told apart by it.
    void permissionRequest(const std::vector<std::string>& topics,
                           const std::vector<std::uint32_t>& words,
                           const std::optional<RequestGuid>& guid = guidOf(1),
                           const ConnectionContext& connection = subscriberManagerTest::k_A,
                           std::uint32_t serviceCode = k_SERVICE_CODE,
                           const ResolveIdentity& identity = ResolveIdentity())
    {
        api::protocol::ResolveRequest request;
        for (const std::string& topic : topics) {
            request.topicStringList().push_back(api::String(topic.c_str()));
        }
        d_manager->handlePermissionRequest(request, identity, RequestCredentials(), serviceCode,
                                           wordsToBytes(words), guid, connection);
    }

    // The name must be an operation of the service, as the lookup result is dereferenced directly.
    const ServiceImplOperation& operation(const char* name = "ReferenceDataRequest")
    {
        return *f.d_service->findOperation(Name(name));
    }

    // The request element is built from the operation's request definition with no values set, and
    // the operation is the default ReferenceDataRequest.
    void serviceRequest(const std::vector<std::uint32_t>& words,
                        const std::optional<RequestGuid>& guid = guidOf(1),
                        const std::optional<std::vector<unsigned char>>& info = std::nullopt,
                        const ConnectionContext& connection = subscriberManagerTest::k_A)
    {
        const ServiceImplOperation& op = operation();
        auto element = std::make_shared<FieldImpl>(op.requestDefinition(), false);
        d_manager->handleServiceRequest(element, f.d_service, op, wordsToBytes(words), guid, info,
                                        RequestCredentials(), connection);
    }

    // The correlation id of the REQUEST event's message.
    static CorrelationId requestId(const std::shared_ptr<EventImpl>& event)
    {
        auto list = std::dynamic_pointer_cast<SimpleEventList>(event);
        EXPECT_TRUE(list && list->messages().size() == 1);
        // EXPECT_TRUE records a failure but lets the function go on, hence the second check: a
        // wrong event type or an empty list yields a default id instead of a crash.
        return list && !list->messages().empty() ? list->messages()[0]->correlationId()
                                                 : CorrelationId();
    }

    // A PermissionResponse event for `id`.
    std::shared_ptr<OutResponseEventImpl> permissionResponse(const CorrelationId& id)
    {
        auto event = std::make_shared<OutResponseEventImpl>(id, f.d_service, false);
        EXPECT_EQ(0, event->setResponseMessage(Name("PermissionResponse")));
        return event;
    }

    // A response of `operationName` for `id`, its errorResponse set when
    // the response has one.
    std::shared_ptr<OutResponseEventImpl> serviceResponse(
        const CorrelationId& id, const char* operationName = "ReferenceDataRequest")
    {
        auto event = std::make_shared<OutResponseEventImpl>(id, f.d_service, false);
        EXPECT_EQ(0, event->setResponseMessage(Name(operationName)));
        FieldImpl* root = event->responseMessage()->fieldImpl().get();
        FieldImpl* child = nullptr;
        // A non-zero code here just means the response has no such element and is left as it is,
        // whereas child() counts it as a test failure.
        if (root->getElement(&child, Name("errorResponse")) == 0) {
            EXPECT_EQ(0, child->setValueString("no such ticker", 0));
        }
        return event;
    }
};

// The root of a response event.
inline FieldImpl* rootOf(const std::shared_ptr<OutResponseEventImpl>& event)
{
    return event->responseMessage()->fieldImpl().get();
}

// The element must exist: setText and setInt use the returned pointer at once, and the expectation
// does not stop the test.
inline FieldImpl* child(FieldImpl* parent, const char* name)
{
    FieldImpl* result = nullptr;
    EXPECT_EQ(0, parent->getElement(&result, Name(name))) << name;
    return result;
}

inline void setText(FieldImpl* parent, const char* name, const std::string& value)
{
    EXPECT_EQ(0, child(parent, name)->setValueString(value.c_str(), 0)) << name;
}

inline void setInt(FieldImpl* parent, const char* name, std::int32_t value)
{
    EXPECT_EQ(0, child(parent, name)->setValueInt32(value, 0)) << name;
}

// Appends a TopicPermission entry for `topic` with `result`.
inline FieldImpl* addTopic(const std::shared_ptr<OutResponseEventImpl>& event,
                           const std::string& topic, std::int32_t result = 0)
{
    FieldImpl* item = nullptr;
    EXPECT_EQ(0, child(rootOf(event), "topicPermissions")->appendElement(&item));
    setText(item, "topic", topic);
    setInt(item, "result", result);
    // Returned so that the caller can fill in further elements of the same entry.
    return item;
}

// Element `name` of a message's root as text ("<absent>" when unset).
inline std::string elementText(const MessageImpl& message, const char* path)
{
    // Follows a dotted path one name at a time. For "a.b" the first pass finds "a" and leaves "b";
    // the second finds "b" and, with no dot left, stops there. A missing step makes the cast yield
    // null, which ends the loop and reads as absent.
    FieldImpl* node = message.fieldImpl().get();
    std::string rest(path);
    while (node) {
        const std::size_t dot = rest.find('.');
        const std::string head = rest.substr(0, dot);
        IElement* next = node->findElement(Name(head.c_str()));
        node = dynamic_cast<FieldImpl*>(next);
        if (dot == std::string::npos) {
            break;
        }
        rest = rest.substr(dot + 1);
    }
    // Arrays are exempt from the null test, so an empty array gives "" and not "<absent>".
    if (!node || (node->isNull() && !node->isArray())) {
        return "<absent>";
    }
    std::string joined;
    // A scalar is read as a single value at index 0. Array values are joined by commas, as in
    // "x,y"; one that reads neither as text nor as a 32-bit integer adds nothing, not even its
    // comma.
    for (std::uint32_t i = 0; i < (node->isArray() ? node->numValues() : 1u); ++i) {
        const char* value = nullptr;
        std::size_t length = 0;
        if (node->getValueAsString(&value, &length, i) == 0) {
            joined += (i ? "," : "") + std::string(value, length);
        }
        else {
            std::int32_t number = 0;
            if (node->getValueAsInt32(&number, i) == 0) {
                joined += (i ? "," : "") + std::to_string(number);
            }
        }
    }
    return joined;
}

}  // namespace qvlink::responseManagerTest

#endif
