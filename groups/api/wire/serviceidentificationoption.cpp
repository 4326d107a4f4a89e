/*
 * Holds the two-number record that names a service and turns it into the value bytes of a prolog
 * option. The member table drives the generic code: `forEachMember` pairs its rows with the data
 * members, and printing goes through the shared sequence layout.
 * `encodeServiceIdentificationOption` encodes the record as BER on the stack, then copies it into
 * the caller's vector and pads it to whole words.
 */
#include "groups/api/wire/serviceidentificationoption.h"

#include <cstring>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/logging/log.h"
#include "groups/api/types/printlayout.h"
#include "groups/api/wire/messageutil.h"

namespace qvlink::api {

using foundation::FormattingMode;

// The rows must stay in the order in which `forEachMember` passes the members; the third column is
// the length of the name.
const AttributeInfo ServiceIdentificationOption::MEMBER_INFO[NUM_MEMBERS] = {
    {ATTRIBUTE_ID_CATALOG_ID, "catalogId", 9, "", FormattingMode::DEC},
    {ATTRIBUTE_ID_PERMISSION_ID, "permissionId", 12, "", FormattingMode::DEC},
};

ServiceIdentificationOption::ServiceIdentificationOption(foundation::Allocator* allocator)
: d_catalogId(0)
, d_permissionId(allocator)
{
}

ServiceIdentificationOption::ServiceIdentificationOption(
    const ServiceIdentificationOption& original, foundation::Allocator* allocator)
: d_catalogId(original.d_catalogId)
, d_permissionId(original.d_permissionId, allocator)
{
}

ServiceIdentificationOption& ServiceIdentificationOption::operator=(
    const ServiceIdentificationOption& rhs) = default;

void ServiceIdentificationOption::reset()
{
    d_catalogId = 0;
    d_permissionId.reset();
}

std::ostream& ServiceIdentificationOption::print(std::ostream& stream, int level,
                                                 int spacesPerLevel) const
{
    return PrintLayout::printSequence(stream, *this, level, spacesPerLevel);
}

int encodeServiceIdentificationOption(std::vector<char>* result,
                                      const ServiceIdentificationOption& option,
                                      foundation::Allocator* allocator)
{
    QV_LOG_SET_CATEGORY("encodeServiceIdentificationOption");

    // Identifier and length octets 2, each member at most 6, end of
    // contents 2: the encoding never exceeds 16 bytes, so it is built on
    // the stack and the scratch allocator is never drawn on.
    static_cast<void>(allocator);
    char bytes[16];
    foundation::FixedMemOutStreamBuf out(bytes, sizeof bytes);
    const int rc = MessageUtil::encodePayload(&out, MessageUtil::e_BER, option);
    // `*result` has not been touched yet, so a failure leaves the caller's bytes as they were.
    if (rc != 0) {
        QV_LOG_ERROR << "BER encoding of ServiceIdentificationOption failed," << " rc " << rc;
        return 1;
    }
    const std::size_t length = out.length();
    // The outer modulo turns 4 into 0 for a length that is already a multiple: 8 bytes get no
    // padding, 7 and 11 get one byte.
    const std::size_t padding = (4 - length % 4) % 4;
    // The vector may hold older bytes; the copy and the fill together overwrite its whole new
    // length.
    result->resize(length + padding);
    std::memcpy(result->data(), bytes, length);
    std::memset(result->data() + length, 0, padding);
    return 0;
}

}  // namespace qvlink::api
