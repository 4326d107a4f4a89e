#ifndef SRC_REQUESTS_BUNDLER_H
#define SRC_REQUESTS_BUNDLER_H

// The routable requests of a subscription manager: the entries it hands
// over one at a time (subscription, resubscription, desubscription,
// resolve-and-route, route and open), the results it gets back per entry,
// and the interfaces of the bundler that packs the entries into wire
// messages, of the set of content managers that makes up one bundle, and of
// the factory of such sets.
//
// Every entry gets a result id (signed 64-bit, from 1 upwards, never 0) when
// it is added; its result comes back later, under that id, through the
// result callback of its kind: a list of (result id, result) pairs with the
// request result type and the request's GUID when known. A null result
// means that the entry ended without an answer (time-out, lost connection,
// undecodable or incomplete response).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/codec/nullablevalue.h"
#include "groups/api/messages/protocol.h"
#include "src/common/connectioncontext.h"
#include "src/common/requestguid.h"
#include "src/platform/platformconnection.h"

namespace qvlink::foundation {
class BlobBufferFactory;
}

namespace qvlink {

class ServiceImpl;
class UserHandleImpl;
struct RequestContent;

// One subscription: its topic, the service of the topic (entries are
// grouped by the service object) and whether the platform resolves the
// topic first.
struct SubscriptionItem {
    std::string topic;
    std::shared_ptr<const ServiceImpl> service;
    bool resolveRequired = false;
};

// One resubscription: an existing subscription named by its topic and its
// subscription handle.
struct ResubscriptionItem {
    std::string topic;
    std::int64_t subscriptionHandle = 0;
    std::shared_ptr<const ServiceImpl> service;
    bool resolveRequired = false;
};

// One resolve-and-route or route entry: the topic and the router ids of its
// connectivity.
struct RoutingItem {
    std::string topic;
    std::vector<std::string> routerIds;
};

// One open: the text sent as the open's uts, and whether the stream is to
// carry no subscription data.
struct BundlerOpenRequestContent {
    std::string uts;
    bool disableSubscriptionData = false;
};

class Bundler {
  public:
    using Identity = std::shared_ptr<const UserHandleImpl>;

    // One reported entry: its result id and its result, null when the entry
    // ended without an answer.
    template <class R>
    struct ResultIdAndResult {
        std::int64_t resultId = 0;
        foundation::NullableValue<R> result;
    };

    // Receives results of one kind: the request result type, the reported
    // entries and the request's GUID (null when unknown).
    template <class R>
    using ResultCallback = std::function<void(
        RequestResult::Type type, const std::vector<ResultIdAndResult<R>>& results,
        const RequestGuid* requestGuid)>;

    // The six result callbacks of one subscription manager.
    struct ResultCallbacks {
        ResultCallback<api::protocol::SubscriptionResult> subscriptionCallback;
        ResultCallback<api::protocol::ResubscriptionResult> resubscriptionCallback;
        ResultCallback<api::protocol::DesubscriptionResult> desubscriptionCallback;
        ResultCallback<api::protocol::ResolveAndRouteResult> resolveAndRouteCallback;
        ResultCallback<api::protocol::RouteResult> routeCallback;
        ResultCallback<api::protocol::OpenResult> openCallback;
    };

    virtual ~Bundler();

    // Copies the six callbacks; called once, before any add.
    virtual void setResultCallbacks(const ResultCallbacks& callbacks) = 0;

    // Encodes and sends every bundle filled since the last flush.
    virtual void flush() = 0;

    // Each add keeps the entry for the bundle of (context, identity,
    // feature-usage text) and returns its result id.
    virtual std::int64_t addOpen(const BundlerOpenRequestContent& item, const Identity& identity,
                                 const ConnectionContext& context,
                                 const std::string& featureUsage) = 0;
    virtual std::int64_t addRoute(const RoutingItem& item, const Identity& identity,
                                  const ConnectionContext& context,
                                  const std::string& featureUsage) = 0;
    virtual std::int64_t addResolveAndRoute(const RoutingItem& item, const Identity& identity,
                                            const ConnectionContext& context,
                                            const std::string& featureUsage) = 0;
    virtual std::int64_t addDesubscription(const std::int64_t& subscriptionHandle,
                                           const Identity& identity,
                                           const ConnectionContext& context,
                                           const std::string& featureUsage) = 0;
    virtual std::int64_t addResubscription(const ResubscriptionItem& item,
                                           const Identity& identity,
                                           const ConnectionContext& context,
                                           const std::string& featureUsage) = 0;
    virtual std::int64_t addSubscription(const SubscriptionItem& item, const Identity& identity,
                                         const ConnectionContext& context,
                                         const std::string& featureUsage) = 0;
};

// The six content managers of one bundle.
class RequestContentManagers {
  public:
    virtual ~RequestContentManagers();

    virtual void addOpen(const BundlerOpenRequestContent& item, std::int64_t resultId) = 0;
    virtual void addRoute(const RoutingItem& item, std::int64_t resultId) = 0;
    virtual void addResolveAndRoute(const RoutingItem& item, std::int64_t resultId) = 0;
    virtual void addDesubscription(const std::int64_t& subscriptionHandle,
                                   std::int64_t resultId) = 0;
    virtual void addResubscription(const ResubscriptionItem& item, std::int64_t resultId) = 0;
    virtual void addSubscription(const SubscriptionItem& item, std::int64_t resultId) = 0;

    // Appends the encoded requests of every kind to `*contents`; false on
    // success, true when a manager failed.
    virtual bool encodeRequests(std::vector<RequestContent>* contents,
                                foundation::BlobBufferFactory* factory) = 0;
};

// Builds the set of managers of a new bundle.
class ContentManagersFactory {
  public:
    virtual ~ContentManagersFactory();

    virtual void create(std::shared_ptr<RequestContentManagers>* out,
                        const Bundler::ResultCallbacks& callbacks) = 0;
};

}  // namespace qvlink

#endif
