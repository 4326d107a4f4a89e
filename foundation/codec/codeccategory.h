#ifndef FOUNDATION_CODEC_CODECCATEGORY_H
#define FOUNDATION_CODEC_CODECCATEGORY_H

// How the generic codecs see a C++ type: its category (sequence, choice,
// enumeration, customized, simple, array or nullable) and, for simple
// values, which simple kind it is. Everything here is decided at compile
// time, so the codecs need no per-type code:
//
//  - a class type names its category in a static constant
//    `CODEC_CATEGORY` (the contract bases of typecontract.h and
//    `NullableValue` define it);
//  - an enumeration type `E` is codec-visible when a function
//    `codecEnumerationOf(E)` is found by argument-dependent lookup; its
//    declared result type is the utility class with the enumeration
//    operations (only the declaration is needed: it is used unevaluated);
//  - `std::vector<T, A>` is an array, except `std::vector<char, A>`, which
//    is a byte vector (a simple value);
//  - the simple types are listed by `SimpleTypeTraits`, which another
//    component may specialise for a type of its own; the decimal layer's
//    64-bit decimal is listed here.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/decimal/decimalvalue.h"
#include "foundation/memory/allocator.h"
#include "foundation/time/date.h"
#include "foundation/time/datetime.h"
#include "foundation/time/datetimetz.h"
#include "foundation/time/timeofday.h"

namespace qvlink::foundation {

// The category codes are the ones a dynamically typed value answers.
enum class CodecCategory : int {
    e_ARRAY = 1,
    e_CHOICE = 2,
    e_CUSTOMIZED = 3,
    e_ENUMERATION = 4,
    e_NULLABLE = 5,
    e_SEQUENCE = 6,
    e_SIMPLE = 7,
};

enum class SimpleKind : int {
    e_BOOL,
    e_CHAR,
    e_INTEGER,  // any other integral type, signed or unsigned, 8 to 64 bits
    e_FLOAT,
    e_DOUBLE,
    e_STRING,
    e_BYTES,    // std::vector<char, A>
    e_DATE,
    e_DATETZ,
    e_TIME,
    e_TIMETZ,
    e_DATETIME,
    e_DATETIMETZ,
    e_DECIMAL64,
};

template <class T, class = void>
struct SimpleTypeTraits {
    static constexpr bool k_IS_SIMPLE = false;
};

template <SimpleKind KIND>
struct SimpleTypeTraitsBase {
    static constexpr bool k_IS_SIMPLE = true;
    static constexpr SimpleKind k_KIND = KIND;
};

template <>
struct SimpleTypeTraits<bool> : SimpleTypeTraitsBase<SimpleKind::e_BOOL> {};
template <>
struct SimpleTypeTraits<char> : SimpleTypeTraitsBase<SimpleKind::e_CHAR> {};
template <class T>
struct SimpleTypeTraits<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                             !std::is_same_v<T, char> && (sizeof(T) <= 8)>>
: SimpleTypeTraitsBase<SimpleKind::e_INTEGER> {};
template <>
struct SimpleTypeTraits<float> : SimpleTypeTraitsBase<SimpleKind::e_FLOAT> {};
template <>
struct SimpleTypeTraits<double> : SimpleTypeTraitsBase<SimpleKind::e_DOUBLE> {};
template <class A>
struct SimpleTypeTraits<std::basic_string<char, std::char_traits<char>, A>>
: SimpleTypeTraitsBase<SimpleKind::e_STRING> {};
template <class A>
struct SimpleTypeTraits<std::vector<char, A>> : SimpleTypeTraitsBase<SimpleKind::e_BYTES> {};
template <>
struct SimpleTypeTraits<Date> : SimpleTypeTraitsBase<SimpleKind::e_DATE> {};
template <>
struct SimpleTypeTraits<DateTz> : SimpleTypeTraitsBase<SimpleKind::e_DATETZ> {};
template <>
struct SimpleTypeTraits<Time> : SimpleTypeTraitsBase<SimpleKind::e_TIME> {};
template <>
struct SimpleTypeTraits<TimeTz> : SimpleTypeTraitsBase<SimpleKind::e_TIMETZ> {};
template <>
struct SimpleTypeTraits<Datetime> : SimpleTypeTraitsBase<SimpleKind::e_DATETIME> {};
template <>
struct SimpleTypeTraits<DatetimeTz> : SimpleTypeTraitsBase<SimpleKind::e_DATETIMETZ> {};
template <>
struct SimpleTypeTraits<Decimal_Type64> : SimpleTypeTraitsBase<SimpleKind::e_DECIMAL64> {};

namespace codec_detail {

template <class T>
inline constexpr bool k_DEPENDENT_FALSE = false;

template <class T, class = void>
struct HasCategoryConstant : std::false_type {};
template <class T>
struct HasCategoryConstant<T, std::void_t<decltype(T::CODEC_CATEGORY)>> : std::true_type {};

template <class E, class = void>
struct EnumerationUtilOf {
    using Type = void;
};
template <class E>
struct EnumerationUtilOf<E, std::void_t<decltype(codecEnumerationOf(std::declval<E>()))>> {
    using Type = decltype(codecEnumerationOf(std::declval<E>()));
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

}  // namespace codec_detail

// The utility class of a codec-visible enumeration (void for other types).
template <class E>
using EnumerationUtil = typename codec_detail::EnumerationUtilOf<E>::Type;

// True when the type is one the codecs can handle.
template <class T>
constexpr bool isCodecVisible()
{
    if constexpr (codec_detail::HasCategoryConstant<T>::value) {
        return true;
    }
    else if constexpr (SimpleTypeTraits<T>::k_IS_SIMPLE) {
        return true;
    }
    else if constexpr (codec_detail::IsVector<T>::value) {
        return true;
    }
    else if constexpr (std::is_enum_v<T>) {
        return !std::is_void_v<EnumerationUtil<T>>;
    }
    else {
        return false;
    }
}

template <class T>
constexpr CodecCategory codecCategoryOf()
{
    if constexpr (codec_detail::HasCategoryConstant<T>::value) {
        return T::CODEC_CATEGORY;
    }
    else if constexpr (SimpleTypeTraits<T>::k_IS_SIMPLE) {
        return CodecCategory::e_SIMPLE;
    }
    else if constexpr (codec_detail::IsVector<T>::value) {
        return CodecCategory::e_ARRAY;
    }
    else if constexpr (std::is_enum_v<T> && !std::is_void_v<EnumerationUtil<T>>) {
        return CodecCategory::e_ENUMERATION;
    }
    else {
        static_assert(codec_detail::k_DEPENDENT_FALSE<T>, "type is not visible to the codecs");
        return CodecCategory::e_SIMPLE;
    }
}

// True for the sequences and choices that ask, by a static constant
// `PLATFORM_CODEC_RULES` equal to true, for the decoding rules of the
// platform protocol's messages where they differ from the generic ones:
//  - BER: a failed array element header, tag or trailer is reported as a
//    failed element too; an unknown member counts as skipped even when its
//    skip fails;
//  - XML: an optional member that holds a value is parsed over, not
//    replaced; an unsigned 64-bit member takes digits only (no sign);
//    simple content never fills an optional, a sequence or a choice.
template <class T>
constexpr bool usesPlatformCodecRules()
{
    if constexpr (requires { T::PLATFORM_CODEC_RULES; }) {
        return T::PLATFORM_CODEC_RULES;
    }
    else {
        return false;
    }
}

// True for the sequences that ask, by a static constant
// `ATTRIBUTE_LIST_CODEC_RULES` equal to true, for one reading rule on top
// of the platform rules (the requests that the platform sends to a
// publisher and their records):
//  - XML: a list member given as an attribute is read as one text of
//    white-space separated items (`TypesParserUtil::parseList`), where the
//    platform rules refuse it.
template <class T>
constexpr bool usesAttributeListCodecRules()
{
    if constexpr (requires { T::ATTRIBUTE_LIST_CODEC_RULES; }) {
        return T::ATTRIBUTE_LIST_CODEC_RULES;
    }
    else {
        return false;
    }
}

// True for the sequences and choices that ask, by a static constant
// `DEFINITION_CODEC_RULES` equal to true, for the reading rules of the
// service-definition records where they differ from the generic ones:
//  - XML: text refused inside a record or a choice is quoted trimmed in
//    the message.
template <class T>
constexpr bool usesDefinitionCodecRules()
{
    if constexpr (requires { T::DEFINITION_CODEC_RULES; }) {
        return T::DEFINITION_CODEC_RULES;
    }
    else {
        return false;
    }
}

// True for the sequences and choices that ask, by a static constant
// `PERMISSION_CODEC_RULES` equal to true, for the reading rules of the
// permission service's messages where they differ from the generic ones:
//  - XML: text refused inside a record or a choice is quoted trimmed in
//    the message;
//  - XML: a choice written with a start and an end tag and nothing between
//    them (`<x></x>`) fails for want of a selection, as one holding only
//    white space does; the empty-element tag (`<x/>`) still leaves it
//    without a selection.
template <class T>
constexpr bool usesPermissionCodecRules()
{
    if constexpr (requires { T::PERMISSION_CODEC_RULES; }) {
        return T::PERMISSION_CODEC_RULES;
    }
    else {
        return false;
    }
}

// True for class types that take an `Allocator*` at construction, so that
// the values the codecs create inside them use their owner's allocator.
template <class T>
inline constexpr bool k_USES_ALLOCATOR =
    std::is_class_v<T> && std::is_constructible_v<T, Allocator*>;

struct CodecValueUtil {
    // Restores the default value: `reset()` for class types that have one,
    // `clear()` for vectors and strings, value-initialisation otherwise.
    template <class T>
    static void reset(T* value)
    {
        if constexpr (requires(T& v) { v.reset(); }) {
            value->reset();
        }
        else if constexpr (requires(T& v) { v.clear(); }) {
            value->clear();
        }
        else {
            *value = T();
        }
    }

    // Appends one default element to `vector`, built with the vector's
    // allocator when both the element and the vector's allocator take an
    // `Allocator*`; returns the new element.
    template <class E, class A>
    static E& appendDefault(std::vector<E, A>* vector)
    {
        if constexpr (k_USES_ALLOCATOR<E> && std::is_same_v<A, StlAllocator<E>>) {
            return vector->emplace_back(vector->get_allocator().allocator());
        }
        else {
            return vector->emplace_back();
        }
    }
};

// Operations of a codec-visible enumeration through its utility class.
template <class E>
struct EnumerationTraits {
    using Util = EnumerationUtil<E>;

    static int toInt(E value) { return Util::toInt(value); }
    static const char* toString(E value) { return Util::toString(value); }
    static int fromInt(E* result, int number) { return Util::fromInt(result, number); }
    static int fromString(E* result, const char* name, int nameLength)
    {
        return Util::fromString(result, name, nameLength);
    }
};

}  // namespace qvlink::foundation

#endif
