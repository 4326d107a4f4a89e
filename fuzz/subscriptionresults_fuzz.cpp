// Feeds arbitrary results of routable requests to a subscription manager
// that has requests of every kind in flight: no crash, no leak and no read
// outside the input (the build runs under AddressSanitizer and
// UndefinedBehaviorSanitizer), and every endpoint-selector handle the
// manager was given or copied released exactly once when the manager goes.
//
// Each input starts a manager over the test harness with, in flight: two
// resolve-and-route requests (one holding selector handles, one on a named
// connection without), two route requests (a subscribe and a reroute), an
// open, a subscription, a resubscription and two desubscriptions. The first
// input byte sets which subscriptions end instead of failing over. Then
// each step of the input is:
//   - a control byte: bits 0-2 the kind (0 subscription, 1 resubscription,
//     2 desubscription, 3 resolve-and-route, 4 route, 5 open, 6 stop the
//     manager, 7 cancel a subscription), bit 3 a second result in the same
//     call;
//   - a byte for the result type (the defined ones and one undefined);
//   - per result: a byte choosing the request (among those of the kind the
//     bundler has seen, or an unknown id), a byte for the form of the
//     result (none, an error, a success) and a few bytes for its values.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/logging/loggingutil.h"
#include "foundation/logging/record.h"
#include "foundation/logging/severity.h"
#include "src/platform/pointofpresenceid.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "testing/subscriptionmanagerharness.h"

namespace {

namespace protocol = qvlink::api::protocol;
using qvlink::Bundler;
using qvlink::ConnectionContext;
using qvlink::CorrelationId;
using qvlink::DataSetInfo;
using qvlink::RequestResult;
using qvlink::SubscriptionInfo;
using qvlink::SubscriptionManager;

const ConnectionContext k_CONNECTION(1, 1);
const ConnectionContext k_OTHER(2, 1);

using testing_support::BalancingSelector;

// The input, read a byte at a time; 0 once it is used up.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : d_data(data), d_size(size) {}

    bool empty() const { return d_position >= d_size; }
    std::uint8_t next() { return d_position < d_size ? d_data[d_position++] : 0; }
    std::string text(const char* const* choices, std::size_t count)
    {
        return choices[next() % count];
    }

  private:
    const std::uint8_t* d_data;
    std::size_t d_size;
    std::size_t d_position = 0;
};

const char* const k_UTS[] = {"u", "u0", "u1", "//s/x/u0", "//s/x/u1", "v", ""};
const char* const k_ROUTERS[] = {"r1", "r2", "", "r1"};
const char* const k_TEXTS[] = {"", "bad topic", "TIMEOUT", "NOT_AUTHORIZED"};

std::shared_ptr<SubscriptionInfo> subscription(const std::string& topic, std::uint64_t id,
                                               bool terminateOnFailover, int state)
{
    auto request = std::make_shared<qvlink::SubscriptionRequestInfo>();
    request->d_topic = std::make_shared<const std::string>(topic);
    auto made = std::make_shared<SubscriptionInfo>(request, CorrelationId(id), nullptr,
                                                   terminateOnFailover, nullptr);
    made->d_state = state;
    return made;
}

void fillError(protocol::Error* error, Input* input)
{
    error->code() = static_cast<std::int8_t>(input->next());
    if (input->next() & 1) {
        error->message() = qvlink::api::String(input->text(k_TEXTS, 4));
    }
    if (input->next() & 1) {
        error->category() = qvlink::api::String(input->text(k_TEXTS, 4));
    }
}

void fillRoute(protocol::RouteSuccess* success, Input* input)
{
    const std::string router = input->text(k_ROUTERS, 4);
    if (!router.empty()) {
        protocol::RouteSuccessRoute route;
        route.routerId() = qvlink::api::String(router);
        success->route() = route;
    }
}

template <class R>
void fillStream(R* result, Input* input)
{
    result->uts() = qvlink::api::String(input->text(k_UTS, 7));
    result->subscriptionHandle() = input->next() % 4 + 70;
    result->subscriptionStreamId() = input->next();
    (void)result->resultCode().result().fromBaseValue(input->next() % 3);
}

// The result of one entry, its form chosen by the input.
template <class R>
qvlink::foundation::NullableValue<R> resultOf(Input* input)
{
    qvlink::foundation::NullableValue<R> made;
    const std::uint8_t form = input->next() % 3;
    if (form == 0) {
        return made;
    }
    R result;
    if constexpr (std::is_same_v<R, protocol::SubscriptionResult> ||
                  std::is_same_v<R, protocol::ResubscriptionResult>) {
        fillStream(&result, input);
    }
    else if constexpr (std::is_same_v<R, protocol::DesubscriptionResult>) {
        result.subscriptionHandle() = input->next() % 4 + 70;
        (void)result.resultCode().result().fromBaseValue(input->next() % 3);
    }
    else if constexpr (std::is_same_v<R, protocol::ResolveAndRouteResult>) {
        if (form == 1) {
            fillError(&result.choice().makeError(), input);
        }
        else {
            protocol::TopicRouting& routing = result.choice().makeTopicRouting();
            const int streams = input->next() % 4;
            for (int i = 0; i < streams; ++i) {
                protocol::RoutedStream stream;
                (void)stream.dataSet().uts().fromBaseValue(
                    qvlink::api::String(input->text(k_UTS, 7)));
                if (input->next() & 1) {
                    protocol::RouteSuccess success;
                    fillRoute(&success, input);
                    stream.routeResult() = success;
                }
                routing.routedStreamList().push_back(stream);
            }
            if (input->next() & 1) {
                routing.resolutionNoteList().push_back(protocol::ResolutionNote());
            }
        }
    }
    else if constexpr (std::is_same_v<R, protocol::RouteResult>) {
        if (form == 1) {
            fillError(&result.choice().makeError(), input);
        }
        else {
            fillRoute(&result.choice().makeRouteResult(), input);
        }
    }
    else {
        if (form == 1) {
            fillError(&result.choice().makeError(), input);
        }
        else {
            protocol::Opened& opened = result.choice().makeOpened();
            opened.streamId() = input->next();
            opened.streamHandle() = input->next() % 4 + 80;
        }
    }
    made.makeValue(result);
    return made;
}

// A manager with requests of every kind in flight.
struct Fixture {
    testing_support::SubscriptionManagerHarness d_harness;
    std::shared_ptr<BalancingSelector> d_selector = std::make_shared<BalancingSelector>();
    std::shared_ptr<qvlink::ServiceImpl> d_service =
        std::make_shared<qvlink::ServiceImpl>("//s/x", 5);
    std::vector<std::shared_ptr<SubscriptionInfo>> d_subscriptions;

    explicit Fixture(std::uint8_t flags)
    {
        SubscriptionManager& manager = *d_harness.d_manager;
        manager.setEndpointSelector(d_selector);
        d_harness.d_serviceManager->add(d_service);
        d_harness.d_pointOfPresenceIdMap->add(qvlink::PointOfPresenceId("r1"), k_CONNECTION);
        d_harness.d_serviceConnectionView->setConnectionForService(k_CONNECTION, d_service);
        d_selector->script(qvlink::EndpointSelector::SELECTED, k_CONNECTION,
                           qvlink::EndpointSelector::SELECTED,
                           {qvlink::PointOfPresenceId("r1")});

        // Resolve-and-route, with handles and without.
        auto a = add("//s/x/a", 1, flags & 1, SubscriptionInfo::e_PENDING);
        auto b = add("//s/x/b", 2, flags & 2, SubscriptionInfo::e_PENDING);
        const int send = d_selector->newHandle();
        const int connectivity = d_selector->newHandle();
        manager.sendResolveAndRouteRequests(
            {{"//s/x/a", a}}, nullptr, "", SubscriptionManager::e_SUBSCRIBE, d_service,
            static_cast<std::uint32_t>(send) |
                (std::uint64_t(static_cast<std::uint32_t>(connectivity)) << 32),
            manager.createStatusEventList(3));
        manager.sendResolveAndRouteRequestsNow({{"//s/x/b", b}}, nullptr, "",
                                               SubscriptionManager::e_SUBSCRIBE, d_service,
                                               k_CONNECTION, {"r1"}, std::nullopt);

        // Route: a new data set, and a reroute replacing one on another
        // connection.
        auto c = add("//s/x/c", 3, flags & 4, SubscriptionInfo::e_SUBSCRIBED);
        auto d = add("//s/x/d", 4, flags & 8, SubscriptionInfo::e_SUBSCRIBED);
        SubscriptionManager::DataSetContext routed;
        routed.d_subscription = c;
        routed.d_dataSet = c->addDataSet(d_service, "u", ConnectionContext(-2, 0), -1, -1);
        SubscriptionManager::RouteWork subscribeWork;
        subscribeWork.emplace(1, routed);
        const int routeHandle = d_selector->newHandle();
        manager.sendRouteRequests(subscribeWork, nullptr, "", SubscriptionManager::e_SUBSCRIBE,
                                  d_service,
                                  static_cast<std::uint32_t>(routeHandle) |
                                      (std::uint64_t(static_cast<std::uint32_t>(routeHandle))
                                       << 32),
                                  manager.createStatusEventList(3));
        auto old = d->addDataSet(d_service, "u", k_OTHER, 7, 70);
        auto replacement = std::make_shared<DataSetInfo>(nullptr, "u", "9",
                                                         ConnectionContext(-2, 0), -1, -1, 1);
        old->startUpdate(qvlink::DataSetInfo_OngoingUpdate::e_REROUTE, {replacement});
        SubscriptionManager::DataSetContext rerouted;
        rerouted.d_subscription = d;
        rerouted.d_dataSet = replacement;
        rerouted.d_replacedDataSets = {old};
        SubscriptionManager::RouteWork rerouteWork;
        rerouteWork.emplace(1, rerouted);
        const int rerouteHandle = d_selector->newHandle();
        manager.sendRouteRequests(rerouteWork, nullptr, "", SubscriptionManager::e_REROUTE,
                                  d_service,
                                  static_cast<std::uint32_t>(rerouteHandle) |
                                      (std::uint64_t(static_cast<std::uint32_t>(rerouteHandle))
                                       << 32),
                                  manager.createStatusEventList(3));

        // Open of a data set on the connection.
        auto e = add("//s/x/e", 5, flags & 16, SubscriptionInfo::e_SUBSCRIBED);
        SubscriptionManager::OpenWork openWork;
        openWork[k_CONNECTION].push_back(SubscriptionManager::DataSetContext{
            e->addDataSet(d_service, "u", k_CONNECTION, -1, -1), e, {}});
        manager.sendOpenRequests(openWork, nullptr, "", SubscriptionManager::e_SUBSCRIBE,
                                 d_service, d_selector->newHandle());

        // A direct subscription and a resubscription of a subscribed one.
        auto f = add("//s/x/f", 6, flags & 32, SubscriptionInfo::e_NEW);
        manager.sendSubscriptionRequests({{"//s/x/f", f}}, nullptr, "");
        auto g = add("//s/x/g", 7, flags & 64, SubscriptionInfo::e_SUBSCRIBED);
        auto dataSet = g->addDataSet(d_service, "u1", k_CONNECTION, 71, 710);
        dataSet->d_activationState = 0;
        SubscriptionManager::Actions actions;
        manager.activateDataSets(&actions, g, {dataSet}, qvlink::RequestGuid());
        for (const auto& action : actions) {
            action();
        }
        g->enqueueRequest(std::make_shared<const std::string>("//s/x/g2"), 0, nullptr, 77);
        manager.sendResubscriptionRequests({{"//s/x/g2", g}}, nullptr, "");

        // Desubscriptions of two streams.
        manager.sendDesubscriptionRequests({72, 73}, k_CONNECTION);
    }

    std::shared_ptr<SubscriptionInfo> add(const std::string& topic, std::uint64_t id,
                                          bool terminateOnFailover, int state)
    {
        auto made = subscription(topic, id, terminateOnFailover, state);
        d_harness.d_manager->subscriptionCorrelation()->add(made->d_correlationId, made);
        d_subscriptions.push_back(made);
        return made;
    }

    // The result ids of the entries of `kind` that the bundler has seen.
    std::vector<std::int64_t> idsOf(const char* kind) const
    {
        std::vector<std::int64_t> ids;
        for (const auto& entry : d_harness.d_bundler->entries()) {
            if (entry.d_kind == kind) {
                ids.push_back(entry.d_resultId);
            }
        }
        return ids;
    }
};

template <class R>
void deliver(Fixture* fixture, const Bundler::ResultCallback<R>& callback, const char* kind,
             int count, RequestResult::Type type, Input* input)
{
    const std::vector<std::int64_t> ids = fixture->idsOf(kind);
    std::vector<Bundler::ResultIdAndResult<R>> results;
    for (int i = 0; i < count; ++i) {
        Bundler::ResultIdAndResult<R> entry;
        const std::size_t pick = input->next() % (ids.size() + 1);
        entry.resultId = pick < ids.size() ? ids[pick] : 999;
        entry.result = resultOf<R>(input);
        results.push_back(entry);
    }
    const qvlink::RequestGuid guid;
    callback(type, results, (type & 1) ? &guid : nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every log statement builds its record; nothing is written anywhere.
    qvlink::foundation::LoggingUtil::registerCallback([](const qvlink::foundation::Record&) {},
                                                      qvlink::foundation::Severity::e_TRACE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input input(data, size);
    std::shared_ptr<BalancingSelector> selector;
    {
        Fixture fixture(input.next());
        selector = fixture.d_selector;
        const Bundler::ResultCallbacks callbacks = fixture.d_harness.d_bundler->callbacks();
        for (int step = 0; step < 64 && !input.empty(); ++step) {
            const std::uint8_t control = input.next();
            const std::uint8_t typeByte = input.next();
            // The defined types and 7, a value the type holds but names
            // nothing.
            const auto type = static_cast<RequestResult::Type>(typeByte % 8);
            const int count = (control & 8) ? 2 : 1;
            switch (control & 7) {
              case 0:
                deliver(&fixture, callbacks.subscriptionCallback, "subscription", count, type,
                        &input);
                break;
              case 1:
                deliver(&fixture, callbacks.resubscriptionCallback, "resubscription", count,
                        type, &input);
                break;
              case 2:
                deliver(&fixture, callbacks.desubscriptionCallback, "desubscription", count,
                        type, &input);
                break;
              case 3:
                deliver(&fixture, callbacks.resolveAndRouteCallback, "resolveAndRoute", count,
                        type, &input);
                break;
              case 4:
                deliver(&fixture, callbacks.routeCallback, "route", count, type, &input);
                break;
              case 5:
                deliver(&fixture, callbacks.openCallback, "open", count, type, &input);
                break;
              case 6:
                fixture.d_harness.d_manager->stop();
                break;
              default:
                fixture.d_harness.d_manager->cancelSubscription(
                    {CorrelationId(std::uint64_t(typeByte % 8))});
                break;
            }
        }
    }
    // The manager and everything it kept are gone: each handle released
    // once.
    if (!selector->balanced()) {
        __builtin_trap();
    }
    return 0;
}
