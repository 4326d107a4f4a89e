#ifndef GROUPS_API_TYPES_GENERATEDENUMERATION_H
#define GROUPS_API_TYPES_GENERATEDENUMERATION_H

// `GeneratedEnumeration<U>`: the base of every generated enumeration `U`,
// a class holding the nested `enum Value`, its enumerator table and the
// friend declaration `U codecEnumerationOf(Value)` of the codec traversal
// contract. Members of the enumeration's type are `U::Value`.
//
// `toString` gives the enumerator's name (null for a value that is no
// enumerator); `fromString` accepts exactly an enumerator's name (same
// length, same bytes, letter case significant); `fromInt` accepts exactly
// the enumerators' values; both leave the result untouched on failure.

#include <ostream>

#include "foundation/codec/typecontract.h"
#include "groups/api/types/membertypes.h"

namespace qvlink::api {

struct EnumerationPrinter {
    // The name, or the number for a value that is no enumerator, then a
    // newline when `spacesPerLevel` is not negative.
    static std::ostream& print(std::ostream& stream, const char* name, int value,
                               int spacesPerLevel);
};

template <class Derived>
struct GeneratedEnumeration : foundation::EnumerationContract<Derived> {
    template <class E>
    static std::ostream& print(std::ostream& stream, E value, int level = 0,
                               int spacesPerLevel = 4)
    {
        (void)level;
        return EnumerationPrinter::print(stream, Derived::toString(value),
                                         static_cast<int>(value), spacesPerLevel);
    }
};

}  // namespace qvlink::api

#endif
