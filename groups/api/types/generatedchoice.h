#ifndef GROUPS_API_TYPES_GENERATEDCHOICE_H
#define GROUPS_API_TYPES_GENERATEDCHOICE_H

// The pieces of every generated choice type:
//
//  - `SelectionHolder<T0, T1, ...>` holds the undefined selection (id -1)
//    or the value of exactly one selection (id i, of type Ti), together
//    with the allocator given at construction, from which every later
//    selection is built.
//  - `GeneratedChoice<C>` is the base of a generated choice `C`: it adds to
//    the codec traversal contract the names by which the protocol layer
//    visits a selection.
//
// Making a selection that is already held resets its value in place;
// making another one destroys the held value first and builds a default
// value of the new selection. Assigning a choice makes the source's
// selection with the source's value, or resets the target when the source
// is undefined; the target keeps its allocator throughout.

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#include "foundation/codec/codeccategory.h"
#include "foundation/codec/typecontract.h"
#include "foundation/memory/allocator.h"
#include "foundation/system/assert.h"
#include "groups/api/types/membertypes.h"

namespace qvlink::api {

template <class... Types>
class SelectionHolder {
  public:
    template <std::size_t INDEX>
    using Type = std::variant_alternative_t<INDEX, std::variant<Types...>>;

    explicit SelectionHolder(foundation::Allocator* allocator = nullptr)
    : d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
    {
    }

    SelectionHolder(const SelectionHolder& original, foundation::Allocator* allocator = nullptr)
    : d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
    {
        copyFrom(original, std::index_sequence_for<Types...>());
    }

    // Takes the source's selection and allocator.
    SelectionHolder(SelectionHolder&& original) noexcept
    : d_value(std::move(original.d_value))
    , d_allocator_p(original.d_allocator_p)
    {
    }

    // The source's selection moved onto `allocator`: its value taken over
    // when the allocators agree, else copied.
    SelectionHolder(SelectionHolder&& original, foundation::Allocator* allocator)
    : d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
    {
        moveFrom(original, std::index_sequence_for<Types...>());
    }

    SelectionHolder& operator=(const SelectionHolder& rhs)
    {
        if (this != &rhs) {
            copyFrom(rhs, std::index_sequence_for<Types...>());
        }
        return *this;
    }

    // Keeps this holder's allocator, like the copy assignment; running out
    // of memory while copying from another allocator ends the program.
    SelectionHolder& operator=(SelectionHolder&& rhs) noexcept
    {
        if (this != &rhs) {
            moveFrom(rhs, std::index_sequence_for<Types...>());
        }
        return *this;
    }

    // -1 when undefined (also after a selection failed to build), else the
    // index of the held selection.
    int id() const
    {
        return d_value.valueless_by_exception() ? -1 : static_cast<int>(d_value.index()) - 1;
    }

    // Destroys the held value; the selection becomes undefined.
    void reset() { d_value.template emplace<0>(); }

    // The default value of selection INDEX: the held value reset in place,
    // or a new value built from the kept allocator.
    template <std::size_t INDEX>
    Type<INDEX>& makeDefault()
    {
        if (id() == static_cast<int>(INDEX)) {
            Type<INDEX>& held = get<INDEX>();
            foundation::CodecValueUtil::reset(&held);
            return held;
        }
        if constexpr (usesAllocator<Type<INDEX>>()) {
            return d_value.template emplace<INDEX + 1>(d_allocator_p);
        }
        else {
            return d_value.template emplace<INDEX + 1>();
        }
    }

    // Selection INDEX equal to `value`: assigned when held, else built from
    // the kept allocator.
    template <std::size_t INDEX>
    Type<INDEX>& makeFrom(const Type<INDEX>& value)
    {
        if (id() == static_cast<int>(INDEX)) {
            Type<INDEX>& held = get<INDEX>();
            held = value;
            return held;
        }
        if constexpr (usesAllocator<Type<INDEX>>()) {
            return d_value.template emplace<INDEX + 1>(value, d_allocator_p);
        }
        else {
            return d_value.template emplace<INDEX + 1>(value);
        }
    }

    // Selection INDEX holding the value moved from `value`: move-assigned
    // when held, else built from it on the kept allocator.
    template <std::size_t INDEX>
    Type<INDEX>& makeFromMoved(Type<INDEX>&& value)
    {
        if (id() == static_cast<int>(INDEX)) {
            Type<INDEX>& held = get<INDEX>();
            held = std::move(value);
            return held;
        }
        if constexpr (usesAllocator<Type<INDEX>>()) {
            return d_value.template emplace<INDEX + 1>(std::move(value), d_allocator_p);
        }
        else {
            return d_value.template emplace<INDEX + 1>(std::move(value));
        }
    }

    // The held value of selection INDEX; the selection must be held.
    template <std::size_t INDEX>
    Type<INDEX>& get()
    {
        QV_ASSERT_OPT(id() == static_cast<int>(INDEX));
        return *std::get_if<INDEX + 1>(&d_value);
    }
    template <std::size_t INDEX>
    const Type<INDEX>& get() const
    {
        QV_ASSERT_OPT(id() == static_cast<int>(INDEX));
        return *std::get_if<INDEX + 1>(&d_value);
    }

    foundation::Allocator* allocator() const { return d_allocator_p; }

    friend bool operator==(const SelectionHolder& lhs, const SelectionHolder& rhs)
    {
        return lhs.d_value == rhs.d_value;
    }

  private:
    template <class T>
    static constexpr bool usesAllocator()
    {
        return std::is_class_v<T> && std::is_constructible_v<T, foundation::Allocator*>;
    }

    template <std::size_t... INDEX>
    void copyFrom(const SelectionHolder& source, std::index_sequence<INDEX...>)
    {
        const int sourceId = source.id();
        if (sourceId < 0) {
            reset();
            return;
        }
        ((sourceId == static_cast<int>(INDEX) ? (void)makeFrom<INDEX>(source.get<INDEX>())
                                              : (void)0),
         ...);
    }

    template <std::size_t... INDEX>
    void moveFrom(SelectionHolder& source, std::index_sequence<INDEX...>)
    {
        const int sourceId = source.id();
        if (sourceId < 0) {
            reset();
            return;
        }
        ((sourceId == static_cast<int>(INDEX)
              ? (void)makeFromMoved<INDEX>(std::move(source.template get<INDEX>()))
              : (void)0),
         ...);
    }

    std::variant<std::monostate, Types...> d_value;
    foundation::Allocator* d_allocator_p;
};

template <class Derived>
class GeneratedChoice : public foundation::ChoiceContract<Derived> {
  public:
    static constexpr int SELECTION_ID_UNDEFINED = -1;

    // The manipulator (or accessor) called with the held selection and its
    // descriptor, and its result; -1 when the selection is undefined.
    template <class Manipulator>
    int manipulateSelection(Manipulator&& manipulator)
    {
        return this->visitSelection(manipulator);
    }
    template <class Accessor>
    int accessSelection(Accessor&& accessor) const
    {
        return this->readSelection(accessor);
    }

    friend constexpr bool operator==(const GeneratedChoice&, const GeneratedChoice&)
    {
        return true;
    }
};

}  // namespace qvlink::api

#endif
