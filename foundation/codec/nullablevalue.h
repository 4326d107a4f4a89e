#ifndef FOUNDATION_CODEC_NULLABLEVALUE_H
#define FOUNDATION_CODEC_NULLABLEVALUE_H

// `NullableValue<T>`: a T that may be absent. The value lives inside the
// object next to a one-byte null flag. Making it present constructs a
// default T; resetting destroys it. When T takes an allocator, the
// allocator given at construction is kept while the value is absent, so
// that a value created later comes from the same allocator.

#include <new>
#include <ostream>
#include <type_traits>
#include <utility>

#include "foundation/codec/codeccategory.h"
#include "foundation/memory/allocator.h"
#include "foundation/system/assert.h"
#include "foundation/system/printer.h"

namespace qvlink::foundation {

namespace codec_detail {

template <bool KEEP>
struct KeptAllocator {
    explicit KeptAllocator(Allocator* allocator)
    : d_allocator_p(AllocatorDefaults::choose(allocator))
    {
    }
    Allocator* get() const { return d_allocator_p; }
    Allocator* d_allocator_p;
};

template <>
struct KeptAllocator<false> {
    explicit KeptAllocator(Allocator*) {}
    Allocator* get() const { return nullptr; }
};

// Prints a present value of a nullable: types with a print of their own
// print themselves (without initial indentation); the others are written
// after the indentation, followed by a newline unless spacesPerLevel < 0.
template <class T>
std::ostream& printHeldValue(std::ostream& stream, const T& value, int level, int spacesPerLevel)
{
    if constexpr (requires(const T& v, std::ostream& s) { v.print(s, 0, 0); }) {
        PrintUtil::indent(stream, level, spacesPerLevel);
        return value.print(stream, level > 0 ? -level : level, spacesPerLevel);
    }
    else {
        PrintUtil::indent(stream, level, spacesPerLevel);
        if constexpr (std::is_same_v<T, bool>) {
            stream << (value ? "true" : "false");
        }
        else if constexpr (std::is_enum_v<T>) {
            const char* name = EnumerationTraits<T>::toString(value);
            if (name) {
                stream << name;
            }
            else {
                stream << EnumerationTraits<T>::toInt(value);
            }
        }
        else {
            stream << value;
        }
        if (spacesPerLevel >= 0) {
            stream << '\n';
        }
        return stream;
    }
}

}  // namespace codec_detail

template <class T>
class NullableValue {
  public:
    static constexpr CodecCategory CODEC_CATEGORY = CodecCategory::e_NULLABLE;
    using ValueType = T;

    // Absent.
    explicit NullableValue(Allocator* allocator = nullptr)
    : d_allocator(allocator)
    {
    }

    // Present with a copy of `value`.
    explicit NullableValue(const T& value, Allocator* allocator = nullptr)
    : d_allocator(allocator)
    {
        construct(value);
    }

    // A copy on `allocator` (the default allocator when null, never the
    // source's).
    NullableValue(const NullableValue& other, Allocator* allocator = nullptr)
    : d_allocator(allocator)
    {
        if (!other.isNull()) {
            construct(other.value());
        }
    }

    // Takes the source's value and allocator; the source keeps a value
    // left by its move.
    NullableValue(NullableValue&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
    : d_allocator(other.d_allocator)
    {
        if (!other.isNull()) {
            ::new (static_cast<void*>(d_buffer)) T(std::move(other.value()));
            d_isNull = false;
        }
    }

    // The source's value moved onto `allocator` (the default allocator when
    // null): taken over when the allocators agree, else copied.
    NullableValue(NullableValue&& other, Allocator* allocator)
    : d_allocator(allocator)
    {
        if (!other.isNull()) {
            moveConstruct(std::move(other.value()));
        }
    }

    ~NullableValue() { reset(); }

    NullableValue& operator=(const NullableValue& rhs)
    {
        if (this != &rhs) {
            if (rhs.isNull()) {
                reset();
            }
            else {
                makeValue(rhs.value());
            }
        }
        return *this;
    }

    // Keeps this object's allocator: the value is taken over when the
    // allocators agree, else copied (running out of memory while copying
    // ends the program, as a throwing move would leave no sound state).
    NullableValue& operator=(NullableValue&& rhs) noexcept
    {
        if (this != &rhs) {
            if (rhs.isNull()) {
                reset();
            }
            else if (d_isNull) {
                moveConstruct(std::move(rhs.value()));
            }
            else {
                value() = std::move(rhs.value());
            }
        }
        return *this;
    }

    NullableValue& operator=(const T& value)
    {
        makeValue(value);
        return *this;
    }

    bool isNull() const { return d_isNull; }

    // Makes the value present with its default value and returns it; a
    // present value is replaced by a default one.
    T& makeDefaultValue()
    {
        reset();
        construct();
        return value();
    }

    // Makes the value present and equal to `value`.
    T& makeValue(const T& source)
    {
        if (d_isNull) {
            construct(source);
        }
        else {
            value() = source;
        }
        return value();
    }

    // Absent.
    void reset()
    {
        if (!d_isNull) {
            value().~T();
            d_isNull = true;
        }
    }

    T& value()
    {
        QV_ASSERT_OPT(!d_isNull);
        return *std::launder(reinterpret_cast<T*>(d_buffer));
    }
    const T& value() const
    {
        QV_ASSERT_OPT(!d_isNull);
        return *std::launder(reinterpret_cast<const T*>(d_buffer));
    }

    // The allocator kept for the value (null when T takes none).
    Allocator* allocator() const { return d_allocator.get(); }

    // Nothing on a stream in the bad state. Otherwise, when absent, the
    // indentation (level x |spacesPerLevel| blanks), "NULL" and a newline
    // unless spacesPerLevel is negative; when present, the value's own
    // print.
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const
    {
        if (stream.bad()) {
            return stream;
        }
        if (d_isNull) {
            PrintUtil::indent(stream, level, spacesPerLevel);
            stream << "NULL";
            if (spacesPerLevel >= 0) {
                stream << '\n';
            }
            return stream;
        }
        return codec_detail::printHeldValue(stream, value(), level, spacesPerLevel);
    }

  private:
    static constexpr bool k_KEEPS_ALLOCATOR = k_USES_ALLOCATOR<T>;

    template <class... Args>
    void construct(const Args&... args)
    {
        if constexpr (k_KEEPS_ALLOCATOR) {
            ::new (static_cast<void*>(d_buffer)) T(args..., d_allocator.get());
        }
        else {
            ::new (static_cast<void*>(d_buffer)) T(args...);
        }
        d_isNull = false;
    }

    void moveConstruct(T&& source)
    {
        if constexpr (k_KEEPS_ALLOCATOR) {
            ::new (static_cast<void*>(d_buffer)) T(std::move(source), d_allocator.get());
        }
        else {
            ::new (static_cast<void*>(d_buffer)) T(std::move(source));
        }
        d_isNull = false;
    }

    alignas(T) unsigned char d_buffer[sizeof(T)];
    bool d_isNull = true;
    [[no_unique_address]] codec_detail::KeptAllocator<k_KEEPS_ALLOCATOR> d_allocator;
};

template <class T>
bool operator==(const NullableValue<T>& lhs, const NullableValue<T>& rhs)
{
    if (lhs.isNull() || rhs.isNull()) {
        return lhs.isNull() == rhs.isNull();
    }
    return lhs.value() == rhs.value();
}

template <class T>
bool operator!=(const NullableValue<T>& lhs, const NullableValue<T>& rhs)
{
    return !(lhs == rhs);
}

// The one-line print: "NULL" or the value, no newline.
template <class T>
std::ostream& operator<<(std::ostream& stream, const NullableValue<T>& value)
{
    return value.print(stream, 0, -1);
}

}  // namespace qvlink::foundation

#endif
