/*
 * Treats a path as plain text with "/" as separator and does not ask the file system anything.
 * Appending first finds the root, then checks for text behind it, and from both decides whether a
 * separator goes in before the new component. A negative length or root end asks for it to be
 * computed.
 */
#include "foundation/system/pathutil.h"

#include <cstring>

namespace qvlink::foundation {

namespace {

constexpr char k_SEPARATOR = '/';

}  // namespace

int PathUtil::rootLength(const char* path, int length)
{
    if (!path) {
        return 0;
    }
    const std::size_t n = length < 0 ? std::strlen(path) : std::size_t(length);
    std::size_t root = 0;
    while (root < n && path[root] == k_SEPARATOR) {
        ++root;
    }
    return int(root);
}

bool PathUtil::hasLastSegment(const std::string& path, int rootEnd)
{
    const std::size_t root = std::size_t(
        rootEnd < 0 ? rootLength(path.c_str(), int(path.size())) : rootEnd);
    std::size_t end = path.size();
    // The scan stops at the root, so "//" has no last segment while "/a/" does.
    while (end > root && path[end - 1] == k_SEPARATOR) {
        --end;
    }
    return end > root;
}

void PathUtil::appendSegment(std::string* path, const char* component, int componentLength,
                             int rootEnd)
{
    const std::size_t n = !component ? 0
                                     : (componentLength < 0 ? std::strlen(component)
                                                            : std::size_t(componentLength));
    if (n == 0) {
        return;
    }
    const int root = rootEnd < 0 ? rootLength(path->c_str(), int(path->size())) : rootEnd;
    if (hasLastSegment(*path, root)) {
        path->push_back(k_SEPARATOR);
    }
    else if (root > 0 && (*path)[std::size_t(root) - 1] != k_SEPARATOR) {
        // Reached only with a root end given by the caller, since a computed root ends in "/":
        // "c:" with root end 2 and "x" becomes "c:/x".
        path->push_back(k_SEPARATOR);
    }
    path->append(component, n);
}

}  // namespace qvlink::foundation
