#ifndef SRC_COMMON_REQUESTGUID_H
#define SRC_COMMON_REQUESTGUID_H

// The identifier of a request: the 16 bytes of a GUID with their text form
// ("00010203-0405-0607-0809-0a0b0c0d0e0f", lower-case hexadecimal), made
// once when the identifier is made. Identifiers compare by their bytes;
// printing writes the text.

#include <ostream>
#include <string_view>

namespace qvlink {

class RequestGuid {
  public:
    static constexpr int k_NUM_BYTES = 16;
    static constexpr int k_TEXT_LENGTH = 36;

    // A fresh random (version 4) GUID.
    RequestGuid();

    // The GUID of the 16 bytes at `bytes`.
    explicit RequestGuid(const unsigned char* bytes);

    const unsigned char* bytes() const { return d_bytes; }
    std::string_view text() const { return std::string_view(d_text, k_TEXT_LENGTH); }

    // Writes the text.
    std::ostream& print(std::ostream& stream) const;

  private:
    void makeText();

    unsigned char d_bytes[k_NUM_BYTES];
    char d_text[k_TEXT_LENGTH + 1];
};

bool operator==(const RequestGuid& lhs, const RequestGuid& rhs);

inline bool operator!=(const RequestGuid& lhs, const RequestGuid& rhs)
{
    return !(lhs == rhs);
}

inline std::ostream& operator<<(std::ostream& stream, const RequestGuid& guid)
{
    return guid.print(stream);
}

}  // namespace qvlink

#endif
