// The exported functions of messages: type, service, correlation ids,
// elements, private data, fragment and recap types, request id, receive
// time and print. A message handle is the address of the `MessageImpl`,
// valid while the event that holds the message lives.

#include <cstring>
#include <sstream>
#include <string>

#include "src/capi/capi.h"
#include "src/elements/ielement.h"
#include "src/elements/messageimpl.h"
#include "src/services/servicehandleutil.h"

namespace qvlink {
namespace messageFunctions {
namespace {

const MessageImpl* messageOf(const qvlink_Message* handle)
{
    return reinterpret_cast<const MessageImpl*>(handle);
}

// The refusal text of a null message.
constexpr const char* k_INVALID_MESSAGE = "Invalid Message handle";

}  // namespace
}  // namespace messageFunctions
}  // namespace qvlink

// The helpers above, for the exported functions below.
namespace qvlink_msgf = qvlink::messageFunctions;

extern "C" {

qvlink_Name* qvlink_Message_messageType(const qvlink_Message* message)
{
    QVLINK_REQUIRE_ARGUMENT(message, {});
    return qvlink_msgf::messageOf(message)->messageType().handle();
}

const char* qvlink_Message_typeString(const qvlink_Message* message)
{
    QVLINK_REQUIRE_ARGUMENT(message, {});
    const qvlink::Name type = qvlink_msgf::messageOf(message)->messageType();
    return type ? type.string() : nullptr;
}

const char* qvlink_Message_topicName(const qvlink_Message* message)
{
    QVLINK_REQUIRE_ARGUMENT(message, {});
    return "";
}

qvlink_Service* qvlink_Message_service(const qvlink_Message* message)
{
    QVLINK_REQUIRE_ARGUMENT(message, {});
    return qvlink::ServiceHandleUtil::handleOf(qvlink_msgf::messageOf(message)->service().get());
}

int qvlink_Message_numCorrelationIds(const qvlink_Message* message)
{
    QVLINK_REQUIRE_ARGUMENT(message, {});
    return int(qvlink_msgf::messageOf(message)->numCorrelationIds());
}

qvlink_CorrelationId qvlink_Message_correlationId(const qvlink_Message* message,
                                                  std::size_t index)
{
    qvlink_CorrelationId result;
    std::memset(&result, 0, sizeof result);
    QVLINK_REQUIRE_ARGUMENT(message, result);
    // A copy made (and released) through a POINTER id's manager; the
    // caller gets its bytes and no copy of its own.
    const qvlink::CorrelationId copy = qvlink_msgf::messageOf(message)->correlationId(index);
    std::memcpy(&result, &copy.data(), sizeof result);
    return result;
}

qvlink_Element* qvlink_Message_elements(const qvlink_Message* message)
{
    QVLINK_REQUIRE_ARGUMENT(message, {});
    return reinterpret_cast<qvlink_Element*>(qvlink_msgf::messageOf(message)->elements().get());
}

// `size` is optional: the size is written only where it is given.
const char* qvlink_Message_privateData(const qvlink_Message* message, std::size_t* size)
{
    QVLINK_REQUIRE_ARGUMENT(message, {});
    const qvlink::MessageImpl* impl = qvlink_msgf::messageOf(message);
    if (size) {
        *size = impl->privateDataSize();
    }
    return reinterpret_cast<const char*>(impl->privateData());
}

int qvlink_Message_fragmentType(const qvlink_Message* message)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(message, qvlink_msgf::k_INVALID_MESSAGE);
    switch (qvlink_msgf::messageOf(message)->fragmentType()) {
      case qvlink::MessageImpl::FRAGMENT_NONE:
        return 0;
      case qvlink::MessageImpl::FRAGMENT_START:
        return 1;
      case qvlink::MessageImpl::FRAGMENT_END:
        return 3;
      default:
        return 2;
    }
}

int qvlink_Message_recapType(const qvlink_Message* message)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(message, qvlink_msgf::k_INVALID_MESSAGE);
    const qvlink::MessageImpl* impl = qvlink_msgf::messageOf(message);
    if (!impl->isRecap()) {
        return 0;
    }
    return impl->isSolicited() ? 1 : 2;
}

int qvlink_Message_getRequestId(const qvlink_Message* message, const char** requestId)
{
    QVLINK_REQUIRE_ARGUMENT(message, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(requestId, QVLINK_ERROR_ILLEGAL_ARG);
    const std::string& text = qvlink_msgf::messageOf(message)->requestId();
    *requestId = text.empty() ? nullptr : text.c_str();
    return 0;
}

int qvlink_Message_timeReceived(const qvlink_Message* message, qvlink_TimePoint* timeReceived)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(message, qvlink_msgf::k_INVALID_MESSAGE);
    QVLINK_REQUIRE_ARGUMENT(timeReceived, QVLINK_ERROR_ILLEGAL_ARG);
    const std::optional<qvlink_TimePoint>& received =
        qvlink_msgf::messageOf(message)->timeReceived();
    if (!received) {
        return 1;  // no receive time: no error text
    }
    *timeReceived = *received;
    return 0;
}

int qvlink_Message_print(const qvlink_Message* message, qvlink_StreamWriter writer, void* stream,
                         int level, int spacesPerLevel)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(message, qvlink_msgf::k_INVALID_MESSAGE);
    QVLINK_REQUIRE_ARGUMENT(writer, QVLINK_ERROR_ILLEGAL_ARG);
    std::ostringstream text;
    qvlink_msgf::messageOf(message)->printHeader(text, level, spacesPerLevel);
    const std::string printed = text.str();
    writer(printed.data(), int(printed.size()), stream);
    return 0;
}

}  // extern "C"
