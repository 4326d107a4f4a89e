/*
 * Turns a class built from a mode and an allocator into a table of plain function pointers, so
 * generic code can handle it through untyped addresses. ContainerOperations supplies one static
 * function per slot, each casting the address back to C and forwarding. containerDescriptor
 * collects them together with C's size and alignment.
 */
#ifndef FOUNDATION_SELFDESC_CONTAINERDESCRIPTOR_H
#define FOUNDATION_SELFDESC_CONTAINERDESCRIPTOR_H

// The descriptor of a container type C (list, table, choice, choice array):
// construction in a mode, copy, destruction, assignment, relocation by a
// byte copy, and C's own reset, unset test, equality and print form.

#include <cstring>
#include <new>

#include "foundation/selfdesc/typedescriptor.h"

namespace qvlink::foundation {
namespace selfdesc {

template <class C>
struct ContainerOperations {
    static void constructNull(void* address, int mode, Allocator* allocator)
    {
        ::new (address) C(mode, allocator);
    }
    static void copyConstruct(void* address, const void* source, int mode, Allocator* allocator)
    {
        ::new (address) C(*static_cast<const C*>(source), mode, allocator);
    }
    static void destroy(void* address) { static_cast<C*>(address)->~C(); }
    // Needs a live C at both addresses, unlike the two construct functions, which expect raw
    // memory at the target.
    static void assign(void* destination, const void* source)
    {
        *static_cast<C*>(destination) = *static_cast<const C*>(source);
    }
    static void move(void* destination, void* source)
    {
        // No destructor runs on the source, so its storage must afterwards be treated as raw:
        // destroying both copies would release the same contents twice.
        std::memcpy(destination, source, sizeof(C));
    }
    static void setToNull(void* address) { static_cast<C*>(address)->setToNull(); }
    static bool isNullValue(const void* address)
    {
        return static_cast<const C*>(address)->isNullValue();
    }
    static bool areEqual(const void* a, const void* b)
    {
        return static_cast<const C*>(a)->isEqual(*static_cast<const C*>(b));
    }
    static std::ostream& print(const void* address, std::ostream& stream, int level,
                               int spacesPerLevel)
    {
        return static_cast<const C*>(address)->print(stream, level, spacesPerLevel);
    }
};

template <class C>
constexpr TypeDescriptor containerDescriptor(int type)
{
    using O = ContainerOperations<C>;
    // Positional initialisation: the order here must match the member order of TypeDescriptor.
    return TypeDescriptor{type,          int(sizeof(C)),  int(alignof(C)), &O::constructNull,
                          &O::copyConstruct, &O::destroy, &O::assign,      &O::move,
                          &O::setToNull, &O::isNullValue, &O::areEqual,    &O::print};
}

}  // namespace selfdesc
}  // namespace qvlink::foundation

#endif
