/*
 * Lays out an extension block in memory the caller has reserved and records where its words lie.
 * Only the first word is written here; the flag words are located, not filled.
 */
#include "groups/api/wire/eventextension.h"

namespace qvlink::api {

unsigned char* EventExtension::wordOf(int flag) const
{
    switch (flag) {
    case e_FLAG_10:
        return d_flagWord_p[0];
    case e_FLAG_20:
        return d_flagWord_p[1];
    case e_FLAG_40:
        return d_flagWord_p[2];
    case e_FLAG_80:
        return d_flagWord_p[3];
    default:
        return nullptr;
    }
}

void writeEventExtension(EventExtension* extension, unsigned char* firstWord, int flags)
{
    const int set = flags & 0xF0;
    int count = 0;
    for (int bit = 0x10; bit <= 0x80; bit <<= 1) {
        if (set & bit) {
            ++count;
        }
    }
    // Bits 8-11 (eventSubType, initpaintType) travel with the block; only
    // the bits 0xF0 add words.
    const unsigned word = static_cast<unsigned>((flags & 0xFF0) | (count + 1));
    firstWord[0] = 0;
    firstWord[1] = 0;
    firstWord[2] = static_cast<unsigned char>(word >> 8);
    firstWord[3] = static_cast<unsigned char>(word);
    extension->d_firstWord_p = firstWord;
    unsigned char* next = firstWord + 4;
    // For flags 0x150 the count is 2 and the first word becomes 0x153, bytes 00 00 01 53; the 0x10
    // word then lies at `firstWord` + 4 and the 0x40 word at + 8.
    for (int i = 0; i < 4; ++i) {
        if (set & (0x10 << i)) {
            extension->d_flagWord_p[i] = next;
            next += 4;
        }
    }
}

}  // namespace qvlink::api
