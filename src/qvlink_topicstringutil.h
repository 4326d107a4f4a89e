#ifndef SRC_QVLINK_TOPICSTRINGUTIL_H
#define SRC_QVLINK_TOPICSTRINGUTIL_H

// Taking topic strings apart. A topic string names a topic of a service:
// "//" namespace "/" service "/" topic. It is well-formed when it starts
// with "//", the namespace and the service name each have at least one
// byte and neither holds a "/", and both are followed by "/"; the topic
// part after the third "/" may be empty and may hold further "/" bytes.
// Bytes are compared as they are (case matters); no other byte is checked.

namespace qvlink {

struct TopicStringUtil {
    // The "/" that begins the topic part of `text` (the third "/"), or null
    // when `text` is not well-formed. `text` must not be null.
    static const char* findTopicPart(const char* text);
};

}  // namespace qvlink

#endif
