/*
 * Sets up and winds down the metadata manager: the constructor keeps its collaborators and
 * timeouts, stop raises a flag, and the destructor closes a shared lifetime guard. Resolving and
 * cancelling give fixed answers that do not depend on this state.
 */
#include "src/qvlink_metadatamanagerimpl.h"

#include "src/qvlink_lifetimeguard.h"
#include "src/qvlink_nameconstants.h"
#include "src/qvlink_requestprovider.h"

namespace qvlink {

MetadataManager::~MetadataManager() = default;

MetadataManagerImpl::MetadataManagerImpl(
    const std::shared_ptr<RequestProvider>& requestProvider,
    const std::shared_ptr<foundation::BlobBufferFactory>& blobBufferFactory, int resolveTimeoutMs,
    int downloadTimeoutMs, int sessionNumber, foundation::Allocator* allocator)
: d_blobBufferFactory(blobBufferFactory)
, d_requestCatalog(allocator)
, d_requestProvider(requestProvider)
, d_resolveTimeoutMs(resolveTimeoutMs)
, d_downloadTimeoutMs(downloadTimeoutMs)
, d_logHolder("qvlink.session.metadatamanager", sessionNumber)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_lifetime(std::make_shared<LifetimeGuard>())
{
}

MetadataManagerImpl::~MetadataManagerImpl()
{
    // Closed while the members still exist, since they are destroyed after this body. The guard is
    // shared, so another holder can outlive this object.
    d_lifetime->close();
}

// The callback is not run and the int output is not written; the returned result is the only
// answer.
DetailedResult MetadataManagerImpl::resolveAndDownload(int*, const std::string&,
                                                       const MetadataCallback&,
                                                       const std::optional<VersionNumber>&)
{
    return DetailedResult(5, "MetadataManager was stopped", MetadataStrings::k_METADATA_MANAGER,
                         "UNCLASSIFIED");
}

int MetadataManagerImpl::cancel(int)
{
    return 1;
}

void MetadataManagerImpl::stop()
{
    int expected = 0;
    // Moves the flag only from 0 to 1, so a repeated or concurrent call changes nothing.
    d_stopped.compare_exchange_strong(expected, 1);
}

}  // namespace qvlink
