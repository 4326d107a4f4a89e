/*
 * Builds a subscriber manager on recorded or controllable neighbours and turns what it emits into
 * plain values that tests can compare. Requests enter through Fixture::subscribe and unsubscribe;
 * answers leave through FrameProxy, are stored as Frame and are read back with decode, while admin
 * events go to the recording publisher and are rendered by takeEvents. ChosenDeferred decides
 * whether a request is held. The later helpers take apart subscription-data payloads and the BER
 * records of control topics.
 */
#ifndef TESTS_SRC_PROVIDER_SUBSCRIBERMANAGERFIXTURES_H
#define TESTS_SRC_PROVIDER_SUBSCRIBERMANAGERFIXTURES_H

// A subscriber manager over fakes: a service manager holding "//ns/svc"
// (and "//ns/other"), registered; the real topic registry, pending recap
// map, tick buffer cache and admin service; a proxy that records every
// frame (prolog and payload bytes) and can refuse a connection; a
// recording event publisher; a deferred request manager whose
// outstanding registrations the test chooses.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobstreambuf.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/codec/ber/berencoder.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/messageutil.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/simpleevent.h"
#include "src/messagebuilding/topicimpl.h"
#include "src/provider/deferredrequestmanager.h"
#include "src/provider/pendingrecaprequestsmap.h"
#include "src/provider/subscribermanager.h"
#include "src/provider/tickbuffercache.h"
#include "src/provider/topicimplregistry.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"
#include "src/services/servicemanagerimpl.h"
#include "foundation/logging/loggermanager.h"
#include "foundation/logging/severity.h"
#include "testing/recordingeventpublisher.h"
#include "testing/servicedefinitionsamples.h"
#include "testing/stubplatformproxy.h"
#include "tests/src/provider/providerlogs_testutil.h"

namespace qvlink::subscriberManagerTest {

namespace sd = qvlink::api::servicedef;

// One frame handed to the proxy.
struct Frame {
    bool sync = false;
    ConnectionContext connection = ConnectionContext::invalidContext();
    std::string prolog;   // the prolog's bytes
    std::string payload;  // the payload's bytes
    // These are read through the prolog's accessors, beside the raw bytes above, so a test can
    // check the decoded value or the byte itself.
    std::uint16_t type = 0;
    std::uint16_t flags = 0;
    int encoding = 0;
    std::vector<std::uint32_t> contextIds;
};

// Both send calls end in record, which copies the prolog and payload bytes, so a frame stays valid
// after the caller's blob is gone. The mutex covers the frames and the refused set, since several
// threads may send at once.
class FrameProxy : public testing_support::StubPlatformProxy {
  public:
    int sendMessageSync(const api::MessageProlog& prolog, const foundation::Blob& payload,
                        const ConnectionContext& connection) override
    {
        return record(true, prolog, payload, connection);
    }
    int sendMessageAsync(const api::MessageProlog& prolog, const foundation::Blob& payload,
                         const ConnectionContext& connection) override
    {
        return record(false, prolog, payload, connection);
    }

    // Returns a copy taken under the lock, so the caller can walk it while other threads go on
    // sending.
    std::vector<Frame> frames() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_frames;
    }
    // Filters the copy that frames() returns. It must not take the mutex itself, because frames()
    // locks it and std::mutex is not recursive.
    std::vector<Frame> framesOfType(std::uint16_t type) const
    {
        std::vector<Frame> result;
        for (const Frame& frame : frames()) {
            if (frame.type == type) {
                result.push_back(frame);
            }
        }
        return result;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_frames.clear();
    }
    // From now on sends to this connection return 7 instead of 0. They are still recorded, and
    // clear() does not lift the refusal.
    void refuse(const ConnectionContext& connection)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_refused.insert(connection);
    }

  private:
    int record(bool sync, const api::MessageProlog& prolog, const foundation::Blob& payload,
               const ConnectionContext& connection)
    {
        Frame frame;
        frame.sync = sync;
        frame.connection = connection;
        frame.prolog.assign(reinterpret_cast<const char*>(prolog.data()),
                            static_cast<std::size_t>(prolog.numBytes()));
        frame.payload.resize(static_cast<std::size_t>(payload.dataLength()));
        // An empty payload skips the copy, so BlobUtil::copy is not asked for zero bytes.
        if (!frame.payload.empty()) {
            foundation::BlobUtil::copy(frame.payload.data(), payload, 0, payload.dataLength());
        }
        frame.type = prolog.messageType();
        frame.flags = prolog.flags();
        frame.encoding = prolog.payloadEncoding();
        for (int i = 0; i < prolog.contextIdNumWords(); ++i) {
            frame.contextIds.push_back(prolog.contextIdWord(i));
        }
        // The frame is built before the lock is taken; only the append and the refusal lookup need
        // it.
        std::lock_guard<std::mutex> guard(d_mutex);
        d_frames.push_back(std::move(frame));
        // Uses the parameter, not the frame, which has just been moved from.
        return d_refused.count(connection) ? 7 : 0;
    }

    mutable std::mutex d_mutex;
    std::vector<Frame> d_frames;
    std::set<ConnectionContext> d_refused;
};

// Registrations outstanding by (name as asked, connection).
class ChosenDeferred : public DeferredRequestManagerImpl {
  public:
    using DeferredRequestManagerImpl::DeferredRequestManagerImpl;

    // The name is matched exactly, so "//ns/svc" and "//NS/SVC" are separate entries. Repeating a
    // call with the same value changes nothing, since a set holds the pairs.
    void setOutstanding(const std::string& name, const ConnectionContext& connection, bool on)
    {
        std::lock_guard<std::mutex> guard(d_lock);
        if (on) {
            d_outstanding.insert({name, connection});
        }
        else {
            d_outstanding.erase({name, connection});
        }
    }

  protected:
    // Replaces the base class's own answer, so a request is held or let through purely by what
    // setOutstanding recorded for that name and connection.
    bool isOutstanding(const std::string& name, const ConnectionContext& connection) override
    {
        std::lock_guard<std::mutex> guard(d_lock);
        return d_outstanding.count({name, connection}) != 0;
    }

  private:
    std::mutex d_lock;
    std::set<std::pair<std::string, ConnectionContext>> d_outstanding;
};

// Builds a sample service definition, encodes it as BER and returns the bytes in a blob, the form
// that loadService takes.
inline std::shared_ptr<foundation::Blob> definitionBlob(const char* name)
{
    // Static because the returned blob keeps using the factory it was built with, and outlives
    // this call.
    static foundation::PooledBlobBufferFactory factory(256);
    sd::ServiceDefinition definition;
    definition.name() = testing_support::servicedefinitionsamples::k_MARKET_DATA_DEFINITION_NAME;
    definition.version() =
        testing_support::servicedefinitionsamples::k_MARKET_DATA_DEFINITION_VERSION;
    sd::Service& service = definition.service().emplace_back();
    testing_support::servicedefinitionsamples::buildMarketData(&service, &definition.schema());
    // Set after the sample is built, so this name stands whatever the sample put there. The two
    // services thus share a schema and differ in name.
    service.name() = name;
    std::stringbuf out;
    foundation::BerEncoder encoder;
    EXPECT_EQ(0, encoder.encode(&out, definition)) << encoder.loggedMessages();
    const std::string bytes = out.str();
    auto blob = std::make_shared<foundation::Blob>(&factory);
    foundation::BlobUtil::append(blob.get(), bytes.data(), 0, static_cast<int>(bytes.size()));
    return blob;
}

// k_A and k_B agree in the first number, k_A and k_C in the second, so comparing only one of the
// two would confuse a pair. Being const at namespace scope, they have internal linkage and can be
// defined in a header.
const ConnectionContext k_A(0, 1);
const ConnectionContext k_B(0, 2);
const ConnectionContext k_C(1, 1);

// Installs the test program's log capture, passing every level to the
// component holders built from now on (the pending recap map reads the
// logging environment when built, which lowers the default level).
inline void passEveryLevel()
{
    providerTestUtil::providerLogs();
    foundation::LoggerManager::singleton().setDefaultLevels(0, foundation::Severity::e_TRACE, 0,
                                                           0);
}

// A base class is built before the members of the derived one, so the log levels are set before
// Fixture creates its first component.
struct LogsFirst {
    LogsFirst() { passEveryLevel(); }
};

struct Fixture : LogsFirst {
    explicit Fixture(bool topicOptions = false)
    : d_services(std::make_shared<ServiceManagerImpl>(
          nullptr, nullptr, nullptr, ServiceManagerImpl::ServiceNotification(), nullptr,
          ServiceManagerImpl::ServiceCallback(), nullptr, 0, nullptr, nullptr))
    , d_cache(foundation::TimeInterval(3600, 0), [] { return foundation::TimeInterval(1, 0); },
              1u << 24)
    {
        // Repeated because building the pending recap map, a member initialised just before this
        // body runs, lowers the default level again.
        passEveryLevel();
        for (const char* name : {"//ns/svc", "//ns/other"}) {
            // EXPECT is used because the ASSERT macros return from the enclosing function with a
            // value expression that a constructor does not allow.
            EXPECT_EQ(0, d_services->loadService(name, *definitionBlob(name)));
            auto service = d_services->getService(name);
            EXPECT_NE(nullptr, service);
            service->setIsRegistered(true);
            // Recaps are off by default, so a test that wants one has to turn support on for the
            // service.
            service->setPublisherSupportsRecap(false);
        }
        d_service = d_services->getService("//ns/svc");
        // A log category of its own: one made earlier keeps its levels.
        static std::atomic<int> next{5000};
        // The first fixture in the program gets 5001, the next 5002. The number becomes part of
        // the log category, which is how logs() sees only this fixture's lines.
        d_instance = ++next;
        d_registry = std::make_shared<TopicImplRegistry>(d_services, d_instance);
        d_deferred = std::make_shared<ChosenDeferred>(d_services, d_instance);
        SubscriberManager::Parts parts;
        parts.d_platformProxy = d_proxy;
        parts.d_adminServiceHolder = d_admin;
        parts.d_eventPublisher = d_publisher;
        parts.d_topicRegistry = d_registry;
        parts.d_deferredRequestManager = d_deferred;
        // A plain pointer to a member. d_manager is declared after d_cache, so the fixture lets go
        // of the manager before the cache is destroyed.
        parts.d_tickBufferCache_p = &d_cache;
        parts.d_instanceNumber = d_instance;
        parts.d_topicOptionsEnabled = topicOptions;
        // A fixed clock, so the time the manager sees does not depend on how long the test runs.
        parts.d_clock = [] { return foundation::TimeInterval(100, 0); };
        // Shared with the fixture so that tests can read how many recaps are pending.
        parts.d_pendingRecapRequests = d_pending;
        d_manager = std::make_shared<SubscriberManager>(parts);
    }

    // Subscribes `topics` over `connection`, one context entry each with
    // sequence number `sequence`, with context-id words `words`.
    void subscribe(const ConnectionContext& connection, const std::vector<std::string>& topics,
                   int sequence = 0, const std::vector<std::uint32_t>& words = {0x01020304u},
                   const RequestCredentials& credentials = RequestCredentials())
    {
        api::protocol::SubscriptionRequest request;
        for (const std::string& topic : topics) {
            request.topicStringList().push_back(api::String(topic.c_str()));
            api::protocol::SourceIdAndSequenceNumber context;
            context.sequenceNumber() = sequence;
            // One entry per topic keeps the two lists equally long; the manager drops a request
            // whose lists differ in length.
            request.contextList().push_back(context);
        }
        d_manager->handleSubscriptionRequest(connection, request, bytesOf(words), credentials);
    }

    void unsubscribe(const ConnectionContext& connection, const std::vector<std::int64_t>& ids)
    {
        api::protocol::DesubscriptionRequest request;
        for (std::int64_t id : ids) {
            request.subscriptionHandle().push_back(id);
        }
        d_manager->handleUnsubscriptionRequest(connection, request, bytesOf({7}),
                                               RequestCredentials());
    }

    // Writes each word with its highest byte first: 0x01020304 becomes 01 02 03 04. The cast keeps
    // just the low eight bits left after the shift.
    static ContextIds bytesOf(const std::vector<std::uint32_t>& words)
    {
        ContextIds bytes;
        for (std::uint32_t word : words) {
            for (int shift = 24; shift >= 0; shift -= 8) {
                bytes.push_back(static_cast<unsigned char>(word >> shift));
            }
        }
        return bytes;
    }

    // The topic of `text` (found or made), created by the application
    // `count` times.
    std::shared_ptr<TopicImpl> topic(const std::string& text, int count = 1)
    {
        auto key = std::make_shared<const std::string>(text);
        // The same text serves as the key and as the topic string, so callers pass it without
        // options; a key does not contain them.
        auto made = d_registry->findOrCreateTopic(key, key);
        EXPECT_NE(nullptr, made) << text;
        if (made) {
            // Overwrites the count of a topic that already existed too, so calling topic() again
            // with the default marks it as created once.
            made->setCreateCount(count);
        }
        return made;
    }

    // The admin messages of every published event, as "Type topicId
    // [element=value...]" texts; the events are taken.
    std::vector<std::vector<std::string>> takeEvents()
    {
        std::vector<std::vector<std::string>> result;
        const auto events = d_publisher->events();
        // Starts where the previous call stopped, so each event is returned once. This relies on
        // the recorder's list only growing between calls.
        for (std::size_t i = d_seenEvents; i < events.size(); ++i) {
            std::vector<std::string> messages;
            // An event is either a list of messages or a single one; any other kind still yields
            // an empty entry, so that an unexpected event shows up in the comparison.
            if (auto list = std::dynamic_pointer_cast<SimpleEventList>(events[i])) {
                for (const auto& message : list->messages()) {
                    messages.push_back(describe(*message));
                }
            }
            else if (auto single = std::dynamic_pointer_cast<SimpleEvent>(events[i])) {
                messages.push_back(describe(*single->message()));
            }
            result.push_back(messages);
        }
        // Uses the size of the copy, not of the live list, so an event published in the meantime
        // is left for the next call.
        d_seenEvents = events.size();
        return result;
    }

    // Gives the first value of a top-level element as text. A missing message body, a missing
    // element and an element without values all give "<absent>", which describe leaves out.
    static std::string element(const MessageImpl& message, const char* name)
    {
        FieldImpl* root = message.fieldImpl().get();
        FieldImpl* field = nullptr;
        if (!root || root->getElement(&field, Name(name)) != 0 || field->numValues() == 0) {
            return "<absent>";
        }
        const char* text = nullptr;
        std::size_t length = 0;
        // Text is tried first; an element that cannot be read as text is then tried as a boolean,
        // and only if both fail is it reported as unreadable.
        if (field->getValueAsString(&text, &length, 0) != 0) {
            bool value = false;
            if (field->getValueAsBool(&value, 0) == 0) {
                return value ? "true" : "false";
            }
            return "<unreadable>";
        }
        return std::string(text, length);
    }

    static std::string describe(const MessageImpl& message)
    {
        std::ostringstream out;
        out << message.messageType().string() << " " << message.topicId();
        // The elements are printed in this fixed order whatever their order in the message, for
        // example "TopicRecap -2 topic=//ns/svc/IBM isSolicited=true".
        for (const char* name : {"topic", "reason", "isSolicited", "topicWithOptions"}) {
            const std::string value = element(message, name);
            if (value != "<absent>") {
                out << " " << name << "=" << value;
            }
        }
        return out.str();
    }

    std::shared_ptr<ServiceManagerImpl> d_services;
    TickBufferCache d_cache;
    std::shared_ptr<ServiceImpl> d_service;
    std::shared_ptr<TopicImplRegistry> d_registry;
    std::shared_ptr<ChosenDeferred> d_deferred;
    std::shared_ptr<FrameProxy> d_proxy = std::make_shared<FrameProxy>();
    std::shared_ptr<AdminServiceHolder> d_admin = std::make_shared<AdminServiceHolder>();
    std::shared_ptr<testing_support::RecordingEventPublisher> d_publisher =
        std::make_shared<testing_support::RecordingEventPublisher>();
    std::shared_ptr<PendingRecapRequestsMap> d_pending = std::make_shared<PendingRecapRequestsMap>(1);
    std::shared_ptr<SubscriberManager> d_manager;
    std::size_t d_seenEvents = 0;
    int d_instance = 0;

    // The manager's log lines of `severity`, without their attributes.
    std::vector<std::string> logs(int severity) const
    {
        const std::string category =
            "qvlink.subscribermanager.{" + std::to_string(d_instance) + "}";
        std::vector<std::string> result;
        for (const auto& record : providerTestUtil::providerLogs().recordsOf(category)) {
            // Only this exact severity matches; more serious lines are not included.
            if (record.d_severity == severity) {
                // Cuts the attributes off at the first " { ". Without one, find returns npos and
                // substr keeps the whole message.
                result.push_back(record.d_message.substr(0, record.d_message.find(" { ")));
            }
        }
        return result;
    }

    // A connection context as the log lines print it.
    static std::string printed(const ConnectionContext& connection)
    {
        // Goes through the stream operator, so an expected log line follows the printed form of a
        // context without spelling it out.
        std::ostringstream out;
        out << connection;
        return out.str();
    }
};

// Decodes a BER answer frame.
template <class T>
T decode(const Frame& frame)
{
    T value;
    foundation::Blob blob;
    // One factory for each type decoded, kept for the whole run. Its buffers are 256 bytes, so a
    // longer payload is spread over several and the stream reads across them.
    static foundation::PooledBlobBufferFactory factory(256);
    foundation::Blob payload(&factory);
    foundation::BlobUtil::append(&payload, frame.payload.data(), 0,
                                 static_cast<int>(frame.payload.size()));
    foundation::InBlobStreamBuf in(&payload);
    // A decoding failure is reported but does not stop the test; the caller then gets the value as
    // far as it was filled.
    EXPECT_EQ(0, api::MessageUtil::decodePayload(&value, 2, &in));
    return value;
}

}  // namespace qvlink::subscriberManagerTest

#include <ios>

#include "testing/asn1parse.h"

#include "groups/api/ticks/eventheader.h"
#include "groups/api/ticks/subscriptiondatamsgiterator.h"
#include "foundation/codec/ber/berdecoder.h"
#include "groups/api/wire/providerpayloads.h"

namespace qvlink::subscriberManagerTest {

// One event of a subscription-data frame.
struct DataEvent {
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    std::uint32_t time = 0;
    std::uint32_t eventId = 0;
    std::uint32_t descriptor = 0;
    std::uint32_t sequence = 0;
    std::string body;  // the bytes after the header
};

// Reads four bytes as a number, highest byte first, so 01 02 03 04 gives 0x01020304; the reverse
// of Fixture::bytesOf. Each byte is widened to unsigned before the shift, since shifting an int of
// 0x80 or more by 24 would reach its sign bit.
inline std::uint32_t word(const unsigned char* bytes)
{
    return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
           (std::uint32_t(bytes[2]) << 8) | std::uint32_t(bytes[3]);
}

inline std::vector<DataEvent> dataEvents(const Frame& frame)
{
    // One buffer holds the whole payload, so every event is contiguous.
    foundation::PooledBlobBufferFactory factory(
        std::max(4096, static_cast<int>(frame.payload.size())));
    foundation::Blob payload(&factory);
    foundation::BlobUtil::append(&payload, frame.payload.data(), 0,
                                 static_cast<int>(frame.payload.size()));
    api::SubscriptionDataMsgIterator iterator(payload);
    std::vector<DataEvent> events;
    // nextEvent has to succeed before header() refers to an event, so the loop also covers a
    // payload without events.
    while (iterator.nextEvent()) {
        const api::EventHeader header = iterator.header();
        DataEvent event;
        event.high = word(header.data());
        event.low = word(header.data() + 4);
        event.time = word(header.data() + 8);
        event.eventId = header.eventId();
        event.descriptor = header.extensionDescriptor();
        // Without this extension word the pointer is null and the sequence keeps its default 0.
        if (const unsigned char* sequence = header.extensionWord(0x10)) {
            event.sequence = word(sequence);
        }
        // The header length is counted in four-byte words. With 5 words and an event of 32 bytes,
        // the body starts at byte 20 and has 12 bytes.
        const std::size_t start = static_cast<std::size_t>(header.numWords()) * 4;
        // Copied into a string because the blob and its factory are destroyed when this function
        // returns.
        event.body.assign(reinterpret_cast<const char*>(header.data()) + start,
                          header.eventLength() - start);
        events.push_back(std::move(event));
    }
    return events;
}

// The topic entries of a control-topic record in `body` (one byte before
// the BER bytes); `*ber` gets the record's bytes.
template <class RECORD>
std::vector<std::string> topicEntries(const std::string& body, std::string* ber)
{
    // Skips the one byte before the record. The body must not be empty, or substr throws
    // std::out_of_range.
    std::stringbuf in(body.substr(1));
    RECORD record;
    foundation::BerDecoder decoder;
    EXPECT_EQ(0, decoder.decode(&in, &record));
    // Seeking by 0 from the current position gives the number of bytes the decoder read. If the
    // body has 12 bytes and the record 9, the result is 9 and the last 2 bytes stay out of the
    // copy.
    const auto consumed = in.pubseekoff(0, std::ios::cur, std::ios::in);
    *ber = body.substr(1, static_cast<std::size_t>(consumed));
    std::vector<std::string> entries;
    for (const auto& entry : record.list()) {
        entries.emplace_back(entry.topic().c_str());
    }
    return entries;
}

// `openssl asn1parse -inform DER -i` over `bytes`: its output; `*accepted`
// tells whether it read them without error.
inline std::string asn1parse(const std::string& bytes, bool* accepted)
{
    // Starts as a failure, so bytes do not count as accepted unless the call stores a 0.
    int status = -1;
    // A zero status alone is not enough: the output must also be free of "rror", which matches
    // both "Error" and "error".
    const std::string output = testing_support::opensslAsn1Parse(bytes, &status);
    *accepted = status == 0 && output.find("rror") == std::string::npos;
    return output;
}

}  // namespace qvlink::subscriberManagerTest

#endif
