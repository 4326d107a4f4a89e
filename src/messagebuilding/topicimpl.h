#ifndef SRC_MESSAGEBUILDING_TOPICIMPL_H
#define SRC_MESSAGEBUILDING_TOPICIMPL_H

// `TopicImpl`: a publisher's topic, always held through a shared pointer
// (its handle is its `SharedHandle` base). It keeps the topic string its
// creator gave, the normalized topic string (the registry's key), the
// topic id (negative, given by the topic registry), the service, whether
// it is a control topic (its topic part begins with
// "/KVR:CONTROL/TOPICLIST" or "/KVRCONTROL/TOPICLIST"), the caching mode,
// and, under its own lock, the application's creation count, the topic
// sequence number and the active flag.
//
// The topic id, read as unsigned 64 bits, is the stream id of the events
// published on the topic.
//
// The sequence-number mode tells whether the topic's subscription messages
// carry sequence numbers: 0 not fixed yet, 1 local (never), 2 global
// (always). The first message appended for the topic fixes it, once: two
// first messages appended at once cannot fix opposite modes.
//
// Concurrency: the counters, the active flag, the two optional topic
// strings (written by one thread while others read them) and the
// sequence-number mode may be used from any thread; everything else is
// fixed at construction.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "src/common/sharedhandle.h"

namespace qvlink {

class ServiceImpl;

class TopicImpl : public SharedHandle {
  public:
    using TopicString = std::shared_ptr<const std::string>;

    // Sequence-number modes.
    enum SequenceNumberMode {
        e_SEQUENCE_NUMBER_NOT_FIXED = 0,
        e_SEQUENCE_NUMBER_LOCAL = 1,
        e_SEQUENCE_NUMBER_GLOBAL = 2
    };

    // A topic of `service` created from `topicString` with the normalized
    // text `key` and the id `id`: creation count and sequence number 0,
    // inactive, caching mode 0, no subscription or resolved topic string.
    TopicImpl(TopicString topicString, std::shared_ptr<const std::string> key, std::int64_t id,
              std::shared_ptr<ServiceImpl> service);
    ~TopicImpl();

    TopicImpl(const TopicImpl&) = delete;
    TopicImpl& operator=(const TopicImpl&) = delete;

    const TopicString& topicString() const { return d_topicString; }
    const std::shared_ptr<const std::string>& key() const { return d_key; }
    std::int64_t id() const { return d_id; }
    // The id as the 64-bit stream id of the topic's events.
    std::uint64_t streamId() const { return static_cast<std::uint64_t>(d_id); }
    const std::shared_ptr<ServiceImpl>& service() const { return d_service; }
    bool isControlTopic() const { return d_isControlTopic; }
    int cachingMode() const { return d_cachingMode.load(std::memory_order_relaxed); }
    // Nothing in the library sets a caching mode; tests put a topic in mode
    // 2 to reach the tick caching of the publish path.
    void setCachingMode(int mode) { d_cachingMode.store(mode, std::memory_order_relaxed); }

    // ----- under the topic's lock ------------------------------------------
    int createCount() const;
    void setCreateCount(int createCount);
    // Adds one creation and returns the new count.
    int incrementCreateCount();
    // Takes one creation away when the count is not 0 and returns the new
    // count; -1 (and nothing changed) when it was 0.
    int decrementCreateCountIfCreated();

    std::uint32_t sequenceNumber() const;
    void setSequenceNumber(std::uint32_t sequenceNumber);
    // Under the lock: with `increment` 0 a number still 0 first becomes 1;
    // then adds `increment` (wrapping) and returns the new number.
    std::uint32_t nextSequenceNumber(std::uint32_t increment);
    // Under the lock: the number becomes `floor` when it is not greater.
    void raiseSequenceNumber(std::uint32_t floor);

    bool isActive() const;
    void setActive(bool active);

    // The topic string, options included, of the latest subscription or
    // resubscription from the platform; empty until one arrives.
    std::shared_ptr<const std::string> subscriptionTopicString() const;
    void setSubscriptionTopicString(std::shared_ptr<const std::string> text);

    // The resolved topic string with which the application last created
    // the topic; empty until then.
    std::shared_ptr<const std::string> resolvedTopic() const;
    void setResolvedTopic(std::shared_ptr<const std::string> text);

    // ----- lock-free --------------------------------------------------------
    int sequenceNumberMode() const { return d_sequenceNumberMode.load(std::memory_order_relaxed); }

    // Fixes the sequence-number mode to `mode` unless it is fixed already.
    // Returns the mode fixed before this call: 0 when this call fixed it.
    int fixSequenceNumberMode(int mode);

  private:
    TopicString d_topicString;
    std::shared_ptr<const std::string> d_subscriptionTopicString;  // under d_lock
    std::shared_ptr<const std::string> d_resolvedTopic;            // under d_lock
    std::shared_ptr<const std::string> d_key;
    std::int64_t d_id;
    int d_createCount = 0;
    std::uint32_t d_sequenceNumber = 0;
    std::shared_ptr<ServiceImpl> d_service;
    bool d_isControlTopic;
    std::atomic<int> d_cachingMode{0};
    bool d_isActive = false;
    std::atomic<int> d_sequenceNumberMode{e_SEQUENCE_NUMBER_NOT_FIXED};
    mutable std::mutex d_lock;
};

}  // namespace qvlink

#endif
