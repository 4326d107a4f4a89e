#ifndef FOUNDATION_SYSTEM_GUID_H
#define FOUNDATION_SYSTEM_GUID_H

// A 16-byte globally unique identifier, kept in the order of its text form
// "00010203-0405-0607-0809-0a0b0c0d0e0f" (lower-case hexadecimal).

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

namespace qvlink::foundation {

struct Guid {
    unsigned char d_bytes[16];

    // One random GUID of RFC 4122 version 4. Ends the process through the
    // assertion handler when the system has no random bytes to give: a GUID
    // is never made from fixed or stale bytes.
    static void generateRandom(Guid* result);

    // `count` random GUIDs from one request for random bytes.
    static void generateRandom(Guid* results, std::size_t count);

    // The indentation of the level unless it is negative (|spacesPerLevel|
    // x level blanks), the 36-character text, and a newline unless
    // spacesPerLevel is negative. The stream's flags are left as found.
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

    // The bare 36-character text.
    void toString(std::string* result) const;
};

}  // namespace qvlink::foundation

#endif
