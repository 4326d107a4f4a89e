#ifndef SRC_REQUESTS_OPENREQUESTCONTENTMANAGER_H
#define SRC_REQUESTS_OPENREQUESTCONTENTMANAGER_H

// The opens of one bundle: each numbered with an open id from 0 (restarting
// after every encode), encoded in open-id order into OpenRequest messages
// (type 1290) cut under the size limit (the empty request's BER size plus,
// per entry, its uts bytes and 16). Results are matched by open id.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"
#include "src/requests/bundler.h"
#include "src/requests/requestcontentmanagerutil.h"

namespace qvlink {

class OpenRequestContentManager {
  public:
    using Result = api::protocol::OpenResult;
    using Callback = Bundler::ResultCallback<Result>;
    // Open id to result id.
    using ChunkMap = std::map<int, std::int64_t>;

    explicit OpenRequestContentManager(const Callback& resultCallback,
                                       foundation::Allocator* allocator = nullptr);
    ~OpenRequestContentManager();

    OpenRequestContentManager(const OpenRequestContentManager&) = delete;
    OpenRequestContentManager& operator=(const OpenRequestContentManager&) = delete;

    // Records the item under the next open id.
    void add(const BundlerOpenRequestContent& item, std::int64_t resultId);

    // Appends one content per message; 0, or -1 when a message failed to
    // encode. Leaves the manager as new.
    int encode(std::vector<RequestContent>* contents, foundation::BlobBufferFactory* factory);

    static void handleResponse(RequestResult::Type type, const std::shared_ptr<ChunkMap>& chunk,
                               const api::protocol::OpenResponse& response,
                               const Callback& callback, const RequestLogCategory& category,
                               const RequestGuid* requestGuid);

  private:
    ResponseCallback makeResponseCallback(const std::shared_ptr<ChunkMap>& chunk) const;

    Callback d_resultCallback;
    int d_nextOpenId = 0;
    std::shared_ptr<ChunkMap> d_pending;
    std::shared_ptr<std::map<int, BundlerOpenRequestContent>> d_contents;
    RequestLogCategory d_logCategory;
    foundation::Mutex d_mutex;
};

}  // namespace qvlink

#endif
