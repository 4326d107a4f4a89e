/*
 * Drives type descriptors and element-type tables that let generic code handle a value known only
 * by a numeric code. A descriptor is looked up by code and then works through untyped pointers:
 * constructNull or placement new starts a value's life in raw storage, move relocates it, and
 * destroy ends it. Expected results are literal sizes, bit patterns and table rows, with GCC's own
 * decimal comparison as the judge for decimals. Tests that allocate pass a counting or failing
 * allocator, which exposes leaks and assignments that stop halfway. Element references, tested
 * last, join a value to one bit in a separate nullness word.
 */
#include "foundation/selfdesc/typedescriptor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <sstream>
#include <string>

#include "foundation/decimal/decimalvalue.h"
#include "foundation/selfdesc/elemtype.h"
#include "testing/countingallocator.h"
#include "testing/decimalgcccomparisonjudge.h"
#include "testing/decimalvaluegccjudge.h"
#include "tests/foundation/selfdesc/failingallocator.h"

namespace qvlink::typeDescriptorTest {
namespace {

using foundation::selfdesc::ConstElementRef;
using foundation::selfdesc::descriptorFor;
using foundation::selfdesc::ElementRef;
using foundation::selfdesc::ElemType;
using foundation::selfdesc::TypeDescriptor;
using foundation::selfdesc::ValueString;

// Raw storage for one value of any descriptor.
struct Slot {
    // Has no constructor or destructor for the value inside, so a test must end that life itself.
    // A value must fit in 128 bytes and need at most 16-byte alignment.
    alignas(16) unsigned char bytes[128];
    void* get() { return bytes; }
};

using qvlink::selfdescTesting::FailingAllocator;

// T may have at most 8 bytes, since all of them are copied into one 64-bit word. The word starts
// at zero, so the bytes that a 4-byte float doesn't fill stay zero and the result compares
// directly with a 32-bit pattern on a little-endian machine.
template <class T>
std::uint64_t bitsOf(const T& value)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof value);
    return bits;
}

TEST(ElemTypeTest, TableOfCodes)
{
    struct Row {
        int code;
        const char* name;
        // In both mapping columns -1 means that there is no such type. It is also VOID's own code,
        // so a caller can't tell the two apart by the number.
        int arrayType;
        int baseType;
        bool scalar;
        bool array;
        bool aggregate;
    };
    // No single offset links a scalar to its array: codes 0 to 9 add 10, 22 to 25 add 4, and 32
    // adds 1. TABLE and CHOICE_ARRAY are both array and aggregate, so the three flags don't
    // exclude one another.
    const Row rows[] = {
        {-3, "CHOICE_ARRAY_ITEM", 31, -1, false, false, true},
        {-2, "ROW", 21, -1, false, false, true},
        {-1, "VOID", -1, -1, false, false, false},
        {0, "CHAR", 10, -1, true, false, false},
        {1, "SHORT", 11, -1, true, false, false},
        {2, "INT", 12, -1, true, false, false},
        {3, "INT64", 13, -1, true, false, false},
        {4, "FLOAT", 14, -1, true, false, false},
        {5, "DOUBLE", 15, -1, true, false, false},
        {6, "STRING", 16, -1, true, false, false},
        {7, "DATETIME", 17, -1, true, false, false},
        {8, "DATE", 18, -1, true, false, false},
        {9, "TIME", 19, -1, true, false, false},
        {10, "CHAR_ARRAY", -1, 0, false, true, false},
        {11, "SHORT_ARRAY", -1, 1, false, true, false},
        {12, "INT_ARRAY", -1, 2, false, true, false},
        {13, "INT64_ARRAY", -1, 3, false, true, false},
        {14, "FLOAT_ARRAY", -1, 4, false, true, false},
        {15, "DOUBLE_ARRAY", -1, 5, false, true, false},
        {16, "STRING_ARRAY", -1, 6, false, true, false},
        {17, "DATETIME_ARRAY", -1, 7, false, true, false},
        {18, "DATE_ARRAY", -1, 8, false, true, false},
        {19, "TIME_ARRAY", -1, 9, false, true, false},
        {20, "LIST", 21, -1, false, false, true},
        {21, "TABLE", -1, 20, false, true, true},
        {22, "BOOL", 26, -1, true, false, false},
        {23, "DATETIMETZ", 27, -1, true, false, false},
        {24, "DATETZ", 28, -1, true, false, false},
        {25, "TIMETZ", 29, -1, true, false, false},
        {26, "BOOL_ARRAY", -1, 22, false, true, false},
        {27, "DATETIMETZ_ARRAY", -1, 23, false, true, false},
        {28, "DATETZ_ARRAY", -1, 24, false, true, false},
        {29, "TIMETZ_ARRAY", -1, 25, false, true, false},
        {30, "CHOICE", 31, -1, false, false, true},
        {31, "CHOICE_ARRAY", -1, 30, false, true, true},
        {32, "DECIMAL64", 33, -1, true, false, false},
        {33, "DECIMAL64_ARRAY", -1, 32, false, true, false},
    };
    // Codes -3 to 33 without a gap make 37 rows; a new code needs a new row and a new count here.
    ASSERT_EQ(std::size(rows), 37u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        EXPECT_STREQ(ElemType::nameOf(row.code), row.name);
        EXPECT_EQ(ElemType::toArrayType(row.code), row.arrayType);
        EXPECT_EQ(ElemType::fromArrayType(row.code), row.baseType);
        EXPECT_EQ(ElemType::isScalarType(row.code), row.scalar);
        EXPECT_EQ(ElemType::isArrayType(row.code), row.array);
        EXPECT_EQ(ElemType::isAggregateType(row.code), row.aggregate);
        std::ostringstream printed;
        printed << static_cast<ElemType::Value>(row.code);
        EXPECT_EQ(printed.str(), row.name);
        // The two columns are each other's reverse.
        if (row.arrayType != -1) {
            // Two codes can share one array type, and the way back gives only the positive one.
            // ROW (-2) maps to 21, which maps back to LIST (20); CHOICE_ARRAY_ITEM (-3) maps to
            // 31, which maps back to CHOICE (30).
            EXPECT_EQ(ElemType::fromArrayType(row.arrayType), row.code == -2 ? 20 : row.code == -3 ? 30 : row.code);
        }
    }
    // The first two lie just past either end of the table, the others far outside. Each lookup has
    // to check its range before it indexes, and answer with a neutral value.
    for (int code : {-4, 34, -1000, 1000}) {
        EXPECT_STREQ(ElemType::nameOf(code), "(* UNKNOWN *)");
        EXPECT_FALSE(ElemType::isScalarType(code));
        EXPECT_FALSE(ElemType::isArrayType(code));
        EXPECT_FALSE(ElemType::isAggregateType(code));
        EXPECT_EQ(ElemType::fromArrayType(code), -1);
        EXPECT_EQ(descriptorFor(code), nullptr);
    }
}

// Generic code lays values out by these numbers, so a change to one of them changes the layout of
// whatever holds such a value.
TEST(TypeDescriptorTest, ScalarSizesAndAlignmentsAreFixedInEveryBuild)
{
    struct Row {
        int type;
        int size;
        int alignment;
    };
    // The types with an offset are twice as large as their plain forms but keep the same
    // alignment: DATE is 4 bytes aligned to 4, DATETZ 8 bytes aligned to 4. VOID occupies nothing,
    // yet has alignment 1, which keeps rounding arithmetic valid.
    const Row rows[] = {
        {ElemType::BOOL, 1, 1},        {ElemType::CHAR, 1, 1},       {ElemType::SHORT, 2, 2},
        {ElemType::INT, 4, 4},         {ElemType::INT64, 8, 8},      {ElemType::FLOAT, 4, 4},
        {ElemType::DOUBLE, 8, 8},      {ElemType::DATE, 4, 4},       {ElemType::TIME, 8, 8},
        {ElemType::DATETIME, 8, 8},    {ElemType::DATETZ, 8, 4},     {ElemType::TIMETZ, 16, 8},
        {ElemType::DATETIMETZ, 16, 8}, {ElemType::DECIMAL64, 8, 8},  {ElemType::VOID, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(ElemType::nameOf(row.type));
        const TypeDescriptor* d = descriptorFor(row.type);
        // An ASSERT, because the lines below read through the pointer.
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->type, row.type);
        EXPECT_EQ(d->size, row.size);
        EXPECT_EQ(d->alignment, row.alignment);
    }
    // Strings and arrays take their object's own size and alignment.
    EXPECT_EQ(descriptorFor(ElemType::STRING)->size, int(sizeof(ValueString)));
    EXPECT_EQ(descriptorFor(ElemType::STRING)->alignment, int(alignof(ValueString)));
    EXPECT_EQ(descriptorFor(ElemType::STRING_ARRAY)->size,
              int(sizeof(foundation::selfdesc::StringArray)));
    // A string must be aligned exactly like a pointer, neither more nor less.
    EXPECT_EQ(descriptorFor(ElemType::STRING)->alignment, int(alignof(void*)));
    // The table reached through its entry for code 0.
    const TypeDescriptor* const* table = foundation::selfdesc::descriptorTable();
    for (int code = -3; code <= 33; ++code) {
        EXPECT_EQ(table[code], descriptorFor(code)) << code;
        // An entry may be null for a code without a descriptor; the line above has then already
        // checked that the lookup gives null too.
        if (table[code]) {
            EXPECT_EQ(table[code]->type, code);
        }
    }
}

// These patterns are what marks a value as unset, so they are compared as bits and not just as
// numbers. The slot is reused from one scalar type to the next.
TEST(TypeDescriptorTest, UnsetValuesBitForBit)
{
    Slot slot;
    const TypeDescriptor* f = descriptorFor(ElemType::FLOAT);
    f->constructNull(slot.get(), 0, nullptr);
    float unsetFloat;
    std::memcpy(&unsetFloat, slot.get(), 4);
    // Traced by hand: 473 is 1.84765625 * 2^8, so the exponent is 8 - 56 = -48, stored as 79. With
    // the sign bit and the fraction bits 11011001 this gives A7EC8000.
    EXPECT_EQ(bitsOf(unsetFloat), 0xA7EC8000u);
    EXPECT_EQ(unsetFloat, std::ldexp(-473.0f, -56));  // Python: struct.pack('>f', -473 * 2**-56)

    const TypeDescriptor* d = descriptorFor(ElemType::DOUBLE);
    d->constructNull(slot.get(), 0, nullptr);
    double unsetDouble;
    std::memcpy(&unsetDouble, slot.get(), 8);
    // The same calculation for a double: 27953 lies between 2^14 and 2^15, so the exponent is 14 -
    // 60 = -46, stored as 977 or 0x3D1. The sign bit turns that into 0xBD1, and the fraction
    // begins B4C4.
    EXPECT_EQ(bitsOf(unsetDouble), 0xBD1B4C4000000000ull);
    EXPECT_EQ(unsetDouble, std::ldexp(-27953.0, -60));

    // GCC's -242453626619898E-28DD, the same pattern in both builds.
    const TypeDescriptor* dec = descriptorFor(ElemType::DECIMAL64);
    dec->constructNull(slot.get(), 0, nullptr);
    std::uint64_t decimalBits;
    std::memcpy(&decimalBits, slot.get(), 8);
    EXPECT_EQ(decimalBits, 0xAE40DC82A24A07FAull);
    int count = 0;
    const QvGccDecimal64Product* products = qvGccDecimal64Products(&count);
    ASSERT_GT(count, 0);
    // These two checks make sure that the judge's first entry is still the unset value. If its
    // table were reordered, the test would stop here and not report a misleading bit difference.
    ASSERT_EQ(products[0].significand, -242453626619898LL);
    ASSERT_EQ(products[0].exponent, -28);
    EXPECT_EQ(decimalBits, products[0].bits);
    EXPECT_TRUE(dec->isNullValue(slot.get()));

    struct IntRow {
        int type;
        std::int64_t unset;
    };
    // For the signed integer types the unset value is the lowest one; CHAR and BOOL use 0, which
    // is an ordinary value as well.
    for (IntRow row : {IntRow{ElemType::CHAR, 0}, IntRow{ElemType::BOOL, 0},
                       IntRow{ElemType::SHORT, -32768}, IntRow{ElemType::INT, -2147483648LL},
                       IntRow{ElemType::INT64, std::numeric_limits<std::int64_t>::min()}}) {
        const TypeDescriptor* t = descriptorFor(row.type);
        // Fills the slot with a pattern that matches none of the expected values, so a
        // constructNull that wrote nothing or too few bytes would be noticed. A zeroed slot would
        // hide that for CHAR and BOOL.
        std::memset(slot.bytes, 0x55, sizeof slot.bytes);
        t->constructNull(slot.get(), 0, nullptr);
        std::int64_t value = 0;
        // Reads through a signed type of the descriptor's width, so the sign carries over into 64
        // bits: the two bytes 0x8000 become -32768, not 32768.
        switch (t->size) {
        case 1: value = *static_cast<signed char*>(slot.get()); break;
        case 2: value = *static_cast<std::int16_t*>(slot.get()); break;
        case 4: value = *static_cast<std::int32_t*>(slot.get()); break;
        default: value = *static_cast<std::int64_t*>(slot.get()); break;
        }
        EXPECT_EQ(value, row.unset) << ElemType::nameOf(row.type);
    }

    // Calendar values: the defaults.
    descriptorFor(ElemType::DATE)->constructNull(slot.get(), 0, nullptr);
    EXPECT_EQ(*static_cast<foundation::Date*>(slot.get()), foundation::Date());
    descriptorFor(ElemType::TIME)->constructNull(slot.get(), 0, nullptr);
    EXPECT_EQ(*static_cast<foundation::Time*>(slot.get()), foundation::Time());
}

// Null test and equality of scalar pairs: one table.
TEST(TypeDescriptorTest, ScalarEqualityAndNullness)
{
    const float nanF = std::numeric_limits<float>::quiet_NaN();
    const float unsetF = std::ldexp(-473.0f, -56);
    const TypeDescriptor* f = descriptorFor(ElemType::FLOAT);
    float zero = 0.0f, negZero = -0.0f, n1 = nanF, n2 = nanF;
    EXPECT_FALSE(f->isNullValue(&zero));
    EXPECT_TRUE(f->isNullValue(&unsetF));
    // Scalars follow the language's own ==: zeros of either sign are equal, and a NaN differs even
    // from a NaN with the same bits. Float arrays give the opposite answer in both cases.
    EXPECT_TRUE(f->areEqual(&zero, &negZero));
    EXPECT_FALSE(f->areEqual(&n1, &n2));
    const TypeDescriptor* d = descriptorFor(ElemType::DOUBLE);
    double dz = 0.0, dnz = -0.0;
    EXPECT_TRUE(d->areEqual(&dz, &dnz));
    EXPECT_FALSE(d->isNullValue(&dz));

    // An INT holding the least int cannot be told from an unset one.
    std::int32_t least = std::numeric_limits<std::int32_t>::min();
    // Nullness is judged from the value alone, so data that may contain the least int needs a
    // separate nullness bit.
    EXPECT_TRUE(descriptorFor(ElemType::INT)->isNullValue(&least));

    // One instant with two offsets is unequal.
    const foundation::Datetime local(foundation::Date(2020, 1, 1), foundation::Time(12, 0, 0));
    const foundation::Datetime earlier(foundation::Date(2020, 1, 1), foundation::Time(11, 0, 0));
    // 12:00 at offset 60 and 11:00 at offset 0 name the same moment. Equality therefore compares
    // the stored local time and offset and doesn't convert first; c repeats a's fields and is
    // equal.
    foundation::DatetimeTz a(local, 60), b(earlier, 0), c(local, 60);
    const TypeDescriptor* tz = descriptorFor(ElemType::DATETIMETZ);
    EXPECT_FALSE(tz->areEqual(&a, &b));
    EXPECT_TRUE(tz->areEqual(&a, &c));
    foundation::TimeTz t1(foundation::Time(12, 0, 0), 60), t2(foundation::Time(11, 0, 0), 0);
    EXPECT_FALSE(descriptorFor(ElemType::TIMETZ)->areEqual(&t1, &t2));
    foundation::DateTz unsetTz;
    EXPECT_TRUE(descriptorFor(ElemType::DATETZ)->isNullValue(&unsetTz));

    // VOID is null and equal to anything.
    const TypeDescriptor* v = descriptorFor(ElemType::VOID);
    // VOID has size 0, so there is no object to point to, and its functions must not read through
    // their arguments.
    EXPECT_TRUE(v->isNullValue(nullptr));
    EXPECT_TRUE(v->areEqual(nullptr, nullptr));
}

// Array equality works on representation, unlike the scalar descriptors, so an array with NaNs can
// equal its copy while 0.0 and -0.0 differ.
TEST(TypeDescriptorTest, ArraysCompareFloatsBitForBit)
{
    const float nanF = std::numeric_limits<float>::quiet_NaN();
    foundation::selfdesc::FloatArray zero{0.0f}, negZero{-0.0f}, n1{nanF}, n2{nanF}, empty;
    const TypeDescriptor* fa = descriptorFor(ElemType::FLOAT_ARRAY);
    EXPECT_FALSE(fa->areEqual(&zero, &negZero));
    EXPECT_TRUE(fa->areEqual(&n1, &n2));
    EXPECT_FALSE(fa->areEqual(&zero, &empty));
    // An empty array is the null array: emptiness is the whole test, and one element of value 0.0
    // is enough to make it non-null.
    EXPECT_TRUE(fa->isNullValue(&empty));
    EXPECT_FALSE(fa->isNullValue(&zero));
    foundation::selfdesc::DoubleArray dz{0.0}, dnz{-0.0};
    EXPECT_FALSE(descriptorFor(ElemType::DOUBLE_ARRAY)->areEqual(&dz, &dnz));

    // Decimal arrays compare element by element with the decimal equality.
    foundation::selfdesc::Decimal64Array d1{foundation::makeDecimal64(15, -1)},
        d2{foundation::makeDecimal64(150, -2)};
    EXPECT_TRUE(descriptorFor(ElemType::DECIMAL64_ARRAY)->areEqual(&d1, &d2));

    // setToNull empties an array.
    fa->setToNull(&zero);
    EXPECT_EQ(zero.size(), 0u);
    EXPECT_TRUE(fa->isNullValue(&zero));
}

TEST(TypeDescriptorTest, Decimal64EqualityAgreesWithGcc)
{
    using foundation::makeDecimal64;
    // The list mixes encodings of one number with special values. Zero appears with two exponents
    // and with a minus sign, which needs raw bits because an integer significand of 0 has no sign.
    // -2424536266198980E-29 equals the unset value, written with one more digit.
    const foundation::Decimal_Type64 values[] = {
        makeDecimal64(15, -1),
        makeDecimal64(150, -2),
        makeDecimal64(0, 0),
        makeDecimal64(0, 5),
        {0xB1C0000000000000ull},  // -0
        foundation::makeInfinity64(),
        foundation::makeSignedInfinity64(true),
        foundation::makeQuietNaN64(),
        foundation::selfdesc::unsetDecimal64(),
        makeDecimal64(-2424536266198980, -29),
        makeDecimal64(1, 0),
    };
    const TypeDescriptor* dec = descriptorFor(ElemType::DECIMAL64);
    for (const auto& a : values) {
        // All 121 ordered pairs are compared, each value with itself and each pair in both orders,
        // so a lopsided comparison or a NaN equal to itself would be caught.
        for (const auto& b : values) {
            int invalid = 0;
            const bool judge = qvGccCompare64(a.d_value, b.d_value, QV_GCC_EQ, &invalid) != 0;
            EXPECT_EQ(dec->areEqual(&a, &b), judge) << std::hex << a.d_value << " " << b.d_value;
        }
    }
}

TEST(TypeDescriptorTest, EveryValueTypeConstructsCopiesAndDestroysOnItsAllocator)
{
    testing_support::CountingAllocator counting;
    Slot a, b, c;
    for (int code = -1; code <= 33; ++code) {
        const TypeDescriptor* t = descriptorFor(code);
        // Codes without a descriptor, or whose descriptor can't construct a null value, are left
        // out of the life-cycle check.
        if (!t || !t->constructNull) {
            continue;
        }
        SCOPED_TRACE(ElemType::nameOf(code));
        // Has to come before constructNull, which would otherwise write past the end of the slot.
        ASSERT_LE(t->size, int(sizeof a.bytes));
        t->constructNull(a.get(), 0, &counting);
        EXPECT_TRUE(t->isNullValue(a.get()));
        t->copyConstruct(b.get(), a.get(), 0, &counting);
        // Two unset values of one type must compare equal. That holds for floating types too,
        // because their unset pattern is an ordinary number and not a NaN.
        EXPECT_TRUE(t->areEqual(a.get(), b.get()));
        // Relocate b to c by a byte copy; c is then the live value.
        t->move(c.get(), b.get());
        EXPECT_TRUE(t->areEqual(a.get(), c.get()));
        // assign needs a live target, unlike copyConstruct, which takes raw storage. c qualifies
        // since the move.
        t->assign(c.get(), a.get());
        t->setToNull(c.get());
        EXPECT_TRUE(t->isNullValue(c.get()));
        // Only a and c are destroyed. b's bytes now belong to c, so destroying b as well would
        // release the same memory twice.
        t->destroy(a.get());
        t->destroy(c.get());
    }
    EXPECT_EQ(counting.outstanding(), 0u);
}

TEST(TypeDescriptorTest, StringsAndStringArraysSurviveRelocation)
{
    testing_support::CountingAllocator counting;
    const TypeDescriptor* s = descriptorFor(ElemType::STRING);
    Slot from, to;
    ::new (from.get()) ValueString("short", &counting);  // under 16 bytes
    s->move(to.get(), from.get());
    // If the moved string still pointed into its old object, as an inline text easily could, the
    // next check would read 0xEE bytes.
    std::memset(from.bytes, 0xEE, sizeof from.bytes);  // the source is raw storage now
    EXPECT_EQ(static_cast<ValueString*>(to.get())->view(), "short");
    ValueString other("a longer string than sixteen bytes", &counting);
    s->assign(to.get(), &other);
    EXPECT_EQ(static_cast<ValueString*>(to.get())->view(), other.view());
    s->destroy(to.get());

    const TypeDescriptor* sa = descriptorFor(ElemType::STRING_ARRAY);
    auto* array = ::new (from.get()) foundation::selfdesc::StringArray(&counting);
    // Element i holds i + 1 copies of one letter, from "a" up to "iiiiiiiii", so a lost or swapped
    // element shows in both length and content.
    for (int i = 0; i < 9; ++i) {  // grows by relocating its elements
        array->push_back(ValueString(std::string(i + 1, char('a' + i)), &counting));
    }
    // Taken before the move, so that there is an independent array to compare with once the source
    // bytes are overwritten.
    foundation::selfdesc::StringArray copy(*array, &counting);
    sa->move(to.get(), from.get());
    std::memset(from.bytes, 0xEE, sizeof from.bytes);
    auto* moved = static_cast<foundation::selfdesc::StringArray*>(to.get());
    EXPECT_TRUE(sa->areEqual(moved, &copy));
    EXPECT_EQ((*moved)[8].view(), "iiiiiiiii");
    sa->destroy(to.get());
    copy.clear();
    // clear ends the strings but keeps the block that held them, so the copy still owns one block
    // while it is in scope.
    EXPECT_EQ(counting.outstanding(), 2u);  // `other` and the copy's element block
}

// Texts up to the inline capacity take no memory; longer ones take one
// block. Copies, byte-copy relocation, shrinking, growing and overlapping
// assignment keep the bytes in both forms.
TEST(ValueStringTest, InlineAndAllocatedTextsAcrossTheBoundary)
{
    constexpr std::size_t inlineBytes = ValueString::k_INLINE_CAPACITY;
    testing_support::CountingAllocator counting;
    // Lengths on both sides of the inline capacity, at the limit itself, and the empty text.
    for (std::size_t length : {std::size_t(0), std::size_t(1), inlineBytes - 1, inlineBytes,
                               inlineBytes + 1, std::size_t(40)}) {
        SCOPED_TRACE(length);
        const std::string text = [length] {
            std::string t;
            for (std::size_t i = 0; i < length; ++i) {
                t += char('a' + i % 26);
            }
            return t;
        }();
        // The allocator's count runs on through the loop, so each round measures only the
        // difference from here.
        const std::size_t allocations = counting.allocations();
        Slot from, to;
        auto* value = ::new (from.get()) ValueString(text, &counting);
        EXPECT_EQ(value->view(), text);
        EXPECT_EQ(counting.allocations() - allocations, length > inlineBytes ? 1u : 0u);
        EXPECT_GE(value->capacity(), length);

        const ValueString copy(*value, &counting);
        EXPECT_EQ(copy.view(), text);
        std::memcpy(to.get(), from.get(), sizeof(ValueString));  // relocation
        // No destructor runs on the source: after the byte copy the value lives in the other slot,
        // and this one is raw storage.
        std::memset(from.bytes, 0xEE, sizeof from.bytes);
        auto* moved = static_cast<ValueString*>(to.get());
        EXPECT_EQ(moved->view(), text);

        // Overlapping assignment of its own tail, then shrinking and growing.
        if (length > 1) {
            // The source range lies inside the string's own buffer, one byte further on, so the
            // bytes have to be moved in a way that allows overlap and not be freed or overwritten
            // first. For an empty text, size() - 1 would wrap around, hence the length check.
            moved->assign(moved->data() + 1, moved->size() - 1);
            EXPECT_EQ(moved->view(), text.substr(1));
        }
        *moved = "xy";
        EXPECT_EQ(moved->view(), "xy");
        *moved = std::string(50, 'z');
        EXPECT_EQ(moved->view(), std::string(50, 'z'));
        moved->clear();
        EXPECT_TRUE(moved->empty());
        *moved = "short";
        EXPECT_EQ(moved->view(), "short");
        *moved = copy;
        EXPECT_TRUE(*moved == copy);
        // The string lives in raw slot storage, so nothing else would end its life or give back
        // its block.
        moved->~ValueString();
    }
    EXPECT_EQ(counting.outstanding(), 0u);
}

TEST(TypeDescriptorTest, FailedCopiesLeaveStringsAndArraysUnchanged)
{
    FailingAllocator counting;
    ValueString target("kept", &counting);
    const ValueString source("a longer replacement text", &counting);
    // The replacement is too long for the inline form, so the assignment must allocate, and that
    // allocation is made to fail. The target may give up its old text only once the new memory is
    // there.
    counting.failNext();
    EXPECT_THROW(target = source, std::bad_alloc);
    EXPECT_EQ(target.view(), "kept");

    foundation::selfdesc::StringArray array({ValueString("x"), ValueString("y")}, &counting);
    const foundation::selfdesc::StringArray other({ValueString("1"), ValueString("2"), ValueString("3")},
                                                  &counting);
    // Fail each allocation of the assignment in turn.
    for (int failAt = 0;; ++failAt) {
        counting.failAfter(failAt);
        try {
            array = other;
        } catch (const std::bad_alloc&) {
            // After a failure the array must be the old one in full, neither emptied nor partly
            // replaced; the next round relies on that as its starting state.
            ASSERT_EQ(array.size(), 2u) << failAt;
            EXPECT_EQ(array[1].view(), "y");
            continue;
        }
        // Success in the first round would mean that no allocation had failed and the test had
        // proved nothing.
        EXPECT_GT(failAt, 0);
        break;
    }
    counting.failAfter(-1);
    EXPECT_EQ(array.size(), 3u);
    EXPECT_EQ(array[2].view(), "3");
}

TEST(ElementRefTest, NullnessBitsAndReplaceValue)
{
    std::int32_t destination = 7, source = 9;
    // The two bits sit at different positions, 3 and 4, so copying the source's whole word or
    // using the wrong index would show up.
    std::uint32_t destinationBits = 0, sourceBits = 1u << 4;
    const TypeDescriptor* t = descriptorFor(ElemType::INT);
    // The reference keeps pointers to the value and the word, so later direct changes to either
    // variable are seen through it.
    ElementRef target(&destination, t, &destinationBits, 3);
    EXPECT_FALSE(target.isNull());

    // A null source sets the destination's bit and copies the value.
    target.replaceValue(ConstElementRef(&source, t, &sourceBits, 4));
    EXPECT_TRUE(target.isNull());
    EXPECT_EQ(destination, 9);
    EXPECT_EQ(destinationBits, 1u << 3);

    // A non-null source clears it.
    sourceBits = 0;
    source = 11;
    target.replaceValue(ConstElementRef(&source, t, &sourceBits, 4));
    EXPECT_FALSE(target.isNull());
    EXPECT_EQ(destination, 11);
    EXPECT_EQ(destinationBits, 0u);

    // Without a nullness word only the value changes.
    sourceBits = 1u << 4;
    source = 13;
    std::int32_t plain = 0;
    ElementRef unbitted(&plain, t);
    // The source's null mark has nowhere to go and is dropped: the target receives 13 and reads as
    // non-null.
    unbitted.replaceValue(ConstElementRef(&source, t, &sourceBits, 4));
    EXPECT_EQ(plain, 13);
    EXPECT_FALSE(unbitted.isNull());
    EXPECT_EQ(sourceBits, 1u << 4);

    // Making null sets the bit and the unset value; non-null keeps the value.
    target.makeNull();
    EXPECT_TRUE(target.isNull());
    EXPECT_EQ(destination, std::numeric_limits<std::int32_t>::min());
    // Writing the value directly leaves the null bit set; makeNonNull then has to clear that bit
    // without touching the 5.
    destination = 5;
    target.makeNonNull();
    EXPECT_FALSE(target.isNull());
    EXPECT_EQ(destination, 5);
    EXPECT_EQ(destinationBits, 0u);
}

}  // namespace
}  // namespace qvlink::typeDescriptorTest
