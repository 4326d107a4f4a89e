/*
 * Defines an eight-member record together with the table of its member names and formats. The
 * table serves forEachMember in the header, while the constructor and reset share one set of
 * defaults.
 */
#include "groups/api/wire/useridentitydata.h"

#include "foundation/codec/formattingmode.h"
#include "groups/api/types/printlayout.h"

namespace qvlink::api {

using foundation::FormattingMode;

// Rows stand in id order 0 to 7, the order in which forEachMember passes the members beside this
// table; change both together.
const api::AttributeInfo UserIdentityData::MEMBER_INFO[NUM_MEMBERS] = {
    {ATTRIBUTE_ID_U, "U", 1, "", FormattingMode::DEC},
    {ATTRIBUTE_ID_A, "A", 1, "", FormattingMode::DEC},
    {ATTRIBUTE_ID_P, "P", 1, "", FormattingMode::DEC},
    {ATTRIBUTE_ID_NU, "NU", 2, "", FormattingMode::TEXT},
    {ATTRIBUTE_ID_NA, "NA", 2, "", FormattingMode::TEXT},
    {ATTRIBUTE_ID_NS, "NS", 2, "", FormattingMode::TEXT},
    {ATTRIBUTE_ID_DA, "DA", 2, "", FormattingMode::TEXT},
    {ATTRIBUTE_ID_T, "T", 1, "", FormattingMode::DEC},
};

UserIdentityData::UserIdentityData(foundation::Allocator* allocator)
: d_u(0)
, d_a(0)
, d_p(-1)
, d_nu(allocator)
, d_na(allocator)
, d_ns(allocator)
, d_da(allocator)
, d_t(k_DEFAULT_T)
{
}

UserIdentityData::UserIdentityData(const UserIdentityData& original,
                                   foundation::Allocator* allocator)
: d_u(original.d_u)
, d_a(original.d_a)
, d_p(original.d_p)
, d_nu(original.d_nu, allocator)
, d_na(original.d_na, allocator)
, d_ns(original.d_ns, allocator)
, d_da(original.d_da, allocator)
, d_t(original.d_t)
{
}

UserIdentityData& UserIdentityData::operator=(const UserIdentityData& rhs) = default;

// Has to match the constructor's initial values, so that a reset object equals a new one; the text
// members become absent, not empty.
void UserIdentityData::reset()
{
    d_u = 0;
    d_a = 0;
    d_p = -1;
    d_nu.reset();
    d_na.reset();
    d_ns.reset();
    d_da.reset();
    d_t = k_DEFAULT_T;
}

std::ostream& UserIdentityData::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    return api::PrintLayout::printSequence(stream, *this, level, spacesPerLevel);
}

}  // namespace qvlink::api
