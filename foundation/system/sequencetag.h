#ifndef FOUNDATION_SYSTEM_SEQUENCETAG_H
#define FOUNDATION_SYSTEM_SEQUENCETAG_H

// The 8-byte sequence-and-random tags attached to identities and
// authorization requests.

namespace qvlink::foundation {

// Bytes 0-3: a process-wide sequence number (0 for the first tag of the
// process), big-endian. Bytes 4-7: a pseudo-random value of 15 bits (0 to
// 32,767), big-endian, so bytes 4 and 5 are 0. The pseudo-random generator
// is seeded once per process with the current time in seconds.
void makeSequenceRandomTag(unsigned char* tag);

}  // namespace qvlink::foundation

#endif
