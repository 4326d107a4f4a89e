#ifndef SRC_SUBSCRIPTIONS_SUBSCRIPTIONLISTIMPL_H
#define SRC_SUBSCRIPTIONS_SUBSCRIPTIONLISTIMPL_H

// `SubscriptionListImpl`: the application's list of subscriptions to hand
// to a session's subscribe, resubscribe and unsubscribe: entries in the
// order added, each a correlation id, a subscription string (shared
// between copies of the entry, or absent), the resolved flag and the
// terminate-on-failover flag.
//
// `add` checks the subscription string: a string that starts with "/" must
// have a second character, and one that starts with "//" must be a
// well-formed topic string (`TopicStringUtil::findTopicPart`). A refused
// string adds nothing: 0x20002 "Invalid subscription string: <string>" in
// the last-error record and a WARN record under
// "qvlink::SubscriptionListImpl". An entry with a string never holds an
// UNSET id: the list puts a fresh AUTOGEN id in its place. The list counts
// the AUTOGEN ids that callers gave it with a string; a session refuses to
// subscribe a list whose count is above 0, and the count only grows
// (neither `clear` nor `append` lowers it).
//
// A list has no lock: one thread at a time.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "foundation/memory/allocator.h"
#include "src/common/correlationid.h"

namespace qvlink {

class SubscriptionListImpl {
  public:
    struct Entry {
        CorrelationId d_correlationId;
        std::shared_ptr<const std::string> d_subscriptionString;  // may be empty
        bool d_isResolved = false;
        bool d_terminateOnFailover = false;
    };

    // An empty list; `allocator` (the default when null) is the one that
    // made the list, kept for whoever frees it.
    explicit SubscriptionListImpl(foundation::Allocator* allocator = nullptr);
    ~SubscriptionListImpl();

    SubscriptionListImpl(const SubscriptionListImpl&) = delete;
    SubscriptionListImpl& operator=(const SubscriptionListImpl&) = delete;

    // Appends an entry for `subscriptionString` under `correlationId`.
    // A null or empty string appends an entry holding `correlationId` as
    // it is and nothing else (no string, both flags clear, nothing
    // counted). Otherwise the string is checked (see the header comment);
    // a valid one is stored with `isResolved` and `terminateOnFailover`,
    // followed by the option "API::SNAPSHOT" when `snapshot` is set and
    // "API::NOBWSV" when `noBandwidthSave` is set (each after "?", nothing
    // when the string ends with its first "?", else "&"; an option already
    // in the string is not added again); an UNSET id is replaced in the entry by
    // a fresh AUTOGEN id, and an AUTOGEN id adds 1 to the count. Returns 0,
    // or 0x20002 for a refused string.
    int add(const char* subscriptionString, const CorrelationId& correlationId,
            bool isResolved, bool terminateOnFailover = false, bool snapshot = false,
            bool noBandwidthSave = false);

    // Appends copies of the entries of `other` in their order (the strings
    // are shared); the count does not change. `other` may be this list.
    void append(const SubscriptionListImpl& other);

    // Removes every entry; the count keeps its value.
    void clear();

    std::size_t size() const { return d_entries.size(); }

    // The entry at `index`, which must be below `size()`.
    const Entry& entryAt(std::size_t index) const { return d_entries[index]; }
    const std::vector<Entry>& entries() const { return d_entries; }

    // The number of AUTOGEN ids callers gave with a string, ever.
    int numAutogenCorrelationIds() const { return d_numAutogenCorrelationIds; }

    foundation::Allocator* allocator() const { return d_allocator_p; }

  private:
    std::vector<Entry> d_entries;
    int d_numAutogenCorrelationIds = 0;
    foundation::Allocator* d_allocator_p;
};

}  // namespace qvlink

#endif
