/*
 * Linear lookups in constant tables of named records. Both name lookups share one template, as the
 * two record types have the same name fields; a result points into the caller's table.
 */
#include "foundation/codec/memberinfo.h"

#include <cstring>

namespace qvlink::foundation {

namespace {

template <class Info>
const Info* findName(const Info* table, int count, const char* name, int nameLength)
{
    if (!name || nameLength < 0) {
        return nullptr;
    }
    for (int i = 0; i < count; ++i) {
        const Info& info = table[i];
        // Equal lengths are required first, so memcmp stays within the stored name and a mere
        // prefix, such as "id" for "idx", does not match.
        if (info.d_nameLength == nameLength &&
            std::memcmp(info.d_name_p, name, static_cast<std::size_t>(nameLength)) == 0) {
            return &info;
        }
    }
    return nullptr;
}

}  // namespace

const MemberInfo* MemberInfoUtil::findByName(const MemberInfo* table, int count, const char* name,
                                             int nameLength)
{
    return findName(table, count, name, nameLength);
}

const EnumValueInfo* MemberInfoUtil::findByName(const EnumValueInfo* table, int count,
                                                const char* name, int nameLength)
{
    return findName(table, count, name, nameLength);
}

// When enumerators share a value, the first in table order is found.
const EnumValueInfo* MemberInfoUtil::findByValue(const EnumValueInfo* table, int count, int value)
{
    for (int i = 0; i < count; ++i) {
        if (table[i].d_value == value) {
            return &table[i];
        }
    }
    return nullptr;
}

}  // namespace qvlink::foundation
