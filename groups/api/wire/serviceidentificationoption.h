#ifndef GROUPS_API_WIRE_SERVICEIDENTIFICATIONOPTION_H
#define GROUPS_API_WIRE_SERVICEIDENTIFICATIONOPTION_H

// `ServiceIdentificationOption`: the value of prolog option 24, which names
// the service a request is meant for by its catalog number and, optionally,
// a permission number; and `encodeServiceIdentificationOption`, which turns
// it into the option's value bytes.
//
// The value is the record's BER encoding (member tags CONTEXT 0 and 1, an
// absent `permissionId` not written) padded with zero bytes to whole 32-bit
// words, since prolog option lengths count words:
//
//     30 80 80 02 04 D2 00 00                catalogId 1234
//     30 80 80 01 00 00 00 | 00              catalogId 0
//     30 80 80 02 04 D2 81 01 07 00 00 | 00  catalogId 1234, permissionId 7
//
// The client only writes this option; it never reads one.

#include <ostream>
#include <vector>

#include "foundation/codec/formattingmode.h"
#include "foundation/memory/allocator.h"
#include "groups/api/types/generatedtypes.h"

namespace qvlink::api {

class ServiceIdentificationOption : public GeneratedSequence<ServiceIdentificationOption> {
  public:
    static constexpr char TYPE_NAME[] = "ServiceIdentificationOption";
    enum {
        ATTRIBUTE_ID_CATALOG_ID = 0,
        ATTRIBUTE_ID_PERMISSION_ID = 1,
    };
    static constexpr int NUM_ATTRIBUTES = 2;
    static constexpr int NUM_MEMBERS = NUM_ATTRIBUTES;
    static const AttributeInfo MEMBER_INFO[NUM_MEMBERS];

    explicit ServiceIdentificationOption(foundation::Allocator* allocator = nullptr);
    ServiceIdentificationOption(const ServiceIdentificationOption& original,
                                foundation::Allocator* allocator = nullptr);
    ServiceIdentificationOption& operator=(const ServiceIdentificationOption& rhs);

    void reset();

    // Members in order as "name = value"; an absent `permissionId` prints
    // NULL. A negative `spacesPerLevel` prints on one line.
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

    template <class Self, class F>
    static int forEachMember(Self& self, F&& f)
    {
        return walkMembers(f, MEMBER_INFO, self.d_catalogId, self.d_permissionId);
    }

    int& catalogId() { return d_catalogId; }
    int catalogId() const { return d_catalogId; }
    Optional<int>& permissionId() { return d_permissionId; }
    const Optional<int>& permissionId() const { return d_permissionId; }

    friend bool operator==(const ServiceIdentificationOption&,
                           const ServiceIdentificationOption&) = default;

  private:
    int d_catalogId;
    Optional<int> d_permissionId;
};

inline std::ostream& operator<<(std::ostream& stream, const ServiceIdentificationOption& value)
{
    return value.print(stream, 0, -1);
}

// Stores in `*result` the option value of `option`: its BER encoding and 0
// to 3 zero bytes up to a multiple of 4. Returns 0, or 1 when the encoding
// fails (logged at ERROR; `*result` is then unchanged). The encoding (at
// most 16 bytes) is built in a buffer on the stack, so `allocator`, kept for
// callers that pass their scratch allocator, is never drawn on.
int encodeServiceIdentificationOption(std::vector<char>* result,
                                      const ServiceIdentificationOption& option,
                                      foundation::Allocator* allocator = nullptr);

}  // namespace qvlink::api

#endif
