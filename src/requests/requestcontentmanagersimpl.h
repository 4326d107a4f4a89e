/*
 * Gives a bundle one object that solely owns a manager per request kind, and a factory that hands
 * this object out through a shared pointer to its interface. Result callbacks are bound when the
 * set is created, so adding an item needs only the item and the result id under which its answer
 * is reported. A caller creates the set, adds items and then encodes them.
 */
#ifndef SRC_REQUESTS_REQUESTCONTENTMANAGERSIMPL_H
#define SRC_REQUESTS_REQUESTCONTENTMANAGERSIMPL_H

// The six content managers of one bundle and the factory that builds them.
// `encodeRequests` encodes the kinds in the order subscription,
// resubscription, desubscription, resolve-and-route, open, route, so one
// bundle's wire requests go out in that order.

#include <functional>
#include <memory>
#include <vector>

#include "foundation/memory/allocator.h"
#include "src/requests/bundler.h"
#include "src/requests/desubscriptionrequestcontentmanagerimpl.h"
#include "src/requests/openrequestcontentmanager.h"
#include "src/requests/resolveandrouterequestcontentmanager.h"
#include "src/requests/resubscriptionrequestcontentmanagerimpl.h"
#include "src/requests/routerequestcontentmanager.h"
#include "src/requests/subscriptionrequestcontentmanagerimpl.h"

namespace qvlink {

class RequestContentManagersImpl : public RequestContentManagers {
  public:
    // The deleter is a std::function chosen at run time, so the pointer type depends on T alone,
    // however the manager is to be released. A moved-from pointer holds null and does not call its
    // deleter.
    template <class T>
    using Owned = std::unique_ptr<T, std::function<void(T*)>>;

    // Takes over the six managers; the given pointers are left empty.
    RequestContentManagersImpl(Owned<SubscriptionRequestContentManager>* subscription,
                               Owned<OpenRequestContentManager>* open,
                               Owned<ResolveAndRouteRequestContentManager>* resolveAndRoute,
                               Owned<RouteRequestContentManager>* route,
                               Owned<ResubscriptionRequestContentManager>* resubscription,
                               Owned<DesubscriptionRequestContentManager>* desubscription);
    ~RequestContentManagersImpl() override;

    void addOpen(const BundlerOpenRequestContent& item, std::int64_t resultId) override;
    // The shared RequestEntry marks a reported entry with result id 0, so a topic added under 0
    // would be skipped when outstanding entries are failed.
    void addRoute(const RoutingItem& item, std::int64_t resultId) override;
    void addResolveAndRoute(const RoutingItem& item, std::int64_t resultId) override;
    void addDesubscription(const std::int64_t& subscriptionHandle,
                           std::int64_t resultId) override;
    void addResubscription(const ResubscriptionItem& item, std::int64_t resultId) override;
    void addSubscription(const SubscriptionItem& item, std::int64_t resultId) override;

    // Returns true on failure, whereas each manager's own encode returns 0 on success; a caller
    // must not read the result as a success flag.
    bool encodeRequests(std::vector<RequestContent>* contents,
                        foundation::BlobBufferFactory* factory) override;

  private:
    // Destroyed in the reverse order.
    Owned<SubscriptionRequestContentManager> d_subscription;
    Owned<OpenRequestContentManager> d_open;
    Owned<ResolveAndRouteRequestContentManager> d_resolveAndRoute;
    Owned<RouteRequestContentManager> d_route;
    Owned<ResubscriptionRequestContentManager> d_resubscription;
    Owned<DesubscriptionRequestContentManager> d_desubscription;
};

class ContentManagersFactoryImpl : public ContentManagersFactory {
  public:
    explicit ContentManagersFactoryImpl(foundation::Allocator* allocator = nullptr);
    ~ContentManagersFactoryImpl() override;

    void create(std::shared_ptr<RequestContentManagers>* out,
                const Bundler::ResultCallbacks& callbacks) override;

  private:
    // Not owned: the destructor leaves it alone, and create passes it to new managers, so it must
    // be null or still valid at each such call.
    foundation::Allocator* d_allocator_p;
};

}  // namespace qvlink

#endif
