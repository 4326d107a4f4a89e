/*
 * Keeps the entries in a vector and, under a mutex, a map from correlation id to vector position,
 * which findByCorrelationId searches to tell a caller where an entry stands.
 */
#include "src/provider/topiclistimpl.h"

#include "foundation/logging/log.h"
#include "src/common/errorutil.h"
#include "src/elements/messageimpl.h"

namespace qvlink {

std::size_t TopicListImpl::add(const std::string& topicString,
                               const CorrelationId& correlationId, bool resolve,
                               std::int64_t topicId)
{
    const std::size_t position = d_entries.size();
    Entry entry;
    entry.topicString = topicString;
    entry.correlationId = correlationId;
    entry.topicId = topicId;
    entry.resolve = resolve;
    d_entries.push_back(std::move(entry));
    foundation::LockGuard guard(&d_lock);
    // emplace does nothing when the id is already a key: with one id added at positions 0 and 3,
    // lookups keep answering 0.
    d_positions.emplace(correlationId, position);
    return position;
}

int TopicListImpl::findByCorrelationId(const CorrelationId& id, std::uint64_t* position) const
{
    {
        foundation::LockGuard guard(&d_lock);
        const auto found = d_positions.find(id);
        if (found != d_positions.end()) {
            *position = found->second;
            return 0;
        }
    }
    // The inner scope has ended, so the logging runs without the lock.
    QV_LOG_SET_CATEGORY("qvlink.TopicListImpl");
    QV_LOG_WARN << "Unknown correlation id " << id;
    return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Unknown correlation id");
}

}  // namespace qvlink
