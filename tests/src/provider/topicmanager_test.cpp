// The topic manager: a call's topics classified and settled (resolved at
// once, failed with their reasons, registered first), the entries, events
// and callbacks of a settled call, topic objects, deletion, termination and
// the cancellation of a deregistered service's pending resolutions.

#include <cstdint>
#include <algorithm>
#include <functional>
#include <optional>
#include <tuple>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "include/qvlink/qvlink.h"
#include "src/common/errorutil.h"
#include "src/provider/providermanagers.h"
#include "src/provider/topiclistimpl.h"
#include "src/services/serviceregistrationoptionsimpl.h"
#include "testing/stubrequestprovider.h"
#include "tests/src/provider/subscribermanagerfixtures.h"

namespace qvlink::topicManagerTest {

using subscriberManagerTest::Fixture;

// What the topic manager tells the subscriber manager.
class RecordingSubscribers : public SubscriberManager {
  public:
    using SubscriberManager::SubscriberManager;

    // The three overrides only record the call and do not forward to SubscriberManager, so no
    // subscription is touched. They append to one shared list, which therefore keeps the relative
    // order of availability, unavailability and termination calls.
    void topicsAvailable(const TopicPtr& topic) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_calls.push_back("available " + *topic->topicString());
    }
    void topicsUnavailable(const Topics& topics) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        for (const TopicPtr& topic : topics) {
            d_calls.push_back("unavailable " + *topic->topicString());
        }
    }
    // Adds one line per topic of the request, not one per call: terminating b and c with "bye"
    // gives "terminate //ns/svc/b bye" and then "terminate //ns/svc/c bye". The reason is appended
    // to a std::string, so it must not be null.
    void terminateSubscriptionsOnTopics(const Termination& request, const char* reason) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        for (const TopicPtr& topic : request.d_topics) {
            d_calls.push_back("terminate " + *topic->topicString() + " " + reason);
        }
    }
    // Swaps the recorded calls out under the lock, so a test gets just what was recorded since the
    // previous take. Tests also call it and drop the result to forget their set-up before the step
    // they check.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        std::vector<std::string> result;
        result.swap(d_calls);
        return result;
    }

  private:
    std::mutex d_mutex;
    std::vector<std::string> d_calls;
};

// A service manager over the fixture's services whose registrations the
// test answers: at once inside the call, or later.
class Registrations : public ServiceManagerImpl {
  public:
    // The base gets empty collaborators. Registration does not need them here, because
    // registerService is overridden below and answers without calling the base version.
    Registrations()
    : ServiceManagerImpl({}, {}, {}, {}, {}, {}, nullptr, 0, {}, nullptr)
    {
    }

    // Returns 0 whatever d_result holds, so a failed registration reaches the manager through the
    // callback and not through the return code. The name, priority and part count are noted before
    // any answer, which lets a test check the options even while the answer is still held back.
    int registerService(const std::string& name, const std::shared_ptr<UserHandleImpl>&,
                        const CorrelationId&, const ServiceRegistrationOptionsImpl& options,
                        const OpenCallback& callback) override
    {
        d_asked.push_back(name + " priority " + std::to_string(options.servicePriority()) +
                          " parts " + std::to_string(options.partsToRegister()));
        if (d_atOnce) {
            answer(callback, name);
        }
        else {
            // The stored closure copies the callback and name but holds a bare this, so it must
            // run while this object lives. It reads d_result when it runs, not when the
            // registration was asked for.
            d_later.push_back([this, callback, name] { answer(callback, name); });
        }
        return 0;
    }

    void answer(const OpenCallback& callback, const std::string& name)
    {
        // The service is marked registered before the callback runs, because the manager looks at
        // the service again from inside that callback. The name must belong to a loaded service,
        // since the pointer from getService is used at once. A failure passes a null service and
        // leaves the registered flag as it was.
        if (d_result.isSuccess()) {
            auto service = getService(name);
            service->setIsRegistered(true);
            callback(d_result, service);
        }
        else {
            callback(d_result, nullptr);
        }
    }

    // True answers inside registerService, before createTopics has returned. False queues the
    // answer in d_later until the test runs it, which is how a group is kept pending.
    bool d_atOnce = true;
    DetailedResult d_result;
    std::vector<std::string> d_asked;
    std::vector<std::function<void()>> d_later;
};

// Keeps every request sent and answers it when the test says; refuses all
// with `d_rc` -1.
class CapturingProvider : public testing_support::StubRequestProvider {
  public:
    // Records the request and its callback first and returns d_rc last, so a refused request (d_rc
    // of -1) still appears in the lists. Nothing is answered here; the test calls answer with the
    // request's index.
    int sendRequest(const api::MessageProlog& prolog, const foundation::Blob& payload,
                    const CorrelationId&, const ResponseCallback& callback, const Identity&,
                    bool retry, const ConnectionContext&) override
    {
        d_types.push_back(prolog.messageType());
        d_serviceCodes.push_back(prolog.serviceCode());
        // Reads the byte at offset 16 of the raw prolog rather than asking an accessor, so the
        // check covers what would go out on the wire. The tests compare just its low four bits,
        // with & 0x0F.
        d_encodingBytes.push_back(static_cast<unsigned char>(
            reinterpret_cast<const char*>(prolog.data())[16]));
        d_retry = retry;
        api::protocol::ResolveRequest request;
        foundation::InBlobStreamBuf in(&payload);
        // The request is decoded again from its bytes, so d_requests shows what a receiver would
        // read and a payload that is not valid BER fails the test at this point.
        EXPECT_EQ(0, api::MessageUtil::decodePayload(&request, api::MessageUtil::e_BER, &in));
        std::vector<std::string> topics;
        for (const auto& topic : request.topicStringList()) {
            topics.push_back(topic.c_str());
        }
        d_requests.push_back(topics);
        d_callbacks.push_back(callback);
        return d_rc;
    }

    // Answers request `i` with a ResolveResponse of (topic, resolved or
    // empty) results.
    void answer(std::size_t i, RequestResult::Type type,
                const std::vector<std::pair<std::string, std::string>>& results,
                const RequestGuid* guid = nullptr)
    {
        // Encodes a real BER response, so the manager's own decoding is exercised. Each row sets
        // uniqueTopicString, even to an empty string; a topic the service is silent about is
        // expressed by leaving its row out.
        api::protocol::ResolveResponse response;
        for (const auto& [topic, resolved] : results) {
            auto& result = response.resolveResult().emplace_back();
            result.topicString() = api::String(topic.c_str());
            result.uniqueTopicString().makeValue(resolved.c_str());
        }
        // Static so that the factory outlives a payload whose buffers are still held after this
        // call returns.
        static foundation::PooledBlobBufferFactory factory(256);
        foundation::Blob payload(&factory);
        {
            // The inner block ends the life of the output stream buffer before the payload is
            // passed on, so no writer is still attached to the blob when the callback reads it.
            foundation::OutBlobStreamBuf out(&payload);
            EXPECT_EQ(0, api::MessageUtil::encodePayload(&out, api::MessageUtil::e_BER, response));
        }
        api::MessageProlog prolog;
        prolog.setPayloadEncoding(api::MessageUtil::e_BER);
        // The callback is kept after use, so one request can be answered several times: a partial
        // answer, the final one and then a late one. An index with no request behind it makes at()
        // throw std::out_of_range.
        d_callbacks.at(i)(type, prolog, payload, guid);
    }

    // A group of ObjectIdResolveRequests: each piece's prolog and entries
    // ("topic|pricingSource|correlationId") are kept.
    int sendSplitRequest(const std::vector<api::MessageProlog>& prologs,
                         const std::vector<foundation::Blob>& payloads, const CorrelationId&,
                         const ResponseCallback& callback, const Identity&, bool retry,
                         const ConnectionContext&) override
    {
        d_retry = retry;
        std::vector<std::vector<std::string>> pieces;
        // Pairs prolog i with payload i. The at() on the payloads throws if the manager passes
        // fewer payloads than prologs, instead of reading past the end.
        for (std::size_t i = 0; i < prologs.size(); ++i) {
            d_types.push_back(prologs[i].messageType());
            d_serviceCodes.push_back(prologs[i].serviceCode());
            d_encodingBytes.push_back(static_cast<unsigned char>(
                reinterpret_cast<const char*>(prologs[i].data())[16]));
            // Each piece's prolog has to state the size of its own payload, not that of the whole
            // group.
            EXPECT_EQ(payloads.at(i).dataLength(), static_cast<int>(prologs[i].payloadNumBytes()));
            api::protocol::ObjectIdResolveRequest request;
            foundation::InBlobStreamBuf in(&payloads.at(i));
            EXPECT_EQ(0, api::MessageUtil::decodePayload(&request, api::MessageUtil::e_BER, &in));
            std::vector<std::string> entries;
            for (const auto& topic : request.topics()) {
                entries.push_back(std::string(topic.topicString().c_str()) + "|" +
                                  topic.pricingSource().c_str() + "|" +
                                  std::to_string(topic.correlationId()));
            }
            pieces.push_back(entries);
        }
        // A group adds one entry to d_groups and one callback, but one type, service code and
        // encoding byte for each piece. Three batches thus give three values in d_types and a
        // single index for answerObjectId. That index is shared with sendRequest, in the order of
        // sending.
        d_groups.push_back(pieces);
        d_callbacks.push_back(callback);
        return d_rc;
    }

    // Answers request `i` with an ObjectIdResolveResponse payload.
    void answerObjectId(std::size_t i, RequestResult::Type type,
                        const api::protocol::ObjectIdResolveResponse& response,
                        const RequestGuid* guid = nullptr)
    {
        static foundation::PooledBlobBufferFactory factory(256);
        foundation::Blob payload(&factory);
        {
            foundation::OutBlobStreamBuf out(&payload);
            EXPECT_EQ(0, api::MessageUtil::encodePayload(&out, api::MessageUtil::e_BER, response));
        }
        answerBytes(i, type, payload, guid);
    }

    // Takes the payload as raw bytes, so a test can also deliver something that does not decode.
    // The prolog still announces BER, which sends such bytes down the manager's normal decoding
    // path.
    void answerBytes(std::size_t i, RequestResult::Type type, const foundation::Blob& payload,
                     const RequestGuid* guid = nullptr)
    {
        api::MessageProlog prolog;
        prolog.setPayloadEncoding(api::MessageUtil::e_BER);
        d_callbacks.at(i)(type, prolog, payload, guid);
    }

    int d_rc = 0;
    // Holds the flag of the latest send only; an earlier one is overwritten.
    bool d_retry = false;
    // Indexed by group, then piece, then entry: d_groups[0][1][0] is the first entry in the second
    // piece of the first group sent.
    std::vector<std::vector<std::vector<std::string>>> d_groups;
    std::vector<int> d_types;
    std::vector<std::uint32_t> d_serviceCodes;
    std::vector<unsigned char> d_encodingBytes;
    std::vector<std::vector<std::string>> d_requests;
    std::vector<ResponseCallback> d_callbacks;
};

struct Harness {
    // `intercept`: the manager's service manager is one whose
    // registrations the test answers, holding the same two services.
    explicit Harness(bool intercept = false)
    {
        // The fixture's service manager, service and topic registry are replaced together, since
        // all three must refer to the same set of services. This has to happen before the
        // collaborators are filled in below, because they copy these pointers.
        if (intercept) {
            d_registrations = std::make_shared<Registrations>();
            for (const char* name : {"//ns/svc", "//ns/other"}) {
                EXPECT_EQ(0, d_registrations->loadService(
                                 name, *subscriberManagerTest::definitionBlob(name)));
                d_registrations->getService(name)->setIsRegistered(true);
            }
            f.d_services = d_registrations;
            f.d_service = d_registrations->getService("//ns/svc");
            f.d_registry = std::make_shared<TopicImplRegistry>(d_registrations, 1);
        }
        // The sample schema names both kinds of resolution service; rows
        // that want one set it.
        f.d_service->setPublisherResolutionServiceId(std::nullopt);
        f.d_service->setResolutionServiceName(Name());
        // partsOf reads the fixture's registry, so this comes after the possible replacement
        // above. Otherwise the subscriber manager and the topic manager would work on different
        // registries.
        d_subscribers = std::make_shared<RecordingSubscribers>(partsOf());
        ProviderCollaborators c;
        c.d_serviceManager = f.d_services;
        c.d_topicRegistry = f.d_registry;
        // A category of its own, made with every level passing.
        c.d_instanceNumber = f.d_instance;
        c.d_adminServiceHolder = f.d_admin;
        c.d_eventPublisher = f.d_publisher;
        c.d_subscriberManager = d_subscribers;
        c.d_requestProvider = d_requests;
        c.d_blobBufferFactory_p = &d_buffers;
        d_manager = std::make_shared<TopicManager>(c);
    }

    SubscriberManager::Parts partsOf()
    {
        SubscriberManager::Parts parts;
        parts.d_adminServiceHolder = f.d_admin;
        parts.d_eventPublisher = f.d_publisher;
        parts.d_topicRegistry = f.d_registry;
        parts.d_instanceNumber = 1;
        return parts;
    }

    // A list of `topics`, correlation ids 1, 2, ..., with the resolve flag.
    static std::shared_ptr<TopicListImpl> list(const std::vector<std::string>& topics,
                                               bool resolve = true)
    {
        auto made = std::make_shared<TopicListImpl>();
        std::uint64_t id = 1;
        for (const std::string& topic : topics) {
            // Ids start at 1 while entries and callback indexes start at 0, so entry 0 carries
            // cid=1. A repeated topic string still gets an entry and an id of its own.
            made->add(topic, CorrelationId(id++), resolve);
        }
        return made;
    }

    // createTopics (create) or resolve; the callback's indexes are kept.
    int run(const std::shared_ptr<TopicListImpl>& topics, bool create, bool autoRegister = false)
    {
        // The one create flag fills both of the arguments after autoRegister, so false means
        // resolving without making topic objects. The callback captures this harness and appends
        // each index it is given, so d_called shows both the order and any repeated call.
        return d_manager->createTopics(topics, autoRegister, create, create, nullptr,
                                       [this](std::uint64_t i) { d_called.push_back(i); });
    }

    // "Type[ topicId][ element=value]..." of a message; the reason's
    // members when it is an error record.
    static std::string describe(const std::shared_ptr<MessageImpl>& message)
    {
        if (!message) {
            return "<none>";
        }
        std::ostringstream out;
        out << message->messageType().string();
        // An unset correlation id prints nothing. This makes its absence visible in the expected
        // strings: several resolution failures read "ResolutionFailure {..." while others read
        // "ResolutionFailure cid=1 {...".
        if (message->correlationId().valueType() != CorrelationId::ValueType::e_UNSET) {
            out << " cid=" << message->correlationId().asInteger();
        }
        for (const char* name : {"topic", "resolvedTopic"}) {
            const std::string value = Fixture::element(*message, name);
            if (value != "<absent>") {
                out << " " << name << "=" << value;
            }
        }
        FieldImpl* root = message->fieldImpl().get();
        FieldImpl* reason = nullptr;
        if (root && root->getElement(&reason, Name("reason")) == 0 && reason->numValues() != 0) {
            const char* text = nullptr;
            std::size_t length = 0;
            // A reason may be plain text, as in TopicDeleted, or a record, as in the failure
            // messages. Reading it as a string is tried first, and only when that fails are the
            // record's members walked. Those failing reads can change the thread's last error, so
            // a test that checks errorInfo must do so before it calls describe.
            if (reason->getValueAsString(&text, &length, 0) == 0) {
                out << " reason=" << std::string(text, length);
            }
            else {
                out << " {";
                for (const char* name :
                     {"errorCode", "description", "source", "category", "subcategory"}) {
                    FieldImpl* field = nullptr;
                    if (reason->getElement(&field, Name(name)) != 0 || field->numValues() == 0) {
                        // A missing or empty member is written as "-" instead of being left out. A
                        // result made with an empty subcategory therefore reads "subcategory=-;",
                        // and an expected string always shows whether the member had a value.
                        out << name << "=-;";
                        continue;
                    }
                    std::int32_t code = 0;
                    if (std::string(name) == "errorCode" && field->getValueAsInt32(&code, 0) == 0) {
                        out << name << "=" << code << ";";
                    }
                    else if (field->getValueAsString(&text, &length, 0) == 0) {
                        out << name << "=" << std::string(text, length) << ";";
                    }
                }
                out << "}";
            }
        }
        return out.str();
    }

    // Every published event since the last call: its type and messages.
    std::vector<std::string> takeEvents()
    {
        // The publisher keeps its events, so d_seen marks how far the previous call read. With
        // three events read earlier and five held now, this returns the fourth and fifth.
        std::vector<std::string> result;
        const auto events = f.d_publisher->events();
        for (std::size_t i = d_seen; i < events.size(); ++i) {
            auto listed = std::dynamic_pointer_cast<SimpleEventList>(events[i]);
            // The text starts with the numeric event type, so "13: [x] [y]" is one event with two
            // messages and differs from two events of one message each. An event that is not a
            // SimpleEventList shows its type alone.
            std::string text = std::to_string(events[i]->eventType()) + ":";
            if (listed) {
                for (const auto& message : listed->messages()) {
                    text += " [" + describe(message) + "]";
                }
            }
            result.push_back(text);
        }
        d_seen = events.size();
        return result;
    }

    // The instance number is part of the category, which ties the records a test looks up to the
    // manager of its own harness.
    std::string category() const
    {
        return "qvlink.providersession.topicmanager.{" + std::to_string(f.d_instance) + "}";
    }

    std::vector<std::string> warnings() const
    {
        return providerTestUtil::providerLogs().find(category(),
                                                     96, "");
    }

    // Declared first because the constructor body and partsOf read from it, and destroyed last
    // because the members below hold objects taken from it.
    Fixture f;
    // The manager is given a raw pointer to this factory. Being declared before d_manager, it is
    // destroyed after the harness has released the manager.
    foundation::PooledBlobBufferFactory d_buffers{256};
    std::shared_ptr<RecordingSubscribers> d_subscribers;
    std::shared_ptr<CapturingProvider> d_requests = std::make_shared<CapturingProvider>();
    std::shared_ptr<Registrations> d_registrations;
    std::shared_ptr<TopicManager> d_manager;
    std::vector<std::uint64_t> d_called;
    std::size_t d_seen = 0;
};

// One bad string refuses the whole list before anything is settled. The bad topic stands in the
// middle, so the checks also show that the valid topic ahead of it was left alone.
TEST(TopicManagerTest, AnUnparsableTopicRefusesTheWholeCall)
{
    // The three forms lack different things: the topic part altogether, the leading slashes, and
    // the text after the last slash.
    for (const char* bad : {"//ns/svc", "ns/svc/t", "//ns/svc/"}) {
        SCOPED_TRACE(bad);
        Harness h;
        providerTestUtil::providerLogs().take();
        const auto topics = Harness::list({"//ns/svc/a", bad, "//ns/svc/c"});
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, h.run(topics, true));
        const std::string text = std::string("Cannot parse specified topic. Bad Topic - '") +
                                 bad + "'";
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, ErrorUtil::errorInfo()->code);
        EXPECT_EQ(text, ErrorUtil::errorInfo()->text);
        EXPECT_EQ(std::vector<std::string>{text}, h.warnings());
        EXPECT_TRUE(h.takeEvents().empty());
        EXPECT_TRUE(h.d_called.empty());
        // Status 0 is the state of an entry nobody has settled. The lookup of -2 that follows
        // works because -2 is the id the first created topic gets, as the creation test shows, so
        // finding nothing means no topic object was made.
        EXPECT_EQ(0, topics->entry(0).status);
        EXPECT_EQ(nullptr, h.f.d_registry->findTopic(-2));
    }
}

// Each row resolves one topic on a fresh harness without creating it. All rows settle inside the
// call, so the entry, the callback and the empty pending count can be checked as soon as run
// returns.
TEST(TopicManagerTest, EachTopicIsClassifiedAndSettledOnItsOwn)
{
    struct Row {
        const char* name;
        std::function<void(Harness&)> setUp;
        const char* topic;
        bool resolve;
        int status;
        const char* message;
        std::vector<std::string> warnings;
    };
    // In these rows a failure's errorCode equals the entry's status: 4 for a bad topic and 2 for a
    // bad service. The row with a clear resolve flag sets a publisher id, which would otherwise
    // call for a request, and so shows that the flag wins.
    const std::vector<Row> rows = {
        {"reserved topic", {}, "//ns/svc/KVR:x", true, 4,
         "ResolutionFailure {errorCode=4;description=Resolution failure: bad topic - "
         "//ns/svc/KVR:x;source=ProviderSession;category=BAD_ARGS;subcategory=-;}",
         {"Using Trevanix Reserved TopicString '//ns/svc/KVR:x'"}},
        {"needs no resolution", {}, "//ns/svc/a", true, 1,
         "ResolutionSuccess cid=1 resolvedTopic=//ns/svc/a", {}},
        {"resolve flag clear, publisher id set",
         [](Harness& h) { h.f.d_service->setPublisherResolutionServiceId(7); }, "//ns/svc/a",
         false, 1, "ResolutionSuccess cid=1 resolvedTopic=//ns/svc/a", {}},
        {"pub-sub without publisher id",
         [](Harness& h) { h.f.d_service->setContributorType(2); }, "//ns/svc/a", true, 2,
         "ResolutionFailure {errorCode=2;description=Resolution failure: bad service - "
         "//ns/svc;source=ProviderSession;category=BAD_ARGS;subcategory=-;}",
         {}},
        {"resolution service unknown",
         [](Harness& h) { h.f.d_service->setResolutionServiceName(Name("//ns/nothere")); },
         "//ns/svc/a", true, 2,
         "ResolutionFailure {errorCode=2;description=Resolution failure: bad service - "
         "//ns/svc;source=ProviderSession;category=BAD_ARGS;subcategory=-;}",
         {}},
        {"resolution service without the operation",
         [](Harness& h) { h.f.d_service->setResolutionServiceName(Name("//ns/other")); },
         "//ns/svc/a", true, 1, "ResolutionSuccess cid=1 resolvedTopic=//ns/svc/a", {}},
        {"not registered", [](Harness& h) { h.f.d_service->setIsRegistered(false); },
         "//ns/svc/a", true, 2,
         "ResolutionFailure {errorCode=2;description=Resolution failure: bad service - "
         "//ns/svc;source=ProviderSession;category=BAD_ARGS;subcategory=-;}",
         {"Service //ns/svc has not been registered"}},
        {"unknown service", {}, "//ns/unknown/a", true, 2,
         "ResolutionFailure {errorCode=2;description=Resolution failure: bad service - "
         "//ns/unknown;source=ProviderSession;category=BAD_ARGS;subcategory=-;}",
         {"Service //ns/unknown has not been registered"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        // Rows without a set-up hold an empty std::function, and calling one would throw
        // std::bad_function_call.
        if (row.setUp) {
            row.setUp(h);
        }
        providerTestUtil::providerLogs().take();
        const auto topics = Harness::list({row.topic}, row.resolve);
        ASSERT_EQ(0, h.run(topics, false));
        EXPECT_EQ(row.status, topics->entry(0).status);
        EXPECT_EQ(row.message, Harness::describe(topics->entry(0).message));
        EXPECT_EQ(row.warnings, h.warnings());
        EXPECT_EQ(std::vector<std::uint64_t>{0}, h.d_called);
        EXPECT_EQ(0u, h.d_manager->numPendingGroups());
        // A topic whose resolve flag is clear publishes no event, though its entry still gets a
        // message and its callback still runs. With the flag set, the event carries the same
        // message text as the entry.
        const std::vector<std::string> expected =
            row.resolve ? std::vector<std::string>{"12: [" + std::string(row.message) + "]"}
                        : std::vector<std::string>{};
        EXPECT_EQ(expected, h.takeEvents());
    }
}

// The list names one topic twice around a topic of an unknown service. It shows that equal strings
// share a topic object, that a failure does not stop its neighbours, and that callbacks need not
// follow list order.
TEST(TopicManagerTest, CreateTopicsMakesTopicObjectsAndReportsFailures)
{
    Harness h;
    const auto topics = Harness::list({"//ns/svc/a", "//ns/unknown/b", "//ns/svc/a"});
    ASSERT_EQ(0, h.run(topics, true));
    const auto topic = h.f.d_registry->findTopic(-2);
    ASSERT_NE(nullptr, topic);
    // Entries 0 and 2 name the same string, so there is one object with a count of 2 rather than
    // two objects. As many deletions are needed before the topic ends.
    EXPECT_EQ(2, topic->createCount());
    EXPECT_EQ(1, topics->entry(0).status);
    EXPECT_EQ("TopicCreated cid=1 topic=//ns/svc/a", Harness::describe(topics->entry(0).message));
    EXPECT_EQ(-2, topics->entry(0).message->topicId());
    EXPECT_EQ(2, topics->entry(1).status);
    // In a creating call the entry ends with the creation failure, not the resolution failure. The
    // detailed reason, errorCode=2 with the bad service, appears only in the type 12 event; the
    // creation message carries the general errorCode=-1.
    EXPECT_EQ("TopicCreateFailure cid=2 topic=//ns/unknown/b {errorCode=-1;description=Create "
              "Topic Failure due to Resolution Failure ;source=ProviderSession;"
              "category=UNCLASSIFIED;subcategory=-;}",
              Harness::describe(topics->entry(1).message));
    EXPECT_EQ("TopicCreated cid=3 topic=//ns/svc/a", Harness::describe(topics->entry(2).message));
    // The failed entry first (with its events), then each created topic
    // with its resolution and creation events.
    EXPECT_EQ((std::vector<std::uint64_t>{1, 0, 2}), h.d_called);
    const std::vector<std::string> expected = {
        "12: [ResolutionFailure {errorCode=2;description=Resolution failure: bad service - "
        "//ns/unknown;source=ProviderSession;category=BAD_ARGS;subcategory=-;}]",
        "13: [" + Harness::describe(topics->entry(1).message) + "]",
        "12: [ResolutionSuccess cid=1 resolvedTopic=//ns/svc/a]",
        "13: [TopicCreated cid=1 topic=//ns/svc/a]",
        "12: [ResolutionSuccess cid=3 resolvedTopic=//ns/svc/a]",
        "13: [TopicCreated cid=3 topic=//ns/svc/a]",
    };
    EXPECT_EQ(expected, h.takeEvents());
    // The subscriber manager is told once per successful creation, so the shared topic object is
    // announced twice.
    EXPECT_EQ((std::vector<std::string>{"available //ns/svc/a", "available //ns/svc/a"}),
              h.d_subscribers->take());
}

// An empty list is a success and not an error, and since there is no entry to report, the callback
// does not run at all.
TEST(TopicManagerTest, AnEmptyListReturnsAtOnceWithNothingElse)
{
    Harness h;
    EXPECT_EQ(0, h.run(std::make_shared<TopicListImpl>(), true));
    EXPECT_TRUE(h.takeEvents().empty());
    EXPECT_TRUE(h.d_called.empty());
}

// Every row runs twice, with the registration answered inside createTopics and again after it has
// returned. Both orders must leave the same status, message and single callback.
TEST(TopicManagerTest, AutomaticRegistrationSettlesTheGroup)
{
    struct Row {
        const char* name;
        DetailedResult result;
        std::function<void(Harness&)> setUp;
        int status;
        const char* message;
    };
    // A successful registration is not the end: the service's resolution settings are judged
    // afterwards, and two rows fail there with errorCode=-1 and a text of their own. A failed
    // registration instead passes its code, description, source and category on to the message,
    // here 5, refused, test and BAD.
    const std::vector<Row> rows = {
        {"success, no resolution", DetailedResult(), {}, 1,
         "TopicCreated cid=1 topic=//ns/svc/a"},
        {"failure", DetailedResult(5, "refused", "test", "BAD", ""), {}, 2,
         "TopicCreateFailure cid=1 topic=//ns/svc/a {errorCode=5;description=refused;"
         "source=test;category=BAD;subcategory=-;}"},
        {"success, pub-sub without id", DetailedResult(),
         [](Harness& h) { h.f.d_service->setContributorType(2); }, 2,
         "TopicCreateFailure cid=1 topic=//ns/svc/a {errorCode=-1;description=No Publisher "
         "Service Id is specified in the schema;source=ProviderSession;category=UNCLASSIFIED;"
         "subcategory=-;}"},
        {"success, resolution service missing", DetailedResult(),
         [](Harness& h) { h.f.d_service->setResolutionServiceName(Name("//ns/nothere")); }, 2,
         "TopicCreateFailure cid=1 topic=//ns/svc/a {errorCode=-1;description=resolution "
         "Service is not ready;source=ProviderSession;category=UNCLASSIFIED;subcategory=-;}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (bool atOnce : {true, false}) {
            Harness h(true);
            // The service starts unregistered, otherwise the manager would have no reason to ask
            // for a registration.
            h.f.d_service->setIsRegistered(false);
            if (row.setUp) {
                row.setUp(h);
            }
            h.d_registrations->d_atOnce = atOnce;
            h.d_registrations->d_result = row.result;
            const auto topics = Harness::list({"//ns/svc/a"});
            ASSERT_EQ(0, h.run(topics, true, true));
            EXPECT_EQ(std::vector<std::string>{"//ns/svc priority 2147483647 parts 1"},
                      h.d_registrations->d_asked);
            // While the answer is held back the group must stay pending and the callback must stay
            // silent. Running the stored closure then has to finish the group within that one
            // call.
            if (!atOnce) {
                EXPECT_EQ(1u, h.d_manager->numPendingGroups());
                EXPECT_TRUE(h.d_called.empty());
                ASSERT_EQ(1u, h.d_registrations->d_later.size());
                h.d_registrations->d_later[0]();
            }
            EXPECT_EQ(0u, h.d_manager->numPendingGroups());
            EXPECT_EQ(row.status, topics->entry(0).status);
            EXPECT_EQ(row.message, Harness::describe(topics->entry(0).message));
            EXPECT_EQ(std::vector<std::uint64_t>{0}, h.d_called);
        }
    }
}

// Covers both things a deregistration ends: a creation still waiting for its service and a topic
// that already exists. The waiting one is spelled in capitals to check that services are matched
// without regard to case.
TEST(TopicManagerTest, DeregistrationCancelsPendingGroupsAndDeletesTopics)
{
    Harness h(true);
    // A created topic of the service, and a creation waiting for the
    // registration of the same service (matched by name, case ignored).
    ASSERT_EQ(0, h.run(Harness::list({"//ns/svc/old"}), true));
    // Cleared only after the first topic has been created, so that the second creation has to wait
    // for a registration while the first one stands.
    h.f.d_service->setIsRegistered(false);
    h.d_registrations->d_atOnce = false;
    const auto topics = Harness::list({"//NS/SVC/new"});
    ASSERT_EQ(0, h.run(topics, true, true));
    h.takeEvents();
    // Drops the index recorded for the first creation. Without this, the {0} expected below would
    // not show that the cancelled entry was called back.
    h.d_called.clear();
    // The text "gone" appears in none of the expected messages; they carry fixed wording for the
    // cancellation and for the deletion.
    h.d_manager->cancelService(h.f.d_service, "gone");
    EXPECT_EQ(0u, h.d_manager->numPendingGroups());
    EXPECT_EQ(2, topics->entry(0).status);
    EXPECT_EQ(std::vector<std::uint64_t>{0}, h.d_called);
    // The order matters: first the waiting group's resolution failure, then its creation failure,
    // and last the deletion of the existing topic. The failure repeats the name as the caller
    // spelled it, while the deletion uses the spelling the topic was created with.
    const std::vector<std::string> expected = {
        "12: [ResolutionFailure cid=1 {errorCode=-1;description=Cancelled due to service "
        "deregistration;source=ProviderSession;category=CANCELLED;subcategory=-;}]",
        "13: [TopicCreateFailure cid=1 topic=//NS/SVC/new {errorCode=-1;description=Cancelled "
        "due to service deregistration;source=ProviderSession;category=CANCELLED;"
        "subcategory=-;}]",
        "13: [TopicDeleted topic=//ns/svc/old reason=Service of the topic has been deregistered "
        "by publisher]",
    };
    EXPECT_EQ(expected, h.takeEvents());
    EXPECT_EQ(nullptr, h.f.d_registry->findTopic(-2));
    // The registration's late completion settles nothing again.
    h.d_registrations->d_later[0]();
    EXPECT_EQ(std::vector<std::uint64_t>{0}, h.d_called);
    EXPECT_TRUE(h.takeEvents().empty());
}

// Follows the creation count down to zero. Deletion takes one creation away at a time, whereas
// termination ends the topics it is given, and repeating either on an ended topic succeeds without
// effect.
TEST(TopicManagerTest, DeletionAndTerminationActOnTheLastCreation)
{
    Harness h;
    ASSERT_EQ(0, h.run(Harness::list({"//ns/svc/a", "//ns/svc/a", "//ns/svc/b", "//ns/svc/c"}),
                       true));
    h.takeEvents();
    h.d_subscribers->take();
    // The list has four entries but three distinct strings, so the ids run -2, -3, -4: the
    // repeated a raises the count of -2 and does not use up an id.
    const auto a = h.f.d_registry->findTopic(-2);
    const auto b = h.f.d_registry->findTopic(-3);
    const auto c = h.f.d_registry->findTopic(-4);
    ASSERT_TRUE(a && b && c);

    // Takes a's count from 2 to 1, so nothing is published yet. The second call reaches 0 and
    // publishes the deletion, and the third finds nothing left to delete and still returns 0.
    EXPECT_EQ(0, h.d_manager->deleteTopics({a}));
    EXPECT_TRUE(h.takeEvents().empty());
    EXPECT_EQ(0, h.d_manager->deleteTopics({a}));
    EXPECT_EQ(std::vector<std::string>{
                  "13: [TopicDeleted topic=//ns/svc/a reason=Topic has been deleted by publisher]"},
              h.takeEvents());
    EXPECT_EQ(std::vector<std::string>{"unavailable //ns/svc/a"}, h.d_subscribers->take());
    EXPECT_EQ(0, h.d_manager->deleteTopics({a}));
    EXPECT_TRUE(h.takeEvents().empty());

    // Termination: one topic no longer held, two ending.
    ASSERT_EQ(0, h.f.d_registry->removeTopic(a->id()));
    // The count is put back to 1 so that it cannot be what excludes a. The termination below must
    // skip it because the registry no longer holds it.
    a->setCreateCount(1);
    EXPECT_EQ(0, h.d_manager->terminateSubscriptionsOnTopics({a, b, c}, "bye"));
    EXPECT_EQ((std::vector<std::string>{"terminate //ns/svc/b bye", "terminate //ns/svc/c bye"}),
              h.d_subscribers->take());
    // Both deletions travel in one event, in the order the topics were passed, and a is missing
    // from it as well as from the call to the subscriber manager.
    EXPECT_EQ(std::vector<std::string>{
                  "13: [TopicDeleted topic=//ns/svc/b reason=Topic has been terminated by "
                  "publisher] [TopicDeleted topic=//ns/svc/c reason=Topic has been terminated "
                  "by publisher]"},
              h.takeEvents());
    // Both topics ended in the call before, so neither the subscriber manager nor the publisher
    // hears of them again.
    EXPECT_EQ(0, h.d_manager->terminateSubscriptionsOnTopics({b, c}, "again"));
    EXPECT_TRUE(h.d_subscribers->take().empty());
    EXPECT_TRUE(h.takeEvents().empty());
    // Checks an id that no topic in this test received and then one whose topic has ended; both
    // must read as not created.
    EXPECT_FALSE(h.d_manager->isTopicCreated(-1));
    EXPECT_FALSE(h.d_manager->isTopicCreated(b->id()));
}

// Follows one request from sending to a late answer. Equal strings are asked about once and the
// result is shared by their entries, so the request names a and b while three entries get settled.
TEST(TopicManagerTest, ResolveRequestsAskOnceAndSettleEveryTopic)
{
    Harness h;
    h.f.d_service->setPublisherResolutionServiceId(7);
    // Entries 0 and 2 share a string. The request holds it once, and the single result for a must
    // reach both cid=1 and cid=3.
    const auto topics = Harness::list({"//ns/svc/a", "//ns/svc/b", "//ns/svc/a"});
    ASSERT_EQ(0, h.run(topics, false));
    ASSERT_EQ(std::vector<int>{1206}, h.d_requests->d_types);
    EXPECT_EQ(std::vector<std::uint32_t>{7}, h.d_requests->d_serviceCodes);
    EXPECT_EQ(2, h.d_requests->d_encodingBytes[0] & 0x0F);
    EXPECT_TRUE(h.d_requests->d_retry);
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"//ns/svc/a", "//ns/svc/b"}}),
              h.d_requests->d_requests);
    EXPECT_TRUE(h.d_called.empty());
    // A partial answer settles a; the final one, silent on b, settles b as
    // its own string; a repeated result for a counts nothing.
    h.d_requests->answer(0, RequestResult::PARTIAL_RESPONSE, {{"//ns/svc/a", "//ns/svc/A1"}});
    EXPECT_TRUE(h.d_called.empty());
    // The first result for a topic stands, so A2 is dropped and both entries of a keep A1. Only
    // with this final answer do the callbacks run, for the whole group together; the partial one
    // left d_called empty.
    h.d_requests->answer(0, RequestResult::FINAL_RESPONSE, {{"//ns/svc/a", "//ns/svc/A2"}});
    EXPECT_EQ((std::vector<std::uint64_t>{0, 1, 2}), h.d_called);
    EXPECT_EQ("ResolutionSuccess cid=1 resolvedTopic=//ns/svc/A1",
              Harness::describe(topics->entry(0).message));
    EXPECT_EQ("ResolutionSuccess cid=2 resolvedTopic=//ns/svc/b",
              Harness::describe(topics->entry(1).message));
    EXPECT_EQ("ResolutionSuccess cid=3 resolvedTopic=//ns/svc/A1",
              Harness::describe(topics->entry(2).message));
    EXPECT_EQ(0u, h.d_manager->numPendingGroups());
    // A late answer changes nothing.
    h.d_requests->answer(0, RequestResult::FINAL_RESPONSE, {{"//ns/svc/b", "abc"}});
    EXPECT_EQ(3u, h.d_called.size());
}

// Three ways for a request to fail: the provider reports a time-out, the answer holds an unusable
// topic, or the send itself is refused. In each case the topic must still be settled and not be
// left pending.
TEST(TopicManagerTest, FailedResolveRequestsFailTheirTopics)
{
    {
        SCOPED_TRACE("time-out of a creation");
        Harness h;
        h.f.d_service->setPublisherResolutionServiceId(3);
        const auto topics = Harness::list({"//ns/svc/a"});
        ASSERT_EQ(0, h.run(topics, true));
        h.takeEvents();
        h.d_requests->answer(0, RequestResult::TIMEOUT, {});
        EXPECT_EQ(2, topics->entry(0).status);
        // The same time-out is described differently in the two messages: the resolution failure
        // gives ProviderSession and CANCELLED, the creation failure gives local and UNCLASSIFIED.
        // Code 1 and the description "-" are common to both.
        const std::vector<std::string> expected = {
            "12: [ResolutionFailure cid=1 {errorCode=1;description=-;source=ProviderSession;"
            "category=CANCELLED;subcategory=-;}]",
            "13: [TopicCreateFailure cid=1 topic=//ns/svc/a {errorCode=1;description=-;"
            "source=local;category=UNCLASSIFIED;subcategory=-;}]",
        };
        EXPECT_EQ(expected, h.takeEvents());
        EXPECT_EQ(std::vector<std::uint64_t>{0}, h.d_called);
    }
    {
        SCOPED_TRACE("illegal resolved topic, the answer naming its request");
        Harness h;
        h.f.d_service->setPublisherResolutionServiceId(3);
        const auto topics = Harness::list({"//ns/svc/a"});
        ASSERT_EQ(0, h.run(topics, false));
        providerTestUtil::providerLogs().take();
        const RequestGuid guid;
        h.d_requests->answer(0, RequestResult::FINAL_RESPONSE, {{"//ns/svc/a", "abc"}}, &guid);
        // The string "abc" is not of the //namespace/service/topic form, so the topic fails even
        // though the request succeeded. The guid passed with the answer must show up both in the
        // entry's message and in the log record.
        EXPECT_EQ(4, topics->entry(0).status);
        EXPECT_EQ("ResolutionFailure {errorCode=-1;description=Illegal resolved topic;"
                  "source=<qvlink>;category=UNCLASSIFIED;subcategory=-;}",
                  Harness::describe(topics->entry(0).message));
        EXPECT_EQ(guid.text(), topics->entry(0).message->requestId());
        EXPECT_EQ(std::vector<std::string>{
                      "Resolved topic is illegal: abc\n\tOriginal topic string: //ns/svc/a { "
                      "RequestId=" + std::string(guid.text()) + " } "},
                  h.warnings());
    }
    {
        SCOPED_TRACE("refused send: the call still ends");
        Harness h;
        h.f.d_service->setPublisherResolutionServiceId(3);
        // A refused send does not make the call fail: run still returns 0. The refusal shows in
        // the thread's last error, in the log and in the entry, and the callback runs before run
        // returns.
        h.d_requests->d_rc = -1;
        providerTestUtil::providerLogs().take();
        const auto topics = Harness::list({"//ns/svc/a"});
        ASSERT_EQ(0, h.run(topics, false));
        // Read before `describe`, whose probing of the reason element
        // writes the thread's last error itself.
        EXPECT_EQ(6, ErrorUtil::errorInfo()->code) << std::hex << ErrorUtil::errorInfo()->code;
        EXPECT_STREQ("Internal error: failed to send request", ErrorUtil::errorInfo()->text);
        EXPECT_EQ(4, topics->entry(0).status);
        EXPECT_EQ("ResolutionFailure {errorCode=4;description=Resolution request could not be "
                  "sent;source=ProviderSession;category=UNCLASSIFIED;subcategory=-;}",
                  Harness::describe(topics->entry(0).message));
        EXPECT_EQ(std::vector<std::uint64_t>{0}, h.d_called);
        EXPECT_EQ(std::vector<std::string>{"Internal error: failed to send request"},
                  providerTestUtil::providerLogs().find(
                      h.category(), 64, ""));
        EXPECT_EQ(0u, h.d_manager->numPendingGroups());
    }
}

// The callback starts another creation and a deletion on the same manager. With registrations
// answered at once it runs inside the outer createTopics, so the manager must not hold a
// non-recursive lock, or rely on state the callback can change, while it calls out.
TEST(TopicManagerTest, CallbacksMayCallBackIntoTheManager)
{
    Harness h(true);
    h.f.d_service->setIsRegistered(false);
    auto inner = Harness::list({"//ns/svc/x"});
    int innerCalls = 0;
    const auto topics = Harness::list({"//ns/svc/a"});
    ASSERT_EQ(0, h.d_manager->createTopics(
                     topics, true, true, true, nullptr, [&](std::uint64_t) {
                         const auto made = h.f.d_registry->findTopic(-2);
                         // Passes false for automatic registration. This succeeds because the
                         // outer call's registration has already marked the service registered by
                         // the time its callback runs.
                         EXPECT_EQ(0, h.d_manager->createTopics(
                                          inner, false, true, true, nullptr,
                                          [&](std::uint64_t) { ++innerCalls; }));
                         EXPECT_EQ(0, h.d_manager->deleteTopics({made}));
                     }));
    // The inner callback increments a local variable through a reference, which is sound only
    // because the inner creation settles before control leaves this test.
    EXPECT_EQ(1, innerCalls);
    EXPECT_EQ(1, topics->entry(0).status);
    EXPECT_EQ(1, inner->entry(0).status);
}

// The //ns/svc topics resolve by object id through //ns/other, whose
// "ObjectIdResolveRequest" operation (service id 7201) takes `maximum`
// topics a request (0: no batches).
void useObjectIdResolution(Harness& h, std::int32_t maximum)
{
    // This helper returns void because the ASSERT macros need it. A failed one leaves only the
    // helper, and the calling test carries on with its configuration incomplete.
    const auto resolver = h.f.d_services->getService("//ns/other");
    ServiceImplOperation* operation = resolver->addOperation("ObjectIdResolveRequest", 7201);
    ASSERT_NE(nullptr, operation);
    // With 0 the operation gets neither a request definition nor a pivot, and the manager then
    // treats the limit as 0 and sends everything in one piece.
    if (maximum != 0) {
        ASSERT_EQ(0, operation->setRequestDefinition("Request", "referenceDataRequest"));
        ASSERT_EQ(0, operation->setPivot("securities", maximum));
    }
    h.f.d_service->setResolutionServiceName(Name("//ns/other"));
    // The pricing source is set on the service whose topics are resolved, not on the resolver. It
    // comes back as the middle part of each recorded entry, as in "//ns/svc/t0|PSRC|0".
    h.f.d_service->setContributionPricingSource("PSRC");
}

std::vector<std::string> numberedTopics(int count)
{
    std::vector<std::string> topics;
    for (int i = 0; i < count; ++i) {
        topics.push_back("//ns/svc/t" + std::to_string(i));
    }
    return topics;
}

// The batch count is rounded up: 25 topics at 10 a request give 10, 10 and 5, while exactly 10
// give one piece with no empty one after it. The batches go out in one send and are tracked as one
// group.
TEST(TopicManagerTest, ObjectIdRequestsGoInBatchesAsOneGroup)
{
    struct Row {
        std::int32_t maximum;
        int topics;
        std::vector<std::size_t> sizes;
        const char* debug;
    };
    const std::vector<Row> rows = {
        {10, 25, {10, 10, 5},
         "Resolution service //ns/other maxPivotElementsPerRequest = 10. Request for resolution "
         "of 25topics will be split into 3 batch(es)."},
        {10, 10, {10},
         "Resolution service //ns/other maxPivotElementsPerRequest = 10. Request for resolution "
         "of 10topics will be split into 1 batch(es)."},
        {0, 25, {25},
         "Resolution service //ns/other maxPivotElementsPerRequest = 0. Topic resolution will "
         "not be done in batches."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.debug);
        Harness h;
        useObjectIdResolution(h, row.maximum);
        providerTestUtil::providerLogs().take();
        const auto topics = Harness::list(numberedTopics(row.topics));
        ASSERT_EQ(0, h.run(topics, true));
        ASSERT_EQ(1u, h.d_requests->d_groups.size());
        const auto& pieces = h.d_requests->d_groups[0];
        std::vector<std::size_t> sizes;
        int next = 0;
        for (const auto& piece : pieces) {
            sizes.push_back(piece.size());
            for (const std::string& entry : piece) {
                // The position runs on from piece to piece, so the second batch starts at 10 and
                // not at 0. These ids are zero-based positions, unlike the caller's correlation
                // ids, which start at 1.
                EXPECT_EQ("//ns/svc/t" + std::to_string(next) + "|PSRC|" + std::to_string(next),
                          entry);
                ++next;
            }
        }
        EXPECT_EQ(row.sizes, sizes);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(1214, h.d_requests->d_types[i]);
            EXPECT_EQ(7201u, h.d_requests->d_serviceCodes[i]);
            EXPECT_EQ(2, h.d_requests->d_encodingBytes[i] & 0x0F);
        }
        EXPECT_TRUE(h.d_requests->d_retry);
        EXPECT_EQ(std::vector<std::string>{row.debug},
                  providerTestUtil::providerLogs().find(h.category(),
                                                        160, "Resolution service "));
        // Three batches still count as one pending group, so one final answer can settle topics
        // from all of them.
        EXPECT_EQ(1u, h.d_manager->numPendingGroups());
        EXPECT_TRUE(h.d_called.empty());
    }
}

TEST(TopicManagerTest, ObjectIdGroupsGoBeforeResolveGroups)
{
    Harness h;
    useObjectIdResolution(h, 10);
    // //ns/other's own topics resolve through publisher id 3.
    h.f.d_services->getService("//ns/other")->setPublisherResolutionServiceId(3);
    // The topic that needs a plain ResolveRequest comes first in the list, yet the object-id
    // request is the one sent first. The two //ns/svc/a entries stand at list positions 1 and 2
    // but are numbered 0 and 1, because ids count within their group.
    const auto topics = Harness::list({"//ns/other/x", "//ns/svc/a", "//ns/svc/a"});
    ASSERT_EQ(0, h.run(topics, false));
    EXPECT_EQ((std::vector<int>{1214, 1206}), h.d_requests->d_types);
    // Object-id requests name every topic, repeated strings included.
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"//ns/svc/a|PSRC|0", "//ns/svc/a|PSRC|1"}}),
              h.d_requests->d_groups[0]);
    EXPECT_EQ(2u, h.d_manager->numPendingGroups());
}

// The source is always "rsvc", which shows where an error's source survives: a single topic's
// failure keeps it, while a failure of the whole group reports ProviderSession instead.
api::protocol::ErrorInfo errorInfo(int code, const char* message, const char* category)
{
    api::protocol::ErrorInfo error;
    error.source() = "rsvc";
    error.code() = code;
    error.category() = category;
    error.errorMessage() = message;
    return error;
}

// A response listing (correlationId, resolved or error) results.
api::protocol::ObjectIdResolveResponse results(
    const std::vector<std::tuple<int, std::string, std::optional<api::protocol::ErrorInfo>>>& rows)
{
    api::protocol::ObjectIdResolveResponse response;
    // Selects the result list even when there are no rows. So results({}) is a valid answer that
    // is silent on every topic, unlike a default-constructed response, which selects nothing and
    // fails the group when final.
    response.makeObjectIdResolveResult();
    for (const auto& [index, resolved, error] : rows) {
        auto& result = response.objectIdResolveResult().emplace_back();
        // Derives the topic from the index, 0 giving //ns/svc/a and 2 giving //ns/svc/c, to match
        // the list used by the answer test.
        result.topicString() = ("//ns/svc/" + std::string(1, static_cast<char>('a' + index))).c_str();
        result.resolvedTopicString() = resolved.c_str();
        result.correlationId() = index;
        if (error) {
            result.resolveError().makeValue(*error);
        }
    }
    return response;
}

// Selects the error branch, so the response speaks for the whole request, in contrast to an error
// attached to one row of results.
api::protocol::ObjectIdResolveResponse failure(const api::protocol::ErrorInfo& error)
{
    api::protocol::ObjectIdResolveResponse response;
    response.makeResponseError(error);
    return response;
}

// Each row answers the same three-topic request in its own way and then compares statuses,
// messages and log records. After every row a late answer is sent, which must settle nothing.
TEST(TopicManagerTest, ObjectIdAnswersSettleEachTopicOnce)
{
    using R = RequestResult;
    const std::string success = "ResolutionSuccess cid=";
    // The text for a topic the final answer did not mention, which resolves to its own string:
    // own(1) is "ResolutionSuccess cid=2 resolvedTopic=//ns/svc/b".
    const auto own = [&](int i) {
        return success + std::to_string(i + 1) + " resolvedTopic=//ns/svc/" +
               std::string(1, static_cast<char>('a' + i));
    };
    const std::string groupFailed = " {errorCode=1;description=-;source=ProviderSession;"
                                    "category=CANCELLED;subcategory=-;}";
    const std::string undecodable = " {errorCode=1;description=Failed to decode "
                                    "ObjectIdResolveResponse;source=ProviderSession;"
                                    "category=CANCELLED;subcategory=-;}";
    struct Row {
        const char* name;
        std::function<void(CapturingProvider&)> answer;
        std::vector<int> statuses;
        std::vector<std::string> messages;
        std::vector<std::string> logs;  // INFO, WARN and ERROR records, in order
    };
    // Declared before the blob that takes its buffers and before the rows, whose closures hold the
    // blob by reference, so both outlive their users.
    foundation::PooledBlobBufferFactory buffers(64);
    foundation::Blob garbage(&buffers);
    // The length is passed explicitly as 6, for two escaped bytes and four letters. The rows that
    // send this blob expect decoding to fail.
    foundation::BlobUtil::append(&garbage, "\x30\x85junk", 0, 6);
    const std::vector<Row> rows = {
        {"every result, final",
         [](CapturingProvider& p) {
             p.answerObjectId(0, R::FINAL_RESPONSE,
                              results({{0, "//ns/svc/A", {}}, {1, "//ns/svc/B", {}},
                                       {2, "//ns/svc/C", {}}}));
         },
         {1, 1, 1},
         {"ResolutionSuccess cid=1 resolvedTopic=//ns/svc/A",
          "ResolutionSuccess cid=2 resolvedTopic=//ns/svc/B",
          "ResolutionSuccess cid=3 resolvedTopic=//ns/svc/C"},
         {}},
        {"partial, then a final silent on the rest; a repeated result ignored",
         [](CapturingProvider& p) {
             p.answerObjectId(0, R::PARTIAL_RESPONSE, results({{0, "//ns/svc/A1", {}}}));
             p.answerObjectId(0, R::FINAL_RESPONSE, results({{0, "//ns/svc/A2", {}}}));
         },
         {1, 1, 1},
         {"ResolutionSuccess cid=1 resolvedTopic=//ns/svc/A1", own(1), own(2)},
         {}},
        {"one result's error fails that topic only",
         [](CapturingProvider& p) {
             // Only index 1 is mentioned, and with an error. Topics 0 and 2 resolve to their own
             // strings because this is the final answer.
             p.answerObjectId(0, R::FINAL_RESPONSE,
                              results({{1, "", errorInfo(7, "refused", "")}}));
         },
         {1, 4, 1},
         {own(0),
          "ResolutionFailure {errorCode=7;description=refused;source=rsvc;"
          "category=UNCLASSIFIED;subcategory=-;}",
          own(2)},
         {"INFO ObjectId resolution failed for topic '//ns/svc/b', error: "}},
        {"an ErrorInfo fails the group",
         [](CapturingProvider& p) {
             // Sent as a partial response on purpose: an error for the whole request ends the
             // group at once, without waiting for a final answer. The code and text reach the
             // messages, but the category "BAD" is replaced by CANCELLED.
             p.answerObjectId(0, R::PARTIAL_RESPONSE, failure(errorInfo(5, "down", "BAD")));
         },
         {4, 4, 4},
         {"ResolutionFailure cid=1 {errorCode=5;description=down;source=ProviderSession;"
          "category=CANCELLED;subcategory=-;}",
          "ResolutionFailure cid=2 {errorCode=5;description=down;source=ProviderSession;"
          "category=CANCELLED;subcategory=-;}",
          "ResolutionFailure cid=3 {errorCode=5;description=down;source=ProviderSession;"
          "category=CANCELLED;subcategory=-;}"},
         {"INFO Received error ObjectIdResolveResponse: "}},
        {"an ErrorInfo with code 0 resolves the group",
         [](CapturingProvider& p) {
             // Code 0 counts as no failure, so every topic resolves to its own string, although
             // the response is still logged as an error.
             p.answerObjectId(0, R::FINAL_RESPONSE, failure(errorInfo(0, "", "")));
         },
         {1, 1, 1},
         {own(0), own(1), own(2)},
         {"INFO Received error ObjectIdResolveResponse: "}},
        {"an illegal resolved topic",
         [](CapturingProvider& p) {
             p.answerObjectId(0, R::FINAL_RESPONSE, results({{2, "abc", {}}}));
         },
         {1, 1, 4},
         {own(0), own(1),
          "ResolutionFailure {errorCode=-1;description=Illegal resolved topic;source=<qvlink>;"
          "category=UNCLASSIFIED;subcategory=-;}"},
         {"WARN Resolved topic is illegal: abc\n\tOriginal topic string: //ns/svc/c"}},
        {"a correlationId out of the group is skipped",
         [](CapturingProvider& p) {
             // The group has positions 0 to 2, so 3 and -1 lie just outside at either end. Both
             // are logged and skipped, and the three real topics are treated as not mentioned.
             p.answerObjectId(0, R::FINAL_RESPONSE,
                              results({{3, "//ns/svc/X", {}}, {-1, "//ns/svc/Y", {}}}));
         },
         {1, 1, 1},
         {own(0), own(1), own(2)},
         {"WARN Ignoring ObjectIdResolveResult with invalid correlationId 3",
          "WARN Ignoring ObjectIdResolveResult with invalid correlationId -1"}},
        {"a partial answer that cannot be decoded is ignored",
         [&](CapturingProvider& p) {
             // An unreadable partial answer is logged but leaves the group pending, so the final
             // one can still settle it. The next row sends the same bytes as a final answer, where
             // nothing more can follow and the group fails.
             p.answerBytes(0, R::PARTIAL_RESPONSE, garbage);
             p.answerObjectId(0, R::FINAL_RESPONSE, results({}));
         },
         {1, 1, 1},
         {own(0), own(1), own(2)},
         {"ERROR Failed to decode ObjectIdResolveResponse"}},
        {"a final answer that cannot be decoded fails the group",
         [&](CapturingProvider& p) { p.answerBytes(0, R::FINAL_RESPONSE, garbage); },
         {4, 4, 4},
         {"ResolutionFailure cid=1" + undecodable, "ResolutionFailure cid=2" + undecodable,
          "ResolutionFailure cid=3" + undecodable},
         {"ERROR Failed to decode ObjectIdResolveResponse"}},
        {"a final answer selecting nothing fails the group",
         [](CapturingProvider& p) {
             // This response decodes but selects neither results nor an error. It fails the group
             // with the same messages as an unreadable one, but no record is logged.
             p.answerObjectId(0, R::FINAL_RESPONSE, api::protocol::ObjectIdResolveResponse());
         },
         {4, 4, 4},
         {"ResolutionFailure cid=1" + undecodable, "ResolutionFailure cid=2" + undecodable,
          "ResolutionFailure cid=3" + undecodable},
         {}},
        {"a time-out fails the group",
         [](CapturingProvider& p) {
             // Topic 0 is settled before the time-out and keeps its success; the time-out fails
             // only the two topics still open.
             p.answerObjectId(0, R::PARTIAL_RESPONSE, results({{0, "//ns/svc/A", {}}}));
             p.answerObjectId(0, R::TIMEOUT, results({}));
         },
         {1, 4, 4},
         {"ResolutionSuccess cid=1 resolvedTopic=//ns/svc/A", "ResolutionFailure cid=2" + groupFailed,
          "ResolutionFailure cid=3" + groupFailed},
         {"ERROR ObjectId resolution request failed, status = TIMEOUT"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        // A limit of 2 splits the three topics into pieces of 2 and 1, so the answers' correlation
        // ids have to be matched across pieces.
        useObjectIdResolution(h, 2);
        const auto topics = Harness::list({"//ns/svc/a", "//ns/svc/b", "//ns/svc/c"});
        ASSERT_EQ(0, h.run(topics, false));
        ASSERT_EQ(1u, h.d_requests->d_groups.size());
        EXPECT_EQ((std::vector<std::size_t>{2, 1}),
                  (std::vector<std::size_t>{h.d_requests->d_groups[0][0].size(),
                                            h.d_requests->d_groups[0][1].size()}));
        h.takeEvents();
        providerTestUtil::providerLogs().take();
        row.answer(*h.d_requests);
        std::vector<int> statuses;
        std::vector<std::string> messages;
        for (std::size_t i = 0; i < 3; ++i) {
            statuses.push_back(topics->entry(i).status);
            messages.push_back(Harness::describe(topics->entry(i).message));
        }
        EXPECT_EQ(row.statuses, statuses);
        EXPECT_EQ(row.messages, messages);
        // Failed and resolved entries may be called back in different orders, so the indexes are
        // sorted first. What is checked is that each entry is called exactly once.
        EXPECT_EQ((std::vector<std::uint64_t>{0, 1, 2}),
                  [&] {
                      auto sorted = h.d_called;
                      std::sort(sorted.begin(), sorted.end());
                      return sorted;
                  }());
        EXPECT_EQ(0u, h.d_manager->numPendingGroups());
        // Each record starts with the row's text (printed ErrorInfos and the
        // request id follow).
        std::vector<std::string> logs;
        for (const std::string& line : providerTestUtil::providerLogs().namedMessagesOf(
                 h.category())) {
            // rfind with position 0 can match only at the start, so it serves as a prefix test.
            // Debug and trace records are left out, and the rows list just the higher levels.
            if (line.rfind("DEBUG", 0) != 0 && line.rfind("TRACE", 0) != 0) {
                logs.push_back(line);
            }
        }
        // The sizes must agree before the loop, because it uses the same index into both lists.
        ASSERT_EQ(row.logs.size(), logs.size()) << ::testing::PrintToString(logs);
        for (std::size_t i = 0; i < logs.size(); ++i) {
            EXPECT_EQ(0u, logs[i].rfind(row.logs[i], 0)) << logs[i];
            // These answers come without a request guid, and the records say so with NULL rather
            // than leaving the part out.
            EXPECT_NE(std::string::npos, logs[i].find("RequestId=NULL")) << logs[i];
        }
        // A late answer settles nothing again.
        const auto called = h.d_called.size();
        h.d_requests->answerObjectId(0, R::FINAL_RESPONSE, results({{0, "//ns/svc/Z", {}}}));
        EXPECT_EQ(called, h.d_called.size());
    }
}

// The refusal of a split send is one event for the whole group: it is logged once for the two
// pieces, yet each of the three topics gets its own failure and callback, and the call still
// returns 0.
TEST(TopicManagerTest, RefusedObjectIdRequestsFailTheirTopics)
{
    Harness h;
    useObjectIdResolution(h, 2);
    h.d_requests->d_rc = -1;
    providerTestUtil::providerLogs().take();
    const auto topics = Harness::list({"//ns/svc/a", "//ns/svc/b", "//ns/svc/c"});
    ASSERT_EQ(0, h.run(topics, true));
    // Checked before the loop below, since describe probes the reason and can overwrite the
    // thread's last error.
    EXPECT_EQ(6, ErrorUtil::errorInfo()->code);
    EXPECT_STREQ("Internal error: failed to send request", ErrorUtil::errorInfo()->text);
    for (std::size_t i = 0; i < 3; ++i) {
        // A failed creation ends with status 2, whereas the same refusal of a call that only
        // resolves leaves 4.
        EXPECT_EQ(2, topics->entry(i).status);
        EXPECT_EQ("TopicCreateFailure cid=" + std::to_string(i + 1) + " topic=" +
                      topics->entry(i).topicString +
                      " {errorCode=-1;description=Create Topic Failure due to Resolution "
                      "Failure ;source=ProviderSession;category=UNCLASSIFIED;subcategory=-;}",
                  Harness::describe(topics->entry(i).message));
    }
    EXPECT_EQ((std::vector<std::uint64_t>{0, 1, 2}), h.d_called);
    EXPECT_EQ(std::vector<std::string>{"Internal error: failed to send request"},
              providerTestUtil::providerLogs().find(h.category(),
                                                    64, ""));
    EXPECT_EQ(0u, h.d_manager->numPendingGroups());
}

// Checks that the guid handed over with an answer reaches every message made from it, for both a
// failing and a succeeding group.
TEST(TopicManagerTest, AnswersNameTheirRequestInMessagesAndLogs)
{
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failed group" : "created topics");
        Harness h;
        useObjectIdResolution(h, 10);
        const auto topics = Harness::list({"//ns/svc/a", "//ns/svc/b"});
        ASSERT_EQ(0, h.run(topics, true));
        providerTestUtil::providerLogs().take();
        const RequestGuid guid;
        if (fails) {
            h.d_requests->answerObjectId(0, RequestResult::TIMEOUT, results({}), &guid);
        }
        else {
            // Only topic 0 is mentioned. Topic 1 falls back to its own string, and its messages
            // must carry the guid all the same.
            h.d_requests->answerObjectId(0, RequestResult::FINAL_RESPONSE,
                                         results({{0, "//ns/svc/A", {}}}), &guid);
        }
        // Every message of the answer's events and entries names the request.
        std::size_t messages = 0;
        // Reads the publisher directly, because takeEvents returns text without the request id.
        // Nothing needs to be dropped first: both topics were waiting for the answer, so no
        // earlier event exists.
        for (const auto& event : h.f.d_publisher->events()) {
            auto listed = std::dynamic_pointer_cast<SimpleEventList>(event);
            ASSERT_NE(nullptr, listed);
            for (const auto& message : listed->messages()) {
                EXPECT_EQ(guid.text(), message->requestId()) << Harness::describe(message);
                ++messages;
            }
        }
        // Two topics with a resolution and a creation message each make four. The count also keeps
        // the loop above from passing on an empty list.
        EXPECT_EQ(4u, messages);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(fails ? 2 : 1, topics->entry(i).status);
            EXPECT_EQ(guid.text(), topics->entry(i).message->requestId());
        }
        const auto logged = providerTestUtil::providerLogs().namedMessagesOf(
            h.category());
        ASSERT_FALSE(logged.empty());
        EXPECT_NE(std::string::npos,
                  logged[0].find("{ RequestId=" + std::string(guid.text()) + " } "))
            << logged[0];
    }
}

}  // namespace qvlink::topicManagerTest
