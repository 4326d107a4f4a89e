#ifndef FOUNDATION_LOGGING_BROADCASTOBSERVER_H
#define FOUNDATION_LOGGING_BROADCASTOBSERVER_H

// The observer that forwards every publication to the observers registered
// with it by name. The logger publishes only to the logger manager's
// broadcast observer; the sinks register here.
//
// Publications share the registry lock, so registered observers get
// concurrent calls; registration and removal take it exclusively and wait
// for running publications to finish. Nothing may register or remove from
// inside a publication, and an observer must not log from inside one: the
// registry lock is not recursive.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "foundation/logging/observer.h"
#include "foundation/memory/allocator.h"
#include "foundation/threads/readerwritermutex.h"

namespace qvlink::foundation {

class BroadcastObserver : public Observer {
  public:
    explicit BroadcastObserver(Allocator* allocator = nullptr);

    // Removes every observer (`removeAllObservers`).
    ~BroadcastObserver() override;

    BroadcastObserver(const BroadcastObserver&) = delete;
    BroadcastObserver& operator=(const BroadcastObserver&) = delete;

    // Registers `observer` under `name`: 0; 1 when the name is registered
    // already (the registry is unchanged and `observer` is not kept).
    int addObserver(const std::shared_ptr<Observer>& observer, const char* name);

    // Removes every observer, calling `releaseRecords` on each one as it is
    // removed.
    void removeAllObservers();

    // The number of registered observers.
    int numObservers();

    using Observer::publish;

    // Publishes the same record and context to every registered observer.
    void publish(const std::shared_ptr<const Record>& record, const Context& context) override;

    // Calls `releaseRecords` on every registered observer.
    void releaseRecords() override;

  private:
    using String = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;
    struct NameHash {
        std::size_t operator()(const String& name) const
        {
            return std::hash<std::string_view>()(std::string_view(name.data(), name.size()));
        }
    };
    using Registry =
        std::unordered_map<String, std::shared_ptr<Observer>, NameHash,
                           std::equal_to<String>,
                           StlAllocator<std::pair<const String, std::shared_ptr<Observer>>>>;

    Allocator* d_allocator_p;
    Registry d_registry;
    ReaderWriterMutex d_registryLock;
};

}  // namespace qvlink::foundation

#endif
