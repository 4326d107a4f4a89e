#include "foundation/logging/broadcastobserver.h"

#include "foundation/system/assert.h"

namespace foundation {

namespace {

class ReadGuard {
  public:
    explicit ReadGuard(ReaderWriterMutex* mutex)
    : d_mutex_p(mutex)
    {
        d_mutex_p->lockRead();
    }
    ~ReadGuard() { d_mutex_p->unlockRead(); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

  private:
    ReaderWriterMutex* d_mutex_p;
};

class WriteGuard {
  public:
    explicit WriteGuard(ReaderWriterMutex* mutex)
    : d_mutex_p(mutex)
    {
        d_mutex_p->lockWrite();
    }
    ~WriteGuard() { d_mutex_p->unlockWrite(); }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

  private:
    ReaderWriterMutex* d_mutex_p;
};

}  // namespace

BroadcastObserver::BroadcastObserver(Allocator* allocator)
: d_allocator_p(AllocatorDefaults::choose(allocator))
, d_registry(StlAllocator<std::pair<const String, std::shared_ptr<Observer>>>(d_allocator_p))
{
}

BroadcastObserver::~BroadcastObserver()
{
    removeAllObservers();
}

int BroadcastObserver::addObserver(const std::shared_ptr<Observer>& observer, const char* name)
{
    QV_ASSERT_OPT(name);
    WriteGuard guard(&d_registryLock);
    String key(name, StlAllocator<char>(d_allocator_p));
    if (d_registry.find(key) != d_registry.end()) {
        return 1;
    }
    d_registry.emplace(std::move(key), observer);
    return 0;
}

void BroadcastObserver::removeAllObservers()
{
    WriteGuard guard(&d_registryLock);
    while (!d_registry.empty()) {
        const auto first = d_registry.begin();
        const std::shared_ptr<Observer> observer = first->second;
        d_registry.erase(first);
        if (observer) {
            observer->releaseRecords();
        }
    }
}

int BroadcastObserver::numObservers()
{
    ReadGuard guard(&d_registryLock);
    return static_cast<int>(d_registry.size());
}

void BroadcastObserver::publish(const std::shared_ptr<const Record>& record,
                                const Context& context)
{
    ReadGuard guard(&d_registryLock);
    for (auto& entry : d_registry) {
        if (entry.second) {
            entry.second->publish(record, context);
        }
    }
}

void BroadcastObserver::releaseRecords()
{
    ReadGuard guard(&d_registryLock);
    for (auto& entry : d_registry) {
        if (entry.second) {
            entry.second->releaseRecords();
        }
    }
}

}  // namespace foundation
