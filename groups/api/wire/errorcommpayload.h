#ifndef GROUPS_API_WIRE_ERRORCOMMPAYLOAD_H
#define GROUPS_API_WIRE_ERRORCOMMPAYLOAD_H

// A read-only view over the payload of an ERRORCOMM message (type 956): the
// service codes and their up or down states that the platform sends.
//
// Payload layout (integers big-endian):
//     0-7    not interpreted
//     8-11   entry count (signed)
//     12..   entries of 16 bytes: 0-3 service code, 4-7 service state
//            (1 up, 0 down), 8-15 not interpreted
// The view yields at most as many entries as the payload holds, whatever
// the count says; a count of 0 or less, or a payload below 12 bytes, gives
// no entries.

#include "foundation/buffers/blob.h"
#include "foundation/memory/allocator.h"

namespace qvlink::api {

class ErrorCommPayload {
  public:
    static constexpr int k_ENTRY_NUM_BYTES = 16;

    // The view over `payload` (whose buffers it shares). The bytes are read
    // in place when the payload lies in one buffer, else from a copy made
    // from `allocator` (the default when null).
    explicit ErrorCommPayload(const foundation::Blob& payload,
                              foundation::Allocator* allocator = nullptr);
    ~ErrorCommPayload();
    ErrorCommPayload(const ErrorCommPayload&) = delete;
    ErrorCommPayload& operator=(const ErrorCommPayload&) = delete;

    // The first entry and one past the last; both null without entries.
    // Callers step by `k_ENTRY_NUM_BYTES`.
    const unsigned char* begin() const { return d_begin; }
    const unsigned char* end() const { return d_end; }

  private:
    void releaseCopy();

    foundation::Allocator* d_allocator_p;
    foundation::Blob d_payload;
    const unsigned char* d_bytes = nullptr;
    unsigned char* d_copy_p = nullptr;  // owned, when the payload spans buffers
    const unsigned char* d_begin = nullptr;
    const unsigned char* d_end = nullptr;
};

}  // namespace qvlink::api

#endif
