#ifndef GROUPS_API_TYPES_GENERATEDCUSTOMIZED_H
#define GROUPS_API_TYPES_GENERATEDCUSTOMIZED_H

// `GeneratedCustomized<C, Base>`: the base of every generated customized
// type `C`, one value of a base type (`int` or `String`) that is stored
// only after `C::checkRestrictions` accepted it. The default value is 0 or
// the empty string. Like every generated type it is constructed with an
// optional allocator, which a type over a string keeps for its string and
// a type over an int does not need.
//
// A generated customized type supplies TYPE_NAME and
//     static int checkRestrictions(const BaseType& value);  // 0 or -1
// and inherits the constructors.

#include <ostream>
#include <type_traits>
#include <utility>

#include "foundation/codec/codeccategory.h"
#include "foundation/memory/allocator.h"
#include "foundation/system/printer.h"
#include "groups/api/types/membertypes.h"

namespace qvlink::api {

template <class Derived, class Base>
class GeneratedCustomized {
    static constexpr bool k_ALLOCATES = std::is_same_v<Base, String>;

  public:
    static constexpr foundation::CodecCategory CODEC_CATEGORY =
        foundation::CodecCategory::e_CUSTOMIZED;
    using BaseType = Base;

    explicit GeneratedCustomized(foundation::Allocator* allocator = nullptr)
    : d_value(makeValue(Base(), allocator))
    {
    }
    GeneratedCustomized(const GeneratedCustomized& original,
                        foundation::Allocator* allocator = nullptr)
    : d_value(makeValue(original.d_value, allocator))
    {
    }
    // A move takes the source's value (and its allocator); given an
    // allocator, the value is taken over when the allocators agree, else
    // copied. A move assignment keeps this object's allocator.
    GeneratedCustomized(GeneratedCustomized&& original) noexcept = default;
    GeneratedCustomized(GeneratedCustomized&& original, foundation::Allocator* allocator)
    : d_value(makeValue(std::move(original.d_value), allocator))
    {
    }
    GeneratedCustomized& operator=(const GeneratedCustomized&) = default;
    GeneratedCustomized& operator=(GeneratedCustomized&&) noexcept = default;

    // Runs the restriction check; stores `value` and returns 0 when it
    // passes, else returns -1 and keeps the old value.
    int fromBaseValue(const Base& value)
    {
        if (Derived::checkRestrictions(value) != 0) {
            return -1;
        }
        d_value = value;
        return 0;
    }

    // The same for a value that may be moved from: it is taken over when
    // it passes and lives on the same allocator.
    int fromBaseValue(Base&& value)
    {
        if (Derived::checkRestrictions(value) != 0) {
            return -1;
        }
        d_value = std::move(value);
        return 0;
    }

    const Base& toBaseValue() const { return d_value; }

    void reset()
    {
        if constexpr (k_ALLOCATES) {
            d_value.clear();
        }
        else {
            d_value = Base();
        }
    }

    // The base value as text (a string without quotes, a number in
    // decimal), after the indentation of a non-negative level, then a
    // newline when `spacesPerLevel` is not negative.
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const
    {
        foundation::PrintUtil::indent(stream, level, spacesPerLevel);
        stream << d_value;
        if (spacesPerLevel >= 0) {
            stream << '\n';
        }
        return stream;
    }

    friend bool operator==(const GeneratedCustomized& lhs, const GeneratedCustomized& rhs)
    {
        return lhs.d_value == rhs.d_value;
    }

  private:
    static Base makeValue(const Base& value, foundation::Allocator* allocator)
    {
        if constexpr (k_ALLOCATES) {
            return Base(value, allocator);
        }
        else {
            (void)allocator;
            return value;
        }
    }
    static Base makeValue(Base&& value, foundation::Allocator* allocator)
    {
        if constexpr (k_ALLOCATES) {
            return Base(std::move(value), allocator);
        }
        else {
            (void)allocator;
            return value;
        }
    }

    Base d_value;
};

}  // namespace qvlink::api

#endif
