#ifndef GROUPS_API_TYPES_MEMBERTYPES_H
#define GROUPS_API_TYPES_MEMBERTYPES_H

// The member representations of the generated message types: strings, byte
// arrays, lists and optional values, all taking their memory from the
// allocator of the object that holds them, and the names of the descriptor
// records through which the types describe their members.
//
// A list (`List<T>`) builds every element it creates with the list's own
// allocator: a copied, appended or decoded element of a type that takes an
// allocator gets the list's, so that nothing inside an object falls back to
// the default allocator. A list copy-constructed without an allocator gets
// the default allocator, never the source's.

#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/codec/memberinfo.h"
#include "foundation/codec/nullablevalue.h"
#include "foundation/memory/allocator.h"

namespace qvlink::api {

using AttributeInfo = foundation::MemberInfo;
using SelectionInfo = foundation::SelectionInfo;
using EnumeratorInfo = foundation::EnumValueInfo;

using String = std::basic_string<char, std::char_traits<char>, foundation::StlAllocator<char>>;
using ByteArray = std::vector<char, foundation::StlAllocator<char>>;

template <class T>
using Optional = foundation::NullableValue<T>;

// A standard allocator over an `Allocator` that hands that allocator on to
// every element of class type that takes one as its last constructor
// argument.
template <class T>
class ListAllocator : public foundation::StlAllocator<T> {
  public:
    using foundation::StlAllocator<T>::StlAllocator;

    template <class U>
    struct rebind {
        using other = ListAllocator<U>;
    };

    ListAllocator() noexcept = default;
    template <class U>
    ListAllocator(const ListAllocator<U>& other) noexcept  // NOLINT: implicit by design
    : foundation::StlAllocator<T>(other.allocator())
    {
    }

    ListAllocator select_on_container_copy_construction() const { return ListAllocator(); }

    template <class U, class... Args>
    void construct(U* address, Args&&... args)
    {
        if constexpr (std::is_class_v<U> &&
                      std::is_constructible_v<U, Args..., foundation::Allocator*>) {
            ::new (static_cast<void*>(address)) U(std::forward<Args>(args)..., this->allocator());
        }
        else {
            ::new (static_cast<void*>(address)) U(std::forward<Args>(args)...);
        }
    }
};

template <class T>
using List = std::vector<T, ListAllocator<T>>;

}  // namespace qvlink::api

#endif
