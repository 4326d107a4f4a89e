#ifndef GROUPS_API_WIRE_FRAMEDMESSAGE_H
#define GROUPS_API_WIRE_FRAMEDMESSAGE_H

// Framed bytes in and out of buffers: one message (prolog, payload and
// payload padding) written into a pooled buffer chain, and a payload of
// length-prefixed records cut into one blob per record.
//
// Length-prefixed record (integers big-endian):
//     0-3          data length L (unsigned)
//     8-11         record kind
//     40 .. 40+L-1 the record's data
// (the other bytes of the 40-byte head are not read). Records follow each
// other without padding.

#include <memory>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/memory/allocator.h"
#include "groups/api/wire/messageprolog.h"

namespace qvlink::api {

using BlobVector = std::vector<foundation::Blob, foundation::StlAllocator<foundation::Blob>>;

// Appends to `chain` the prolog's image, then, when `payload` is not null
// and `payloadNumBytes` is positive, the payload and as many zero bytes as
// the prolog's payload padding says. The chain's length ends at the last
// byte written. Returns 0.
int writeFramedMessage(foundation::PooledBufferChain* chain, const MessageProlog& prolog,
                       const void* payload, int payloadNumBytes);

// One blob per record of `payload`, each sharing the payload's buffers; the
// vector uses `allocator` (the default when null). A record is the last one
// when its 40 + L bytes reach the payload's end or beyond (a huge L cannot
// wrap); it then keeps the bytes that are there, so a short record may lack
// part of its head or data. L = 0 gives a 40-byte record.
BlobVector splitRecords(const foundation::Blob& payload, foundation::Allocator* allocator = nullptr);

// Makes `target` share the record's bytes from byte 40 to its end; a record
// of 40 bytes or fewer gives an empty target.
void recordData(foundation::Blob* target, const foundation::Blob& record);

// The record kind: `readWordAt(record, 8)`.
int recordKind(const foundation::Blob& record);

// The big-endian 32-bit word at byte `offset` of the blob's data, read
// across buffer boundaries; bytes past the data (a short record) read as 0.
int readWordAt(const foundation::Blob& blob, int offset);

}  // namespace qvlink::api

#endif
