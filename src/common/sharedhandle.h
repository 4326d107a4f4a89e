#ifndef SRC_COMMON_SHAREDHANDLE_H
#define SRC_COMMON_SHAREDHANDLE_H

// `SharedHandle`: what a counted handle of the C interface stands for.
//
// The objects that cross the C interface as counted handles (sessions,
// identities, event queues, events, messages, message and subscription
// iterators, request templates, event dispatchers) are held by shared
// pointers inside the library and derive from this base. Their handle is the
// address of this base within the object, so an object has one handle
// however often it is handed out, and one reference function serves every
// kind of handle.
//
// The references the application holds are counted here. While there is at
// least one, the base keeps one shared pointer to its own object, so the
// object lives at least as long as the application's references; dropping
// the last one lets that pointer go, which destroys the object when the
// library holds it no longer.
//
// A handle handed out without a reference (a borrowed handle: a message of
// an event) is valid while the library keeps the object; a reference added
// to it keeps the object alive from then on. A message's base lies at the
// message's own address, so a message handle is also the message's address.
//
// Concurrency: any thread may add or drop references and turn a handle into
// a shared pointer; a small lock orders the first reference against the
// last.

#include <atomic>
#include <memory>
#include <type_traits>

namespace qvlink {

class SharedHandle {
  public:
    // Makes the handle of `object` (which must not be empty) able to take
    // references and yield shared pointers, and adds one reference for
    // the caller when `addReference` is set. Returns the handle's object
    // as this base.
    template <class TYPE>
    static SharedHandle* share(const std::shared_ptr<TYPE>& object, bool addReference);

    // Adds one reference. Returns the number of references to the object
    // afterwards: the library's shared owners and the application's
    // references.
    int addReference();

    // Drops one reference (nothing when none is held); dropping the last
    // one may destroy the object.
    void releaseReference();

    // The number of references the application holds.
    int numHandleReferences() const;

    // A shared pointer to `object`, empty when the object was never shared
    // or is being destroyed.
    template <class TYPE>
    static std::shared_ptr<TYPE> sharedOf(TYPE* object);

  protected:
    SharedHandle() = default;

    // A copy of an object is a new object with a handle of its own.
    SharedHandle(const SharedHandle&) {}
    SharedHandle& operator=(const SharedHandle&) { return *this; }

    ~SharedHandle();

  private:
    // The lock of the fields below.
    void lock() const;
    void unlock() const;

    // Remembers `self` unless this handle already knows its owner; under
    // the lock.
    void remember(const std::shared_ptr<void>& self);

    std::shared_ptr<void> lockSelf() const;

    mutable std::atomic<bool> d_busy{false};
    int d_references = 0;          // the application's references
    std::weak_ptr<void> d_self;    // the object's owners
    std::shared_ptr<void> d_hold;  // held while d_references > 0
};

// ---- handles of the C interface

// The handle (of the C type `HANDLE`) of an object deriving from
// `SharedHandle`; null for null.
template <class HANDLE>
HANDLE* handleOf(SharedHandle* object)
{
    return reinterpret_cast<HANDLE*>(object);
}

// The object (of type `OBJECT`, deriving from `SharedHandle`) behind a
// handle; null for null.
template <class OBJECT, class HANDLE>
OBJECT* objectOf(const HANDLE* handle)
{
    return static_cast<OBJECT*>(reinterpret_cast<SharedHandle*>(const_cast<HANDLE*>(handle)));
}

// A shared pointer to the object behind a handle; empty for null.
template <class OBJECT, class HANDLE>
std::shared_ptr<OBJECT> sharedObjectOf(const HANDLE* handle)
{
    OBJECT* object = objectOf<OBJECT>(handle);
    return object ? SharedHandle::sharedOf(object) : std::shared_ptr<OBJECT>();
}

// ---- template definitions

template <class TYPE>
SharedHandle* SharedHandle::share(const std::shared_ptr<TYPE>& object, bool addReference)
{
    using Mutable = std::remove_const_t<TYPE>;
    const std::shared_ptr<Mutable> owner = std::const_pointer_cast<Mutable>(object);
    SharedHandle* base = owner.get();
    base->lock();
    base->remember(std::static_pointer_cast<void>(owner));
    base->unlock();
    if (addReference) {
        base->addReference();
    }
    return base;
}

template <class TYPE>
std::shared_ptr<TYPE> SharedHandle::sharedOf(TYPE* object)
{
    const SharedHandle* base = object;
    std::shared_ptr<void> owner = base->lockSelf();
    if (!owner) {
        return {};
    }
    return std::shared_ptr<TYPE>(std::move(owner), object);
}

}  // namespace qvlink

#endif
