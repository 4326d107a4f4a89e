#ifndef GROUPS_API_WIRE_SCOPEDUSERID_H
#define GROUPS_API_WIRE_SCOPEDUSERID_H

// `ScopedUserId`: the decoded value of prolog option 13
// (PROTOCOL_OPTION_AUTH_USER_INFO), the user on whose behalf a request
// travels: its kind, the numbers and texts of a `UserIdentityData` and a
// scope text. It is valid when U or A is non-zero.
//
// The option value (its value words x 4 bytes) comes in two forms:
//
//  - exactly 8 bytes, binary: one big-endian unsigned 64-bit number V;
//    U = bits 0-31, A = bits 32-61, P = -1 when bit 63 is set, else bit 62;
//    T and the texts keep their defaults.
//
//  - more than 8 bytes, text: bytes 0-3 a big-endian text length L (the
//    value must hold at least L + 8 bytes), bytes 4-7 not read, the text
//    from byte 8 to its terminating zero byte or, when the value holds no
//    zero byte, to the value's end (nothing beyond the value is read). The
//    text is a list of items separated by commas (a run of commas counts as
//    one; items of fewer than two characters are skipped), each a key, "="
//    and a value:
//
//        U, A   decimal integer, stored in the field's 32 bits (U=-1 gives
//               4294967295)
//        P      decimal integer; 0 and 1 kept, any other number gives -1;
//               0 when the text has no P item
//        T      decimal integer, one of 10, 20, 30, 40, 50 or 2147483647
//        NU, NA, NS, DA
//               text up to the next "=" (a run of "=" counts as one),
//               not empty
//        S      the scope: everything after the "=", not empty; the last
//               S item wins
//
//    A decimal integer is an optional sign and one or more digits, in the
//    range of a signed 32-bit integer, with nothing before or after it (no
//    blanks). Items with any other key (also "AB=1", "D=1" or an item that
//    begins with a blank) are ignored. The first item that fails resets
//    the numbers and texts to their defaults and fails the decoding; an S
//    item without a value resets everything.
//
// Examples: "U=12,A=3" gives U 12, A 3, P 0, T 2147483647; "U=12,P=7" gives
// P -1; "U=12,T=25" fails; "U= 12" fails; "U=12, A=3" gives A 0;
// "U=12,S=a,S=b" gives the scope "b"; "A=0,NU=x" is not valid.

#include <cstddef>

#include "foundation/memory/allocator.h"
#include "groups/api/types/membertypes.h"
#include "groups/api/wire/useridentitydata.h"

namespace qvlink::api {

class ScopedUserId {
  public:
    // How the value was given.
    enum Kind { e_NONE = 0, e_BINARY = 1, e_TEXT = 2 };

    // Kind e_NONE, the `UserIdentityData` defaults, an empty scope. A null
    // allocator means the default allocator.
    explicit ScopedUserId(foundation::Allocator* allocator = nullptr);
    ScopedUserId(const ScopedUserId& original, foundation::Allocator* allocator = nullptr);
    ScopedUserId& operator=(const ScopedUserId& rhs);

    // Back to the state of a default-constructed object.
    void reset();

    // Rewrites this object from the `length` value bytes of an option 13
    // at `value`, as the header comment describes; reads no byte beyond
    // them. Returns `isValid()`.
    bool decode(const void* value, std::size_t length);

    // True when U or A is non-zero.
    bool isValid() const { return d_data.u() != 0 || d_data.a() != 0; }

    Kind kind() const { return d_kind; }
    UserIdentityData& userIdentityData() { return d_data; }
    const UserIdentityData& userIdentityData() const { return d_data; }
    String& scope() { return d_scope; }
    const String& scope() const { return d_scope; }

    friend bool operator==(const ScopedUserId&, const ScopedUserId&) = default;

  private:
    bool decodeText(const char* text, std::size_t length);

    Kind d_kind;
    UserIdentityData d_data;
    String d_scope;
};

}  // namespace qvlink::api

#endif
