#ifndef SRC_COMMON_LABELUTIL_H
#define SRC_COMMON_LABELUTIL_H

// Reading a request label: the feature-usage text that a request carries
// to the platform.
//
// A label is split into lines at each line feed (the text after the last
// one is a line too). A line that begins with "FeatureUsage//" (byte-wise,
// case-sensitive) and has more after it gives a value: the rest of the
// line, taken as it is (a carriage return before the line feed stays in
// it). The feature-usage text is the values joined by '&' in label order;
// a value that itself holds '&' would be ambiguous there, so it is dropped
// with a WARN under "qvlink.LabelUtil". Empty text means no feature usage.

#include <string>
#include <string_view>

namespace qvlink {

struct LabelUtil {
    // Replaces `*out` with the feature-usage text of `label`.
    static void getFeatureUsage(std::string* out, std::string_view label);
};

}  // namespace qvlink

#endif
