/*
 * Scans the text once from left to right and returns a pointer into the caller's own string, so
 * the result lives only as long as that string.
 */
#include "src/qvlink_topicstringutil.h"

namespace qvlink {

const char* TopicStringUtil::findTopicPart(const char* text)
{
    if (text[0] != '/' || text[1] != '/') {
        return nullptr;
    }
    if (text[2] == '\0' || text[2] == '/') {
        return nullptr;  // no namespace
    }
    // Index 2 is already known to hold a namespace byte. For "//a/b/c", `slash` stops at index 3
    // and `topic` at index 5, giving "/c".
    const char* slash = text + 3;
    while (*slash != '/') {
        if (*slash == '\0') {
            return nullptr;
        }
        ++slash;
    }
    if (slash[1] == '\0' || slash[1] == '/') {
        return nullptr;  // no service name
    }
    const char* topic = slash + 2;
    while (*topic != '/') {
        if (*topic == '\0') {
            return nullptr;
        }
        ++topic;
    }
    return topic;
}

}  // namespace qvlink
