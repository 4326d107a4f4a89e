/*
 * Builds a constant record of functions for the value types and looks up the record of a type
 * code. ValueOps supplies a type's unset value and equality and ValuePrinter its text; Operations
 * wraps both in functions on untyped addresses, and makeDescriptor stores their addresses in a
 * record. k_TABLE joins these records with those of rows, lists, tables and choices, which the
 * included headers declare. ElementRef then works through such a record, keeping an element's
 * value and its nullness bit in step.
 */
#include "foundation/selfdesc/typedescriptor.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <ostream>
#include <type_traits>

#include "foundation/decimal/decimalcomparison.h"
#include "foundation/decimal/decimalnumput.h"
#include "foundation/selfdesc/choice.h"
#include "foundation/selfdesc/list.h"
#include "foundation/selfdesc/row.h"
#include "foundation/system/printer.h"

namespace qvlink::foundation {
namespace selfdesc {
namespace {

// Unset value and equality of each value type.
template <class T>
struct ValueOps;

template <class T>
struct IntegralOps {
    // The smallest value stands for unset, -32768 for an int16_t, while char and bool use zero and
    // false. An ordinary false therefore can't be told from an unset BOOL by its value alone.
    static T unset() { return std::is_same_v<T, char> || std::is_same_v<T, bool> ? T() : std::numeric_limits<T>::min(); }
    static bool equal(const T& a, const T& b) { return a == b; }
};

template <>
struct ValueOps<bool> : IntegralOps<bool> {};
template <>
struct ValueOps<char> : IntegralOps<char> {};
template <>
struct ValueOps<std::int16_t> : IntegralOps<std::int16_t> {};
template <>
struct ValueOps<std::int32_t> : IntegralOps<std::int32_t> {};
template <>
struct ValueOps<std::int64_t> : IntegralOps<std::int64_t> {};

template <>
struct ValueOps<float> {
    static float unset() { return unsetFloat(); }
    // Equality by value: 0.0 equals -0.0 and a NaN differs from itself, unlike the same values
    // inside an array. The unset value is a finite number, so this comparison does find it.
    static bool equal(const float& a, const float& b) { return a == b; }
};

template <>
struct ValueOps<double> {
    static double unset() { return unsetDouble(); }
    static bool equal(const double& a, const double& b) { return a == b; }
};

template <class T>
struct CalendarOps {
    // A default-constructed value is the unset one, so an element that equals T() counts as null.
    static T unset() { return T(); }
    static bool equal(const T& a, const T& b) { return a == b; }
};

template <>
struct ValueOps<Datetime> : CalendarOps<Datetime> {};
template <>
struct ValueOps<Date> : CalendarOps<Date> {};
template <>
struct ValueOps<Time> : CalendarOps<Time> {};
template <>
struct ValueOps<DatetimeTz> : CalendarOps<DatetimeTz> {};
template <>
struct ValueOps<DateTz> : CalendarOps<DateTz> {};
template <>
struct ValueOps<TimeTz> : CalendarOps<TimeTz> {};

template <>
struct ValueOps<Decimal_Type64> {
    static Decimal_Type64 unset() { return unsetDecimal64(); }
    static bool equal(const Decimal_Type64& a, const Decimal_Type64& b)
    {
        return areDecimal64Equal(a, b);
    }
};

// No unset() is needed here or for arrays: Operations constructs these types empty and takes
// emptiness as their null value.
template <>
struct ValueOps<ValueString> {
    static bool equal(const ValueString& a, const ValueString& b) { return a == b; }
};

// Arrays of integers, booleans and binary floating-point values compare
// byte for byte (so [0.0] and [-0.0] differ and equal NaN bits are equal);
// the others element by element.
template <class E>
struct ValueOps<ValueVector<E>> {
    static bool equal(const ValueVector<E>& a, const ValueVector<E>& b)
    {
        // Equal sizes must be settled first, since the code below reads both arrays up to the
        // length of a.
        if (a.size() != b.size()) {
            return false;
        }
        if constexpr (std::is_arithmetic_v<E>) {
            // The zero test keeps memcmp from being called with the data pointer of an empty
            // array. Three int32_t elements compare 12 bytes.
            return a.size() == 0 || std::memcmp(a.data(), b.data(), a.size() * sizeof(E)) == 0;
        } else {
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!ValueOps<E>::equal(a[i], b[i])) {
                    return false;
                }
            }
            return true;
        }
    }
};

// The text of one value inside a print form: CHAR as its character, the
// numbers and BOOL by the stream's own insertion, STRING as its bytes, the
// calendar types in their one-line form and DECIMAL64 by the decimal
// layer's insertion.
template <class T>
void writeValue(std::ostream& stream, const T& value)
{
    if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, Decimal_Type64>) {
        stream << value;
    } else if constexpr (std::is_same_v<T, ValueString>) {
        // Goes through the view because the bytes have no terminating zero.
        stream << value.view();
    } else {
        // Level 0 with -1 spaces asks for the one-line form; any newline is left to the caller.
        value.print(stream, 0, -1);
    }
}

template <class T>
struct ValuePrinter {
    static std::ostream& print(const T& value, std::ostream& stream, int level, int spacesPerLevel)
    {
        if (stream.bad()) {
            return stream;
        }
        PrintUtil::indent(stream, level, spacesPerLevel);
        writeValue(stream, value);
        // A negative spacesPerLevel means one line, so the newline is left out and an array can
        // set its elements side by side.
        if (spacesPerLevel >= 0) {
            stream << '\n';
        }
        return stream;
    }
};

// CHAR_ARRAY: a quoted text, bytes outside 0x20..0x7E escaped, backslashes
// left single.
template <>
struct ValuePrinter<CharArray> {
    static std::ostream& print(const CharArray& value, std::ostream& stream, int level,
                               int spacesPerLevel)
    {
        if (stream.bad()) {
            return stream;
        }
        PrintUtil::indent(stream, level, spacesPerLevel);
        stream << '"';
        PrintUtil::printEscaped(stream, value.data(), value.size(), false);
        stream << '"';
        if (spacesPerLevel >= 0) {
            stream << '\n';
        }
        return stream;
    }
};

// The other arrays: "[ a b ]" on one line, else one element per line
// between bracket lines.
template <class E>
struct ValuePrinter<ValueVector<E>> {
    static std::ostream& print(const ValueVector<E>& value, std::ostream& stream, int level,
                               int spacesPerLevel)
    {
        if (stream.bad()) {
            return stream;
        }
        PrintUtil::indent(stream, level, spacesPerLevel);
        if (spacesPerLevel < 0) {
            stream << "[ ";
            // Elements 1 and 2 give "[ 1 2 ]", and an empty array gives "[ ]".
            for (std::size_t i = 0; i < value.size(); ++i) {
                ValuePrinter<E>::print(value[i], stream, 0, -1);
                stream << ' ';
            }
            stream << ']';
        } else {
            // The sign is dropped only after the opening bracket has been indented with the level
            // as given. With level -2, the elements are printed at level 3 and the closing bracket
            // at level 2.
            if (level < 0) {
                level = -level;
            }
            stream << "[\n";
            for (std::size_t i = 0; i < value.size(); ++i) {
                ValuePrinter<E>::print(value[i], stream, level + 1, spacesPerLevel);
            }
            PrintUtil::indent(stream, level, spacesPerLevel);
            stream << "]\n";
        }
        return stream.flush();
    }
};

// Marks the types that take an allocator when constructed. The same flag makes Operations treat
// empty as null instead of comparing with an unset value.
template <class T>
constexpr bool k_ALLOCATES = std::is_same_v<T, ValueString>;
template <class E>
constexpr bool k_ALLOCATES<ValueVector<E>> = true;

// The descriptor operations of a value type T.
template <class T>
struct Operations {
    static T* cast(void* address) { return static_cast<T*>(address); }
    static const T* cast(const void* address) { return static_cast<const T*>(address); }

    // The address must be raw memory, as nothing already there is destroyed. The unnamed mode
    // argument has no effect on value types.
    static void constructNull(void* address, int, Allocator* allocator)
    {
        if constexpr (k_ALLOCATES<T>) {
            ::new (address) T(allocator);
        } else {
            ::new (address) T(ValueOps<T>::unset());
        }
    }
    static void copyConstruct(void* address, const void* source, int, Allocator* allocator)
    {
        // The copy is given the allocator passed in, not the one the source uses.
        if constexpr (k_ALLOCATES<T>) {
            ::new (address) T(*cast(source), allocator);
        } else {
            ::new (address) T(*cast(source));
        }
    }
    // Ends the value's life only; the memory at the address stays with whoever provided it.
    static void destroy(void* address) { cast(address)->~T(); }
    static void assign(void* destination, const void* source)
    {
        *cast(destination) = *cast(source);
    }
    static void move(void* destination, void* source)
    {
        // Relocates instead of assigning: afterwards both places hold the same heap pointer, so
        // the source must not be destroyed, and the destination must not hold a live value, whose
        // memory would be lost. The two places must not overlap.
        std::memcpy(destination, source, sizeof(T));
    }
    static void setToNull(void* address)
    {
        if constexpr (k_ALLOCATES<T>) {
            // A string cleared this way keeps its heap memory for later assignments.
            cast(address)->clear();
        } else {
            *cast(address) = ValueOps<T>::unset();
        }
    }
    // Judges by the value alone and sees no nullness bit. An INT holding its minimum or an empty
    // string is null here even where ElementRef::isNull() says otherwise.
    static bool isNullValue(const void* address)
    {
        if constexpr (k_ALLOCATES<T>) {
            return cast(address)->empty();
        } else {
            return ValueOps<T>::equal(*cast(address), ValueOps<T>::unset());
        }
    }
    static bool areEqual(const void* a, const void* b)
    {
        return ValueOps<T>::equal(*cast(a), *cast(b));
    }
    static std::ostream& print(const void* address, std::ostream& stream, int level,
                               int spacesPerLevel)
    {
        return ValuePrinter<T>::print(*cast(address), stream, level, spacesPerLevel);
    }
};

template <class T>
constexpr TypeDescriptor makeDescriptor(int type, int size, int alignment)
{
    using O = Operations<T>;
    // The order must follow the fields of TypeDescriptor. destroy and setToNull have the same
    // signature, so swapping them would still compile.
    return TypeDescriptor{type,          size,           alignment,     &O::constructNull,
                          &O::copyConstruct, &O::destroy, &O::assign,    &O::move,
                          &O::setToNull, &O::isNullValue, &O::areEqual, &O::print};
}

// Scalars take fixed sizes and alignments in every build; each C++ type must
// fit them.
template <class T, int SIZE, int ALIGNMENT>
constexpr TypeDescriptor scalarDescriptor(int type)
{
    // A smaller type passes, and the record still states the fixed figures: a double aligned to 4
    // is recorded with alignment 8.
    static_assert(sizeof(T) <= SIZE && alignof(T) <= ALIGNMENT,
                  "a scalar value type must fit its descriptor's size and alignment");
    return makeDescriptor<T>(type, SIZE, ALIGNMENT);
}

template <class T>
constexpr TypeDescriptor objectDescriptor(int type)
{
    // These figures follow the build. With 8-byte pointers and sizes a ValueString takes 16 + 8 +
    // 8 = 32 bytes, with 4-byte ones 8 + 4 + 4 = 16.
    return makeDescriptor<T>(type, int(sizeof(T)), int(alignof(T)));
}

// VOID has size 0, so these functions never touch the addresses they get, and its value is always
// null and equal to another.
void voidConstructNull(void*, int, Allocator*) {}
void voidCopyConstruct(void*, const void*, int, Allocator*) {}
void voidDestroy(void*) {}
void voidAssign(void*, const void*) {}
void voidMove(void*, void*) {}
void voidSetToNull(void*) {}
bool voidIsNull(const void*) { return true; }
bool voidAreEqual(const void*, const void*) { return true; }
// The level is ignored: the text is written without indentation.
std::ostream& voidPrint(const void*, std::ostream& stream, int, int spacesPerLevel)
{
    stream << "<Void>";
    if (spacesPerLevel >= 0) {
        stream << '\n';
    }
    return stream;
}

constexpr TypeDescriptor k_VOID = {ElemType::VOID, 0, 1, &voidConstructNull, &voidCopyConstruct,
                                   &voidDestroy, &voidAssign, &voidMove, &voidSetToNull,
                                   &voidIsNull, &voidAreEqual, &voidPrint};

constexpr TypeDescriptor k_CHAR = scalarDescriptor<char, 1, 1>(ElemType::CHAR);
constexpr TypeDescriptor k_SHORT = scalarDescriptor<std::int16_t, 2, 2>(ElemType::SHORT);
constexpr TypeDescriptor k_INT = scalarDescriptor<std::int32_t, 4, 4>(ElemType::INT);
constexpr TypeDescriptor k_INT64 = scalarDescriptor<std::int64_t, 8, 8>(ElemType::INT64);
constexpr TypeDescriptor k_FLOAT = scalarDescriptor<float, 4, 4>(ElemType::FLOAT);
constexpr TypeDescriptor k_DOUBLE = scalarDescriptor<double, 8, 8>(ElemType::DOUBLE);
constexpr TypeDescriptor k_STRING = objectDescriptor<ValueString>(ElemType::STRING);
constexpr TypeDescriptor k_DATETIME = scalarDescriptor<Datetime, 8, 8>(ElemType::DATETIME);
constexpr TypeDescriptor k_DATE = scalarDescriptor<Date, 4, 4>(ElemType::DATE);
constexpr TypeDescriptor k_TIME = scalarDescriptor<Time, 8, 8>(ElemType::TIME);
constexpr TypeDescriptor k_CHAR_ARRAY = objectDescriptor<CharArray>(ElemType::CHAR_ARRAY);
constexpr TypeDescriptor k_SHORT_ARRAY = objectDescriptor<ShortArray>(ElemType::SHORT_ARRAY);
constexpr TypeDescriptor k_INT_ARRAY = objectDescriptor<IntArray>(ElemType::INT_ARRAY);
constexpr TypeDescriptor k_INT64_ARRAY = objectDescriptor<Int64Array>(ElemType::INT64_ARRAY);
constexpr TypeDescriptor k_FLOAT_ARRAY = objectDescriptor<FloatArray>(ElemType::FLOAT_ARRAY);
constexpr TypeDescriptor k_DOUBLE_ARRAY = objectDescriptor<DoubleArray>(ElemType::DOUBLE_ARRAY);
constexpr TypeDescriptor k_STRING_ARRAY = objectDescriptor<StringArray>(ElemType::STRING_ARRAY);
constexpr TypeDescriptor k_DATETIME_ARRAY =
    objectDescriptor<DatetimeArray>(ElemType::DATETIME_ARRAY);
constexpr TypeDescriptor k_DATE_ARRAY = objectDescriptor<DateArray>(ElemType::DATE_ARRAY);
constexpr TypeDescriptor k_TIME_ARRAY = objectDescriptor<TimeArray>(ElemType::TIME_ARRAY);
constexpr TypeDescriptor k_BOOL = scalarDescriptor<bool, 1, 1>(ElemType::BOOL);
// The types with a zone take twice the room of the plain ones at the same alignment: DATETIME is 8
// aligned to 8 and this is 16 aligned to 8, DATE is 4 aligned to 4 and DATETZ 8 aligned to 4.
constexpr TypeDescriptor k_DATETIMETZ = scalarDescriptor<DatetimeTz, 16, 8>(ElemType::DATETIMETZ);
constexpr TypeDescriptor k_DATETZ = scalarDescriptor<DateTz, 8, 4>(ElemType::DATETZ);
constexpr TypeDescriptor k_TIMETZ = scalarDescriptor<TimeTz, 16, 8>(ElemType::TIMETZ);
constexpr TypeDescriptor k_BOOL_ARRAY = objectDescriptor<BoolArray>(ElemType::BOOL_ARRAY);
constexpr TypeDescriptor k_DATETIMETZ_ARRAY =
    objectDescriptor<DatetimeTzArray>(ElemType::DATETIMETZ_ARRAY);
constexpr TypeDescriptor k_DATETZ_ARRAY = objectDescriptor<DateTzArray>(ElemType::DATETZ_ARRAY);
constexpr TypeDescriptor k_TIMETZ_ARRAY = objectDescriptor<TimeTzArray>(ElemType::TIMETZ_ARRAY);
constexpr TypeDescriptor k_DECIMAL64 =
    scalarDescriptor<Decimal_Type64, 8, 8>(ElemType::DECIMAL64);
constexpr TypeDescriptor k_DECIMAL64_ARRAY =
    objectDescriptor<Decimal64Array>(ElemType::DECIMAL64_ARRAY);

// Indexed by code + 3.
const TypeDescriptor* const k_TABLE[ElemType::k_NUM_TYPES] = {
    &k_CHOICE_ARRAY_ITEM_DESCRIPTOR,
    &k_ROW_DESCRIPTOR,
    &k_VOID,           &k_CHAR,       &k_SHORT,        &k_INT,
    &k_INT64,          &k_FLOAT,      &k_DOUBLE,       &k_STRING,
    &k_DATETIME,       &k_DATE,       &k_TIME,         &k_CHAR_ARRAY,
    &k_SHORT_ARRAY,    &k_INT_ARRAY,  &k_INT64_ARRAY,  &k_FLOAT_ARRAY,
    &k_DOUBLE_ARRAY,   &k_STRING_ARRAY, &k_DATETIME_ARRAY, &k_DATE_ARRAY,
    &k_TIME_ARRAY,
    &k_LIST_DESCRIPTOR,
    &k_TABLE_DESCRIPTOR,
    &k_BOOL,           &k_DATETIMETZ, &k_DATETZ,       &k_TIMETZ,
    &k_BOOL_ARRAY,     &k_DATETIMETZ_ARRAY, &k_DATETZ_ARRAY, &k_TIMETZ_ARRAY,
    &k_CHOICE_DESCRIPTOR,
    &k_CHOICE_ARRAY_DESCRIPTOR,
    &k_DECIMAL64,      &k_DECIMAL64_ARRAY,
};

}  // namespace

const TypeDescriptor* descriptorFor(int type)
{
    // The validity test must come before the lookup. Code -3 reads position 0, code 0 position 3
    // and code 33 the last, position 36.
    return ElemType::isValid(type) ? k_TABLE[type + 3] : nullptr;
}

const TypeDescriptor* const* descriptorTable()
{
    // Nothing checks the index here, so callers must stay within -3..33; a negative index is valid
    // because three entries precede the returned position.
    return k_TABLE + 3;
}

float unsetFloat()
{
    const std::uint32_t bits = 0xA7EC8000u;
    float value;
    // Copying the bytes sets the exact bit pattern without reading an integer through a float
    // pointer, which the aliasing rules forbid.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

double unsetDouble()
{
    const std::uint64_t bits = 0xBD1B4C4000000000ull;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

Decimal_Type64 unsetDecimal64()
{
    // Made once, on the first call; later calls return a copy.
    static const Decimal_Type64 value = makeDecimal64(-242453626619898, -28);
    return value;
}

bool areDecimal64Equal(Decimal_Type64 a, Decimal_Type64 b)
{
    // Starts at zero so that the tests below see only what this comparison raised.
    int flags = 0;
    const int result = bid64QuietEqual(a.d_value, b.d_value, &flags);
    // The invalid flag takes precedence over the others. With none of these flags errno keeps its
    // earlier value, so a caller who wants to test it must clear it first.
    if (flags & DEC_FLAG_INVALID) {
        errno = EDOM;
    } else if (flags & (DEC_FLAG_DIVIDE_BY_ZERO | DEC_FLAG_OVERFLOW | DEC_FLAG_UNDERFLOW)) {
        errno = ERANGE;
    }
    return result != 0;
}

// Needs a descriptor and data, so it must not be called on a default-constructed reference.
// Without a nullness word only the value is reset, and isNull() stays false.
void ElementRef::makeNull() const
{
    if (d_nullnessWord_p) {
        *d_nullnessWord_p |= std::uint32_t(1) << d_bitIndex;
    }
    d_descriptor_p->setToNull(d_data_p);
}

void ElementRef::replaceValue(const ConstElementRef& source) const
{
    // Read before the assignment, which could change the source's nullness word if that lies
    // inside the value being replaced.
    const bool sourceNull = source.isNull();
    // The value is copied even from a null source. This element's own descriptor is used and the
    // types are not compared, so the caller must ensure that they match.
    d_descriptor_p->assign(d_data_p, source.data());
    if (d_nullnessWord_p) {
        // Only this element's bit changes, since the word may serve others: with bit index 2, a
        // word of 0b101 becomes 0b001 after a non-null source. The index must lie in 0..31.
        if (sourceNull) {
            *d_nullnessWord_p |= std::uint32_t(1) << d_bitIndex;
        } else {
            *d_nullnessWord_p &= ~(std::uint32_t(1) << d_bitIndex);
        }
    }
}

}  // namespace selfdesc
}  // namespace qvlink::foundation
