#include "groups/api/wire/sessioninfoutil.h"

#include <cstdint>
#include <limits>

#include "foundation/logging/log.h"
#include "foundation/memory/sequentialallocator.h"
#include "foundation/socket/ipv4address.h"
#include "foundation/system/textutil.h"

namespace qvlink::api {

namespace {

// The size of the scratch arena of one parse.
constexpr int k_SCRATCH_SIZE = 1024;

bool isNameCharacter(char c)
{
    return c != '\0' && c != '\t' && c != '\n' && c != '\r' && c != ' ' && c != '(' && c != ':';
}

// A character stream over a zero-terminated text that counts what it
// consumed.
class FeatureReader {
  public:
    explicit FeatureReader(const char* text)
    : d_cursor_p(text)
    {
    }

    // The next character, '\0' at the end of the text.
    char peek() const { return *d_cursor_p; }

    // Consumes the next character, which must not be the end.
    char get()
    {
        ++d_consumed;
        return *d_cursor_p++;
    }

    int consumed() const { return d_consumed; }
    bool pastLimit() const { return d_consumed > SessionInfoUtil::k_MAX_CONSUMED; }

  private:
    const char* d_cursor_p;
    int d_consumed = 0;
};

// Reads a name (at least one name character) followed by optional blanks
// and the colon. False when the parse must stop.
bool readName(String* name, FeatureReader* reader)
{
    name->clear();
    while (isNameCharacter(reader->peek())) {
        name->push_back(reader->get());
        if (reader->pastLimit()) {
            return false;
        }
    }
    while (reader->peek() == ' ' || reader->peek() == '\t') {
        reader->get();
    }
    if (reader->peek() != ':') {
        return false;
    }
    reader->get();
    return true;
}

// Reads a value with its continuation lines; the final CR LF is consumed
// and not stored. False when the text ends before CR LF or the limit is
// passed: the field is dropped and the parse stops.
bool readValue(String* value, FeatureReader* reader)
{
    value->clear();
    for (;;) {
        // One line, up to CR LF.
        for (;;) {
            if (reader->peek() == '\0') {
                return false;
            }
            const char c = reader->get();
            if (reader->pastLimit()) {
                return false;
            }
            if (c == '\r' && reader->peek() == '\n') {
                reader->get();
                if (reader->pastLimit()) {
                    return false;
                }
                break;
            }
            value->push_back(c);
        }
        if (reader->peek() != ' ' && reader->peek() != '\t') {
            return true;
        }
        value->append("\r\n");
    }
}

// The value without white space at its end, then at its start.
void trim(String* value)
{
    std::size_t end = value->size();
    while (end > 0 && foundation::isWhitespace((*value)[end - 1])) {
        --end;
    }
    std::size_t begin = 0;
    while (begin < end && foundation::isWhitespace((*value)[begin])) {
        ++begin;
    }
    value->erase(end);
    value->erase(0, begin);
}

// Sets the reported peer address from "<dotted address>:<port>" (no colon:
// port 0) when the address is valid and the port is not negative.
void applyHostIpPort(SessionInfo* sessionInfo, const String& value, foundation::Allocator* scratch)
{
    const std::size_t colon = value.find(':');
    const String address(value.data(), colon == String::npos ? value.size() : colon, scratch);
    std::int64_t port = 0;
    if (colon != String::npos) {
        const char* begin = value.data() + colon + 1;
        const char* end = value.data() + value.size();
        std::int64_t parsed = 0;
        if (foundation::parseInt64(&parsed, nullptr, begin, end) == 0) {
            port = parsed;
        }
    }
    std::uint32_t networkAddress = 0;
    if (foundation::IPv4Address::parseIpAddress(&networkAddress, address.c_str()) != 0 ||
        port < 0) {
        return;
    }
    sessionInfo->reportedPeerAddress().makeValue(
        foundation::IPv4Address(networkAddress, static_cast<std::uint16_t>(port)));
}

// Fills the dedicated field of a name with a meaning of its own.
void applySpecialName(SessionInfo* sessionInfo, const String& name, const String& value,
                      foundation::Allocator* scratch)
{
    if (foundation::areEqualCaseless("InstanceHandleNotification", name.data(), name.size())) {
        if (foundation::areEqualCaseless("True", value.data(), value.size())) {
            sessionInfo->instanceHandleNotification() = true;
        }
    }
    else if (foundation::areEqualCaseless("HOSTNAME", name.data(), name.size())) {
        sessionInfo->reportedHostName().makeValue(value);
    }
    else if (foundation::areEqualCaseless("TASKNAME", name.data(), name.size())) {
        sessionInfo->reportedTaskName().makeValue(value);
    }
    else if (foundation::areEqualCaseless("HOSTIPPORT", name.data(), name.size())) {
        applyHostIpPort(sessionInfo, value, scratch);
    }
}

}  // namespace

int SessionInfoUtil::addFeatures(SessionInfo* sessionInfo, const char* text, int length,
                                 foundation::Allocator* allocator)
{
    QV_LOG_SET_CATEGORY("SessionInfoUtil::addFeatures");
    if (!sessionInfo || !text || length < 1) {
        return 0;
    }
    char arena[k_SCRATCH_SIZE];
    foundation::BufferedSequentialAllocator scratch(arena, sizeof arena, allocator);
    String name(&scratch);
    String value(&scratch);
    FeatureReader reader(text);
    int count = 0;
    while (reader.consumed() < length) {
        const char first = reader.peek();
        if (first == '\r') {
            // An empty line ends the text; a lone CR is malformed. Either
            // way the parse stops.
            break;
        }
        if (!isNameCharacter(first) || !readName(&name, &reader)) {
            break;
        }
        if (reader.peek() == '\0' || !readValue(&value, &reader)) {
            break;
        }
        QV_LOG_TRACE << "addFeature(" << name << ", " << value << ")";
        if (value.empty()) {
            QV_LOG_ERROR << "ValueLength is zero for name " << name;
            continue;
        }
        trim(&value);
        applySpecialName(sessionInfo, name, value, &scratch);
        sessionInfo->addFeature(name, value);
        ++count;
    }
    return count;
}

}  // namespace qvlink::api
