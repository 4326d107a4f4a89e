#ifndef TESTING_REFUSINGSTREAMBUF_H
#define TESTING_REFUSINGSTREAMBUF_H

// An output stream buffer that takes the first `limit` characters and
// refuses every one after them, so that writers meet a stream that goes bad
// at a chosen point.

#include <cstddef>
#include <streambuf>
#include <string>

namespace testing_support {

class RefusingStreamBuf : public std::streambuf {
  public:
    explicit RefusingStreamBuf(std::size_t limit)
    : d_limit(limit)
    {
    }

    // What was taken before the refusals.
    const std::string& taken() const { return d_taken; }

  protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()) || d_taken.size() >= d_limit) {
            return traits_type::eof();
        }
        d_taken.push_back(traits_type::to_char_type(c));
        return c;
    }

  private:
    std::size_t d_limit;
    std::string d_taken;
};

}  // namespace testing_support

#endif
