#ifndef SRC_PROVIDER_TOPICIMPLREGISTRY_H
#define SRC_PROVIDER_TOPICIMPLREGISTRY_H

// `TopicImplRegistry`: the provider session's topics, one `TopicImpl` per
// normalized topic string, each with a topic id of its own.
//
// A topic string //namespace/service/topic names a topic of a service that
// this session registered for publishing. The registry looks the service
// up by name (ASCII case ignored), keys the topic by the service's own
// name followed by the topic part ("//NS/SVC/IBM" of a service named
// "//ns/svc" gives "//ns/svc/IBM"), creates the topic the first time it is
// asked for and gives it the next id: -2, then -3 and so on, never reused.
//
// The registry holds one shared reference to each of its topics, under its
// id and under its key; a topic is in one map exactly when it is in the
// other. Callers get further shared references, so a removed topic lives
// on while a caller holds it.
//
// Concurrency: every operation may be called from any thread and runs
// under the registry's mutex; the service manager's lookup runs with that
// mutex held (registry first, then the service manager). The mutex does not
// guard the topics' own members.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/system/spookyhash.h"
#include "foundation/threads/mutex.h"
#include "src/messagebuilding/topicimpl.h"

namespace qvlink {

class ServiceImpl;
class ServiceManagerImpl;

class TopicImplRegistry {
  public:
    using TopicString = std::shared_ptr<const std::string>;
    using TopicPtr = std::shared_ptr<TopicImpl>;

    // An empty registry whose lookups go to `serviceManager` (which must
    // not be empty), logging under "qvlink.topicregistry.{instanceNumber}".
    // A null allocator means the process default.
    TopicImplRegistry(std::shared_ptr<ServiceManagerImpl> serviceManager, int instanceNumber,
                      foundation::Allocator* allocator = nullptr);
    ~TopicImplRegistry();

    TopicImplRegistry(const TopicImplRegistry&) = delete;
    TopicImplRegistry& operator=(const TopicImplRegistry&) = delete;

    // The topic that `toResolve` names, created (keeping `toKeep` as its
    // topic string) when the registry has none for its key. Empty, with an
    // INFO record, when `toResolve` is null or not of the form
    // //namespace/service/..., or when its service is unknown or not
    // registered. Finding an existing topic keeps nothing of `toKeep`.
    TopicPtr findOrCreateTopic(const TopicString& toKeep, const TopicString& toResolve);

    // The topic of `id`, or empty.
    TopicPtr findTopic(std::int64_t id) const;

    // Drops the registry's references to the topic of `id`: 0 when it was
    // held, 1 when it was not.
    int removeTopic(std::int64_t id);

    // Appends to `*topics` every held topic whose service is the object
    // `service` (not merely one of the same name), in no particular order.
    void topicsOfService(std::vector<TopicPtr>* topics,
                         const std::shared_ptr<ServiceImpl>& service) const;

  private:
    // The id is its own hash.
    struct IdHash {
        std::size_t operator()(std::int64_t id) const { return static_cast<std::size_t>(id); }
    };

    // Keys hash and compare by their text, never by the shared object.
    struct KeyHash {
        std::size_t operator()(const TopicString& key) const
        {
            return static_cast<std::size_t>(foundation::DefaultHash()(std::string_view(*key)));
        }
    };
    struct KeyEqual {
        bool operator()(const TopicString& lhs, const TopicString& rhs) const
        {
            return *lhs == *rhs;
        }
    };

    using ById = std::unordered_map<
        std::int64_t, TopicPtr, IdHash, std::equal_to<std::int64_t>,
        foundation::StlAllocator<std::pair<const std::int64_t, TopicPtr>>>;
    using ByKey = std::unordered_map<
        TopicString, TopicPtr, KeyHash, KeyEqual,
        foundation::StlAllocator<std::pair<const TopicString, TopicPtr>>>;

    foundation::ComponentCategoryHolder d_logger;
    ById d_topicsById;
    ByKey d_topicsByKey;
    std::atomic<std::int64_t> d_nextTopicId{-1};
    foundation::Allocator* d_allocator_p;
    mutable foundation::Mutex d_lock;
    std::shared_ptr<ServiceManagerImpl> d_serviceManager;
};

}  // namespace qvlink

#endif
