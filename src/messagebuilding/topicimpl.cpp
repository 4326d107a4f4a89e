/*
 * Keeps the changing state of one topic for several threads. Each counter, flag or text is read or
 * written in one short critical section under d_lock, so a single call is atomic but two calls in
 * a row are not. Changes that depend on the old value therefore have their own methods. The
 * sequence-number mode bypasses the lock and relies on an atomic exchange.
 */
#include "src/messagebuilding/topicimpl.h"

#include <utility>

#include "src/services/serviceimpl.h"
#include "src/subscriptions/topicstringutil.h"

namespace qvlink {

// The control-topic test reads d_key, as the parameter has been moved from by then. This depends
// on d_key being declared before d_isControlTopic; a null key gives false.
TopicImpl::TopicImpl(TopicString topicString, std::shared_ptr<const std::string> key,
                     std::int64_t id, std::shared_ptr<ServiceImpl> service)
: d_topicString(std::move(topicString))
, d_key(std::move(key))
, d_id(id)
, d_service(std::move(service))
, d_isControlTopic(d_key && TopicStringUtil::isControlTopicList(d_key))
{
}

TopicImpl::~TopicImpl() = default;

int TopicImpl::createCount() const
{
    std::lock_guard<std::mutex> guard(d_lock);
    return d_createCount;
}

void TopicImpl::setCreateCount(int createCount)
{
    std::lock_guard<std::mutex> guard(d_lock);
    d_createCount = createCount;
}

int TopicImpl::incrementCreateCount()
{
    std::lock_guard<std::mutex> guard(d_lock);
    return ++d_createCount;
}

// Test and decrement share one critical section, so with a count of 1 and two callers one gets 0
// and the other -1.
int TopicImpl::decrementCreateCountIfCreated()
{
    std::lock_guard<std::mutex> guard(d_lock);
    if (d_createCount == 0) {
        return -1;
    }
    return --d_createCount;
}

std::uint32_t TopicImpl::sequenceNumber() const
{
    std::lock_guard<std::mutex> guard(d_lock);
    return d_sequenceNumber;
}

std::uint32_t TopicImpl::nextSequenceNumber(std::uint32_t increment)
{
    std::lock_guard<std::mutex> guard(d_lock);
    // Starting from 0, an increment of 0 and an increment of 1 both return 1. From 5, an increment
    // of 0 returns 5 again.
    if (increment == 0 && d_sequenceNumber == 0) {
        d_sequenceNumber = 1;
    }
    d_sequenceNumber += increment;
    return d_sequenceNumber;
}

void TopicImpl::raiseSequenceNumber(std::uint32_t floor)
{
    std::lock_guard<std::mutex> guard(d_lock);
    if (d_sequenceNumber <= floor) {
        d_sequenceNumber = floor;
    }
}

void TopicImpl::setSequenceNumber(std::uint32_t sequenceNumber)
{
    std::lock_guard<std::mutex> guard(d_lock);
    d_sequenceNumber = sequenceNumber;
}

bool TopicImpl::isActive() const
{
    std::lock_guard<std::mutex> guard(d_lock);
    return d_isActive;
}

void TopicImpl::setActive(bool active)
{
    std::lock_guard<std::mutex> guard(d_lock);
    d_isActive = active;
}

std::shared_ptr<const std::string> TopicImpl::subscriptionTopicString() const
{
    // The returned copy holds its own reference, so the text outlives a later swap by a setter.
    std::lock_guard<std::mutex> guard(d_lock);
    return d_subscriptionTopicString;
}

void TopicImpl::setSubscriptionTopicString(std::shared_ptr<const std::string> text)
{
    std::lock_guard<std::mutex> guard(d_lock);
    d_subscriptionTopicString.swap(text);  // the old text goes with `text`, after the lock
}

std::shared_ptr<const std::string> TopicImpl::resolvedTopic() const
{
    std::lock_guard<std::mutex> guard(d_lock);
    return d_resolvedTopic;
}

void TopicImpl::setResolvedTopic(std::shared_ptr<const std::string> text)
{
    std::lock_guard<std::mutex> guard(d_lock);
    d_resolvedTopic.swap(text);  // the old text goes with `text`, after the lock
}

int TopicImpl::fixSequenceNumberMode(int mode)
{
    int expected = e_SEQUENCE_NUMBER_NOT_FIXED;
    // On failure the exchange writes the mode already stored into expected; on success expected
    // keeps its 0. The strong form matters, because a spurious failure would return 0 without
    // having fixed anything.
    d_sequenceNumberMode.compare_exchange_strong(expected, mode, std::memory_order_relaxed,
                                                 std::memory_order_relaxed);
    return expected;
}

}  // namespace qvlink
