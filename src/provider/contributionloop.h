#ifndef SRC_PROVIDER_CONTRIBUTIONLOOP_H
#define SRC_PROVIDER_CONTRIBUTIONLOOP_H

// The body of a provider session's contribution thread: it takes the
// queued contribution requests in batches of at most 32 (waiting while the
// queue is empty) and hands each batch to the contribution sender, until
// the sender meets an end marker; then it logs DEBUG "Done contributing."
// and returns. The batch vector is allocated once, with room for 32, from
// the sender's allocator.
//
// The thread holds shared references to the queue and the sender, so
// neither goes while it runs.

#include <cstddef>
#include <memory>

#include "src/provider/contributionqueue.h"

namespace qvlink {

class ContributionSender;

struct ContributionLoop {
    // The largest number of requests taken from the queue at once.
    static constexpr std::size_t k_BATCH_SIZE = 32;

    static void run(const std::shared_ptr<ContributionQueue>& queue,
                    const std::shared_ptr<ContributionSender>& sender);
};

}  // namespace qvlink

#endif
