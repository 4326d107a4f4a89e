/*
 * Connects the leased-line code to a session and works out which configuration host comes first.
 * Requests and results pass straight through, except that the optional request id changes from a
 * pointer to a nullable value. The host setting is checked entry by entry, and the accepted list
 * is rotated by an index derived from the given nanoseconds.
 */
#include "src/leasedline/qlxsessionimpl.h"

#include <algorithm>
#include <string_view>

#include "src/common/errorutil.h"
#include "src/session/sessionimpl.h"

namespace qvlink {

namespace {

// Four decimal numbers of 1 to 3 digits, each at most 255, joined by dots.
bool isDottedIpv4(std::string_view text)
{
    int parts = 0;
    std::size_t position = 0;
    while (true) {
        std::size_t digits = 0;
        int value = 0;
        // Reading stops after four digits, so the value stays at 9999 or less and cannot overflow,
        // yet a number that is too long is still noticed and refused below.
        while (position < text.size() && text[position] >= '0' && text[position] <= '9' &&
               digits < 4) {
            value = value * 10 + (text[position] - '0');
            ++position;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) {
            return false;
        }
        ++parts;
        if (position == text.size()) {
            return parts == 4;
        }
        if (text[position] != '.' || parts == 4) {
            return false;
        }
        ++position;
    }
}

}  // namespace

int QlxSessionImpl::start()
{
    return d_session_p->start(false);
}

int QlxSessionImpl::sendRequest(api::MessageProlog* prolog, const foundation::Blob& payload,
                                const CorrelationId& correlationId,
                                const QlxResponseCallback& callback,
                                const foundation::TimeInterval& timeout)
{
    // The closure owns its copy of the callback, so a result that arrives after this call has
    // returned does not depend on the caller's reference.
    const QlxResponseCallback forward = callback;
    return d_session_p->sendRawRequest(
        *prolog, payload, correlationId,
        [forward](RequestResult::Type type, const api::MessageProlog& responseProlog,
                  const foundation::Blob& responsePayload, const RequestGuid* requestId) {
            foundation::NullableValue<RequestGuid> id;
            if (requestId != nullptr) {
                id.makeValue(*requestId);
            }
            forward(type, responseProlog, responsePayload, id);
        },
        timeout);
}

std::size_t QlxHosts::rotationIndex(std::uint32_t nanoseconds, std::size_t count)
{
    // Unsigned arithmetic wraps, so the subtraction is well defined. For nanoseconds 1 the shift
    // gives 49606, the mask leaves 16838, and with 3 hosts the index is 2. A count of 0 is handled
    // apart to avoid a division by zero.
    const std::uint32_t k = ((12345u - nanoseconds * 1043968403u) >> 16) & 0x7FFFu;
    return count == 0 ? 0 : k % count;
}

int QlxHosts::configurationHosts(std::vector<std::string>* hosts, const char* setting,
                                 std::uint32_t nanoseconds)
{
    constexpr int k_INTERNAL = 6;  // QVLINK_ERROR_INTERNAL_ERROR
    std::vector<std::string> result;
    const std::string_view text = setting ? setting : "";
    if (text.empty()) {
        return ErrorUtil::setError(k_INTERNAL,
                                   "No configuration hosts: set QVLINK_QLX_CONFIG_HOSTS");
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string_view entry =
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                               : comma - start);
        // Entries are not trimmed: a space after a comma, or a trailing comma that leaves an empty
        // entry, rejects the whole setting. The output stays untouched then, because entries are
        // gathered in a local list.
        if (!isDottedIpv4(entry)) {
            const std::string message =
                "Invalid configuration host in QVLINK_QLX_CONFIG_HOSTS: '" + std::string(entry) +
                "'";
            return ErrorUtil::setError(k_INTERNAL, message.c_str());
        }
        result.emplace_back(entry);
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    // At least one entry was accepted by now, so the index lies within the list. With hosts a, b,
    // c and index 2 the order becomes c, a, b.
    const std::size_t first = rotationIndex(nanoseconds, result.size());
    std::rotate(result.begin(), result.begin() + static_cast<std::ptrdiff_t>(first),
                result.end());
    *hosts = std::move(result);
    return 0;
}

}  // namespace qvlink
