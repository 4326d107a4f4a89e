#ifndef SRC_REQUESTS_BUNDLERIMPL_H
#define SRC_REQUESTS_BUNDLERIMPL_H

// The bundler of a subscription manager: entries are kept in bundles keyed
// by (connection, identity, feature-usage text) until `flush`, which has
// each bundle's content managers encode its entries and sends every content
// through the request provider on the bundle's connection, with the
// feature-usage option 1047 when the bundle has such a text.
//
// Keys order by platform id, connection number, the identity's address
// (null first) and the feature-usage text byte-wise; a context's
// description takes no part, so contexts that differ only in it share a
// bundle. Result ids come from a 64-bit counter starting at 1.
//
// Adds and flushes of any thread are serialised by the bundler's mutex,
// which a flush holds through all its encodes and sends. Results never
// touch the bundler: they reach the response callbacks that the request
// provider holds.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "foundation/buffers/blob.h"
#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"
#include "src/requests/bundler.h"
#include "src/services/requestprovider.h"

namespace qvlink {

class PlatformProxy;

class BundlerImpl : public Bundler {
  public:
    // The prolog option that carries a feature-usage text.
    static constexpr std::uint16_t k_TAIL_OPTION_FEATURE_USAGE = 1047;

    BundlerImpl(const std::shared_ptr<RequestProvider>& requestProvider,
                const std::shared_ptr<PlatformProxy>& platformProxy,
                const std::shared_ptr<foundation::BlobBufferFactory>& blobBufferFactory,
                const std::shared_ptr<ContentManagersFactory>& contentManagersFactory,
                foundation::Allocator* allocator = nullptr);
    ~BundlerImpl() override;

    BundlerImpl(const BundlerImpl&) = delete;
    BundlerImpl& operator=(const BundlerImpl&) = delete;

    void setResultCallbacks(const ResultCallbacks& callbacks) override;
    void flush() override;

    std::int64_t addOpen(const BundlerOpenRequestContent& item, const Identity& identity,
                         const ConnectionContext& context,
                         const std::string& featureUsage) override;
    std::int64_t addRoute(const RoutingItem& item, const Identity& identity,
                          const ConnectionContext& context,
                          const std::string& featureUsage) override;
    std::int64_t addResolveAndRoute(const RoutingItem& item, const Identity& identity,
                                    const ConnectionContext& context,
                                    const std::string& featureUsage) override;
    std::int64_t addDesubscription(const std::int64_t& subscriptionHandle,
                                   const Identity& identity, const ConnectionContext& context,
                                   const std::string& featureUsage) override;
    std::int64_t addResubscription(const ResubscriptionItem& item, const Identity& identity,
                                   const ConnectionContext& context,
                                   const std::string& featureUsage) override;
    std::int64_t addSubscription(const SubscriptionItem& item, const Identity& identity,
                                 const ConnectionContext& context,
                                 const std::string& featureUsage) override;

    // Adds the feature-usage option holding `featureUsage` to `*prolog`: the
    // text, a NUL unless it ends in one, then 1 to 4 further NULs so that
    // the value is a whole number of words.
    static void addFeatureUsageOption(api::MessageProlog* prolog,
                                      const std::string& featureUsage);

  private:
    struct BundleKey {
        ConnectionContext context;
        Identity identity;
        std::string featureUsage;
    };

    struct BundleKeyLess {
        bool operator()(const BundleKey& lhs, const BundleKey& rhs) const;
    };

    // Takes the next result id and returns the bundle of the key, made when
    // missing; called with the mutex held.
    std::int64_t nextResultId();
    RequestContentManagers& bundle(const Identity& identity, const ConnectionContext& context,
                                   const std::string& featureUsage);

    std::shared_ptr<RequestProvider> d_requestProvider;
    std::shared_ptr<PlatformProxy> d_platformProxy;
    std::shared_ptr<foundation::BlobBufferFactory> d_blobBufferFactory;
    std::shared_ptr<ContentManagersFactory> d_contentManagersFactory;
    std::map<BundleKey, std::shared_ptr<RequestContentManagers>, BundleKeyLess> d_bundles;
    ResultCallbacks d_resultCallbacks;
    std::int64_t d_nextResultId = 1;
    foundation::Mutex d_mutex;
};

}  // namespace qvlink

#endif
