#ifndef SRC_COMMON_CONNECTIONCONTEXT_H
#define SRC_COMMON_CONNECTIONCONTEXT_H

// One use of a platform connection: the platform id and the context number,
// with the description text "[" <platform id> "/" <number> "]" (both signed
// decimal) made when the context is made. Contexts are values, copied into
// callbacks; they compare by platform id and number only and order by
// platform id first; printing writes the description.
//
// Two process-wide contexts: the default context (-1, 0), meaning the
// session's default connection, and the invalid context (-2, 0), meaning no
// connection.

#include <cstddef>
#include <ostream>
#include <string_view>

namespace qvlink {

class ConnectionContext {
  public:
    // Room for "[-2147483648/-2147483648]" and a terminating null.
    static constexpr std::size_t k_MAX_DESCRIPTION = 26;

    ConnectionContext(int platformId, int number) noexcept;

    // The default context (-1, 0) and the invalid context (-2, 0).
    static const ConnectionContext& defaultContext();
    static const ConnectionContext& invalidContext();

    int platformId() const { return d_platformId; }
    int number() const { return d_number; }

    // The description text.
    std::string_view description() const { return std::string_view(d_description, d_length); }

    // Writes the description.
    std::ostream& print(std::ostream& stream) const;

    // Writes the description; the level and the spaces per level of the
    // printers of other values are accepted and play no part.
    std::ostream& print(std::ostream& stream, int level, int spacesPerLevel) const;

  private:
    int d_platformId;
    int d_number;
    char d_description[k_MAX_DESCRIPTION];
    unsigned char d_length;
};

inline bool operator==(const ConnectionContext& lhs, const ConnectionContext& rhs)
{
    return lhs.platformId() == rhs.platformId() && lhs.number() == rhs.number();
}

inline bool operator!=(const ConnectionContext& lhs, const ConnectionContext& rhs)
{
    return !(lhs == rhs);
}

inline bool operator<(const ConnectionContext& lhs, const ConnectionContext& rhs)
{
    return lhs.platformId() < rhs.platformId() ||
           (lhs.platformId() == rhs.platformId() && lhs.number() < rhs.number());
}

inline std::ostream& operator<<(std::ostream& stream, const ConnectionContext& context)
{
    return context.print(stream);
}

}  // namespace qvlink

#endif
