/*
 * Drives the contribution thread by feeding batches popped from the queue to the sender until
 * `send` returns false.
 */
#include "src/provider/contributionloop.h"

#include "foundation/logging/log.h"
#include "src/provider/contributionsender.h"
#include "src/requests/requestimpl.h"

namespace qvlink {

void ContributionLoop::run(const std::shared_ptr<ContributionQueue>& queue,
                           const std::shared_ptr<ContributionSender>& sender)
{
    QV_LOG_SET_HOLDER(sender->logger());
    ContributionSender::Batch batch(
        foundation::StlAllocator<std::shared_ptr<RequestImpl>>(sender->allocator()));
    batch.reserve(k_BATCH_SIZE);
    for (;;) {
        batch.clear();  // the requests of the last batch go here
        queue->popFrontBatch(k_BATCH_SIZE, &batch);
        // False from `send` means that an end marker was met, not that a send failed, so failures
        // don't end the loop.
        if (!batch.empty() && !sender->send(batch)) {
            break;
        }
    }
    QV_LOG_DEBUG << "Done contributing.";
}

}  // namespace qvlink
