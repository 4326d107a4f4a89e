#ifndef FOUNDATION_THREADS_THREADATTRIBUTES_H
#define FOUNDATION_THREADS_THREADATTRIBUTES_H

// The attributes a thread is created with. Only the detached state, the
// stack size and the thread name are used on this platform; the scheduling
// and guard fields are kept for callers that set them.

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/memory/allocator.h"

namespace qvlink::foundation {

class ThreadAttributes {
  public:
    using String = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;

    enum DetachedState : std::int32_t { e_CREATE_JOINABLE = 0, e_CREATE_DETACHED = 1 };

    // Joinable, guard size -1, inherited schedule, policy 3, the smallest
    // priority, stack size -1 (unset: the default applies) and no name. The
    // name's memory comes from `allocator` (null means the default).
    explicit ThreadAttributes(Allocator* allocator = nullptr);

    ThreadAttributes(const ThreadAttributes& other, Allocator* allocator = nullptr);
    ThreadAttributes& operator=(const ThreadAttributes& other);

    std::int32_t detachedState() const { return d_detachedState; }
    std::int32_t guardSize() const { return d_guardSize; }
    bool inheritSchedule() const { return d_inheritSchedule; }
    std::int32_t schedulingPolicy() const { return d_schedulingPolicy; }
    std::int32_t schedulingPriority() const { return d_schedulingPriority; }
    std::int32_t stackSize() const { return d_stackSize; }
    const String& threadName() const { return d_threadName; }

    void setDetachedState(std::int32_t value) { d_detachedState = value; }
    void setGuardSize(std::int32_t value) { d_guardSize = value; }
    void setInheritSchedule(bool value) { d_inheritSchedule = value; }
    void setSchedulingPolicy(std::int32_t value) { d_schedulingPolicy = value; }
    void setSchedulingPriority(std::int32_t value) { d_schedulingPriority = value; }
    // Bytes; -1 means unset.
    void setStackSize(std::int32_t value) { d_stackSize = value; }
    // Selects the named creation path when not empty; the name is not given
    // to the operating system.
    void setThreadName(std::string_view name) { d_threadName.assign(name.data(), name.size()); }

    Allocator* allocator() const { return d_threadName.get_allocator().allocator(); }

  private:
    std::int32_t d_detachedState = e_CREATE_JOINABLE;
    std::int32_t d_guardSize = -1;
    bool d_inheritSchedule = true;
    std::int32_t d_schedulingPolicy = 3;
    std::int32_t d_schedulingPriority = INT_MIN;
    std::int32_t d_stackSize = -1;
    String d_threadName;
};

}  // namespace qvlink::foundation

#endif
