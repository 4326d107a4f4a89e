#ifndef GROUPS_API_WIRE_MESSAGEOPTIONUTIL_H
#define GROUPS_API_WIRE_MESSAGEOPTIONUTIL_H

// `MessageOptionUtil`: reads the identity of the user a received request
// acts for from the options of its prolog:
//
//   13    PROTOCOL_OPTION_AUTH_USER_INFO: the scoped user id (`ScopedUserId`)
//   21    PROTOCOL_OPTION_IDENTIFICATION: a BER-encoded `IdentificationOption`
//   1045  TAIL_OPTION_API_IDENT: from older clients, the 52-byte
//         `MessageOptionApiIdentWireFormat`, read when option 21 is missing
//
// When a type occurs more than once, the last option of that type counts.
// Option 13 only fills the scoped user id and never changes the result.
// The `IdentificationOption` is not reset here (only the decoding of option
// 21 resets it first): callers pass a freshly reset record.
//
// Results of `loadUserCredentials`:
//    0  identification read from option 21 or option 1045
//   -1  option 21 present but not decodable
//   -2  option 1045 shorter than 52 bytes (nothing filled)
//   -3  option 1045 with an unknown product type (its four numbers set)
//   -4  neither option 21 nor option 1045
//
// Logs under "API::MessageOptionUtil": DEBUG "Loading user credentials from
// prolog = <prolog>", WARN "Found Invalid Scoped tavnum", DEBUG "Failed to
// decode identification option", DEBUG "warning: bad api ident tail (size
// does not match).  Returning empty api ident. ...", INFO "Unknown product
// type: <n>", DEBUG "neither identification nor apiident options in
// prolog".
//
// No state is kept; the functions may run on several threads at once for
// different records.

#include <cstdint>

#include "groups/api/messages/identificationoption.h"
#include "groups/api/types/membertypes.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/scopeduserid.h"

namespace qvlink::api {

// The value of option 1045: 13 big-endian unsigned 32-bit words.
//
//     word  bytes   carries
//     0     0-3     not read
//     1     4-7     productType
//     2     8-11    desktop: sid; server: asid
//     3     12-15   meteringUserType
//     4     16-19   desktop: serialNumber; server: asidSN
//     5     20-23   customerNumber
//     6     24-27   firmNumber
//     7     28-31   desktop: uuid
//     8-12  32-51   not read
class MessageOptionApiIdentWireFormat {
  public:
    static constexpr int k_NUM_WORDS = 13;
    static constexpr int k_NUM_BYTES = k_NUM_WORDS * 4;

    // A copy of the first 52 bytes at `value`.
    explicit MessageOptionApiIdentWireFormat(const unsigned char* value);

    std::uint32_t productType() const { return word(1); }
    std::uint32_t sidOrAsid() const { return word(2); }
    std::uint32_t meteringUserType() const { return word(3); }
    std::uint32_t serialNumberOrAsidSN() const { return word(4); }
    std::uint32_t customerNumber() const { return word(5); }
    std::uint32_t firmNumber() const { return word(6); }
    std::uint32_t uuid() const { return word(7); }

    // Word `index` (0 to 12).
    std::uint32_t word(int index) const;

  private:
    unsigned char d_bytes[k_NUM_BYTES];
};

struct MessageOptionUtil {
    enum Result {
        e_SUCCESS = 0,
        e_BAD_IDENTIFICATION = -1,
        e_SHORT_API_IDENT = -2,
        e_UNKNOWN_PRODUCT_TYPE = -3,
        e_NO_IDENTIFICATION = -4
    };

    // Logs the prolog at DEBUG and applies the range form to all its
    // options.
    static int loadUserCredentials(IdentificationOption* identification,
                                   Optional<ScopedUserId>* scopedUserId,
                                   const MessageProlog& prolog, bool* apiIdentUsed = nullptr);

    // Fills `*identification` and `*scopedUserId` from the options in
    // [begin, end) of one prolog; returns one of the results above.
    // `*apiIdentUsed`, when given, tells whether option 1045 was used; the
    // scoped user id is present only when option 13 holds a valid one.
    static int loadUserCredentials(IdentificationOption* identification,
                                   Optional<ScopedUserId>* scopedUserId,
                                   const OptionIterator& begin, const OptionIterator& end,
                                   bool* apiIdentUsed = nullptr);
};

}  // namespace qvlink::api

#endif
