#ifndef GROUPS_API_WIRE_USERIDENTITYDATA_H
#define GROUPS_API_WIRE_USERIDENTITYDATA_H

// The numbers and texts of a scoped user id (prolog option 13), named after
// the keys of the option's text form: U and A (the user and application
// numbers), P, the optional texts NU, NA, NS and DA, and T.
//
// Written like the generated message types (see groups/api/types/):
// the codec traversal contract with member ids 0 to 7 in this order, an
// allocator for the texts (a copy takes the allocator given to it, or the
// default one), and the print layout of `api::PrintLayout`.

#include <cstdint>
#include <ostream>

#include "groups/api/types/generatedtypes.h"

namespace qvlink::api {

class UserIdentityData : public api::GeneratedSequence<UserIdentityData> {
  public:
    static constexpr char TYPE_NAME[] = "UserIdentityData";
    enum {
        ATTRIBUTE_ID_U = 0,
        ATTRIBUTE_ID_A = 1,
        ATTRIBUTE_ID_P = 2,
        ATTRIBUTE_ID_NU = 3,
        ATTRIBUTE_ID_NA = 4,
        ATTRIBUTE_ID_NS = 5,
        ATTRIBUTE_ID_DA = 6,
        ATTRIBUTE_ID_T = 7,
    };
    static constexpr int NUM_ATTRIBUTES = 8;
    static constexpr int NUM_MEMBERS = NUM_ATTRIBUTES;
    static const api::AttributeInfo MEMBER_INFO[NUM_MEMBERS];

    // The default of T.
    static constexpr int k_DEFAULT_T = 2147483647;

    // U and A 0, P -1, the four texts absent, T 2147483647.
    explicit UserIdentityData(foundation::Allocator* allocator = nullptr);
    UserIdentityData(const UserIdentityData& original, foundation::Allocator* allocator = nullptr);
    UserIdentityData& operator=(const UserIdentityData& rhs);

    // Every member back to its default.
    void reset();
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

    template <class Self, class F>
    static int forEachMember(Self& self, F&& f);

    std::uint32_t& u() { return d_u; }
    std::uint32_t u() const { return d_u; }
    std::uint32_t& a() { return d_a; }
    std::uint32_t a() const { return d_a; }
    int& p() { return d_p; }
    int p() const { return d_p; }
    api::Optional<api::String>& nu() { return d_nu; }
    const api::Optional<api::String>& nu() const { return d_nu; }
    api::Optional<api::String>& na() { return d_na; }
    const api::Optional<api::String>& na() const { return d_na; }
    api::Optional<api::String>& ns() { return d_ns; }
    const api::Optional<api::String>& ns() const { return d_ns; }
    api::Optional<api::String>& da() { return d_da; }
    const api::Optional<api::String>& da() const { return d_da; }
    int& t() { return d_t; }
    int t() const { return d_t; }

    friend bool operator==(const UserIdentityData&, const UserIdentityData&) = default;

  private:
    std::uint32_t d_u;
    std::uint32_t d_a;
    int d_p;
    api::Optional<api::String> d_nu;
    api::Optional<api::String> d_na;
    api::Optional<api::String> d_ns;
    api::Optional<api::String> d_da;
    int d_t;
};

template <class Self, class F>
int UserIdentityData::forEachMember(Self& self, F&& f)
{
    return walkMembers(f, MEMBER_INFO, self.d_u, self.d_a, self.d_p, self.d_nu, self.d_na,
                       self.d_ns, self.d_da, self.d_t);
}

}  // namespace qvlink::api

#endif
