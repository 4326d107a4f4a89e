#ifndef SRC_SUBSCRIPTIONS_TOPICSTRINGUTIL_H
#define SRC_SUBSCRIPTIONS_TOPICSTRINGUTIL_H

// Taking topic strings apart. A topic string names a topic of a service:
// "//" namespace "/" service "/" topic. It is well-formed when it starts
// with "//", the namespace and the service name each have at least one
// byte and neither holds a "/", and both are followed by "/"; the topic
// part after the third "/" may be empty and may hold further "/" bytes.
// Bytes are compared as they are (case matters); no other byte is checked.
//
// The service part is everything before the third "/" ("//ns/svc"); the
// topic part everything after it; the query runs from the first "?" of the
// text (wherever it stands) to the end.
//
// A topic-string object (`TopicString`) is a shared reference to an
// immutable text. The functions keep no state. Those that need a
// well-formed text give an empty text (or the object unchanged) for one
// that is not, rather than read past its end.

#include <memory>
#include <string>
#include <string_view>

namespace qvlink {

struct TopicStringUtil {
    using TopicString = std::shared_ptr<const std::string>;

    // A new topic-string object holding `text`.
    static TopicString make(std::string_view text);

    // The "/" that begins the topic part of `text` (the third "/"), or null
    // when `text` is not well-formed. `text` must not be null.
    static const char* findTopicPart(const char* text);

    // True when `text` (not null) is well-formed and its topic part is not
    // empty.
    static bool hasTopic(const char* text);

    // The topic part without its leading "/", query included ("t?opt=1"
    // of "//ns/svc/t?opt=1").
    static std::string topic(const char* text);
    static std::string topic(const TopicString& topicString);

    // The service part ("//ns/svc").
    static std::string serviceNameOf(const char* text);
    static std::string serviceName(const TopicString& topicString);

    // A new object with the text before the first "?" when there is one;
    // otherwise another reference to `topicString`.
    static TopicString stripQuery(const TopicString& topicString);

    // A new object: `serviceName` followed by the topic part with its
    // leading "/" ("//NS/SVC" and "//ns/svc/t" give "//NS/SVC/t").
    static TopicString withServiceName(const TopicString& topicString,
                                       std::string_view serviceName);

    // True when the text is well-formed and its topic part, with its
    // leading "/", begins with "/KVR:CONTROL/TOPICLIST" or
    // "/KVRCONTROL/TOPICLIST" (anything may follow).
    static bool isControlTopicList(const TopicString& topicString);

    // True when the text is well-formed and its topic part begins with
    // "KVR:".
    static bool isReservedTopic(const TopicString& topicString);
};

}  // namespace qvlink

#endif
