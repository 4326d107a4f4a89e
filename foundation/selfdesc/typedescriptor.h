#ifndef FOUNDATION_SELFDESC_TYPEDESCRIPTOR_H
#define FOUNDATION_SELFDESC_TYPEDESCRIPTOR_H

// One constant record of functions per element type, through which
// containers construct, copy, destroy, assign, relocate, reset, test and
// compare values whose type is known only at run time; the lookup of the
// record of a type code; and references to one element inside a container,
// with the location of its nullness bit.
//
// Scalar sizes and alignments are fixed (8 for every 64-bit value, also in
// a 32-bit build), so that row layouts are the same in both builds; strings,
// arrays and containers take their object's own size and alignment. Every
// value is relocatable by a byte copy of `size` bytes (`move`).

#include <cstdint>
#include <iosfwd>

#include "foundation/decimal/decimalvalue.h"
#include "foundation/memory/allocator.h"
#include "foundation/selfdesc/elemtype.h"
#include "foundation/selfdesc/valuestring.h"
#include "foundation/selfdesc/valuevector.h"
#include "foundation/time/date.h"
#include "foundation/time/datetime.h"
#include "foundation/time/datetimetz.h"
#include "foundation/time/timeofday.h"

namespace qvlink::foundation {
namespace selfdesc {

struct TypeDescriptor {
    int type;
    int size;
    int alignment;
    void (*constructNull)(void* address, int mode, Allocator* allocator);
    void (*copyConstruct)(void* address, const void* source, int mode, Allocator* allocator);
    void (*destroy)(void* address);
    void (*assign)(void* destination, const void* source);
    void (*move)(void* destination, void* source);
    void (*setToNull)(void* address);
    bool (*isNullValue)(const void* address);
    bool (*areEqual)(const void* a, const void* b);
    std::ostream& (*print)(const void* address, std::ostream& stream, int level,
                           int spacesPerLevel);
};

// The descriptor of a code in -3..33 (null outside).
const TypeDescriptor* descriptorFor(int type);

// The lookup table reached through its entry for code 0: entry c lies at
// position c, negative codes before it.
const TypeDescriptor* const* descriptorTable();

// The in-memory types of the array codes.
using BoolArray = ValueVector<bool>;
using CharArray = ValueVector<char>;
using ShortArray = ValueVector<std::int16_t>;
using IntArray = ValueVector<std::int32_t>;
using Int64Array = ValueVector<std::int64_t>;
using FloatArray = ValueVector<float>;
using DoubleArray = ValueVector<double>;
using StringArray = ValueVector<ValueString>;
using DatetimeArray = ValueVector<Datetime>;
using DateArray = ValueVector<Date>;
using TimeArray = ValueVector<Time>;
using DatetimeTzArray = ValueVector<DatetimeTz>;
using DateTzArray = ValueVector<DateTz>;
using TimeTzArray = ValueVector<TimeTz>;
using Decimal64Array = ValueVector<Decimal_Type64>;

// The unset FLOAT (bits 0xA7EC8000) and DOUBLE (bits 0xBD1B4C4000000000).
float unsetFloat();
double unsetDouble();

// The unset DECIMAL64: significand -242453626619898, exponent -28.
Decimal_Type64 unsetDecimal64();

// The decimal layer's equality of two 64-bit decimals; a signalling NaN
// sets errno to EDOM.
bool areDecimal64Equal(Decimal_Type64 a, Decimal_Type64 b);

class ConstElementRef;

// A reference to an element held elsewhere: its value, its descriptor and,
// where it is nullable, the 32-bit word holding its nullness bit (set means
// null) and the bit's position.
class ElementRef {
  public:
    ElementRef() = default;
    ElementRef(void* data, const TypeDescriptor* descriptor, std::uint32_t* nullnessWord = nullptr,
               int bitIndex = 0)
    : d_data_p(data), d_descriptor_p(descriptor), d_nullnessWord_p(nullnessWord),
      d_bitIndex(bitIndex)
    {
    }

    void* data() const { return d_data_p; }
    const TypeDescriptor* descriptor() const { return d_descriptor_p; }
    int type() const { return d_descriptor_p->type; }
    std::uint32_t* nullnessWord() const { return d_nullnessWord_p; }
    int bitIndex() const { return d_bitIndex; }

    bool isNull() const
    {
        return d_nullnessWord_p && ((*d_nullnessWord_p >> d_bitIndex) & 1);
    }
    // Sets the bit (where there is one) and gives the value its unset value.
    void makeNull() const;
    // Clears the bit; the value is kept.
    void makeNonNull() const
    {
        if (d_nullnessWord_p) {
            *d_nullnessWord_p &= ~(std::uint32_t(1) << d_bitIndex);
        }
    }
    // Assigns the source's value, then sets the bit when the source was null
    // and clears it otherwise (no bit where this element has none). Both
    // elements have the same type.
    void replaceValue(const ConstElementRef& source) const;

  private:
    void* d_data_p = nullptr;
    const TypeDescriptor* d_descriptor_p = nullptr;
    std::uint32_t* d_nullnessWord_p = nullptr;
    int d_bitIndex = 0;
};

class ConstElementRef {
  public:
    ConstElementRef() = default;
    ConstElementRef(const void* data, const TypeDescriptor* descriptor,
                    const std::uint32_t* nullnessWord = nullptr, int bitIndex = 0)
    : d_data_p(data), d_descriptor_p(descriptor), d_nullnessWord_p(nullnessWord),
      d_bitIndex(bitIndex)
    {
    }
    ConstElementRef(const ElementRef& other)  // NOLINT: a reference reads as a const one
    : d_data_p(other.data()), d_descriptor_p(other.descriptor()),
      d_nullnessWord_p(other.nullnessWord()), d_bitIndex(other.bitIndex())
    {
    }

    const void* data() const { return d_data_p; }
    const TypeDescriptor* descriptor() const { return d_descriptor_p; }
    int type() const { return d_descriptor_p->type; }
    const std::uint32_t* nullnessWord() const { return d_nullnessWord_p; }
    int bitIndex() const { return d_bitIndex; }
    bool isNull() const
    {
        return d_nullnessWord_p && ((*d_nullnessWord_p >> d_bitIndex) & 1);
    }

  private:
    const void* d_data_p = nullptr;
    const TypeDescriptor* d_descriptor_p = nullptr;
    const std::uint32_t* d_nullnessWord_p = nullptr;
    int d_bitIndex = 0;
};

}  // namespace selfdesc
}  // namespace qvlink::foundation

#endif
