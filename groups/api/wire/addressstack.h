#ifndef GROUPS_API_WIRE_ADDRESSSTACK_H
#define GROUPS_API_WIRE_ADDRESSSTACK_H

// `AddressStack`: the value of the prolog's source and destination address
// options (5 and 6), a packed sequence of typed address elements. A sender
// pushes its own element in front; a receiver pops the front element. The
// stack knows nothing of the prolog: the caller passes the bytes in use
// (`bytes`, `used`) to `MessageProlog::addOption`, or builds a stack from an
// option's value.
//
// One element on the wire (integers big-endian):
//     bytes 0-1  length in 4-byte words, this header and the padded value
//     bytes 2-3  type
//     bytes 4..  value, then zero bytes up to the next multiple of 4
//
// The bytes in use are always the last `used` bytes of the buffer, so the
// front element starts at capacity - used. Pushing into a full buffer grows
// it by exactly the new element's size.
//
// A stack belongs to one thread at a time.

#include <cstdint>

#include "foundation/memory/allocator.h"

namespace qvlink::api {

// The argument of `push` and the result of `pop`: for a push, `length` is
// the value's own length in bytes; from a pop, it is the length of the
// padded value area and `data` points into the stack's buffer, valid until
// the stack is changed or destroyed.
struct AddressElement {
    std::uint16_t type = 0;
    int length = 0;
    const unsigned char* data = nullptr;
};

class AddressStack {
  public:
    static constexpr int k_INITIAL_CAPACITY = 128;

    // Empty, with a 128-byte buffer. A null allocator means the default.
    explicit AddressStack(foundation::Allocator* allocator = nullptr);

    // Holds a copy of the `length` bytes at `bytes` (an option's value),
    // with 128 bytes of room in front.
    AddressStack(const void* bytes, int length, foundation::Allocator* allocator = nullptr);

    ~AddressStack();
    AddressStack(const AddressStack&) = delete;
    AddressStack& operator=(const AddressStack&) = delete;

    // Puts `element` in front of every element held. A negative length or a
    // value that would not fit the 16-bit word count is refused: -1, no
    // change; else 0.
    int push(const AddressElement& element);

    // Takes the front element into `*element` and removes it: 0. -1, with
    // the stack unchanged, when the stack is empty, `element` is null, or
    // the front element's length field is 0 or claims more bytes than are
    // in use.
    int pop(AddressElement* element);

    // The bytes in use, front element first: the option value to send.
    const unsigned char* bytes() const { return d_buffer_p + (d_capacity - d_used); }
    int used() const { return d_used; }
    int capacity() const { return d_capacity; }

  private:
    foundation::Allocator* d_allocator_p;
    int d_capacity;
    int d_used;
    unsigned char* d_buffer_p;
};

}  // namespace qvlink::api

#endif
