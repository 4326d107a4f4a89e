#ifndef TESTS_SRC_PROVIDER_CONTRIBUTIONFIXTURES_H
#define TESTS_SRC_PROVIDER_CONTRIBUTIONFIXTURES_H

// Contribution requests for the sender and loop tests: a service with two
// operations whose requests carry an "events" array of items (each item an
// "id"), and one whose request has no such array; requests made with given
// event ids; and a send function that records what it is given.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/memory/allocator.h"
#include "src/common/correlationid.h"
#include "src/common/name.h"
#include "src/common/userhandleimpl.h"
#include "src/elements/fieldimpl.h"
#include "src/events/eventqueueimpl.h"
#include "src/provider/contributionsender.h"
#include "src/requests/requestimpl.h"
#include "src/services/serviceimpl.h"
#include "testing/responseeventfixtures.h"

namespace qvlink::contributionFixtures {

inline const char k_CONTRIBUTIONS[] = R"(<?xml version="1.0" encoding="UTF-8" ?>
<ServiceDefinition name="c" version="1.0.0.0">
  <service name="//ns/contrib" version="1.0.0.0">
    <operation name="Contribute" serviceId="9001">
      <request>ContributionRequest</request>
    </operation>
    <operation name="Correct" serviceId="9002">
      <request>ContributionRequest</request>
    </operation>
    <operation name="Plain" serviceId="9003">
      <request>PlainRequest</request>
    </operation>
    <defaultServiceId>42</defaultServiceId>
  </service>
  <schema name="c" version="1.0.0.0">
    <sequenceType name="UserEvent">
      <element name="id" type="Int32"/>
    </sequenceType>
    <sequenceType name="ContributionRequest">
      <element name="topic" type="String" minOccurs="0" maxOccurs="1"/>
      <element name="events" type="UserEvent" minOccurs="0" maxOccurs="unbounded"/>
    </sequenceType>
    <sequenceType name="PlainRequest">
      <element name="topic" type="String" minOccurs="0" maxOccurs="1"/>
    </sequenceType>
  </schema>
</ServiceDefinition>
)";

// A new service object of the definition above.
inline std::shared_ptr<ServiceImpl> contributionService()
{
    return testing_support::responseeventfixtures::serviceOf(k_CONTRIBUTIONS, "//ns/contrib");
}

// The "events" array of `request`, made when absent.
inline FieldImpl* eventsArray(const RequestImpl& request)
{
    FieldImpl* events = nullptr;
    if (request.requestElement()->getElement(&events, Name("events")) != 0) {
        return nullptr;
    }
    return events;
}

// A request of `operation` whose events carry `ids` (an operation without
// events takes none), made from `allocator` (null: the default).
inline std::shared_ptr<RequestImpl> contribution(const std::shared_ptr<ServiceImpl>& service,
                                                 const char* operation,
                                                 const std::vector<int>& ids,
                                                 foundation::Allocator* allocator = nullptr)
{
    auto request = std::make_shared<RequestImpl>(service, operation, std::nullopt, allocator);
    if (request->init() != 0) {
        return {};
    }
    if (ids.empty()) {
        return request;
    }
    FieldImpl* events = eventsArray(*request);
    if (!events) {
        return {};
    }
    for (int id : ids) {
        FieldImpl* item = nullptr;
        FieldImpl* value = nullptr;
        if (events->appendElement(&item) != 0 || item->getElement(&value, Name("id")) != 0 ||
            value->setValueInt32(id, 0) != 0) {
            return {};
        }
    }
    return request;
}

// The event ids a request carries, in order; empty without events.
inline std::vector<int> eventIds(const RequestImpl& request)
{
    std::vector<int> ids;
    FieldImpl* element = request.requestElement();
    IElement* found = element ? element->findElement(Name("events")) : nullptr;
    if (!found) {
        return ids;
    }
    for (std::uint32_t i = 0; i < found->numValues(); ++i) {
        IElement* item = nullptr;
        std::int32_t id = -1;
        if (found->getValueAsElement(&item, i) == 0) {
            IElement* value = item->findElement(Name("id"));
            if (value) {
                value->getValueAsInt32(&id, 0);
            }
        }
        ids.push_back(id);
    }
    return ids;
}

// One call of the send function.
struct SentRequest {
    const RequestImpl* d_request_p;
    std::vector<int> d_eventIds;
    CorrelationId d_correlationId;
    std::shared_ptr<UserHandleImpl> d_identity;
    std::shared_ptr<EventQueueImpl> d_queue;
    std::string d_label;
    int d_queuedEvents;           // events waiting in the queue at the call
    std::uint64_t d_route;        // the request's preferred route's value
};

// Records every call and answers `d_result`.
struct RecordingSend {
    mutable std::mutex d_mutex;
    std::vector<SentRequest> d_sent;
    int d_result = 0;

    ContributionSender::SendFunction function()
    {
        return [this](const RequestImpl& request, const CorrelationId& correlationId,
                      const std::shared_ptr<UserHandleImpl>& identity,
                      const std::shared_ptr<EventQueueImpl>& queue, const std::string& label) {
            SentRequest sent{&request,
                             eventIds(request),
                             correlationId,
                             identity,
                             queue,
                             label,
                             queue ? queue->events().length() : -1,
                             request.preferredRoute().asInteger()};
            std::lock_guard<std::mutex> guard(d_mutex);
            d_sent.push_back(std::move(sent));
            return d_result;
        };
    }

    std::vector<SentRequest> sent() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_sent;
    }
};

}  // namespace qvlink::contributionFixtures

#endif
