/*
 * Walks the tick headers of a legacy payload whose bytes may be split over several blob buffers.
 * The constructor reads the tick count, and `next` then steps past the previous header, finds the
 * buffer that holds the new position and points `d_header_p` either straight into that buffer or
 * at `d_scratch`, where `gather` has joined the pieces. Since `d_scratch` is reused, a header
 * pointer should not be kept across a call to `next`. The two name functions are independent table
 * lookups.
 */
#include "groups/api/wire/legacytickiterator.h"

#include <algorithm>
#include <cstring>

namespace qvlink::api {

namespace {

// The index is the type code, so the order matters; the null entries at 0 and 18 hold the places
// of codes without a name.
const char* const k_FIELD_TYPE_NAMES[] = {
    nullptr,          "BOOL_TYPE",         "STRING_TYPE",        "BYTE_TYPE",
    "UBYTE_TYPE",     "SHORT_TYPE",        "USHORT_TYPE",        "LONG_TYPE",
    "ULONG_TYPE",     "FLOAT_TYPE",        "DOUBLE_TYPE",        "ZEXTIME_TYPE",
    "FLOAT_PE_TYPE",  "YNBOOLEAN_TYPE",    "TEXTTOSPEECH_TYPE",  "WODATE_TYPE",
    "TKROBJECTID_TYPE", "LOCALIZEDCHAR_TYPE", nullptr,           "SEC_SINCE_MID_TYPE",
    "ULONG64_TYPE",   "LONG64_TYPE",
};

const char* const k_FORMAT_NAMES[] = {"LARGE_FORMAT", "SMALL_FORMAT", "CUSTOM_FORMAT"};

constexpr int k_EXTENDED_HEADER_FLAG = 0x08;
constexpr int k_EXTENDED_HEADER_SIZE = 24;

}  // namespace

const char* legacyFieldTypeName(int fieldType)
{
    constexpr int count = static_cast<int>(sizeof k_FIELD_TYPE_NAMES / sizeof *k_FIELD_TYPE_NAMES);
    if (fieldType < 0 || fieldType >= count || !k_FIELD_TYPE_NAMES[fieldType]) {
        return "UNKNOWN";
    }
    return k_FIELD_TYPE_NAMES[fieldType];
}

const char* legacyFormatName(int format)
{
    return format >= 0 && format < 3 ? k_FORMAT_NAMES[format] : "UNKNOWN";
}

// The count is kept in 64 bits so that every unsigned 32-bit count stays distinct from the -1 of a
// payload that is too short.
LegacyTickIterator::LegacyTickIterator(const foundation::Blob* payload)
: d_payload_p(payload)
, d_total(payload->dataLength())
{
    if (d_total < 4) {
        d_consumed = d_total;
        return;
    }
    gather(0, 4);
    const std::uint32_t count = (static_cast<std::uint32_t>(d_scratch[0]) << 24) |
                                (static_cast<std::uint32_t>(d_scratch[1]) << 16) |
                                (static_cast<std::uint32_t>(d_scratch[2]) << 8) | d_scratch[3];
    d_tickCount = count;
    d_consumed = 4;
}

// With the flag set and byte 21 equal to 5 the size is 24 + 4 x 5 = 44; the largest possible is 24
// + 4 x 255 = 1,044.
int LegacyTickIterator::headerSizeOf(const unsigned char* header)
{
    if (header[0] & k_EXTENDED_HEADER_FLAG) {
        return k_EXTENDED_HEADER_SIZE + 4 * header[21];
    }
    return k_BASIC_HEADER_SIZE;
}

// The last data buffer may be only partly filled, so its length comes from the blob and not from
// the buffer's size.
int LegacyTickIterator::bufferLength(int index) const
{
    if (index + 1 == d_payload_p->numDataBuffers()) {
        return d_payload_p->lastDataBufferLength();
    }
    return d_payload_p->buffer(index).size();
}

// Does no bounds check: the caller ensures that the range lies in the payload and fits the scratch
// area. With a first buffer of 16 bytes, offset 10 and count 24, it copies 6 bytes, then continues
// at the start of the next buffer.
void LegacyTickIterator::gather(int offset, int count)
{
    int index = 0;
    int start = 0;
    while (start + bufferLength(index) <= offset) {
        start += bufferLength(index);
        ++index;
    }
    int copied = 0;
    while (copied < count) {
        const int from = offset + copied - start;
        const int take = std::min(count - copied, bufferLength(index) - from);
        std::memcpy(d_scratch + copied, d_payload_p->buffer(index).data() + from, take);
        copied += take;
        start += bufferLength(index);
        ++index;
    }
}

// Moving `d_consumed` to the end makes every later `next` fail its first test.
bool LegacyTickIterator::finish()
{
    d_consumed = d_total;
    d_header_p = nullptr;
    return false;
}

bool LegacyTickIterator::next()
{
    ++d_stepped;
    if (d_stepped > d_tickCount || d_consumed >= d_total) {
        return false;
    }
    // The old header may lie in the scratch area, so its size must be taken before `gather`
    // overwrites it.
    if (d_header_p) {
        d_consumed += headerSizeOf(d_header_p);
        d_header_p = nullptr;
    }
    const int left = d_total - d_consumed;
    if (left < k_BASIC_HEADER_SIZE) {
        return finish();
    }
    // The buffer position only moves forward and is kept between calls. The loop stops inside the
    // data because at least 20 bytes are left.
    while (d_bufferStart + bufferLength(d_bufferIndex) <= d_consumed) {
        d_bufferStart += bufferLength(d_bufferIndex);
        ++d_bufferIndex;
    }
    const int inBuffer = d_bufferStart + bufferLength(d_bufferIndex) - d_consumed;
    const unsigned char* inPlace = reinterpret_cast<const unsigned char*>(
                                       d_payload_p->buffer(d_bufferIndex).data()) +
                                   (d_consumed - d_bufferStart);
    const unsigned char* header = inPlace;
    if (inBuffer < k_EXTENDED_HEADER_SIZE) {
        if (left < k_EXTENDED_HEADER_SIZE) {
            // Room for a basic header only: an extended one would run past
            // the payload.
            if (inBuffer < k_BASIC_HEADER_SIZE) {
                gather(d_consumed, k_BASIC_HEADER_SIZE);
                header = d_scratch;
            }
            if (header[0] & k_EXTENDED_HEADER_FLAG) {
                return finish();
            }
            d_header_p = header;
            return true;
        }
        // All 24 bytes are needed before the size is known, because byte 21 may lie in the next
        // buffer.
        gather(d_consumed, k_EXTENDED_HEADER_SIZE);
        header = d_scratch;
    }
    const int size = headerSizeOf(header);
    // Also covers a basic header after a gather: with 22 bytes left in the buffer and the flag
    // clear, the size is 20 and the header is used in place.
    if (size <= inBuffer) {
        d_header_p = inPlace;
        return true;
    }
    if (size <= left && size <= k_SCRATCH_SIZE) {
        gather(d_consumed, size);
        d_header_p = d_scratch;
        return true;
    }
    return finish();
}

}  // namespace qvlink::api
