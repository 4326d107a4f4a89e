#ifndef SRC_PROVIDER_TOPICGROUPS_H
#define SRC_PROVIDER_TOPICGROUPS_H

// Topics grouped by the key under which they are resolved together: the
// service code to which a group's resolve request goes (`int` keys), or the
// name of the resolution service whose "ObjectIdResolveRequest" operation
// receives the group's batches (text keys). A group is a list of shared
// topic records, itself shared, so that the resolution that sends the
// group and the callback that reads its answer hold the same list.
//
// Text keys order byte by byte as unsigned values, a text before every
// longer text it begins ("ab" < "abc" < "b" < "\xC3\xA9"), as
// `std::string`'s comparison does.
//
// `TOPIC` is the topic manager's record of one topic; nothing here reads it.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/memory/allocator.h"

namespace qvlink {

template <class TOPIC>
using TopicList = std::vector<std::shared_ptr<TOPIC>, foundation::StlAllocator<std::shared_ptr<TOPIC>>>;

template <class TOPIC>
using TopicListPtr = std::shared_ptr<TopicList<TOPIC>>;

template <class TOPIC>
using TopicGroupsByServiceCode = std::map<int, TopicListPtr<TOPIC>>;

template <class TOPIC>
using TopicGroupsByServiceName = std::map<std::string, TopicListPtr<TOPIC>>;

// Appends `topic` to the list of `key` in `groups`; a key seen for the first
// time gets a new list, made (with its elements) from `allocator` (null:
// the default allocator). Returns the key's list.
template <class KEY, class TOPIC>
const TopicListPtr<TOPIC>& addTopicToGroup(std::map<KEY, TopicListPtr<TOPIC>>* groups,
                                           const KEY& key, const std::shared_ptr<TOPIC>& topic,
                                           foundation::Allocator* allocator)
{
    auto found = groups->find(key);
    if (found == groups->end()) {
        auto list = std::allocate_shared<TopicList<TOPIC>>(
            foundation::StlAllocator<TopicList<TOPIC>>(allocator),
            foundation::StlAllocator<std::shared_ptr<TOPIC>>(allocator));
        found = groups->emplace(key, std::move(list)).first;
    }
    found->second->push_back(topic);
    return found->second;
}

}  // namespace qvlink

#endif
