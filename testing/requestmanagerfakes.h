#ifndef TESTING_REQUESTMANAGERFAKES_H
#define TESTING_REQUESTMANAGERFAKES_H

// What the request manager's tests, fuzz target and benchmark share: the
// service "//s/x" (below), a request provider that records every split
// request, a message logger that records what it is handed, and a fixture
// of the manager over them with a recording publisher.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/logging/securelogger.h"
#include "groups/api/wire/messageprolog.h"
#include "src/common/name.h"
#include "src/elements/fieldimpl.h"
#include "src/events/eventqueueimpl.h"
#include "src/requests/requestimpl.h"
#include "src/requests/requestmanager.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"
#include "testing/recordingeventpublisher.h"
#include "testing/responseeventfixtures.h"
#include "testing/stubrequestprovider.h"

namespace qvlink::requestManagerFakes {

using testing_support::RecordingEventPublisher;

// "//s/x": Lookup (7001, pivot items by 10, time-out 30), Choose (the
// alternative "lookup" of a choice, pivot items by 10, no time-out), Auth
// (an authorization operation) and Plain (no service id of its own: the
// service's 42).
inline const char k_DEFINITION[] = R"(<?xml version="1.0" encoding="UTF-8" ?>
<ServiceDefinition name="x" version="1.0.0.0">
  <service name="//s/x" version="1.0.0.0">
    <operation name="Lookup" serviceId="7001">
      <request>LookupRequest</request>
      <response>LookupResponse</response>
      <pivotElementName>items</pivotElementName>
      <maxPivotElementsPerRequest>10</maxPivotElementsPerRequest>
      <timeout>30</timeout>
    </operation>
    <operation name="Choose" serviceId="7002">
      <request>Request</request>
      <requestSelection>lookup</requestSelection>
      <response>LookupResponse</response>
      <pivotElementName>items</pivotElementName>
      <maxPivotElementsPerRequest>10</maxPivotElementsPerRequest>
    </operation>
    <operation name="Op" serviceId="7003">
      <request>LookupRequest</request>
      <isAuthorizationRequest>true</isAuthorizationRequest>
    </operation>
    <operation name="Plain">
      <request>LookupRequest</request>
      <response>LookupResponse</response>
    </operation>
    <defaultServiceId>42</defaultServiceId>
  </service>
  <schema name="x" version="1.0.0.0">
    <sequenceType name="LookupRequest">
      <element name="label" type="String" minOccurs="0" maxOccurs="1"/>
      <element name="items" type="String" minOccurs="0" maxOccurs="unbounded"/>
      <element name="prices" type="Decimal" minOccurs="0" maxOccurs="unbounded"/>
    </sequenceType>
    <choiceType name="Request">
      <element name="other" type="String"/>
      <element name="lookup" type="LookupRequest"/>
    </choiceType>
    <sequenceType name="LookupResponse">
      <element name="offset" type="Int32"/>
      <element name="count" type="Int32"/>
    </sequenceType>
  </schema>
</ServiceDefinition>
)";

inline std::shared_ptr<ServiceImpl> makeService()
{
    return testing_support::responseeventfixtures::serviceOf(k_DEFINITION, "//s/x");
}

// Upper-case hexadecimal, no blanks.
inline std::string hexOf(const void* data, std::size_t size)
{
    static const char k_DIGITS[] = "0123456789ABCDEF";
    std::string text;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        text += k_DIGITS[bytes[i] >> 4];
        text += k_DIGITS[bytes[i] & 15];
    }
    return text;
}

inline std::string bytesOf(const foundation::Blob& blob)
{
    std::string data(static_cast<std::size_t>(blob.dataLength()), '\0');
    foundation::BlobUtil::copy(data.data(), blob, 0, blob.dataLength());
    return data;
}

// The options of a prolog as "TYPE:HEX", header included.
inline std::vector<std::string> optionsOf(const api::MessageProlog& prolog)
{
    std::vector<std::string> options;
    for (api::OptionIterator it = prolog.begin(); it != prolog.endOptions(); ++it) {
        options.push_back(std::to_string(it.type()) + ":" +
                          hexOf(it.position(), std::size_t(it.numWords() + 1) * 4));
    }
    return options;
}

// A message logger that records what it is handed, from any thread.
class RecordingLogger : public foundation::SecureLogger {
  public:
    int log(int severity, const char* text) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_calls.emplace_back(severity, text);
        return 0;
    }

    std::vector<std::pair<int, std::string>> calls() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_calls;
    }

  private:
    mutable std::mutex d_mutex;
    std::vector<std::pair<int, std::string>> d_calls;
};

// Records every split request (and answers `d_result`), every cancel and
// every call of its cancel function.
class RecordingProvider : public testing_support::StubRequestProvider {
  public:
    struct Sent {
        std::vector<api::MessageProlog> prologs;
        std::vector<foundation::Blob> payloads;
        CorrelationId correlationId;
        ResponseCallback callback;
        Identity identity;
        bool retryOnFailover = false;
        ConnectionContext context;
    };

    int sendSplitRequest(const std::vector<api::MessageProlog>& prologs,
                         const std::vector<foundation::Blob>& payloads,
                         const CorrelationId& correlationId, const ResponseCallback& callback,
                         const Identity& identity, bool retryOnFailover,
                         const ConnectionContext& context) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_sent.push_back(
            Sent{prologs, payloads, correlationId, callback, identity, retryOnFailover, context});
        return d_result;
    }

    void cancelRequest(const CorrelationId& correlationId) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_cancels.push_back(correlationId);
    }

    CancelCallback cancelFunction() override
    {
        return std::make_shared<CancelFunction>([this](const std::vector<CorrelationId>& ids) {
            for (const CorrelationId& id : ids) {
                cancelRequest(id);
            }
        });
    }

    Sent last() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_sent.back();
    }
    std::size_t numSent() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_sent.size();
    }
    std::vector<CorrelationId> cancels() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_cancels;
    }

    std::atomic<int> d_result{0};

  private:
    mutable std::mutex d_mutex;
    std::vector<Sent> d_sent;
    std::vector<CorrelationId> d_cancels;
};

// The manager over a recording provider and publisher, with a service and
// a completion counter.
struct Fixture {
    // First, so that it outlives the payloads the others keep.
    std::shared_ptr<foundation::PooledBlobBufferFactory> blobs =
        std::make_shared<foundation::PooledBlobBufferFactory>(1000);
    std::shared_ptr<RecordingProvider> provider = std::make_shared<RecordingProvider>();
    std::shared_ptr<RecordingEventPublisher> publisher =
        std::make_shared<RecordingEventPublisher>();
    RequestManager manager{provider, std::make_shared<AdminServiceHolder>(), blobs, publisher, 3};
    std::shared_ptr<ServiceImpl> service = makeService();
    std::mutex mutex;
    std::vector<CorrelationId> completions;

    RequestManager::Completion completion()
    {
        return [this](const CorrelationId& id) {
            std::lock_guard<std::mutex> guard(mutex);
            completions.push_back(id);
        };
    }

    std::size_t numCompletions()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return completions.size();
    }

    // A request of `operation` whose pivot "items" holds `numItems` values
    // (none made when negative) and whose label is "L".
    std::unique_ptr<RequestImpl> request(const char* operation, int numItems,
                                         std::optional<RequestGuid> guid = RequestGuid())
    {
        auto made = std::make_unique<RequestImpl>(service, operation, guid);
        if (made->init() != 0) {
            return nullptr;
        }
        FieldImpl* top = made->requestElement();
        FieldImpl* label = nullptr;
        if (top->getElement(&label, Name("label")) != 0 || label->setValueString("L", 0) != 0) {
            return nullptr;
        }
        if (numItems >= 0) {
            FieldImpl* items = nullptr;
            if (top->getElement(&items, Name("items")) != 0) {
                return nullptr;
            }
            for (int i = 0; i < numItems; ++i) {
                if (items->setValueString(("i" + std::to_string(i)).c_str(),
                                          FieldImpl::k_APPEND) != 0) {
                    return nullptr;
                }
            }
        }
        return made;
    }

    int send(const RequestImpl& request, const CorrelationId& id,
             const std::shared_ptr<EventQueueImpl>& queue = nullptr,
             const std::string& label = std::string(), const std::uint64_t* route = nullptr)
    {
        return manager.sendRequest(request, id, nullptr, queue, label, completion(), route);
    }
};

inline RequestResult::Type finalType() { return RequestResult::FINAL_RESPONSE; }

// Reports `type` with a default prolog of BER encoding and an empty
// payload through the last request's callback.
inline void report(RecordingProvider& provider, RequestResult::Type type,
                   const api::MessageProlog& prolog = api::MessageProlog())
{
    foundation::Blob payload;
    provider.last().callback(type, prolog, payload, nullptr);
}

// The prolog of an ERRORCOMM: `type`, `code`, and option 2049 holding
// `misc` when given.
inline api::MessageProlog errorComm(int type, std::uint32_t code, std::optional<std::int32_t> misc)
{
    api::MessageProlog prolog(static_cast<std::uint16_t>(type), code);
    if (misc) {
        const auto value = static_cast<std::uint32_t>(*misc);
        const unsigned char word[4] = {static_cast<unsigned char>(value >> 24),
                                       static_cast<unsigned char>(value >> 16),
                                       static_cast<unsigned char>(value >> 8),
                                       static_cast<unsigned char>(value)};
        prolog.addOption(2049, word, 1);
    }
    return prolog;
}

}  // namespace qvlink::requestManagerFakes

#endif
