/*
 * Starts threads through a two-way handshake, joins them, and keeps the destructors of
 * thread-specific storage keys. Creation takes a start record from a free stack and passes it to
 * the new thread; the two sides then move its phase from 0 through 1 to 2, and the new thread
 * gives the record back before it calls the caller's function. When that function returns, the
 * thread walks the shared key list and calls the registered destructors for its own non-null
 * values. The key list and the free stack each have a lock, and a module state guards both: thread
 * and key creation initialise the module on demand and fail once it has been torn down.
 */
#include "foundation/threads/threadutil.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "foundation/memory/allocator.h"
#include "foundation/system/assert.h"

namespace qvlink::foundation {

namespace {

// ---------------------------------------------------------------------------
// Stack sizes

// The configured default stack size; nothing in the system sets it.
constexpr std::int32_t k_CONFIGURED_DEFAULT_STACK_SIZE = -1;

// The default stack of a thread whose attributes leave the size unset.
constexpr std::int32_t k_EXECUTABLE_DEFAULT_STACK_SIZE = 0x100000;

// Resolves the stack size in bytes. An unset size of -1 passes through the configured default,
// which is also -1, and ends as 0x100000 (1,048,576); 0 gives the same result, while 65536 is
// returned unchanged.
std::int32_t stackSizeOf(const ThreadAttributes& attributes)
{
    std::int32_t stackSize = attributes.stackSize();
    if (stackSize == -1) {
        stackSize = k_CONFIGURED_DEFAULT_STACK_SIZE < 0 ? -1 : k_CONFIGURED_DEFAULT_STACK_SIZE;
    }
    if (stackSize == -1) {
        stackSize = k_EXECUTABLE_DEFAULT_STACK_SIZE;
    }
    // The unset value has been replaced by now, so a negative size here came from the attributes,
    // for example -2. The check must precede the conversion to std::size_t in create, where a
    // negative number would become a huge reservation.
    QV_ASSERT_OPT(stackSize >= 0);
    // A reservation of 0 bytes means the default, as it does for the system.
    return stackSize == 0 ? k_EXECUTABLE_DEFAULT_STACK_SIZE : stackSize;
}

// ---------------------------------------------------------------------------
// Module state

enum ModuleState : int {
    e_INITIALISED = 0,
    e_NOT_INITIALISED = 1,
    e_INITIALISING = 2,
    // Final state: no transition leads out of it, so a later initialiseModule returns false
    // instead of rebuilding the lists.
    e_TORN_DOWN = -1,
};

// Exists only for keys that were created with a destructor, so d_destructor is never null in the
// list.
struct KeyRecord {
    ThreadUtil::Key d_key;
    ThreadUtil::KeyDestructor d_destructor;
    KeyRecord* d_next_p;
};

// What a new thread starts from. The creating thread waits until the new
// thread has stored its id here; the new thread waits until the creating
// thread has filled the caller's handle, so it never runs before that.
struct StartRecord {
    platform::ThreadRef d_handle = 0;
    std::atomic<std::uint32_t> d_id{0};
    ThreadUtil::ThreadFunction d_function = nullptr;
    void* d_argument = nullptr;
    StartRecord* d_next_p = nullptr;
    std::atomic<int> d_phase{0};  // 0 starting, 1 id stored, 2 may run
};

// Constant-initialised, so it already holds its value when a static initialiser elsewhere creates
// a thread or key before this file's own start-up code has run.
std::atomic<int> g_moduleState{e_NOT_INITIALISED};

// Both locks are built by the module initialisation and never destroyed,
// so that a thread that ends during process exit can still take them.
alignas(platform::CriticalSection) unsigned char g_keyListLockStorage[sizeof(platform::CriticalSection)];
alignas(platform::CriticalSection) unsigned char g_freeStackLockStorage[sizeof(platform::CriticalSection)];

KeyRecord* g_keyList = nullptr;       // newest first, under the key-list lock
StartRecord* g_freeStack = nullptr;   // under the free-stack lock

// Valid only once initialiseModule has constructed the lock in the raw storage; callers check the
// module state first or run in a thread that create started.
platform::CriticalSection& keyListLock()
{
    return *std::launder(reinterpret_cast<platform::CriticalSection*>(g_keyListLockStorage));
}

platform::CriticalSection& freeStackLock()
{
    return *std::launder(reinterpret_cast<platform::CriticalSection*>(g_freeStackLockStorage));
}

// Takes the list at `*head` under `lock` and deletes its records.
template <class RECORD>
void deleteList(RECORD** head, platform::CriticalSection& lock)
{
    // The list is detached under the lock and deleted outside it, so the lock is held for two
    // pointer operations however long the list is.
    RECORD* records;
    {
        std::lock_guard<platform::CriticalSection> guard(lock);
        records = *head;
        *head = nullptr;
    }
    while (records) {
        RECORD* next = records->d_next_p;
        delete records;
        records = next;
    }
}

void tearDownModule()
{
    // The exchange publishes the final state before the lists go, so threads that end later skip
    // the key destructors. It also lets only a caller that found the module initialised delete the
    // lists.
    if (g_moduleState.exchange(e_TORN_DOWN) != e_INITIALISED) {
        return;
    }
    deleteList(&g_keyList, keyListLock());
    deleteList(&g_freeStack, freeStackLock());
}

// True when the module is ready; false after its teardown.
bool initialiseModule()
{
    // Fast path for every call after the first; it avoids the compare-exchange.
    if (g_moduleState.load() == e_INITIALISED) {
        return true;
    }
    for (;;) {
        int expected = e_NOT_INITIALISED;
        // Exactly one caller wins the step from e_NOT_INITIALISED to e_INITIALISING and builds the
        // module. For the others, the failed exchange writes the current state into `expected`,
        // which decides below whether to wait or to stop.
        if (g_moduleState.compare_exchange_strong(expected, e_INITIALISING)) {
            new (g_keyListLockStorage) platform::CriticalSection();
            new (g_freeStackLockStorage) platform::CriticalSection();
            std::atexit(&tearDownModule);
            // Must come after both locks are constructed: other threads use them as soon as they
            // see this state.
            g_moduleState.exchange(e_INITIALISED);
            break;
        }
        // The state is final for this call, either initialised or torn down; the load after the
        // loop tells which.
        if (expected != e_INITIALISING) {
            break;
        }
        platform::sleepMilliseconds(0);
    }
    return g_moduleState.load() == e_INITIALISED;
}

// Initialises the module before the program's entry.
const bool g_initialisedAtStartUp = initialiseModule();

// Returns a record that the caller owns alone. A recycled record still carries the values of its
// previous use, including phase 2, so create resets them before starting a thread.
StartRecord* takeStartRecord()
{
    {
        std::lock_guard<platform::CriticalSection> guard(freeStackLock());
        if (StartRecord* record = g_freeStack) {
            g_freeStack = record->d_next_p;
            record->d_next_p = nullptr;
            return record;
        }
    }
    return new StartRecord;
}

void giveBackStartRecord(StartRecord* record)
{
    std::lock_guard<platform::CriticalSection> guard(freeStackLock());
    record->d_next_p = g_freeStack;
    g_freeStack = record;
}

// Runs on the ending thread, because tlsGetValue reads the calling thread's values. The list is
// newest first, so with keys A and then B created, B's destructor runs before A's. The key-list
// lock is held during the destructor calls, so a slow destructor delays createKey, deleteKey and
// other ending threads.
void runKeyDestructors()
{
    if (g_moduleState.load() != e_INITIALISED) {
        return;
    }
    std::lock_guard<platform::CriticalSection> guard(keyListLock());
    for (KeyRecord* record = g_keyList; record; record = record->d_next_p) {
        if (void* value = platform::tlsGetValue(record->d_key)) {
            record->d_destructor(value);
        }
    }
}

// Entry of every thread that create starts. It reports its id, waits for permission to run, and
// returns the function's result, which join later collects.
void* threadEntry(void* argument)
{
    auto* record = static_cast<StartRecord*>(argument);
    record->d_id.store(platform::currentThreadId());
    record->d_phase.store(1);
    record->d_phase.notify_all();
    // Blocks while the phase is 1. Returns at once if the creator has already stored 2, so a
    // notification sent before this wait is not lost.
    record->d_phase.wait(1);

    // Both values are copied out first, because another create may take and overwrite the record
    // as soon as it is back on the free stack.
    const ThreadUtil::ThreadFunction function = record->d_function;
    void* const functionArgument = record->d_argument;
    giveBackStartRecord(record);

    void* result = function(functionArgument);
    runKeyDestructors();
    return result;
}

// ---------------------------------------------------------------------------
// Named and functor threads

using String = ThreadAttributes::String;

struct NamedStart {
    NamedStart(ThreadUtil::ThreadFunction function, void* argument, const String& name,
               Allocator* allocator)
    : d_function(function)
    , d_argument(argument)
    , d_name(name, StlAllocator<char>(allocator))
    {
    }

    ThreadUtil::ThreadFunction d_function;
    void* d_argument;
    String d_name;
};

struct FunctorStart {
    FunctorStart(const std::function<void()>& functor, const String& name, Allocator* allocator)
    : d_functor(functor)
    , d_name(name, StlAllocator<char>(allocator))
    {
    }

    std::function<void()> d_functor;
    String d_name;
};

// Constructs a Record in memory from `allocator`, passing the allocator as the last constructor
// argument. If the constructor throws, the memory is returned before the exception goes on, so the
// caller has nothing to clean up.
template <class Record, class... Args>
Record* makeRecord(Allocator* allocator, Args&&... args)
{
    void* memory = allocator->allocate(sizeof(Record));
    try {
        return new (memory) Record(std::forward<Args>(args)..., allocator);
    }
    catch (...) {
        allocator->deallocate(memory);
        throw;
    }
}

template <class Record>
void destroyRecord(Record* record, Allocator* allocator)
{
    record->~Record();
    allocator->deallocate(record);
}

// Owns the record once the thread runs. It releases it through the global allocator, which must be
// the one createWithName took it from.
void* namedEntry(void* argument)
{
    auto* record = static_cast<NamedStart*>(argument);
    void* result = record->d_function(record->d_argument);
    destroyRecord(record, AllocatorDefaults::globalAllocator());
    return result;
}

void* functorEntry(void* argument)
{
    auto* record = static_cast<FunctorStart*>(argument);
    record->d_functor();  // throws std::bad_function_call when empty
    destroyRecord(record, AllocatorDefaults::globalAllocator());
    return nullptr;
}

}  // namespace

int ThreadUtil::create(ThreadHandle* handle, const ThreadAttributes& attributes,
                       ThreadFunction function, void* argument)
{
    if (!initialiseModule()) {
        return 1;
    }
    StartRecord* record = takeStartRecord();
    const std::int32_t stackSize = stackSizeOf(attributes);
    record->d_function = function;
    record->d_argument = argument;
    record->d_handle = 0;
    record->d_id.store(0);
    // Without this reset a recycled record would still show phase 2, and the wait below would
    // return before the new thread had stored its id.
    record->d_phase.store(0);

    platform::ThreadRef thread = 0;
    if (platform::startThread(&thread, static_cast<std::size_t>(stackSize), &threadEntry,
                              record) != 0) {
        // No thread was started, so this caller is still the record's only user and can recycle
        // it.
        giveBackStartRecord(record);
        return 1;
    }
    record->d_phase.wait(0);
    handle->d_id = record->d_id.load();
    if (attributes.detachedState() == ThreadAttributes::e_CREATE_DETACHED) {
        platform::detachThread(thread);
        // The id stays in the handle, so areEqual still works for a detached thread, while join
        // sees the 0 and returns 1.
        handle->d_handle = 0;
    }
    else {
        handle->d_handle = thread;
    }
    record->d_handle = handle->d_handle;
    // Releases the new thread, so the handle must be complete by now. From here on the record
    // belongs to that thread, which may recycle it at any moment; its fields must not be read or
    // written after this.
    record->d_phase.store(2);
    record->d_phase.notify_all();
    return 0;
}

int ThreadUtil::create(ThreadHandle* handle, ThreadFunction function, void* argument)
{
    return create(handle, ThreadAttributes(), function, argument);
}

int ThreadUtil::createWithName(ThreadHandle* handle, const ThreadAttributes& attributes,
                               ThreadFunction function, void* argument)
{
    if (attributes.threadName().empty()) {
        return create(handle, attributes, function, argument);
    }
    Allocator* allocator = AllocatorDefaults::globalAllocator();
    QV_ASSERT_OPT(allocator);
    NamedStart* record =
        makeRecord<NamedStart>(allocator, function, argument, attributes.threadName());
    // On success the new thread owns the record and may already have destroyed it when create
    // returns, so only the failure branch may touch it.
    const int rc = create(handle, attributes, &namedEntry, record);
    if (rc != 0) {
        destroyRecord(record, allocator);
    }
    return rc;
}

int ThreadUtil::createFunctorThread(ThreadHandle* handle, const std::function<void()>& functor)
{
    return createFunctorThread(handle, ThreadAttributes(), functor);
}

int ThreadUtil::createFunctorThread(ThreadHandle* handle, const ThreadAttributes& attributes,
                                    const std::function<void()>& functor)
{
    Allocator* allocator = AllocatorDefaults::globalAllocator();
    QV_ASSERT_OPT(allocator);
    // Copies the functor, so the caller's object may be destroyed as soon as this function
    // returns.
    FunctorStart* record = makeRecord<FunctorStart>(allocator, functor, attributes.threadName());
    const int rc = create(handle, attributes, &functorEntry, record);
    if (rc != 0) {
        destroyRecord(record, allocator);
    }
    return rc;
}

int ThreadUtil::join(ThreadHandle* handle, void** exitValue)
{
    // The id check stops a thread from waiting for its own end, which would never come; it also
    // covers a handle obtained from self().
    if (handle->d_handle == 0 || handle->d_id == platform::currentThreadId()) {
        return 1;
    }
    // The result comes from this thread's own join, never from a table keyed
    // by thread id: the system reuses an id as soon as its thread has ended.
    void* result = nullptr;
    // On failure the handle and `*exitValue` are left as they were.
    if (platform::joinThread(handle->d_handle, &result) != 0) {
        return 2;
    }
    if (exitValue) {
        *exitValue = result;
    }
    handle->d_handle = 0;
    return 0;
}

ThreadHandle ThreadUtil::self()
{
    ThreadHandle handle;
    handle.d_handle = platform::currentThread();
    handle.d_id = platform::currentThreadId();
    return handle;
}

bool ThreadUtil::areEqual(const ThreadHandle& lhs, const ThreadHandle& rhs)
{
    return lhs.d_id == rhs.d_id;
}

void ThreadUtil::yield()
{
    platform::yieldThread();
}

int ThreadUtil::createKey(Key* key, KeyDestructor destructor)
{
    if (!initialiseModule()) {
        return 1;
    }
    Key created;
    if (platform::tlsAlloc(&created) != 0) {
        return 1;
    }
    *key = created;
    // A key without a destructor gets no record, so runKeyDestructors can call d_destructor
    // without testing it.
    if (destructor) {
        auto* record = new KeyRecord{created, destructor, nullptr};
        std::lock_guard<platform::CriticalSection> guard(keyListLock());
        record->d_next_p = g_keyList;
        g_keyList = record;
    }
    return 0;
}

int ThreadUtil::deleteKey(Key* key)
{
    // Freed first, so that a failure leaves the destructor registered. No destructor is called for
    // values that threads still hold; releasing them is up to the caller.
    if (platform::tlsFree(*key) != 0) {
        return 1;
    }
    // After teardown the list has already been deleted, so freeing the key was all there was to
    // do.
    if (g_moduleState.load() != e_INITIALISED) {
        return 0;
    }
    KeyRecord* found = nullptr;
    {
        std::lock_guard<platform::CriticalSection> guard(keyListLock());
        // `link` points at the pointer that leads to the current record, either g_keyList or a
        // predecessor's d_next_p. Removing the first record therefore needs no special case: with
        // C, B, A in the list, deleting C writes B into g_keyList.
        for (KeyRecord** link = &g_keyList; *link; link = &(*link)->d_next_p) {
            if ((*link)->d_key == *key) {
                found = *link;
                *link = found->d_next_p;
                break;
            }
        }
    }
    // Null when the key had no destructor, and deleting null does nothing.
    delete found;
    return 0;
}

void* ThreadUtil::getSpecific(Key key)
{
    return platform::tlsGetValue(key);
}

int ThreadUtil::setSpecific(Key key, const void* value)
{
    // The cast only fits the platform call's signature; the same pointer comes back from
    // getSpecific as non-const and is what the key's destructor receives.
    return platform::tlsSetValue(key, const_cast<void*>(value));
}

}  // namespace qvlink::foundation
