/*
 * Finds the third "/" of a topic string in one forward scan and derives the other answers from
 * that position: the service part lies before it, the topic part begins at it. The functions
 * taking a `TopicString` check for null first and then work on its C string, so a NUL inside the
 * text would end it there. Removing the query is the exception: it searches the whole text without
 * checking its form.
 */
#include "src/subscriptions/topicstringutil.h"

#include <optional>
#include <utility>

namespace qvlink {

const char* TopicStringUtil::findTopicPart(const char* text)
{
    // `text[1]` is read only when `text[0]` is "/", so an empty text is not read past its
    // terminator.
    if (text[0] != '/' || text[1] != '/') {
        return nullptr;
    }
    if (text[2] == '\0' || text[2] == '/') {
        return nullptr;  // no namespace
    }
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
    // `slash[1]` is known not to be the terminator, so `slash + 2` is at most the terminator
    // itself. For "//ns/svc/t" the slash is at 4, the scan starts at 6 and stops at 8.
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

namespace qvlink {
namespace topicStringUtil {
namespace {

constexpr std::string_view k_CONTROL_TOPIC_LIST = "/KVR:CONTROL/TOPICLIST";
constexpr std::string_view k_CONTROL_TOPIC_LIST_OLD = "/KVRCONTROL/TOPICLIST";
constexpr std::string_view k_RESERVED_PREFIX = "KVR:";

// The topic part of `text` with its leading "/", or none when `text` is
// not well-formed.
std::optional<std::string_view> topicPartOf(const char* text)
{
    const char* slash = TopicStringUtil::findTopicPart(text);
    if (!slash) {
        return std::nullopt;
    }
    return std::string_view(slash);
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    // `substr` clamps the length, so a text shorter than the prefix compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace
}  // namespace topicStringUtil

TopicStringUtil::TopicString TopicStringUtil::make(std::string_view text)
{
    return std::make_shared<const std::string>(text);
}

bool TopicStringUtil::hasTopic(const char* text)
{
    const char* slash = findTopicPart(text);
    return slash && slash[1] != '\0';
}

std::string TopicStringUtil::topic(const char* text)
{
    const std::optional<std::string_view> part = topicStringUtil::topicPartOf(text);
    // A part that was found holds at least its "/", so `substr(1)` stays in range and gives an
    // empty topic for "//ns/svc/".
    return part ? std::string(part->substr(1)) : std::string();
}

std::string TopicStringUtil::topic(const TopicString& topicString)
{
    return topicString ? topic(topicString->c_str()) : std::string();
}

std::string TopicStringUtil::serviceNameOf(const char* text)
{
    const char* slash = findTopicPart(text);
    return slash ? std::string(text, slash) : std::string();
}

std::string TopicStringUtil::serviceName(const TopicString& topicString)
{
    return topicString ? serviceNameOf(topicString->c_str()) : std::string();
}

TopicStringUtil::TopicString TopicStringUtil::stripQuery(const TopicString& topicString)
{
    if (!topicString) {
        return topicString;
    }
    const std::size_t query = topicString->find('?');
    if (query == std::string::npos) {
        return topicString;
    }
    // "//ns/svc/t?opt=1" gives "//ns/svc/t". A "?" in the service part cuts there too:
    // "//ns/s?x/t" gives "//ns/s".
    return make(std::string_view(*topicString).substr(0, query));
}

TopicStringUtil::TopicString TopicStringUtil::withServiceName(const TopicString& topicString,
                                                              std::string_view serviceName)
{
    if (!topicString) {
        return topicString;
    }
    const std::optional<std::string_view> part = topicStringUtil::topicPartOf(topicString->c_str());
    if (!part) {
        return topicString;
    }
    std::string text;
    text.reserve(serviceName.size() + part->size());
    // `serviceName` is joined on as given, without a check of its form.
    text.append(serviceName).append(*part);
    return std::make_shared<const std::string>(std::move(text));
}

bool TopicStringUtil::isControlTopicList(const TopicString& topicString)
{
    if (!topicString) {
        return false;
    }
    const std::optional<std::string_view> part = topicStringUtil::topicPartOf(topicString->c_str());
    return part && (topicStringUtil::startsWith(*part, topicStringUtil::k_CONTROL_TOPIC_LIST) ||
                    topicStringUtil::startsWith(*part, topicStringUtil::k_CONTROL_TOPIC_LIST_OLD));
}

bool TopicStringUtil::isReservedTopic(const TopicString& topicString)
{
    if (!topicString) {
        return false;
    }
    const std::optional<std::string_view> part = topicStringUtil::topicPartOf(topicString->c_str());
    // The prefix constant has no leading "/", so that byte is skipped first.
    // "KVR:CONTROL/TOPICLIST" is therefore reserved as well as a control topic, while
    // "KVRCONTROL/TOPICLIST" is not reserved, its fourth byte being "C" and not ":".
    return part && topicStringUtil::startsWith(part->substr(1), topicStringUtil::k_RESERVED_PREFIX);
}

}  // namespace qvlink
