/*
 * Makes version 4 GUIDs by filling the 16 bytes from the random device and then overwriting the
 * six bits that mark version and variant. That order matters, because the random fill would wipe
 * the marks. Both text outputs share one formatter that works on a fixed 36-character array.
 */
#include "foundation/system/guid.h"

#include "foundation/system/assert.h"
#include "foundation/system/printer.h"
#include "foundation/system/randomdevice.h"

#include <cstring>

namespace qvlink::foundation {

namespace {

void setVersionAndVariant(unsigned char* bytes)
{
    // The high half of byte 6 becomes 4: 0xAB turns into 0x4B.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    // The top two bits of byte 8 become binary 10: 0xFF turns into 0xBF.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
}

void fillRandom(void* buffer, std::size_t length)
{
    if (RandomDevice::getRandomBytes(buffer, length) != 0) {
        QV_ASSERT_INVOKE("random bytes unavailable");
    }
}

// The 36 characters of the text form.
void formatText(const unsigned char* bytes, char* text)
{
    static const char k_DIGITS[] = "0123456789abcdef";
    char* out = text;
    for (int i = 0; i < 16; ++i) {
        // Four hyphens and 32 digits make up the 36 characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            *out++ = '-';
        }
        *out++ = k_DIGITS[bytes[i] >> 4];
        *out++ = k_DIGITS[bytes[i] & 0x0F];
    }
}

}  // namespace

void Guid::generateRandom(Guid* result)
{
    std::memset(result->d_bytes, 0, sizeof result->d_bytes);
    fillRandom(result->d_bytes, sizeof result->d_bytes);
    setVersionAndVariant(result->d_bytes);
}

void Guid::generateRandom(Guid* results, std::size_t count)
{
    // The array is filled as one run of bytes, so a Guid must have no padding.
    static_assert(sizeof(Guid) == 16);
    if (count == 0) {
        return;
    }
    fillRandom(results, count * sizeof(Guid));
    for (std::size_t i = 0; i < count; ++i) {
        setVersionAndVariant(results[i].d_bytes);
    }
}

std::ostream& Guid::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    if (level > 0) {
        PrintUtil::indent(stream, level, spacesPerLevel);
    }
    char text[36];
    formatText(d_bytes, text);
    stream.write(text, sizeof text);
    if (spacesPerLevel >= 0) {
        stream << '\n';
    }
    return stream;
}

void Guid::toString(std::string* result) const
{
    // There is no terminating zero, so the length is passed along explicitly.
    char text[36];
    formatText(d_bytes, text);
    result->assign(text, sizeof text);
}

}  // namespace qvlink::foundation
