#ifndef FOUNDATION_SYSTEM_MD5_H
#define FOUNDATION_SYSTEM_MD5_H

// The MD5 message digest of RFC 1321, fed incrementally.

#include <cstddef>
#include <cstdint>

namespace qvlink::foundation {

class Md5 {
  public:
    Md5();
    Md5(const void* data, std::size_t length);

    void update(const void* data, std::size_t length);

    // Writes the 16-byte digest of everything fed so far and returns the
    // object to its initial state.
    void finishDigest(unsigned char* digest);

  private:
    void reset();
    void transform(const unsigned char* block);

    std::uint32_t d_state[4];
    std::uint64_t d_length;  // bytes fed so far
    unsigned char d_buffer[64];
};

}  // namespace qvlink::foundation

#endif
