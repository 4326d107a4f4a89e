/*
 * Checks thread attributes, creation, joining, detaching, stack sizes, functor threads and
 * thread-specific storage by starting real threads and comparing what they report with what was
 * asked for. Evidence leaves a thread in one of three ways: as its result, through a pointer to a
 * local of the test, or in a mutex-guarded list of key destructor calls. Plain locals are read
 * only after the join, which makes the thread's writes visible and keeps the local alive until
 * they are done. Where the build permits it, a counting global operator new lets one test compare
 * the number of allocations before and after a creation.
 */
#include "foundation/threads/threadutil.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/memory/allocator.h"
#include "foundation/threads/threadattributes.h"
#include "testing/sanitizers.h"
#include "tests/foundation/threads/threadtesthelpers.h"

// Counts the calls of the global operator new of this test program, so that
// a test can see whether thread creation allocated a record. clang's
// ThreadSanitizer links its own allocation functions into the program
// whole, so that no program of its can replace them: there the count and
// its test are left out.
#if !(defined(QV_THREAD_SANITIZER) && defined(__clang__))
#define QV_COUNTS_GLOBAL_NEW 1
namespace {
// Atomic, because several threads may allocate at once. The count covers the whole program and is
// never reset, so a test must take the difference of two readings.
std::atomic<long> g_globalNewCalls{0};
}  // namespace

// Replaces the global form for the whole program. The default array form forwards to it, so new[]
// is counted as well.
void* operator new(std::size_t size)
{
    // Counted before the allocation is tried, so a call that ends in bad_alloc counts too.
    g_globalNewCalls.fetch_add(1);
    // malloc(0) may return null, which would look like exhausted memory here, while operator new
    // must return a non-null pointer even for size 0. Hence at least one byte is requested.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

// Not inlined, so that the compiler does not pair the free with the new
// expressions at the call sites.
__attribute__((noinline)) void operator delete(void* memory) noexcept
{
    // The memory came from malloc, so it has to go back through free.
    std::free(memory);
}

// The compiler may call this sized form instead of the plain one, so both are replaced together
// and either way the memory ends in free.
__attribute__((noinline)) void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}
#endif

namespace qvlink::foundation {
namespace {

using testing::eventually;
using testing::TestThread;

// Thread entry whose result shows which argument the thread was given: what goes into create must
// come back from join.
void* returnArgument(void* argument)
{
    return argument;
}

// Asks the kernel through the raw system call, so the ids that ThreadUtil reports are compared
// with a source independent of it.
std::uint32_t systemThreadId()
{
    return static_cast<std::uint32_t>(::syscall(SYS_gettid));
}

// ---------------------------------------------------------------------------
// Attributes

TEST(ThreadAttributesTest, DefaultsAndCopy)
{
    ThreadAttributes attributes;
    EXPECT_EQ(0, attributes.detachedState());
    EXPECT_EQ(-1, attributes.guardSize());
    EXPECT_TRUE(attributes.inheritSchedule());
    EXPECT_EQ(3, attributes.schedulingPolicy());
    // The smallest int, written as a difference because 2147483648 does not fit in an int and its
    // negation would have a wider type.
    EXPECT_EQ(-2147483647 - 1, attributes.schedulingPriority());
    EXPECT_EQ(-1, attributes.stackSize());
    EXPECT_TRUE(attributes.threadName().empty());
    EXPECT_EQ(AllocatorDefaults::defaultAllocator(), attributes.allocator());

    attributes.setDetachedState(ThreadAttributes::e_CREATE_DETACHED);
    attributes.setStackSize(65536);
    attributes.setThreadName("a thread name longer than the small-string buffer");
    MallocFreeAllocator& other = MallocFreeAllocator::singleton();
    ThreadAttributes copy(attributes, &other);
    EXPECT_EQ(1, copy.detachedState());
    EXPECT_EQ(65536, copy.stackSize());
    EXPECT_EQ("a thread name longer than the small-string buffer",
              std::string(copy.threadName().data(), copy.threadName().size()));
    EXPECT_EQ(&other, copy.allocator());  // never the source's allocator
}

// ---------------------------------------------------------------------------
// Creation and joining

TEST(ThreadUtilTest, JoinYieldsTheEntryResult)
{
    // Both ends of the pointer range are covered: null is a result like any other, and all bits
    // set equals PTHREAD_CANCELED on Linux, yet must come back as an ordinary value.
    const std::uintptr_t values[] = {0, 1, 0x12345678, ~std::uintptr_t(0)};
    for (std::uintptr_t value : values) {
        SCOPED_TRACE(value);
        ThreadHandle handle;
        ASSERT_EQ(0, ThreadUtil::create(&handle, &returnArgument, reinterpret_cast<void*>(value)));
        EXPECT_NE(0u, handle.d_handle);
        EXPECT_NE(0u, handle.d_id);
        // None of the values equals this preset, so an exit value that join left unwritten would
        // show, also when null is expected.
        void* exitValue = reinterpret_cast<void*>(0xdead);
        EXPECT_EQ(0, ThreadUtil::join(&handle, &exitValue));
        EXPECT_EQ(value, reinterpret_cast<std::uintptr_t>(exitValue));
        // A successful join clears the handle in place, so a second join through the same object
        // has no thread to wait for and returns 1.
        EXPECT_EQ(0u, handle.d_handle);
        EXPECT_EQ(1, ThreadUtil::join(&handle, &exitValue));  // already joined
    }
}

TEST(ThreadUtilTest, JoinWithoutExitValueAddress)
{
    ThreadHandle handle;
    // Any non-null argument would do: the thread returns it, and join drops it for want of an
    // address.
    ASSERT_EQ(0, ThreadUtil::create(&handle, &returnArgument, &handle));
    EXPECT_EQ(0, ThreadUtil::join(&handle));
    EXPECT_EQ(0u, handle.d_handle);
}

TEST(ThreadUtilTest, ManyThreadsEachGetTheirOwnResult)
{
    // Thread ids are reused as soon as a thread ends; every join must still
    // return the result of its own thread.
    constexpr int k_THREADS = 64;
    // The vector has its full size from the start, so it never moves the handles whose addresses
    // are passed to create.
    std::vector<ThreadHandle> handles(k_THREADS);
    for (int i = 0; i < k_THREADS; ++i) {
        // The i + 1 keeps each expected result non-null and so distinct from the preset below: the
        // first thread returns 1, the last 64.
        ASSERT_EQ(0, ThreadUtil::create(&handles[i], &returnArgument,
                                        reinterpret_cast<void*>(std::uintptr_t(i + 1))));
    }
    // Joining in the reverse of the creation order means that results handed out in starting order
    // would be wrong: the first join must yield 64.
    for (int i = k_THREADS - 1; i >= 0; --i) {
        void* exitValue = nullptr;
        ASSERT_EQ(0, ThreadUtil::join(&handles[i], &exitValue));
        EXPECT_EQ(std::uintptr_t(i + 1), reinterpret_cast<std::uintptr_t>(exitValue));
    }
}

TEST(ThreadUtilTest, DetachedThreadHasNoHandleAndCannotBeJoined)
{
    // No join can wait for a detached thread, so the bounded wait at the end both checks the store
    // and keeps this flag in scope until the store is seen.
    std::atomic<bool> ran{false};
    ThreadAttributes attributes;
    attributes.setDetachedState(ThreadAttributes::e_CREATE_DETACHED);
    ThreadHandle handle;
    ASSERT_EQ(0, ThreadUtil::create(
                     &handle, attributes,
                     [](void* flag) -> void* {
                         static_cast<std::atomic<bool>*>(flag)->store(true);
                         return nullptr;
                     },
                     &ran));
    EXPECT_EQ(0u, handle.d_handle);
    EXPECT_NE(0u, handle.d_id);  // the id stays
    EXPECT_EQ(1, ThreadUtil::join(&handle));
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(ThreadUtilTest, ThreadSeesItsHandleFilledAndCannotJoinItself)
{
    // The thread writes the two result fields and the test reads them after the join. Their start
    // values cannot pass: -1 is neither success nor the expected 1.
    struct Shared {
        ThreadHandle handle;
        bool sawItself = false;
        int selfJoin = -1;
    } shared;
    ASSERT_EQ(0, ThreadUtil::create(
                     &shared.handle,
                     [](void* argument) -> void* {
                         auto* s = static_cast<Shared*>(argument);
                         // The thread runs only after its handle was filled.
                         s->sawItself = ThreadUtil::areEqual(s->handle, ThreadUtil::self()) &&
                                        s->handle.d_id == systemThreadId();
                         // A copy, because join takes a pointer and may change the handle, while
                         // the creating thread reads the shared one at the same time.
                         ThreadHandle copy = s->handle;
                         s->selfJoin = ThreadUtil::join(&copy);
                         return nullptr;
                     },
                     &shared));
    // The join clears the handle it is given, and shared.handle must keep its value for the
    // comparison at the end.
    ThreadHandle handle = shared.handle;
    ASSERT_EQ(0, ThreadUtil::join(&handle));
    EXPECT_TRUE(shared.sawItself);
    EXPECT_EQ(1, shared.selfJoin);

    // The same rules hold for a thread that create did not start: self gives the kernel's id, and
    // joining itself is refused.
    ThreadHandle self = ThreadUtil::self();
    EXPECT_EQ(systemThreadId(), self.d_id);
    EXPECT_EQ(1, ThreadUtil::join(&self));
    EXPECT_FALSE(ThreadUtil::areEqual(self, shared.handle));
}

// The stack size the system reports for the calling thread.
void* reportStackSize(void* argument)
{
    pthread_attr_t attributes;
    std::size_t size = 0;
    // Reads the attributes of the running thread, not those that create was given. If the call
    // fails, size stays 0, which fails the checks of every test using this function. On success
    // the attribute object may own memory and has to be destroyed.
    if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
        ::pthread_attr_getstacksize(&attributes, &size);
        ::pthread_attr_destroy(&attributes);
    }
    *static_cast<std::size_t*>(argument) = size;
    return nullptr;
}

TEST(ThreadUtilTest, StackSizeChain)
{
    struct Case {
        std::int32_t attribute;
        std::size_t expected;
    };
    const Case cases[] = {
        {65536, 65536},
        {-1, 0x100000},     // unset: the default of 1 MiB
        {0, 0x100000},      // 0 means the default, as for the system
        {0x200000, 0x200000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attribute);
        ThreadAttributes attributes;
        attributes.setStackSize(c.attribute);
        std::size_t reported = 0;
        ThreadHandle handle;
        ASSERT_EQ(0, ThreadUtil::create(&handle, attributes, &reportStackSize, &reported));
        ASSERT_EQ(0, ThreadUtil::join(&handle));
        // The C library may give a thread a cached stack of an ended thread
        // up to four times the size asked for.
        EXPECT_GE(reported, c.expected);
#if !defined(QV_THREAD_SANITIZER)  // ThreadSanitizer raises small stacks
        // For a request of 65536 bytes anything up to 262144 passes, for the 1 MiB default
        // anything up to 4 MiB.
        EXPECT_LE(reported, 4 * c.expected);
#endif
    }
}

TEST(ThreadUtilTest, SmallStackIsHonouredExactly)
{
    // No thread of this program ever had a smaller stack, so none can be
    // reused for it.
    ThreadAttributes attributes;
    attributes.setStackSize(65536);
    std::size_t reported = 0;
    ThreadHandle handle;
    ASSERT_EQ(0, ThreadUtil::create(&handle, attributes, &reportStackSize, &reported));
    ASSERT_EQ(0, ThreadUtil::join(&handle));
#if defined(QV_THREAD_SANITIZER)
    EXPECT_GE(reported, 65536u);  // ThreadSanitizer raises small stacks
#else
    // Larger cached stacks are ruled out too: those of 1 MiB and 2 MiB exceed four times 65536,
    // which is 262144. A reused stack of 65536 bytes has the right size anyway.
    EXPECT_EQ(65536u, reported);
#endif
}

TEST(ThreadUtilDeathTest, NegativeStackSizeIsAnAssertion)
{
    ThreadAttributes attributes;
    // -1 means unset and is accepted, so -2 is the nearest negative size that must trip the
    // assertion.
    attributes.setStackSize(-2);
    ThreadHandle handle;
    // This style runs the test program anew for the child instead of merely forking, since a fork
    // taken while other threads run could copy locks that nobody in the child will release.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(ThreadUtil::create(&handle, attributes, &returnArgument, nullptr),
                 "Assertion failed: stackSize >= 0");
}

#ifdef QV_COUNTS_GLOBAL_NEW
TEST(ThreadUtilTest, NamedPathOnlyForNonEmptyName)
{
    // Warm up: the first creation may allocate a start record.
    ThreadHandle handle;
    ASSERT_EQ(0, ThreadUtil::create(&handle, &returnArgument, nullptr));
    ASSERT_EQ(0, ThreadUtil::join(&handle));

    struct Case {
        const char* name;
        bool named;
    };
    // The empty name returns after the named case to show that a named creation does not make
    // later unnamed ones allocate.
    const Case cases[] = {{"", false}, {"worker", true}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThreadAttributes attributes;
        attributes.setThreadName(c.name);
        // Read after the name is stored, so memory for the attributes is not counted. The second
        // reading follows the join, so allocations made on the new thread are.
        const long before = g_globalNewCalls.load();
        ASSERT_EQ(0, ThreadUtil::createWithName(&handle, attributes, &returnArgument,
                                                reinterpret_cast<void*>(0x5a5a)));
        void* exitValue = nullptr;
        ASSERT_EQ(0, ThreadUtil::join(&handle, &exitValue));
        const long allocations = g_globalNewCalls.load() - before;
        EXPECT_EQ(reinterpret_cast<void*>(0x5a5a), exitValue);
        // The named path allocates its record from the global allocator.
        if (c.named) {
            // Only a lower bound, so the named path may allocate more than its record.
            EXPECT_GE(allocations, 1);
        }
        else {
            EXPECT_EQ(0, allocations);
        }
    }
}
#endif

TEST(ThreadUtilTest, FunctorThreadRunsItsOwnCopy)
{
    std::atomic<int> total{0};
    ThreadHandle handle;
    {
        int addend = 5;
        // The addend is captured by value and may die with the inner block. The total is captured
        // by reference and must outlive the thread, which the join below ensures.
        std::function<void()> functor = [&total, addend] { total.fetch_add(addend); };
        ASSERT_EQ(0, ThreadUtil::createFunctorThread(&handle, functor));
    }  // the caller's callable is gone; the thread runs its copy
    // Non-null, so that join has to write the null that a functor thread yields.
    void* exitValue = reinterpret_cast<void*>(1);
    ASSERT_EQ(0, ThreadUtil::join(&handle, &exitValue));
    EXPECT_EQ(nullptr, exitValue);
    EXPECT_EQ(5, total.load());

    ThreadAttributes attributes;
    attributes.setThreadName("functor");
    attributes.setStackSize(65536);
    // The temporary callable ends with this statement, so this overload depends on a copy as well.
    // The total goes from 5 to 6.
    ASSERT_EQ(0, ThreadUtil::createFunctorThread(&handle, attributes, [&] { total.fetch_add(1); }));
    ASSERT_EQ(0, ThreadUtil::join(&handle));
    EXPECT_EQ(6, total.load());
}

TEST(ThreadUtilDeathTest, EmptyFunctorThrowsBadFunctionCall)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Calling an empty std::function throws std::bad_function_call. With nothing to catch it,
    // std::terminate ends the child, and its message names the exception. The join gives the new
    // thread time to get that far.
    EXPECT_DEATH(
        {
            ThreadHandle handle;
            ThreadUtil::createFunctorThread(&handle, std::function<void()>());
            ThreadUtil::join(&handle);
        },
        "bad_function_call");
}

// ---------------------------------------------------------------------------
// Thread-specific storage

std::mutex g_destructorCallsMutex;
// Pairs of key tag and value in the order of the calls. Ending threads append while the test
// thread reads, so each access holds the mutex.
std::vector<std::pair<int, std::uintptr_t>> g_destructorCalls;

// A key destructor receives only the value, so the tag is part of the function itself: one
// instance for each key tells the calls apart.
template <int Tag>
void recordDestructorCall(void* value)
{
    std::lock_guard<std::mutex> lock(g_destructorCallsMutex);
    g_destructorCalls.emplace_back(Tag, reinterpret_cast<std::uintptr_t>(value));
}

// Copies and empties the list under one lock, so each check sees just the calls since the previous
// one.
std::vector<std::pair<int, std::uintptr_t>> takeDestructorCalls()
{
    std::lock_guard<std::mutex> lock(g_destructorCallsMutex);
    auto calls = g_destructorCalls;
    g_destructorCalls.clear();
    return calls;
}

TEST(ThreadUtilTest, KeyDestructorsRunForNonNullValuesNewestFirst)
{
    ThreadUtil::Key first, second, third, plain;
    ASSERT_EQ(0, ThreadUtil::createKey(&first, &recordDestructorCall<1>));
    ASSERT_EQ(0, ThreadUtil::createKey(&second, &recordDestructorCall<2>));
    ASSERT_EQ(0, ThreadUtil::createKey(&third, &recordDestructorCall<3>));
    ASSERT_EQ(0, ThreadUtil::createKey(&plain, nullptr));
    takeDestructorCalls();

    {
        // The end of the inner block destroys the TestThread, and the check below relies on the
        // thread and its key destructors being finished by then.
        TestThread thread([&] {
            EXPECT_EQ(nullptr, ThreadUtil::getSpecific(first));
            EXPECT_EQ(0, ThreadUtil::setSpecific(first, reinterpret_cast<void*>(0x11)));
            EXPECT_EQ(0, ThreadUtil::setSpecific(second, nullptr));  // null: no call
            EXPECT_EQ(0, ThreadUtil::setSpecific(third, reinterpret_cast<void*>(0x33)));
            EXPECT_EQ(0, ThreadUtil::setSpecific(plain, reinterpret_cast<void*>(0x44)));
            EXPECT_EQ(reinterpret_cast<void*>(0x33), ThreadUtil::getSpecific(third));
        });
    }
    // Four keys give two calls: the second held null and the plain one has no destructor. The
    // third key was created after the first, so its call comes first.
    const std::vector<std::pair<int, std::uintptr_t>> expected = {{3, 0x33}, {1, 0x11}};
    EXPECT_EQ(expected, takeDestructorCalls());

    // The main thread's value is its own.
    EXPECT_EQ(nullptr, ThreadUtil::getSpecific(first));

    // Threads not started through ThreadUtil run no destructors.
    std::thread foreign([&] { ThreadUtil::setSpecific(first, reinterpret_cast<void*>(0x55)); });
    foreign.join();
    EXPECT_TRUE(takeDestructorCalls().empty());

    // A deleted key's destructor is forgotten.
    EXPECT_EQ(0, ThreadUtil::deleteKey(&third));
    {
        TestThread thread([&] {
            ThreadUtil::setSpecific(first, reinterpret_cast<void*>(0x66));
        });
    }
    // The remaining keys keep working after the deletion, and the value is the new one, 0x66.
    const std::vector<std::pair<int, std::uintptr_t>> afterDelete = {{1, 0x66}};
    EXPECT_EQ(afterDelete, takeDestructorCalls());

    // Keys are a limited resource of the process and outlive the threads that used them, so the
    // test gives back the rest of them.
    EXPECT_EQ(0, ThreadUtil::deleteKey(&first));
    EXPECT_EQ(0, ThreadUtil::deleteKey(&second));
    EXPECT_EQ(0, ThreadUtil::deleteKey(&plain));
    EXPECT_EQ(1, ThreadUtil::deleteKey(&plain));  // no longer allocated
}

TEST(ThreadUtilTest, DistinctThreadsHaveDistinctIds)
{
    std::uint32_t ids[2] = {};
    {
        // Each thread writes its own array element, so no lock is needed. The joins must come
        // before the elements are read.
        TestThread a([&] { ids[0] = ThreadUtil::self().d_id; });
        TestThread b([&] { ids[1] = ThreadUtil::self().d_id; });
        a.join();
        b.join();
        EXPECT_EQ(a.id(), ids[0]);
        EXPECT_EQ(b.id(), ids[1]);
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ThreadUtil::self().d_id, ids[0]);
}

}  // namespace
}  // namespace qvlink::foundation
