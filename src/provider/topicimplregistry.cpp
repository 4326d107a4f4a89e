#include "src/provider/topicimplregistry.h"

#include <sstream>

#include "foundation/system/printer.h"
#include "src/services/serviceimpl.h"
#include "src/services/servicemanagerimpl.h"
#include "src/subscriptions/topicstringutil.h"

namespace qvlink {
namespace {

// Writes `text` for a log line: a control byte (below 0x20, and 0x7F) as
// "\x" and two upper-case hexadecimal digits, so that a NUL or a line end
// neither cuts the text nor starts a line of its own; every other byte as
// itself, so that a UTF-8 topic reads as written.
void printControlsEscaped(std::ostream& stream, const std::string& text)
{
    for (const char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            stream << "\\x";
            foundation::PrintUtil::hexDumpOneLine(stream, &c, &c + 1);
        }
        else {
            stream.put(c);
        }
    }
}

}  // namespace

TopicImplRegistry::TopicImplRegistry(std::shared_ptr<ServiceManagerImpl> serviceManager,
                                     int instanceNumber, foundation::Allocator* allocator)
: d_logger("qvlink.topicregistry", instanceNumber)
, d_topicsById(0, IdHash(), std::equal_to<std::int64_t>(), allocator)
, d_topicsByKey(0, KeyHash(), KeyEqual(), allocator)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_serviceManager(std::move(serviceManager))
{
    d_topicsById.max_load_factor(1.0f);
    d_topicsByKey.max_load_factor(1.0f);
}

TopicImplRegistry::~TopicImplRegistry() = default;

TopicImplRegistry::TopicPtr TopicImplRegistry::findOrCreateTopic(const TopicString& toKeep,
                                                                 const TopicString& toResolve)
{
    QV_LOG_SET_HOLDER(d_logger);
    foundation::LockGuard guard(&d_lock);

    // A text without a service part names no service to look up. Its
    // control bytes are printed escaped: it may hold any byte, a NUL or a
    // line end too.
    if (!toResolve || !TopicStringUtil::findTopicPart(toResolve->c_str())) {
        std::ostringstream text;
        if (toResolve) {
            printControlsEscaped(text, *toResolve);
        }
        QV_LOG_INFO << "Unable to create Topic for malformed topic string " << text.str();
        return TopicPtr();
    }
    const std::string serviceName = TopicStringUtil::serviceName(toResolve);
    const std::shared_ptr<ServiceImpl> service = d_serviceManager->getService(serviceName);
    if (!service || !service->isRegistered()) {
        QV_LOG_INFO << "Unable to create Topic on unregistered service " << serviceName;
        return TopicPtr();
    }

    const TopicString key = TopicStringUtil::withServiceName(toResolve, service->name().view());
    const auto found = d_topicsByKey.find(key);
    if (found != d_topicsByKey.end()) {
        return found->second;
    }

    const std::int64_t id = d_nextTopicId.fetch_sub(1) - 1;
    TopicPtr topic = std::allocate_shared<TopicImpl>(
        foundation::StlAllocator<TopicImpl>(d_allocator_p), toKeep, key, id, service);

    d_topicsById.emplace(id, topic);
    try {
        d_topicsByKey.emplace(key, topic);
    }
    catch (...) {
        // Keep the maps in step: a topic is in both or in neither.
        d_topicsById.erase(id);
        throw;
    }
    return topic;
}

TopicImplRegistry::TopicPtr TopicImplRegistry::findTopic(std::int64_t id) const
{
    foundation::LockGuard guard(&d_lock);
    const auto found = d_topicsById.find(id);
    return found == d_topicsById.end() ? TopicPtr() : found->second;
}

int TopicImplRegistry::removeTopic(std::int64_t id)
{
    TopicPtr removed;  // released after the lock, with the registry's last references
    foundation::LockGuard guard(&d_lock);
    const auto found = d_topicsById.find(id);
    if (found == d_topicsById.end()) {
        return 1;
    }
    removed = found->second;
    if (removed->key()) {
        d_topicsByKey.erase(removed->key());
    }
    d_topicsById.erase(found);
    return 0;
}

void TopicImplRegistry::topicsOfService(std::vector<TopicPtr>* topics,
                                        const std::shared_ptr<ServiceImpl>& service) const
{
    foundation::LockGuard guard(&d_lock);
    for (const auto& entry : d_topicsById) {
        const TopicPtr& topic = entry.second;
        if (topic->service() && topic->service() == service) {
            topics->push_back(topic);
        }
    }
}

}  // namespace qvlink
