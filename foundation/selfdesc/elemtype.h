#ifndef FOUNDATION_SELFDESC_ELEMTYPE_H
#define FOUNDATION_SELFDESC_ELEMTYPE_H

// The element type codes of self-describing data (-3 to 33) with their
// printed names, array types and base types, and the allocation modes of
// the self-describing containers.

#include <iosfwd>

namespace qvlink::foundation {
namespace selfdesc {

struct ElemType {
    enum Value : int {
        CHOICE_ARRAY_ITEM = -3,
        ROW = -2,
        VOID = -1,
        CHAR = 0,
        SHORT = 1,
        INT = 2,
        INT64 = 3,
        FLOAT = 4,
        DOUBLE = 5,
        STRING = 6,
        DATETIME = 7,
        DATE = 8,
        TIME = 9,
        CHAR_ARRAY = 10,
        SHORT_ARRAY = 11,
        INT_ARRAY = 12,
        INT64_ARRAY = 13,
        FLOAT_ARRAY = 14,
        DOUBLE_ARRAY = 15,
        STRING_ARRAY = 16,
        DATETIME_ARRAY = 17,
        DATE_ARRAY = 18,
        TIME_ARRAY = 19,
        LIST = 20,
        TABLE = 21,
        BOOL = 22,
        DATETIMETZ = 23,
        DATETZ = 24,
        TIMETZ = 25,
        BOOL_ARRAY = 26,
        DATETIMETZ_ARRAY = 27,
        DATETZ_ARRAY = 28,
        TIMETZ_ARRAY = 29,
        CHOICE = 30,
        CHOICE_ARRAY = 31,
        DECIMAL64 = 32,
        DECIMAL64_ARRAY = 33
    };

    static constexpr int k_MIN_TYPE = -3;
    static constexpr int k_MAX_TYPE = 33;
    static constexpr int k_NUM_TYPES = 37;

    // Whether `type` lies in -3..33.
    static bool isValid(int type) { return type >= k_MIN_TYPE && type <= k_MAX_TYPE; }

    // The printed name; "(* UNKNOWN *)" outside -3..33.
    static const char* nameOf(int type);

    // 0-9, 22-25 and 32.
    static bool isScalarType(int type);

    // 10-19, 21, 26-29, 31 and 33.
    static bool isArrayType(int type);

    // 20, 21, 30, 31, -2 and -3.
    static bool isAggregateType(int type);

    // The element type of an array type; -1 for every other code.
    static int fromArrayType(int type);

    // The type of an array of `type`; -1 where there is none.
    static int toArrayType(int type);
};

// Writes `ElemType::nameOf(type)`.
std::ostream& printElemType(std::ostream& stream, int type);
std::ostream& operator<<(std::ostream& stream, ElemType::Value type);

// How a container obtains and gives back the memory of its contents. Bit 0:
// the container owns an allocator of its own; bit 1: values are never
// destroyed one by one, their memory goes wholesale.
enum AllocationMode : int { DIRECT = 0, POOLED = 1, NESTED = 2, ARENA = 3 };

}  // namespace selfdesc
}  // namespace qvlink::foundation

#endif
