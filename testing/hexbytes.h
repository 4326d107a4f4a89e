#ifndef TESTING_HEXBYTES_H
#define TESTING_HEXBYTES_H

// Bytes written as hexadecimal text in tests and in what judges print.

#include <stdexcept>
#include <string>
#include <string_view>

namespace testing_support {

// The bytes of `hex`: pairs of hexadecimal digits (either case), with
// blanks (spaces, tabs, line ends) allowed anywhere between digits. Throws
// `std::invalid_argument` naming the offending character and its position
// for anything else, and for an odd number of digits.
inline std::string bytesFromHex(std::string_view hex)
{
    const auto digitValue = [](char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::string bytes;
    int high = -1;  // the first digit of a pair, while the second is awaited
    for (std::size_t i = 0; i < hex.size(); ++i) {
        const char c = hex[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            continue;
        }
        const int value = digitValue(c);
        if (value < 0) {
            throw std::invalid_argument("bytesFromHex: '" + std::string(1, c) + "' at position " +
                                        std::to_string(i) + " is not a hexadecimal digit");
        }
        if (high < 0) {
            high = value;
        }
        else {
            bytes.push_back(static_cast<char>(high * 16 + value));
            high = -1;
        }
    }
    if (high >= 0) {
        throw std::invalid_argument("bytesFromHex: an odd number of hexadecimal digits in \"" +
                                    std::string(hex) + "\"");
    }
    return bytes;
}

// `bytes` as pairs of lower-case hexadecimal digits, without separators.
inline std::string hexFromBytes(std::string_view bytes)
{
    static const char k_DIGITS[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        hex += k_DIGITS[byte >> 4];
        hex += k_DIGITS[byte & 15];
    }
    return hex;
}

}  // namespace testing_support

#endif
