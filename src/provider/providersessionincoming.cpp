// The provider session's handling of the messages that arrive on its
// connections: echo requests are answered here, the platform's requests are
// decoded and passed to the managers that own them, the topic control
// messages are refused, and everything else goes back to the engine.
//
// A request that cannot be decoded or matched is logged and dropped: no
// answer is sent for it.

#include <sstream>
#include <string>

#include "foundation/buffers/blobstreambuf.h"
#include "foundation/codec/ber/berdecoder.h"
#include "foundation/logging/logmessage.h"
#include "foundation/system/guid.h"
#include "groups/api/messages/protocol.h"
#include "groups/api/wire/guidoption.h"
#include "groups/api/wire/messageoptionutil.h"
#include "groups/api/wire/messageutil.h"
#include "src/common/logattributes.h"
#include "src/elements/elementberutil.h"
#include "src/elements/fieldimpl.h"
#include "src/platform/platformproxy.h"
#include "src/provider/providermessageutil.h"
#include "src/provider/providersessionimpl.h"
#include "src/provider/subscribermanager.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/services/serviceimpl.h"
#include "src/services/servicemanagerimpl.h"
#include "src/session/sessionimpl.h"

namespace qvlink {

namespace {

// Message types the provider session handles itself.
enum ProviderMessageType : std::uint16_t {
    // Shares the cancel path with e_PROVIDER_CANCEL, but only for two of its service codes;
    // handleMessage makes that choice.
    e_PROVIDER_WRX_CONTROL_REQ = 1055,
    e_PROVIDER_RESOLVE_REQUEST = 1206,
    e_PROVIDER_SUBSCRIPTION_REQUEST = 1208,
    e_PROVIDER_UNSUBSCRIPTION_REQUEST = 1210,
    e_PROVIDER_REQUEST = 1214,
    e_PROVIDER_RESUBSCRIPTION_REQUEST = 1216,
    e_PROVIDER_CANCEL = 1226,
    e_PROVIDER_ECHO_REQUEST = 1247,
    // Used only as the type of the answer that handleEcho builds. An arriving message of this type
    // has no case in handleMessage and goes on to the engine.
    e_PROVIDER_ECHO_RESPONSE = 1248,
    // This value and the five after it share one branch in handleMessage, which logs them as
    // unsupported and drops them.
    e_PROVIDER_ACTIVATE_TOPIC = 1254,
    e_PROVIDER_DEACTIVATE_TOPIC = 1255,
    e_PROVIDER_TOPIC_SUBSCRIBED = 1267,
    e_PROVIDER_TOPIC_RESUBSCRIBED = 1268,
    e_PROVIDER_TOPIC_UNSUBSCRIBED = 1269,
    e_PROVIDER_RECAP_REQUESTED = 1270
};

// Prolog options read here.
constexpr int k_PROVIDER_OPTION_REQUEST_INFO = 8;
constexpr int k_PROVIDER_OPTION_API_IDENT = 1045;
// Sizes here are in bytes while a prolog option reports its length in 4-byte words, so readers
// multiply by 4 before comparing: 16 bytes are 4 words.
constexpr std::size_t k_PROVIDER_REQUEST_INFO_SIZE = 16;
// 52 bytes are 13 words, which makes word 12, at bytes 48 to 51, the last one that
// extractResolveIdentity may read.
constexpr std::size_t k_PROVIDER_API_IDENT_SIZE = 52;

// Compared with the datatype of a decoded service request to decide whether it can be asked for
// its selected alternative.
constexpr int k_PROVIDER_CHOICE_DATATYPE = 16;

// Big-endian word `index` of `value`.
std::uint32_t providerWordAt(const unsigned char* value, int index)
{
    // The index counts 4-byte words from zero, and no length is known here: the caller must
    // already have checked that the value holds at least 4 * index + 4 bytes. Index 7, for
    // example, reads bytes 28 to 31.
    const unsigned char* p = value + 4 * index;
    // Each byte is widened to 32 bits before the shift, so a first byte of 0x80 or more does not
    // run into the sign bit of an int. Reading by bytes also works at any alignment and on any
    // host byte order: 00 00 01 02 gives 258.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
           (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// "RequestId": the request id's text, or "NULL" when absent.
foundation::LogAttribute providerRequestIdOf(const std::optional<RequestGuid>& requestId)
{
    return requestId ? requestIdAttribute(foundation::NullableValue<RequestGuid>(*requestId))
                     : requestIdAttribute(foundation::NullableValue<RequestGuid>());
}

// An engaged but empty string prints as nothing at all, which keeps it distinct in the log from an
// absent one.
template <class T>
void providerPrintOptional(std::ostream& stream, const std::optional<T>& value)
{
    if (value) {
        stream << *value;
    }
    else {
        stream << "NULL";
    }
}

}  // namespace

// ---- prolog readers

ContextIds ProviderSessionImpl::contextIds(const api::MessageProlog& prolog)
{
    // The ids are taken as raw bytes with no byte order conversion, and the word count is turned
    // into a byte length: 3 words span 12 bytes. handleEcho, in contrast, goes through the numeric
    // words.
    const unsigned char* words = prolog.contextIdWords();
    return ContextIds(words, words + prolog.contextIdNumWords() * 4);
}

// Malformed and absent ids both come back as nullopt and differ only in the log level, so no
// caller can tell them apart and no request is refused for lack of an id. Each call logs again, so
// a handler should extract the id once and keep it.
std::optional<RequestGuid> ProviderSessionImpl::extractRequestId(
    const api::MessageProlog& prolog) const
{
    QV_LOG_SET_HOLDER(*d_logger);
    foundation::Guid guid;
    const int rc = api::loadGuidOption(&guid, prolog);
    if (rc == 0) {
        return RequestGuid(guid.d_bytes);
    }
    // Code 1 is the malformed case; any other nonzero code is treated as an absent option, which
    // is ordinary and logged at debug level only.
    if (rc == 1) {
        QV_LOG_WARN << "Received request with malformed requestId";
    }
    else {
        QV_LOG_DEBUG << "Received request with no requestId";
    }
    return std::nullopt;
}

std::optional<std::vector<unsigned char>> ProviderSessionImpl::extractRequestInfo(
    const api::MessageProlog& prolog)
{
    // The end check has to come before the length check, because an end iterator has no option to
    // measure. Three words make 12 bytes and are rejected, while four make exactly 16 and pass.
    const api::OptionIterator option = prolog.findOption(k_PROVIDER_OPTION_REQUEST_INFO);
    // A value shorter than the 16 bytes counts as absent: nothing beyond
    // the option is read.
    if (option == prolog.endOptions() ||
        static_cast<std::size_t>(option.numWords()) * 4 < k_PROVIDER_REQUEST_INFO_SIZE) {
        return std::nullopt;
    }
    // The bytes are copied, so the result does not depend on the prolog staying alive. A longer
    // option is cut to its first 16 bytes.
    return std::vector<unsigned char>(option.value(), option.value() + k_PROVIDER_REQUEST_INFO_SIZE);
}

// Loading never fails as seen by the caller: whatever could not be read simply stays at its
// default in the returned credentials.
RequestCredentials ProviderSessionImpl::loadRequestCredentials(const api::MessageProlog& prolog)
{
    RequestCredentials credentials;
    api::IdentificationOption identification;
    api::Optional<api::ScopedUserId> scoped;
    bool apiIdentUsed = false;
    // The identification and its flag are taken over only on a zero return, so a failed load
    // cannot leave half-read values in the credentials.
    if (api::MessageOptionUtil::loadUserCredentials(&identification, &scoped, prolog,
                                                    &apiIdentUsed) == 0) {
        credentials.d_identification = identification;
        credentials.d_apiIdentUsed = apiIdentUsed;
    }
    // Looked at whatever the load returned. The null test must precede value(), and an invalid id
    // is left out, so that a set d_scopedUserId means a valid one to extractResolveIdentity.
    if (!scoped.isNull() && scoped.value().isValid()) {
        credentials.d_scopedUserId = scoped.value();
    }
    return credentials;
}

// Three sources are tried in a fixed order: the scoped user id, the desktop identity, then the API
// identification option. The first one present supplies the whole result; fields it lacks are not
// filled in from the later ones.
ResolveIdentity ProviderSessionImpl::extractResolveIdentity(const RequestCredentials& credentials,
                                                            const api::MessageProlog& prolog) const
{
    QV_LOG_SET_HOLDER(*d_logger);
    ResolveIdentity identity;
    if (credentials.d_scopedUserId) {
        QV_LOG_TRACE << "Received ResolveRequest with " << "PROTOCOL_OPTION_AUTH_USER_INFO.";
        const api::UserIdentityData& data = credentials.d_scopedUserId->userIdentityData();
        // The number is judged as a signed 32-bit value: zero or a negative reading leaves the
        // field unset instead of passing on an unusable id. The application id below follows the
        // same rule.
        if (static_cast<std::int32_t>(data.u()) > 0) {
            identity.d_uuid = static_cast<std::int32_t>(data.u());
        }
        if (static_cast<std::int32_t>(data.a()) > 0) {
            identity.d_applicationId = static_cast<std::int32_t>(data.a());
        }
        // Of the three sources only this one supplies a seat type and the four names; with the
        // others these fields stay unset.
        identity.d_seatType = data.p();
        // Keeps a null string apart from an empty one: null becomes nullopt, empty becomes an
        // engaged empty string. The length is passed explicitly, so the text need not end in a
        // zero byte.
        const auto text = [](const api::Optional<api::String>& value) {
            return value.isNull() ? std::optional<std::string>()
                                  : std::optional<std::string>(std::string(
                                        value.value().data(), value.value().size()));
        };
        identity.d_userName = text(data.nu());
        identity.d_appName = text(data.na());
        identity.d_serviceName = text(data.ns());
        identity.d_deviceName = text(data.da());
        return identity;
    }
    const api::ProductSpecific& product = credentials.d_identification.productSpecific();
    if (product.isDesktopIdentityValue()) {
        QV_LOG_TRACE << "Received ResolveRequest with PROTOCOL_OPTION_IDENTIFICATION"
                     << " and the product type is Desktop";
        // Taken as it stands, without the positive check of the scoped branch. The application id
        // stays unset here.
        identity.d_uuid = product.desktopIdentity().uuid();
        return identity;
    }
    const api::OptionIterator apiIdent = prolog.findOption(k_PROVIDER_OPTION_API_IDENT);
    // A value shorter than the 52 bytes counts as absent: nothing beyond the
    // option is read.
    if (apiIdent != prolog.endOptions() &&
        static_cast<std::size_t>(apiIdent.numWords()) * 4 >= k_PROVIDER_API_IDENT_SIZE) {
        QV_LOG_TRACE << "Received ResolveRequest with TAIL_OPTION_API_IDENT.";
        // Word 7 covers bytes 28 to 31 and word 12 covers bytes 48 to 51, both inside the 52 bytes
        // checked above. Reading a higher word would need a larger minimum size. Zero and negative
        // values are kept in this branch.
        identity.d_uuid = static_cast<std::int32_t>(providerWordAt(apiIdent.value(), 7));
        identity.d_applicationId = static_cast<std::int32_t>(providerWordAt(apiIdent.value(), 12));
        return identity;
    }
    // Not an error for the request: handleResolveRequest carries on with an identity in which
    // every field is unset.
    QV_LOG_WARN << "Cant extract uuid, applicationId and seatType " << "from ResolveRequest";
    return identity;
}

// ---- dispatch

void ProviderSessionImpl::handleMessage(const api::MessageProlog& prolog,
                                        const foundation::Blob& payload,
                                        const ConnectionContext& connection)
{
    QV_LOG_SET_HOLDER(*d_logger);
    const std::uint16_t type = prolog.messageType();
    // Every branch returns by itself, so a message reaches one handler or the engine, never both.
    // Nothing is reported to the caller; failures show up only in the log.
    switch (type) {
      case e_PROVIDER_RESOLVE_REQUEST:
        handleResolveRequest(prolog, payload, connection);
        return;
      case e_PROVIDER_SUBSCRIPTION_REQUEST:
        handleSubscriptionRequest(prolog, payload, connection);
        return;
      case e_PROVIDER_UNSUBSCRIPTION_REQUEST:
        handleUnsubscriptionRequest(prolog, payload, connection);
        return;
      case e_PROVIDER_REQUEST:
        handleServiceRequest(prolog, payload, connection);
        return;
      case e_PROVIDER_RESUBSCRIPTION_REQUEST:
        handleResubscriptionRequest(prolog, payload, connection);
        return;
      case e_PROVIDER_CANCEL:
        // The payload is not passed on, since the context ids in the prolog and the connection are
        // all a cancel needs.
        handleCancel(prolog, connection);
        return;
      case e_PROVIDER_WRX_CONTROL_REQ:
        // Service codes 2 and 3 cancel; any other is dropped unseen.
        if (prolog.serviceCode() == 2 || prolog.serviceCode() == 3) {
          handleCancel(prolog, connection);
        }
        // Stands outside the condition on purpose of flow: other service codes must neither fall
        // through to the echo case nor reach the engine.
        return;
      case e_PROVIDER_ECHO_REQUEST:
        handleEcho(prolog, connection);
        return;
      // Refused by type alone; the payload is not decoded.
      case e_PROVIDER_ACTIVATE_TOPIC:
      case e_PROVIDER_DEACTIVATE_TOPIC:
      case e_PROVIDER_TOPIC_SUBSCRIBED:
      case e_PROVIDER_TOPIC_RESUBSCRIBED:
      case e_PROVIDER_TOPIC_UNSUBSCRIBED:
      case e_PROVIDER_RECAP_REQUESTED: {
        foundation::LogMessage message;
        message << "Unsupported message type"
                << foundation::LogAttribute("PrologMessageType", static_cast<int>(type));
        QV_LOG_ERROR << message;
        return;
      }
      default:
        // Any type without a case above ends here, so a new message type stays with the engine
        // until a case is added for it.
        d_sessionImpl_sp->messageReceived(prolog, payload, connection);
        return;
    }
}

// The answer repeats the service code and context ids of the request, which lets the sender match
// the two, and carries an empty body. The request's own payload is not echoed.
void ProviderSessionImpl::handleEcho(const api::MessageProlog& prolog,
                                     const ConnectionContext& connection)
{
    QV_LOG_SET_HOLDER(*d_logger);
    api::MessageProlog answer(d_allocator_p);
    answer.setMessageType(e_PROVIDER_ECHO_RESPONSE);
    answer.setServiceCode(prolog.serviceCode());
    const int numWords = prolog.contextIdNumWords();
    // The prolog hands out its ids word by word, so they are gathered into one contiguous array
    // for setContextId. With no ids the vector is empty and the count passed is zero.
    std::vector<std::uint32_t> words(static_cast<std::size_t>(numWords));
    for (int i = 0; i < numWords; ++i) {
        words[static_cast<std::size_t>(i)] = prolog.contextIdWord(i);
    }
    answer.setContextId(words.data(), numWords);
    const foundation::Blob empty(d_blobBufferFactory_sp.get(), d_allocator_p);
    // A failed send is only logged; there is no retry, and the connection is left as it is.
    if (const int rc = d_platformProxy_sp->sendMessageAsync(answer, empty, connection)) {
        QV_LOG_INFO << "Unexpected failure while responding to echo request " << rc;
    }
}

// Serves both the cancel message and the control request with service code 2 or 3. The response
// manager is given the ids together with the connection they arrived on.
void ProviderSessionImpl::handleCancel(const api::MessageProlog& prolog,
                                       const ConnectionContext& connection)
{
    d_responseManager_mp->handleRequestCancelled(contextIds(prolog), connection);
}

// Decodes the payload into a typed request, then hands it to the subscriber manager with the
// connection, context ids and credentials. The resubscription and unsubscription handlers follow
// the same steps, so a change to one usually concerns all three.
void ProviderSessionImpl::handleSubscriptionRequest(const api::MessageProlog& prolog,
                                                    const foundation::Blob& payload,
                                                    const ConnectionContext& connection)
{
    QV_LOG_SET_HOLDER(*d_logger);
    api::protocol::SubscriptionRequest request(d_allocator_p);
    // A nonzero result ends the handling before the manager hears of the request. The request id
    // is extracted only on this path, purely for the log, and a malformed or missing id adds a log
    // line of its own.
    if (const int rc = ProviderMessageUtil::decode(&request, prolog, payload)) {
        foundation::LogMessage message;
        message << "Subscription request decoding failed" << foundation::LogAttribute("ResultCode", rc)
                << providerRequestIdOf(extractRequestId(prolog));
        QV_LOG_WARN << message;
        return;
    }
    // The ids and credentials are read from the prolog only now, once decoding has succeeded.
    d_subscriberManager_sp->handleSubscriptionRequest(connection, request, contextIds(prolog),
                                                      loadRequestCredentials(prolog));
}

void ProviderSessionImpl::handleResubscriptionRequest(const api::MessageProlog& prolog,
                                                      const foundation::Blob& payload,
                                                      const ConnectionContext& connection)
{
    QV_LOG_SET_HOLDER(*d_logger);
    api::protocol::ResubscriptionRequest request(d_allocator_p);
    // The partly decoded request is a local and is discarded with the return, so the subscriber
    // manager never sees it.
    if (const int rc = ProviderMessageUtil::decode(&request, prolog, payload)) {
        foundation::LogMessage message;
        message << "Resubscription request decoding failed"
                << foundation::LogAttribute("ResultCode", rc)
                << providerRequestIdOf(extractRequestId(prolog));
        QV_LOG_WARN << message;
        return;
    }
    d_subscriberManager_sp->handleResubscriptionRequest(connection, request, contextIds(prolog),
                                                        loadRequestCredentials(prolog));
}

void ProviderSessionImpl::handleUnsubscriptionRequest(const api::MessageProlog& prolog,
                                                      const foundation::Blob& payload,
                                                      const ConnectionContext& connection)
{
    QV_LOG_SET_HOLDER(*d_logger);
    // The protocol class is named for desubscription while the handler and the manager call it
    // unsubscription; both mean the same request here.
    api::protocol::DesubscriptionRequest request(d_allocator_p);
    if (const int rc = ProviderMessageUtil::decode(&request, prolog, payload)) {
        foundation::LogMessage message;
        message << "Unsubscription request decoding failed"
                << foundation::LogAttribute("ResultCode", rc)
                << providerRequestIdOf(extractRequestId(prolog));
        QV_LOG_WARN << message;
        return;
    }
    d_subscriberManager_sp->handleUnsubscriptionRequest(connection, request, contextIds(prolog),
                                                        loadRequestCredentials(prolog));
}

// Reads everything it needs from the prolog before decoding the payload. The request id is thus at
// hand for both log messages, and the extraction helpers may log even for a request that then
// fails to decode.
void ProviderSessionImpl::handleResolveRequest(const api::MessageProlog& prolog,
                                               const foundation::Blob& payload,
                                               const ConnectionContext& connection)
{
    QV_LOG_SET_HOLDER(*d_logger);
    const ContextIds ids = contextIds(prolog);
    const RequestCredentials credentials = loadRequestCredentials(prolog);
    // Must follow the loading of the credentials, which hold the first two identity sources.
    const ResolveIdentity identity = extractResolveIdentity(credentials, prolog);
    const std::optional<RequestGuid> requestId = extractRequestId(prolog);
    api::protocol::ResolveRequest request(d_allocator_p);
    if (const int rc = ProviderMessageUtil::decode(&request, prolog, payload)) {
        foundation::LogMessage message;
        message << "ResolveRequest decoding failed" << foundation::LogAttribute("ResultCode", rc)
                << providerRequestIdOf(requestId);
        QV_LOG_WARN << message;
        return;
    }
    {
        // The request prints itself to a stream, so the line is assembled as text first and then
        // given to the log message. Identity fields that the chosen source did not supply appear
        // as NULL.
        std::ostringstream text;
        text << connection << " --> ResolveRequest = ";
        request.print(text, 0, -1);
        text << ", uuid = ";
        providerPrintOptional(text, identity.d_uuid);
        text << ", applicationId = ";
        providerPrintOptional(text, identity.d_applicationId);
        text << ", seatType = ";
        providerPrintOptional(text, identity.d_seatType);
        text << ", userName = ";
        providerPrintOptional(text, identity.d_userName);
        text << ", appName = ";
        providerPrintOptional(text, identity.d_appName);
        text << ", serviceName = ";
        providerPrintOptional(text, identity.d_serviceName);
        text << ", deviceName = ";
        providerPrintOptional(text, identity.d_deviceName);
        foundation::LogMessage message;
        message << text.str() << providerRequestIdOf(requestId);
        QV_LOG_DEBUG << message;
    }
    // A request without topics is traced but goes no further, so the response manager is handed at
    // least one topic.
    if (request.topicStringList().empty()) {
        return;
    }
    // Credentials travel along with the identity derived from them, and the service code is passed
    // from the prolog because the decoded request is a separate object.
    d_responseManager_mp->handlePermissionRequest(request, identity, credentials,
                                                  prolog.serviceCode(), ids, requestId,
                                                  connection);
}

// Works in stages: find the service by code, take a request definition from its first operation
// with that code, decode the payload against it, pick the operation, then hand over to the
// response manager. Each stage relies on the one before it, and a failure at any of them logs and
// returns.
void ProviderSessionImpl::handleServiceRequest(const api::MessageProlog& prolog,
                                               const foundation::Blob& payload,
                                               const ConnectionContext& connection)
{
    QV_LOG_SET_HOLDER(*d_logger);
    const std::uint32_t code = prolog.serviceCode();
    const std::shared_ptr<ServiceImpl> service =
        d_sessionImpl_sp->serviceManager()->findRegisteredServiceById(static_cast<int>(code));
    if (!service) {
        QV_LOG_INFO << "Publisher received unknown service request with serviceCode=" << code;
        return;
    }
    const auto& operations = service->operations();
    // A service can hold operations with different codes, so the first match is searched for. The
    // index is used twice: for the definition to decode with, and as the start of the later search
    // for the operation.
    std::size_t first = 0;
    while (first < operations.size() &&
           static_cast<std::uint32_t>(operations[first]->serviceId()) != code) {
        ++first;
    }
    // The service was found under this code, yet none of its operations carries it. That is logged
    // as an error, while an unknown code above is only information.
    if (first == operations.size()) {
        QV_LOG_ERROR << "Failed to find operations for request with serviceCode=" << code
                     << " in service " << service->name().view();
        return;
    }
    const ServiceImplOperation& found = *operations[first];
    // The holder's definition takes precedence, and the plain one is the fallback. This one
    // definition decodes the payload for all operations sharing the code, since the operation
    // itself is not known until the request has been read.
    const SchemaFieldDefImpl* definition = found.requestDefinitionHolder()
                                               ? found.requestDefinitionHolder()
                                               : found.requestDefinition();
    if (!definition) {
        QV_LOG_ERROR << "Service request for publisher decoding failed";
        return;
    }
    // Held by a shared pointer because the response manager may receive a pointer to a part of
    // this element, which needs the whole to stay alive.
    const std::shared_ptr<FieldImpl> element = std::allocate_shared<FieldImpl>(
        foundation::StlAllocator<FieldImpl>(d_allocator_p), definition, true, d_allocator_p);
    {
        foundation::InBlobStreamBuf streamBuf(&payload);
        foundation::BerDecoder decoder;
        FieldImpl* root = element.get();
        // Failure gives two log lines: a warning with the decoder's own messages and the request
        // id, and a short error with the result code. The partly filled element is dropped.
        if (const int rc = decoder.decode(&streamBuf, root)) {
            foundation::LogMessage warning;
            warning << "BER decoding of service request failed" << ", loggedMessages: "
                    << decoder.loggedMessages() << foundation::LogAttribute("ResultCode", rc)
                    << providerRequestIdOf(extractRequestId(prolog));
            QV_LOG_WARN << warning;
            foundation::LogMessage error;
            error << "Service request for publisher decoding failed"
                  << foundation::LogAttribute("ResultCode", rc);
            QV_LOG_ERROR << error;
            return;
        }
    }

    // The operation: the first of this code whose request is the whole
    // request, or whose alternative is the one the request selected.
    IElement* selected = nullptr;
    // For anything but a single choice the selection stays null, and then only an operation
    // without a request selection can match below.
    if (element->datatype() == k_PROVIDER_CHOICE_DATATYPE && !element->isArray()) {
        element->getChoice(&selected);
    }
    const ServiceImplOperation* chosen = nullptr;
    // Stops at the first match, so the order of operations counts: one without a selection wins
    // over later ones of the same code. With codes 5, 7, 7 and a request for 7, first is 1 and the
    // loop looks at indexes 1 and 2.
    for (std::size_t i = first; i < operations.size() && !chosen; ++i) {
        const ServiceImplOperation& operation = *operations[i];
        // Operations of one code need not be adjacent, so others in between are skipped rather
        // than ending the search.
        if (static_cast<std::uint32_t>(operation.serviceId()) != code) {
            continue;
        }
        if (operation.requestSelection().isNull()) {
            chosen = &operation;
        }
        else if (selected && selected->definition() &&
                 selected->definition()->name() == operation.requestSelection()) {
            chosen = &operation;
        }
    }
    // Reached, for instance, when the request selects an alternative that no operation of this
    // code names. The decoded request is printed in full to show what was selected.
    if (!chosen) {
        std::ostringstream printed;
        element->print(printed, 0, 4);
        QV_LOG_WARN << "Failed to find operation for request for publisher: " << printed.str();
        return;
    }
    const ContextIds ids = contextIds(prolog);
    const RequestCredentials credentials = loadRequestCredentials(prolog);
    const std::optional<RequestGuid> requestId = extractRequestId(prolog);
    const std::optional<std::vector<unsigned char>> requestInfo = extractRequestInfo(prolog);
    // With a selection, the pointer refers to the chosen alternative but shares ownership of the
    // whole element, so the tree around it lives as long as the request is held. The selected
    // element cannot be null in that case, because the match above required it.
    const std::shared_ptr<FieldImpl> request =
        chosen->requestSelection().isNull()
            ? element
            : std::shared_ptr<FieldImpl>(element, static_cast<FieldImpl*>(selected));
    d_responseManager_mp->handleServiceRequest(request, service, *chosen, ids, requestId,
                                               requestInfo, credentials, connection);
}

}  // namespace qvlink
