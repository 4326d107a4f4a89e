#ifndef GROUPS_API_WIRE_EVENTEXTENSION_H
#define GROUPS_API_WIRE_EVENTEXTENSION_H

// The extension block of a subscription-data event header. Its first word,
// big-endian, holds in its lowest byte the extension flags (any of 0x10,
// 0x20, 0x40, 0x80) combined with 1 + n, n being the number of flags set,
// so that its low 4 bits are the block's length in words. One word follows
// per flag set, in the order 0x10, 0x20, 0x40, 0x80.

namespace qvlink::api {

// Where the words of an extension block lie: the first word and one word
// per flag. The position of a flag that is not set keeps what the caller
// put there.
struct EventExtension {
    enum Flag { e_FLAG_10 = 0x10, e_FLAG_20 = 0x20, e_FLAG_40 = 0x40, e_FLAG_80 = 0x80 };

    unsigned char* d_firstWord_p = nullptr;
    unsigned char* d_flagWord_p[4] = {nullptr, nullptr, nullptr, nullptr};  // 0x10 .. 0x80

    // The word of `flag` (one of the four flags), or null for another value.
    unsigned char* wordOf(int flag) const;
};

// Writes the first word of the block for `flags` at `firstWord`: the bits
// 0xF0 choose the words, bits 8-11 (eventSubType, initpaintType) are kept
// in the word, other bits are dropped; and records in `*extension` the positions of the
// block's words. The caller has reserved 1 + n words at `firstWord`.
void writeEventExtension(EventExtension* extension, unsigned char* firstWord, int flags);

}  // namespace qvlink::api

#endif
