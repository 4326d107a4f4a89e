#ifndef FOUNDATION_SYSTEM_PATHUTIL_H
#define FOUNDATION_SYSTEM_PATHUTIL_H

// Path text: roots, last segments and appending. The separator is "/"; the
// root of a path is its leading separators (empty for a relative path).

#include <string>

namespace qvlink::foundation {

struct PathUtil {
    // The number of leading characters that form the root of `path`;
    // `length` -1 means the path is null-terminated.
    static int rootLength(const char* path, int length = -1);

    // True when `path`, ignoring trailing separators, is longer than its
    // root (`rootEnd` -1 computes the root).
    static bool hasLastSegment(const std::string& path, int rootEnd = -1);

    // Appends `component` (`componentLength` -1 for a null-terminated one)
    // to `path` behind a separator when `path` has a last segment, directly
    // when the root is empty or ends in a separator. An empty component
    // changes nothing.
    static void appendSegment(std::string* path, const char* component, int componentLength = -1,
                              int rootEnd = -1);
};

}  // namespace qvlink::foundation

#endif
