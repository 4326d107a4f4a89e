#ifndef GROUPS_API_TYPES_VERSIONBYTES_H
#define GROUPS_API_TYPES_VERSIONBYTES_H

// Four version bytes: a schema version of the metadata service as four
// unsigned bytes, part 0 first and most significant, written and read as
// four decimal numbers joined by full stops ("1.0.5.17").

#include <cstdint>
#include <ostream>

namespace qvlink::api {
namespace metadata {

// Fills the four bytes at `out` from a dotted text. The text is split at
// full stops (a run of them separates like one; leading and trailing ones
// are ignored); each of the first four parts, after leading white space and
// comments, must begin with a decimal number (an optional sign, then the
// longest run of digits that fits a signed 32-bit integer), whose low 8
// bits become the byte; later characters of a part and parts after the
// fourth are ignored, and missing parts give 0. Returns 0; -1 when `out` or
// `text` is null; -2 when the text holds no part; -(3 + i) when part i does
// not begin with a number. On failure `out` is left unchanged.
int parseVersionBytes(std::uint8_t* out, const char* text);

// Writes the four bytes at `bytes` as unsigned decimal numbers joined by
// "." and returns the stream.
std::ostream& printVersionBytes(std::ostream& stream, const std::uint8_t* bytes);

}  // namespace metadata
}  // namespace qvlink::api

#endif
