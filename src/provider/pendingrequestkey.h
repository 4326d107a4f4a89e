#ifndef SRC_PROVIDER_PENDINGREQUESTKEY_H
#define SRC_PROVIDER_PENDINGREQUESTKEY_H

// The key under which the response manager keeps an incoming request that
// still awaits the publisher's answer, and the map of such requests.
//
// A key names the connection the request came on (platform id and
// connection number of its `ConnectionContext`, with the context's
// description, which is carried but never compared) and the first context-id
// word of the request's prolog, as its value (the big-endian word read in
// host order). Keys order by platform id, then connection number, then
// context id, each as a signed 32-bit number; two keys that differ only in
// their description are equal.
//
// `PendingRequestMap<CONTEXT>` holds one shared `CONTEXT` per key (the
// response manager's pending service or permission request). A map is used
// by one thread at a time, under its owner's lock.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/common/connectioncontext.h"

namespace qvlink {

class PendingRequestKey {
  public:
    PendingRequestKey(int platformId, int connectionId, std::string_view description,
                      int contextId);

    // The key of a request that came on `context` with the context-id words
    // at `contextIdBytes` (`count` bytes, big-endian): empty when fewer than
    // 4 bytes are given, in which case nothing is read.
    static std::optional<PendingRequestKey> make(const ConnectionContext& context,
                                                 const unsigned char* contextIdBytes,
                                                 std::size_t count);

    int platformId() const { return d_platformId; }
    int connectionId() const { return d_connectionId; }
    const std::string& description() const { return d_description; }
    int contextId() const { return d_contextId; }

  private:
    int d_platformId;
    int d_connectionId;
    std::string d_description;
    int d_contextId;
};

bool operator<(const PendingRequestKey& lhs, const PendingRequestKey& rhs);

template <class CONTEXT>
class PendingRequestMap {
  public:
    using Map = std::map<PendingRequestKey, std::shared_ptr<CONTEXT>>;
    using Entry = typename Map::value_type;
    using iterator = typename Map::iterator;
    using const_iterator = typename Map::const_iterator;

    // An entry of `key` and `context` (which then has one more owner).
    static Entry makeEntry(const PendingRequestKey& key, const std::shared_ptr<CONTEXT>& context)
    {
        return Entry(key, context);
    }

    // The entry whose key equals `key`, or `end()`.
    iterator find(const PendingRequestKey& key) { return d_map.find(key); }
    const_iterator find(const PendingRequestKey& key) const { return d_map.find(key); }

    // Inserts `entry` unless its key is present: (the new entry, true), or
    // (the entry already held, false) with the map unchanged.
    std::pair<iterator, bool> insert(const Entry& entry) { return d_map.insert(entry); }

    void erase(iterator position) { d_map.erase(position); }

    iterator begin() { return d_map.begin(); }
    iterator end() { return d_map.end(); }
    const_iterator begin() const { return d_map.begin(); }
    const_iterator end() const { return d_map.end(); }
    std::size_t size() const { return d_map.size(); }
    bool empty() const { return d_map.empty(); }

  private:
    Map d_map;
};

}  // namespace qvlink

#endif
