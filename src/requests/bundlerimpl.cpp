/*
 * Collects entries from the six add methods into bundles and turns them into sent requests when
 * flush runs. An add takes a result id, finds or creates the content managers for its connection,
 * identity and feature-usage text, and hands them the entry under that id. A flush has each bundle
 * encode its entries, sends every resulting content with the response callback it carries, and
 * then empties the map. The result callbacks have to be set before the first add, because a bundle
 * receives them when it is created.
 */
#include "src/requests/bundlerimpl.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "src/common/correlationid.h"
#include "src/common/userhandleimpl.h"
#include "src/requests/requestcontentmanagerutil.h"

namespace qvlink {

Bundler::~Bundler() = default;

RequestContentManagers::~RequestContentManagers() = default;

ContentManagersFactory::~ContentManagersFactory() = default;

// Moves on to the next field only when the previous ones are equal, which gives the strict weak
// ordering that std::map requires. Two adds on the same platform id and number 5, with the same
// identity object and text, share a bundle; number 6 gets another.
bool BundlerImpl::BundleKeyLess::operator()(const BundleKey& lhs, const BundleKey& rhs) const
{
    if (lhs.context.platformId() != rhs.context.platformId()) {
        return lhs.context.platformId() < rhs.context.platformId();
    }
    if (lhs.context.number() != rhs.context.number()) {
        return lhs.context.number() < rhs.context.number();
    }
    // Identities compare by object, not by content, so two objects for the same user get separate
    // bundles. The key's shared pointer keeps the object alive, so its address cannot be reused
    // while the bundle waits.
    const auto lhsIdentity = reinterpret_cast<std::uintptr_t>(lhs.identity.get());
    const auto rhsIdentity = reinterpret_cast<std::uintptr_t>(rhs.identity.get());
    if (lhsIdentity != rhsIdentity) {
        return lhsIdentity < rhsIdentity;
    }
    return lhs.featureUsage < rhs.featureUsage;
}

BundlerImpl::BundlerImpl(const std::shared_ptr<RequestProvider>& requestProvider,
                         const std::shared_ptr<PlatformProxy>& platformProxy,
                         const std::shared_ptr<foundation::BlobBufferFactory>& blobBufferFactory,
                         const std::shared_ptr<ContentManagersFactory>& contentManagersFactory,
                         foundation::Allocator*)
: d_requestProvider(requestProvider)
, d_platformProxy(platformProxy)
, d_blobBufferFactory(blobBufferFactory)
, d_contentManagersFactory(contentManagersFactory)
{
}

BundlerImpl::~BundlerImpl() = default;

// Affects only bundles created afterwards. It takes no lock, so it must finish before any thread
// adds.
void BundlerImpl::setResultCallbacks(const ResultCallbacks& callbacks)
{
    d_resultCallbacks = callbacks;
}

std::int64_t BundlerImpl::nextResultId()
{
    // Reading and advancing the counter are separate steps; without the caller's lock two adds
    // could return the same id.
    const std::int64_t resultId = d_nextResultId;
    // Never 0 or negative: after the largest value the count starts over.
    d_nextResultId =
        resultId == std::numeric_limits<std::int64_t>::max() ? 1 : resultId + 1;
    return resultId;
}

RequestContentManagers& BundlerImpl::bundle(const Identity& identity,
                                            const ConnectionContext& context,
                                            const std::string& featureUsage)
{
    // For a new key, operator[] inserts a null pointer, and the reference lets create() fill that
    // map slot directly.
    std::shared_ptr<RequestContentManagers>& managers =
        d_bundles[BundleKey{context, identity, featureUsage}];
    if (!managers) {
        d_contentManagersFactory->create(&managers, d_resultCallbacks);
    }
    return *managers;
}

std::int64_t BundlerImpl::addOpen(const BundlerOpenRequestContent& item,
                                  const Identity& identity, const ConnectionContext& context,
                                  const std::string& featureUsage)
{
    // The guard spans both the lookup and the add: a flush in between would clear the map and
    // could leave the reference from bundle() dangling. The other adds rely on the same rule.
    foundation::LockGuard guard(&d_mutex);
    const std::int64_t resultId = nextResultId();
    bundle(identity, context, featureUsage).addOpen(item, resultId);
    return resultId;
}

std::int64_t BundlerImpl::addRoute(const RoutingItem& item, const Identity& identity,
                                   const ConnectionContext& context,
                                   const std::string& featureUsage)
{
    foundation::LockGuard guard(&d_mutex);
    const std::int64_t resultId = nextResultId();
    bundle(identity, context, featureUsage).addRoute(item, resultId);
    return resultId;
}

std::int64_t BundlerImpl::addResolveAndRoute(const RoutingItem& item, const Identity& identity,
                                             const ConnectionContext& context,
                                             const std::string& featureUsage)
{
    foundation::LockGuard guard(&d_mutex);
    const std::int64_t resultId = nextResultId();
    bundle(identity, context, featureUsage).addResolveAndRoute(item, resultId);
    return resultId;
}

std::int64_t BundlerImpl::addDesubscription(const std::int64_t& subscriptionHandle,
                                            const Identity& identity,
                                            const ConnectionContext& context,
                                            const std::string& featureUsage)
{
    foundation::LockGuard guard(&d_mutex);
    const std::int64_t resultId = nextResultId();
    bundle(identity, context, featureUsage).addDesubscription(subscriptionHandle, resultId);
    return resultId;
}

std::int64_t BundlerImpl::addResubscription(const ResubscriptionItem& item,
                                            const Identity& identity,
                                            const ConnectionContext& context,
                                            const std::string& featureUsage)
{
    foundation::LockGuard guard(&d_mutex);
    const std::int64_t resultId = nextResultId();
    bundle(identity, context, featureUsage).addResubscription(item, resultId);
    return resultId;
}

std::int64_t BundlerImpl::addSubscription(const SubscriptionItem& item,
                                          const Identity& identity,
                                          const ConnectionContext& context,
                                          const std::string& featureUsage)
{
    foundation::LockGuard guard(&d_mutex);
    const std::int64_t resultId = nextResultId();
    bundle(identity, context, featureUsage).addSubscription(item, resultId);
    return resultId;
}

void BundlerImpl::addFeatureUsageOption(api::MessageProlog* prolog,
                                        const std::string& featureUsage)
{
    std::string value(featureUsage);
    // The empty test comes first because back() on an empty string is undefined.
    if (value.empty() || value.back() != '\0') {
        value += '\0';
    }
    // Padding is added even when the size is already a multiple of 4. "abc" is 4 bytes with its
    // NUL and gains 4 more, making 8; "abcd" is 5 bytes, gains 3 and also ends at 8.
    value.append(4 - value.size() % 4, '\0');
    // The length is passed in 4-byte words, so a value of 8 bytes is given as 2.
    prolog->addOption(k_TAIL_OPTION_FEATURE_USAGE, value.data(),
                      static_cast<std::uint16_t>(value.size() / 4));
}

void BundlerImpl::flush()
{
    foundation::LockGuard guard(&d_mutex);
    // Bundles go out in key order, not in the order of the adds.
    for (const auto& entry : d_bundles) {
        const BundleKey& key = entry.first;
        std::vector<RequestContent> contents;
        (void)entry.second->encodeRequests(&contents, d_blobBufferFactory.get());
        for (const RequestContent& content : contents) {
            // The option is added to a copy, since the content is read-only here.
            api::MessageProlog prolog(content.prolog);
            if (!key.featureUsage.empty()) {
                addFeatureUsageOption(&prolog, key.featureUsage);
            }
            (void)d_requestProvider->sendRequest(prolog, content.payload,
                                                 makeAutogenCorrelationId(),
                                                 content.responseCallback, key.identity, false,
                                                 key.context);
        }
    }
    // The next add for the same key creates new managers, so entries already handled are not
    // encoded again. This can destroy the old managers while responses are still outstanding.
    d_bundles.clear();
}

}  // namespace qvlink
