#ifndef SRC_REQUESTS_DESUBSCRIPTIONREQUESTCONTENTMANAGERIMPL_H
#define SRC_REQUESTS_DESUBSCRIPTIONREQUESTCONTENTMANAGERIMPL_H

// The desubscriptions of one bundle: subscription handles, encoded in
// ascending order into DesubscriptionRequest messages (type 1210) of at
// most 100,000 handles each. A handle added again takes the new result id
// (the earlier one is never reported). Results are matched by handle.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"
#include "src/requests/bundler.h"
#include "src/requests/requestcontentmanagerutil.h"

namespace qvlink {

using DesubscriptionRequestContentManager = ItemRequestContentManager<std::int64_t>;

class DesubscriptionRequestContentManagerImpl : public DesubscriptionRequestContentManager {
  public:
    using Result = api::protocol::DesubscriptionResult;
    using Callback = Bundler::ResultCallback<Result>;
    // Handle to result id.
    using ChunkMap = std::map<std::int64_t, std::int64_t>;

    // Most handles in one request.
    static constexpr std::int64_t k_MAX_HANDLES_PER_REQUEST = 100000;

    explicit DesubscriptionRequestContentManagerImpl(const Callback& resultCallback,
                                                     foundation::Allocator* allocator = nullptr);
    ~DesubscriptionRequestContentManagerImpl() override;

    int encode(std::vector<RequestContent>* contents,
               foundation::BlobBufferFactory* factory) override;
    void add(const std::int64_t& subscriptionHandle, std::int64_t resultId) override;

    static void handleResponse(RequestResult::Type type, const std::shared_ptr<ChunkMap>& chunk,
                               const api::protocol::DesubscriptionResponse& response,
                               const Callback& callback, const RequestLogCategory& category,
                               const RequestGuid* requestGuid);

  private:
    ResponseCallback makeResponseCallback(const std::shared_ptr<ChunkMap>& chunk) const;

    Callback d_resultCallback;
    std::shared_ptr<ChunkMap> d_pending;
    RequestLogCategory d_logCategory;
    foundation::Mutex d_mutex;
};

}  // namespace qvlink

#endif
