#ifndef TESTING_ONEBYTESTREAMBUF_H
#define TESTING_ONEBYTESTREAMBUF_H

// An input stream buffer over the caller's bytes that hands out at most one
// byte per read, so that readers meet every chunk boundary. It cannot seek.

#include <cstddef>
#include <streambuf>

namespace testing_support {

class OneByteStreamBuf : public std::streambuf {
  public:
    // The bytes must outlive the buffer.
    OneByteStreamBuf(const char* data, std::size_t size)
    : d_data(data)
    , d_size(size)
    {
    }

  protected:
    std::streamsize xsgetn(char* out, std::streamsize count) override
    {
        if (count <= 0 || d_position >= d_size) {
            return 0;
        }
        *out = d_data[d_position++];
        return 1;
    }
    int_type underflow() override
    {
        return d_position < d_size ? traits_type::to_int_type(d_data[d_position])
                                   : traits_type::eof();
    }
    int_type uflow() override
    {
        return d_position < d_size ? traits_type::to_int_type(d_data[d_position++])
                                   : traits_type::eof();
    }

  private:
    const char* d_data;
    std::size_t d_size;
    std::size_t d_position = 0;
};

}  // namespace testing_support

#endif
