#ifndef SRC_PROVIDER_TOPICLISTIMPL_H
#define SRC_PROVIDER_TOPICLISTIMPL_H

// `TopicListImpl`: the application's list of topics to create or resolve.
// Each entry holds, in order, the topic string, the correlation id, the
// final status and the message that reports the topic's outcome (both
// written by the topic manager), the id of an existing topic (-1 for none)
// and the resolve flag (when set, the topic's resolution message is also
// published in a resolution-status event).
//
// Entries are found by their correlation id compared in all 56 bytes, in a
// map ordered by those bytes as unsigned values; the first entry added
// under an id is the one found. Logs under "qvlink.TopicListImpl".
//
// Concurrency: `findByCorrelationId` may run on any thread; the map has its
// own mutex, held only for the lookup. Entries are added before the list is
// handed to the topic manager.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/threads/mutex.h"
#include "src/common/correlationid.h"
#include "src/common/sharedhandle.h"

namespace qvlink {

class MessageImpl;

class TopicListImpl : public SharedHandle {
  public:
    struct Entry {
        std::string topicString;
        CorrelationId correlationId;
        int status = 0;
        std::shared_ptr<MessageImpl> message;
        std::int64_t topicId = -1;
        bool resolve = false;
    };

    TopicListImpl() = default;
    TopicListImpl(const TopicListImpl&) = delete;
    TopicListImpl& operator=(const TopicListImpl&) = delete;

    // Appends an entry; returns its position.
    std::size_t add(const std::string& topicString, const CorrelationId& correlationId,
                    bool resolve = false, std::int64_t topicId = -1);

    std::size_t size() const { return d_entries.size(); }
    Entry& entry(std::size_t position) { return d_entries[position]; }
    const Entry& entry(std::size_t position) const { return d_entries[position]; }

    // Stores in `*position` the position of the entry whose correlation id
    // equals `id` in all 56 bytes and returns 0; otherwise logs WARN
    // "Unknown correlation id " and the id, stores 0x20002 "Unknown
    // correlation id" as the thread's last error, leaves `*position`
    // untouched and returns 0x20002.
    int findByCorrelationId(const CorrelationId& id, std::uint64_t* position) const;

  private:
    // The ids' 56 bytes compared as unsigned bytes.
    struct ByBytes {
        bool operator()(const CorrelationId& lhs, const CorrelationId& rhs) const
        {
            return std::memcmp(&lhs.data(), &rhs.data(), sizeof(CorrelationIdData)) < 0;
        }
    };

    std::vector<Entry> d_entries;
    std::map<CorrelationId, std::size_t, ByBytes> d_positions;  // under d_lock
    mutable foundation::Mutex d_lock;
};

}  // namespace qvlink

#endif
