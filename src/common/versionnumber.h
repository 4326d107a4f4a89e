#ifndef SRC_COMMON_VERSIONNUMBER_H
#define SRC_COMMON_VERSIONNUMBER_H

// The version of a service's schema: four unsigned bytes a.b.c.d, read as
// one big-endian unsigned 32-bit number (a * 2^24 + b * 2^16 + c * 2^8 + d)
// when two versions are compared, and written as four decimal numbers
// joined by full stops ("1.0.5.17").

#include <compare>
#include <cstdint>
#include <ostream>
#include <string>

namespace qvlink {

class VersionNumber {
  public:
    static constexpr int k_NUM_PARTS = 4;

    // 0.0.0.0.
    VersionNumber() = default;

    VersionNumber(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
    : d_parts{a, b, c, d}
    {
    }

    // Part `index` (0 to 3, 0 most significant).
    std::uint8_t part(int index) const { return d_parts[index]; }

    // The four parts, most significant first.
    const std::uint8_t* parts() const { return d_parts; }

    // The version as one big-endian unsigned 32-bit number.
    std::uint32_t value() const
    {
        return std::uint32_t(d_parts[0]) << 24 | std::uint32_t(d_parts[1]) << 16 |
               std::uint32_t(d_parts[2]) << 8 | std::uint32_t(d_parts[3]);
    }

    // "a.b.c.d".
    std::string toString() const;

    // Writes "a.b.c.d" and returns the stream.
    std::ostream& print(std::ostream& stream) const;

    friend bool operator==(const VersionNumber& lhs, const VersionNumber& rhs)
    {
        return lhs.value() == rhs.value();
    }
    friend std::strong_ordering operator<=>(const VersionNumber& lhs, const VersionNumber& rhs)
    {
        return lhs.value() <=> rhs.value();
    }

  private:
    std::uint8_t d_parts[k_NUM_PARTS] = {0, 0, 0, 0};
};

inline std::ostream& operator<<(std::ostream& stream, const VersionNumber& version)
{
    return version.print(stream);
}

// Fills `*version` from a dotted text: split at full stops into at most
// four parts (more are ignored), each read as a signed 32-bit decimal
// number after leading white space, of which the byte takes the low eight
// bits; missing parts are 0. Returns 0; -1 when `version` or `text` is
// null; -2 for a text without any part (such as ""); -(3 + i) when part i
// does not begin with a number. On failure `*version` is unchanged.
int parseVersionNumber(VersionNumber* version, const char* text);

}  // namespace qvlink

#endif
