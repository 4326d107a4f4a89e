/*
 * Collects the requests of one bundle by kind and turns them into wire contents. Each add method
 * passes its item and result id on to the manager of that kind, where the entry waits until
 * encodeRequests has the managers append, one after another, to a single vector. The factory
 * builds a new set of managers on each call, bound to the given callbacks, so bundles do not share
 * pending entries. No lock is taken at this level.
 */
#include "src/requests/requestcontentmanagersimpl.h"

#include "foundation/system/assert.h"

namespace qvlink {

namespace {

// The deleter deletes through a T*, so when T is an interface and the object its implementation, T
// needs a virtual destructor. Such callers name T explicitly: deduction would pick the
// implementation type, whose Owned is a different type from the one the constructor takes.
template <class T>
RequestContentManagersImpl::Owned<T> own(T* manager)
{
    return RequestContentManagersImpl::Owned<T>(manager, [](T* p) { delete p; });
}

}  // namespace

// Each argument must be non-null and hold a manager, since the constructor dereferences the former
// and the methods below the latter.
RequestContentManagersImpl::RequestContentManagersImpl(
    Owned<SubscriptionRequestContentManager>* subscription, Owned<OpenRequestContentManager>* open,
    Owned<ResolveAndRouteRequestContentManager>* resolveAndRoute,
    Owned<RouteRequestContentManager>* route,
    Owned<ResubscriptionRequestContentManager>* resubscription,
    Owned<DesubscriptionRequestContentManager>* desubscription)
: d_subscription(std::move(*subscription))
, d_open(std::move(*open))
, d_resolveAndRoute(std::move(*resolveAndRoute))
, d_route(std::move(*route))
, d_resubscription(std::move(*resubscription))
, d_desubscription(std::move(*desubscription))
{
}

RequestContentManagersImpl::~RequestContentManagersImpl() = default;

void RequestContentManagersImpl::addOpen(const BundlerOpenRequestContent& item,
                                         std::int64_t resultId)
{
    d_open->add(item, resultId);
}

void RequestContentManagersImpl::addRoute(const RoutingItem& item, std::int64_t resultId)
{
    d_route->add(item, resultId);
}

void RequestContentManagersImpl::addResolveAndRoute(const RoutingItem& item,
                                                    std::int64_t resultId)
{
    d_resolveAndRoute->add(item, resultId);
}

void RequestContentManagersImpl::addDesubscription(const std::int64_t& subscriptionHandle,
                                                   std::int64_t resultId)
{
    d_desubscription->add(subscriptionHandle, resultId);
}

void RequestContentManagersImpl::addResubscription(const ResubscriptionItem& item,
                                                   std::int64_t resultId)
{
    d_resubscription->add(item, resultId);
}

void RequestContentManagersImpl::addSubscription(const SubscriptionItem& item,
                                                 std::int64_t resultId)
{
    d_subscription->add(item, resultId);
}

bool RequestContentManagersImpl::encodeRequests(std::vector<RequestContent>* contents,
                                                foundation::BlobBufferFactory* factory)
{
    // Evaluation stops at the first non-zero result. If resubscription fails, for instance, the
    // four managers after it are not called and keep their entries, while contents the
    // subscription manager has already appended stay in the vector.
    const bool failed = d_subscription->encode(contents, factory) != 0 ||
                        d_resubscription->encode(contents, factory) != 0 ||
                        d_desubscription->encode(contents, factory) != 0 ||
                        d_resolveAndRoute->encode(contents, factory) != 0 ||
                        d_open->encode(contents, factory) != 0 ||
                        d_route->encode(contents, factory) != 0;
    if (failed) {
        QV_ASSERT_INVOKE("!failed && \"Failed to encode requests\"");
    }
    return failed;
}

ContentManagersFactoryImpl::ContentManagersFactoryImpl(foundation::Allocator* allocator)
: d_allocator_p(allocator)
{
}

ContentManagersFactoryImpl::~ContentManagersFactoryImpl() = default;

void ContentManagersFactoryImpl::create(std::shared_ptr<RequestContentManagers>* out,
                                        const Bundler::ResultCallbacks& callbacks)
{
    // Each manager gets its owner as soon as it is built, so an exception from a later constructor
    // still frees the earlier ones. The output pointer is assigned last and keeps its former value
    // in that case.
    auto subscription = own<SubscriptionRequestContentManager>(
        new SubscriptionRequestContentManagerImpl(callbacks.subscriptionCallback, d_allocator_p));
    auto open = own(new OpenRequestContentManager(callbacks.openCallback, d_allocator_p));
    // This manager and the route manager take only their callback; the allocator goes to the other
    // four.
    auto resolveAndRoute =
        own(new ResolveAndRouteRequestContentManager(callbacks.resolveAndRouteCallback));
    auto route = own(new RouteRequestContentManager(callbacks.routeCallback));
    auto resubscription = own<ResubscriptionRequestContentManager>(
        new ResubscriptionRequestContentManagerImpl(callbacks.resubscriptionCallback,
                                                    d_allocator_p));
    auto desubscription = own<DesubscriptionRequestContentManager>(
        new DesubscriptionRequestContentManagerImpl(callbacks.desubscriptionCallback,
                                                    d_allocator_p));
    *out = std::make_shared<RequestContentManagersImpl>(&subscription, &open, &resolveAndRoute,
                                                        &route, &resubscription,
                                                        &desubscription);
}

}  // namespace qvlink
