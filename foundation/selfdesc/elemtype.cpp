/*
 * Answers questions about element type codes from one constant table and a few range tests. The
 * name and the array and base type lookups check the code first and then index the table, so an
 * out-of-range code gives a fallback value instead of a bad read. The classification tests compare
 * codes directly and rely on their numeric order.
 */
#include "foundation/selfdesc/elemtype.h"

#include <ostream>

namespace qvlink::foundation {
namespace selfdesc {
namespace {

struct TypeRow {
    const char* name;
    int arrayType;
    int baseType;
};

// Indexed by code + 3.
constexpr TypeRow k_TYPES[ElemType::k_NUM_TYPES] = {
    {"CHOICE_ARRAY_ITEM", 31, -1},
    {"ROW", 21, -1},
    {"VOID", -1, -1},
    {"CHAR", 10, -1},
    {"SHORT", 11, -1},
    {"INT", 12, -1},
    {"INT64", 13, -1},
    {"FLOAT", 14, -1},
    {"DOUBLE", 15, -1},
    {"STRING", 16, -1},
    {"DATETIME", 17, -1},
    {"DATE", 18, -1},
    {"TIME", 19, -1},
    {"CHAR_ARRAY", -1, 0},
    {"SHORT_ARRAY", -1, 1},
    {"INT_ARRAY", -1, 2},
    {"INT64_ARRAY", -1, 3},
    {"FLOAT_ARRAY", -1, 4},
    {"DOUBLE_ARRAY", -1, 5},
    {"STRING_ARRAY", -1, 6},
    {"DATETIME_ARRAY", -1, 7},
    {"DATE_ARRAY", -1, 8},
    {"TIME_ARRAY", -1, 9},
    {"LIST", 21, -1},
    {"TABLE", -1, 20},
    {"BOOL", 26, -1},
    {"DATETIMETZ", 27, -1},
    {"DATETZ", 28, -1},
    {"TIMETZ", 29, -1},
    {"BOOL_ARRAY", -1, 22},
    {"DATETIMETZ_ARRAY", -1, 23},
    {"DATETZ_ARRAY", -1, 24},
    {"TIMETZ_ARRAY", -1, 25},
    {"CHOICE", 31, -1},
    {"CHOICE_ARRAY", -1, 30},
    {"DECIMAL64", 33, -1},
    {"DECIMAL64_ARRAY", -1, 32},
};

}  // namespace

const char* ElemType::nameOf(int type)
{
    // The lowest code is -3, hence the shift: INT is 2 and reads row 5.
    return isValid(type) ? k_TYPES[type + 3].name : "(* UNKNOWN *)";
}

bool ElemType::isScalarType(int type)
{
    return (type >= CHAR && type <= TIME) || (type >= BOOL && type <= TIMETZ) || type == DECIMAL64;
}

bool ElemType::isArrayType(int type)
{
    // TABLE and CHOICE_ARRAY pass this test and isAggregateType too, so the order of checks
    // matters to a caller that treats the groups differently.
    return (type >= CHAR_ARRAY && type <= TIME_ARRAY) || type == TABLE ||
           (type >= BOOL_ARRAY && type <= TIMETZ_ARRAY) || type == CHOICE_ARRAY ||
           type == DECIMAL64_ARRAY;
}

bool ElemType::isAggregateType(int type)
{
    return type == LIST || type == TABLE || type == CHOICE || type == CHOICE_ARRAY || type == ROW ||
           type == CHOICE_ARRAY_ITEM;
}

int ElemType::fromArrayType(int type)
{
    // The result -1 is also the code of VOID, so it cannot be told apart from a real type.
    return isValid(type) ? k_TYPES[type + 3].baseType : -1;
}

int ElemType::toArrayType(int type)
{
    // Not always undone by fromArrayType: ROW gives TABLE (21), but TABLE gives back LIST (20).
    return isValid(type) ? k_TYPES[type + 3].arrayType : -1;
}

std::ostream& printElemType(std::ostream& stream, int type)
{
    return stream << ElemType::nameOf(type);
}

std::ostream& operator<<(std::ostream& stream, ElemType::Value type)
{
    return printElemType(stream, type);
}

}  // namespace selfdesc
}  // namespace qvlink::foundation
