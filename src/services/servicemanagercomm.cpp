/*
 * Registers a service's parts with the platform one request at a time and withdraws them again.
 * registerService packs the call into a shared Chain and sends the first requested part; its
 * answer passes through judgeAnswer and ends in completePart, which sends the next part or, on
 * failure, deregisters the earlier ones. The order is publishing, subscriber resolution, publisher
 * resolution, operations. The response handlers share ownership of the Impl and the Chain, so an
 * answer can still be handled after the ServiceManagerCommV3 object is gone. Deregistrations and
 * sub-service code status are one-way messages.
 */
#include "src/services/servicemanagercomm.h"

#include <sstream>
#include <string>
#include <tuple>
#include <utility>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobstreambuf.h"
#include "foundation/logging/logmessage.h"
#include "foundation/memory/allocator.h"
#include "groups/api/messages/protocol.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/messageutil.h"
#include "src/common/logattributes.h"
#include "src/common/userhandleimpl.h"
#include "src/platform/platformconnection.h"
#include "src/platform/platformproxy.h"
#include "src/services/serviceimpl.h"

namespace qvlink {

namespace {

using ServiceOptions = ServiceRegistrationOptionsImpl;

// Becomes the source of the failures built by messengerFailure; refusals that the platform reports
// go through makeErrorInfo instead.
constexpr const char* k_SOURCE = "ServiceManagerCommV3";
constexpr const char* k_UNCLASSIFIED = "UNCLASSIFIED";
constexpr const char* k_IO_ERROR = "IO_ERROR";

// A log text with attributes: the parts appended to one log message.
template <class... T>
struct LogText {
    // Holds references only, so a LogText must be streamed in the same full expression that
    // creates it: temporaries such as oneLine(response) die at the end of that statement.
    std::tuple<const T&...> d_parts;
};

template <class... T>
LogText<T...> logText(const T&... parts)
{
    return LogText<T...>{std::tie(parts...)};
}

template <class... T>
std::ostream& operator<<(std::ostream& stream, const LogText<T...>& text)
{
    // Text and LogAttribute parts are gathered in one LogMessage, left to right in argument order,
    // and only the finished message is written to the stream.
    foundation::LogMessage message;
    std::apply(
        [&message](const auto&... part) {
            (message << ... << part);
        },
        text.d_parts);
    return stream << message;
}

// The one-line print of a message.
template <class T>
std::string oneLine(const T& value)
{
    std::ostringstream stream;
    value.print(stream, 0, -1);
    return stream.str();
}

foundation::LogAttribute requestIdOf(const RequestGuid* requestId)
{
    foundation::NullableValue<RequestGuid> value;
    if (requestId) {
        value.makeValue(*requestId);
    }
    return requestIdAttribute(value);
}

// Copies the id out of the pointer a handler receives, so that completePart and the callback get a
// value; null becomes nullopt.
std::optional<RequestGuid> optionalGuid(const RequestGuid* requestId)
{
    return requestId ? std::optional<RequestGuid>(*requestId) : std::nullopt;
}

// Builds a failure found on this side. The codes in use are 1 for a request that was not sent or
// got no final response, 3 for a wrong answer type and 4 for a decoding failure. They have to be
// non-zero, because completePart tells failure from success by the error code alone.
DetailedResult messengerFailure(int code, const char* description,
                                const char* category = k_UNCLASSIFIED)
{
    return DetailedResult(code, description, k_SOURCE, category);
}

// Whether the service's subscriber- and publisher-resolution ids are
// equal: both absent, or both present with the same value.
bool sameResolutionIds(const ServiceImpl& service)
{
    return service.subscriberResolutionServiceId() == service.publisherResolutionServiceId();
}

// The distinct service ids of the service's operations, in operation order.
std::vector<int> operationCodes(const ServiceImpl& service)
{
    std::vector<int> codes;
    service.collectOperationServiceIds(codes);
    return codes;
}

// The codes `parts` of `service` stand for, in withdrawal order; equal
// resolution ids appear twice.
std::vector<int> codesOfParts(const ServiceImpl& service, int parts)
{
    // `parts` is a bit mask. With publishing and operations set, service id 100 and operation ids
    // 101 and 102, the result is {100, 101, 102}. Operations come second here although they are
    // registered last. A resolution part whose id is absent adds nothing.
    std::vector<int> codes;
    if (parts & ServiceOptions::PART_PUBLISHING) {
        codes.push_back(service.serviceId());
    }
    if ((parts & ServiceOptions::PART_OPERATIONS) && service.numOperations() > 0) {
        const std::vector<int> operations = operationCodes(service);
        codes.insert(codes.end(), operations.begin(), operations.end());
    }
    if ((parts & ServiceOptions::PART_SUBSCRIBER_RESOLUTION) &&
        service.subscriberResolutionServiceId()) {
        codes.push_back(*service.subscriberResolutionServiceId());
    }
    if ((parts & ServiceOptions::PART_PUBLISHER_RESOLUTION) &&
        service.publisherResolutionServiceId()) {
        codes.push_back(*service.publisherResolutionServiceId());
    }
    return codes;
}

}  // namespace

namespace {

// What a registration in progress carries from one part to the next.
struct Chain {
    std::shared_ptr<ServiceImpl> service;
    std::shared_ptr<const UserHandleImpl> identity;
    // A bit mask that stays fixed for the whole registration. completePart derives from it and
    // from the part just finished both what is left to send and what to withdraw, so no progress
    // is stored.
    int parts;  // P: the parts the registration requested
    // Called for each part that ends, not once per registration. A first part that cannot be sent
    // is reported by registerService's return value instead.
    ServiceManagerComm::RegistrationCallback callback;
    // Later parts, and the withdrawal of earlier ones, use this connection, the one given to
    // registerService.
    ConnectionContext connection;
};

using ResultTypes = ServiceManagerComm::ResultTypes;

// The texts of one kind of request's failed answers.
struct AnswerTexts {
    int expectedType;
    // Used when the request result is not FINAL_RESPONSE; the level differs by request kind, from
    // DEBUG for publishing to ERROR for operations.
    foundation::Severity::Level failedToSendSeverity;
    const char* failedToSendLog;  // followed by the result's name and ")"
    const char* failedToSendDetail;
    const char* invalidTypeLog;  // "Invalid response type (", the type, this;
                                 // null: `invalidTypeDetail` is logged
    const char* invalidTypeDetail;
    const char* decodingFailedLog;
    const char* decodingFailedDetail;
    const char* decodingFailedCategory;
};

}  // namespace

// Must be owned by a shared_ptr, since the send methods call shared_from_this() and their handlers
// capture the result. That keeps the logger and the proxy usable for late answers.
struct ServiceManagerCommV3::Impl : std::enable_shared_from_this<Impl> {
    Impl(const std::shared_ptr<PlatformProxy>& platformProxy,
         const std::shared_ptr<foundation::BlobBufferFactory>& blobBufferFactory,
         int sessionInstance, foundation::Allocator* allocator)
    : d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
    , d_platformProxy(platformProxy)
    , d_blobBufferFactory(blobBufferFactory)
    , d_logger("qvlink.session.servicemanagercommv3", sessionInstance)
    {
    }

    // Sends the first requested part only. Returns -1 when there is nothing to send, 1 when
    // encoding fails, and otherwise the code of sendRequest.
    int registerService(const std::shared_ptr<Chain>& chain,
                        const ServiceRegistrationOptionsImpl& options);
    int sendPublishing(const std::shared_ptr<Chain>& chain,
                       const ServiceRegistrationOptionsImpl& options);
    int sendResolve(const std::shared_ptr<Chain>& chain, int part);
    int sendOperations(const std::shared_ptr<Chain>& chain);
    void completePart(const std::shared_ptr<Chain>& chain, int part, ResultTypes result,
                      const DetailedResult& detail, const std::optional<RequestGuid>& requestId);

    // The first three steps every response handler takes: a request result
    // other than FINAL_RESPONSE, an answer of another type, a payload that
    // does not decode each complete the part with their failure. True when
    // `*response` holds the decoded answer.
    template <class RESPONSE>
    bool judgeAnswer(const std::shared_ptr<Chain>& chain, int part, const struct AnswerTexts& texts,
                     RequestResult::Type result, const api::MessageProlog& answerProlog,
                     const foundation::Blob& answer, const ConnectionContext& connection,
                     const RequestGuid* requestId, RESPONSE* response);

    void sendDeregistration(const std::vector<int>& codes, const ConnectionContext& connection);
    void sendSubServiceCodeStatus(int serviceCode,
                                  const std::vector<SubServiceCodeActivation>& activated,
                                  const std::vector<SubServiceCodeDeactivation>& deactivated,
                                  const ConnectionContext& connection);

    // Not owned: the allocator has to outlive this object, which pending handlers may keep alive
    // longer than the ServiceManagerCommV3 that made it.
    foundation::Allocator* d_allocator_p;
    std::shared_ptr<PlatformProxy> d_platformProxy;
    std::shared_ptr<foundation::BlobBufferFactory> d_blobBufferFactory;
    foundation::ComponentCategoryHolder d_logger;
};

namespace {

// With a null invalidTypeLog, judgeAnswer logs the detail text and leaves out the type that
// arrived.
const AnswerTexts k_PUBLISHING_TEXTS = {
    ServiceManagerCommV3::k_REGISTER_SUBSCRIPTION_SERVICE_RESPONSE,
    foundation::Severity::e_DEBUG,
    "Failed to send RegisterSubscriptionService (status = ",
    "Failed to send RegisterSubscriptionService",
    nullptr,
    "Invalid response type for RegisterSubscriptionServiceRequest",
    "RegisterSubscriptionServiceResponse decoding failed",
    "RegisterSubscriptionServiceResponse decoding failed",
    k_IO_ERROR};

// Shared by both resolution parts. An answer of type 9, say, is logged as "Invalid response type
// (9) for RegisterResolveServiceRequest", while the callback's detail has the text without the
// type.
const AnswerTexts k_RESOLVE_TEXTS = {ServiceManagerCommV3::k_REGISTER_RESOLVE_SERVICE_RESPONSE,
                                     foundation::Severity::e_INFO,
                                     "Failed to send RegisterResolveServiceRequest (rc=",
                                     "Failed to send RegisterResolveServiceRequest",
                                     ") for RegisterResolveServiceRequest",
                                     "Invalid response type for RegisterResolveServiceRequest",
                                     "RegisterResolveServiceResponse decoding failed ",
                                     "RegisterResolveServiceResponse decoding failed",
                                     k_UNCLASSIFIED};

// Covers the answer as a whole; the refusal of single codes inside a decoded answer is logged and
// reported by the handler in sendOperations.
const AnswerTexts k_OPERATIONS_TEXTS = {ServiceManagerCommV3::k_REGISTER_REQUEST_SERVICE_RESPONSE,
                                        foundation::Severity::e_ERROR,
                                        "Failed to send RegisterRequestService (status = ",
                                        "Failed to send RegisterRequestService",
                                        nullptr,
                                        "Invalid response type for RegisterRequestServiceRequest",
                                        "RegisterRequestServiceResponse decoding failed",
                                        "RegisterRequestServiceResponse decoding failed",
                                        k_IO_ERROR};

// Encodes `payload` as BER behind a prolog of `messageType` and
// `serviceCode` and completes the prolog's lengths: 0, or the encoder's
// code.
template <class T>
int encodeMessage(api::MessageProlog* prolog, foundation::Blob* blob, const T& payload)
{
    // Set first, because encodePayload below reads the encoding back from the prolog.
    prolog->setPayloadEncoding(api::MessageUtil::e_BER);
    int rc = 0;
    {
        // The inner block ends the stream buffer's life before dataLength() is read, so the length
        // is taken only after writing is over.
        foundation::OutBlobStreamBuf streamBuf(blob);
        rc = api::MessageUtil::encodePayload(&streamBuf, prolog->payloadEncoding(), payload);
    }
    if (rc == 0) {
        prolog->setPayloadNumBytes(static_cast<std::uint32_t>(blob->dataLength()));
    }
    return rc;
}

void appendRange(api::protocol::SubServiceCodeRangePriority* out, std::uint64_t begin,
                 std::uint64_t end, std::int32_t priority)
{
    out->range().start() = begin;
    out->range().end() = end;
    // The signed 32-bit priority is widened to an unsigned 64-bit number for the message; the
    // bounds pass through unchanged.
    out->priority() = static_cast<std::uint64_t>(priority);
}

}  // namespace

// False means that completePart has already reported the failure and withdrawn the earlier parts.
// The handler must then return at once, since completing the part again would call the callback
// twice for it.
template <class RESPONSE>
bool ServiceManagerCommV3::Impl::judgeAnswer(const std::shared_ptr<Chain>& chain, int part,
                                             const AnswerTexts& texts, RequestResult::Type result,
                                             const api::MessageProlog& answerProlog,
                                             const foundation::Blob& answer,
                                             const ConnectionContext& connection,
                                             const RequestGuid* requestId, RESPONSE* response)
{
    QV_LOG_SET_HOLDER(d_logger);
    const std::optional<RequestGuid> guid = optionalGuid(requestId);
    if (result != RequestResult::FINAL_RESPONSE) {
        QV_LOG_STREAM(texts.failedToSendSeverity)
            << logText(texts.failedToSendLog, RequestResult::toString(result), ")",
                       connectionContextAttribute(connection), requestIdOf(requestId));
        completePart(chain, part, FAILED_TO_SEND, messengerFailure(1, texts.failedToSendDetail),
                     guid);
        return false;
    }
    // This check has to come before decoding: RESPONSE fits only the expected type, and the
    // payload of another message could be misread as one.
    if (answerProlog.messageType() != texts.expectedType) {
        if (texts.invalidTypeLog) {
            QV_LOG_ERROR << logText("Invalid response type (", answerProlog.messageType(),
                                    texts.invalidTypeLog, connectionContextAttribute(connection),
                                    requestIdOf(requestId));
        }
        else {
            QV_LOG_ERROR << logText(texts.invalidTypeDetail, connectionContextAttribute(connection),
                                    requestIdOf(requestId));
        }
        completePart(chain, part, INVALID_RESPONSE, messengerFailure(3, texts.invalidTypeDetail),
                     guid);
        return false;
    }
    int rc;
    {
        foundation::InBlobStreamBuf streamBuf(&answer);
        // The encoding is taken from the answer's own prolog instead of being assumed to be the
        // BER that the requests use.
        rc = api::MessageUtil::decodePayload(response, answerProlog.payloadEncoding(), &streamBuf);
    }
    if (rc != 0) {
        QV_LOG_ERROR << logText(texts.decodingFailedLog, connectionContextAttribute(connection),
                                requestIdOf(requestId), foundation::LogAttribute("ResultCode", rc));
        completePart(chain, part, DECODING_FAILED,
                     messengerFailure(4, texts.decodingFailedDetail, texts.decodingFailedCategory),
                     guid);
        return false;
    }
    return true;
}

// The tests follow the part order, and completePart carries on in the same order. With subscriber
// resolution and operations requested, only the resolution request leaves here; operations follow
// once it has been accepted. `options` matters to the publishing request alone and is read before
// this call returns, so the Chain does not keep it.
int ServiceManagerCommV3::Impl::registerService(const std::shared_ptr<Chain>& chain,
                                                const ServiceRegistrationOptionsImpl& options)
{
    const int parts = chain->parts;
    const ServiceImpl& service = *chain->service;
    if (parts & ServiceOptions::PART_PUBLISHING) {
        return sendPublishing(chain, options);
    }
    if (parts & ServiceOptions::PART_SUBSCRIBER_RESOLUTION) {
        return sendResolve(chain, ServiceOptions::PART_SUBSCRIBER_RESOLUTION);
    }
    if (parts & ServiceOptions::PART_PUBLISHER_RESOLUTION) {
        return sendResolve(chain, ServiceOptions::PART_PUBLISHER_RESOLUTION);
    }
    if ((parts & ServiceOptions::PART_OPERATIONS) && service.numOperations() > 0) {
        return sendOperations(chain);
    }
    // No known part was requested, or only operations were and the service has none. The callback
    // is not called in this case.
    return -1;
}

int ServiceManagerCommV3::Impl::sendPublishing(const std::shared_ptr<Chain>& chain,
                                               const ServiceRegistrationOptionsImpl& options)
{
    QV_LOG_SET_HOLDER(d_logger);
    const ServiceImpl& service = *chain->service;
    // An owned copy, since the handler captures it for its log texts and can run after this
    // function has returned.
    const std::string name(service.name().view());

    api::protocol::RegisterSubscriptionServiceRequest request(d_allocator_p);
    request.serviceName() = name;
    request.serviceCode() = service.serviceId();
    request.group() = options.groupId();
    request.priority() = options.servicePriority();
    // Without active ranges the optional element is left out altogether instead of being sent with
    // an empty list.
    if (options.numActiveSubServiceCodeRanges() > 0) {
        api::protocol::SubServiceCodeRegistrationEntry& codes =
            request.subServiceCodes().makeDefaultValue();
        // The value of an entry is its priority: an entry from 10 to 20 with value 3 becomes a
        // good range with start 10, end 20 and priority 3.
        options.activeSubServiceCodeRanges().forEachEntry(
            [&codes](const SubServiceCodeRanges::Entry& entry) {
                appendRange(&codes.goodRanges().emplace_back(), entry.begin, entry.end,
                            entry.value);
            });
    }
    QV_LOG_DEBUG << chain->connection << " <-- RegisterSubscriptionServiceRequest (service=" << name
                 << "): " << oneLine(request);

    // This prolog carries the service code in addition to the payload. The other messages built
    // here pass 0 in that place and name their codes only in the payload.
    api::MessageProlog prolog(k_REGISTER_SUBSCRIPTION_SERVICE_REQUEST,
                              static_cast<std::uint32_t>(service.serviceId()), d_allocator_p);
    foundation::Blob blob(d_blobBufferFactory.get(), d_allocator_p);
    if (const int rc = encodeMessage(&prolog, &blob, request); rc != 0) {
        QV_LOG_ERROR << logText("RegisterSubscriptionServiceRequest encode failed",
                                foundation::LogAttribute("ResultCode", rc));
        return 1;
    }

    const std::shared_ptr<Impl> self = shared_from_this();
    const PlatformConnection::RequestCallback handler =
        [self, chain, name](RequestResult::Type result, const api::MessageProlog& answerProlog,
                            const foundation::Blob& answer, unsigned int,
                            const ConnectionContext& connection, const RequestGuid* requestId) {
            QV_LOG_SET_HOLDER(self->d_logger);
            const int part = ServiceOptions::PART_PUBLISHING;
            const std::optional<RequestGuid> guid = optionalGuid(requestId);
            api::protocol::RegisterSubscriptionServiceResponse response(self->d_allocator_p);
            if (!self->judgeAnswer(chain, part, k_PUBLISHING_TEXTS, result, answerProlog, answer,
                                   connection, requestId, &response)) {
                return;
            }
            QV_LOG_DEBUG << logText(
                connection, " --> RegisterSubscriptionServiceResponse (service=", name,
                ", rc=", oneLine(response.resultCode()), "): ", oneLine(response),
                connectionContextAttribute(connection), requestIdOf(requestId));
            // A well-formed answer can still be a refusal. Zero is acceptance; for anything else
            // the platform's own result code is turned into the detail for the callback.
            if (response.resultCode().result().toBaseValue() == 0) {
                QV_LOG_INFO << logText("Service ", name, " registration successful!",
                                       connectionContextAttribute(connection),
                                       requestIdOf(requestId));
                self->completePart(chain, part, SUCCESS, DetailedResult::success(), guid);
            }
            else {
                self->completePart(chain, part, REGISTRATION_FAILED,
                                   makeErrorInfo(response.resultCode()), guid);
            }
        };
    unsigned int requestIdOut = 0;
    // Zero only says that the request was handed over. Whether the part succeeded is learned
    // through the handler.
    const int rc = d_platformProxy->sendRequest(&prolog, blob, chain->identity, handler,
                                                &requestIdOut, chain->connection);
    if (rc != 0) {
        QV_LOG_INFO << logText("Failed to send register subscription service request for ", name,
                               connectionContextAttribute(chain->connection));
    }
    return rc;
}

// Serves both resolution parts. `part` chooses which id is sent and is captured so that
// completePart knows which step has ended. The request names only the code, not whether it belongs
// to subscriber or publisher resolution, so that distinction exists on this side alone.
int ServiceManagerCommV3::Impl::sendResolve(const std::shared_ptr<Chain>& chain, int part)
{
    QV_LOG_SET_HOLDER(d_logger);
    const ServiceImpl& service = *chain->service;
    const std::optional<int>& id = part == ServiceOptions::PART_SUBSCRIBER_RESOLUTION
                                       ? service.subscriberResolutionServiceId()
                                       : service.publisherResolutionServiceId();
    api::protocol::RegisterResolveServiceRequest request(d_allocator_p);
    request.serviceCode() = id.value_or(0);
    QV_LOG_DEBUG << chain->connection
                 << " <-- RegisterResolveServiceRequest = " << oneLine(request);

    api::MessageProlog prolog(k_REGISTER_RESOLVE_SERVICE_REQUEST, 0, d_allocator_p);
    foundation::Blob blob(d_blobBufferFactory.get(), d_allocator_p);
    // For a first part this 1 reaches the caller of registerService; for a later one completePart
    // turns it into a FAILED_TO_SEND callback.
    if (const int rc = encodeMessage(&prolog, &blob, request); rc != 0) {
        QV_LOG_ERROR << logText("RegisterResolveServiceRequest encode failed ",
                                foundation::LogAttribute("ResultCode", rc),
                                connectionContextAttribute(chain->connection));
        return 1;
    }

    const std::shared_ptr<Impl> self = shared_from_this();
    const PlatformConnection::RequestCallback handler =
        [self, chain, part](RequestResult::Type result, const api::MessageProlog& answerProlog,
                            const foundation::Blob& answer, unsigned int,
                            const ConnectionContext& connection, const RequestGuid* requestId) {
            QV_LOG_SET_HOLDER(self->d_logger);
            const std::optional<RequestGuid> guid = optionalGuid(requestId);
            api::protocol::RegisterResolveServiceResponse response(self->d_allocator_p);
            if (!self->judgeAnswer(chain, part, k_RESOLVE_TEXTS, result, answerProlog, answer,
                                   connection, requestId, &response)) {
                return;
            }
            QV_LOG_DEBUG << logText(connection, " --> RegisterResolveServiceResponse (rc=",
                                    oneLine(response.resultCode()), "): ", oneLine(response),
                                    requestIdOf(requestId));
            // A refusal needs no cleanup in the handler: completePart works out from `part` which
            // earlier parts were requested and withdraws them.
            if (response.resultCode().result().toBaseValue() == 0) {
                self->completePart(chain, part, SUCCESS, DetailedResult::success(), guid);
            }
            else {
                self->completePart(chain, part, REGISTRATION_FAILED,
                                   makeErrorInfo(response.resultCode()), guid);
            }
        };
    unsigned int requestIdOut = 0;
    return d_platformProxy->sendRequest(&prolog, blob, chain->identity, handler, &requestIdOut,
                                        chain->connection);
}

int ServiceManagerCommV3::Impl::sendOperations(const std::shared_ptr<Chain>& chain)
{
    QV_LOG_SET_HOLDER(d_logger);
    // Taken once and captured by value, because the answer's entries are matched to the codes by
    // position. The handler therefore needs the list exactly as it was sent.
    const std::vector<int> codes = operationCodes(*chain->service);
    api::protocol::RegisterRequestServiceRequest request(d_allocator_p);
    for (int code : codes) {
        request.list().emplace_back().serviceCode() = code;
    }
    QV_LOG_DEBUG << chain->connection
                 << " <-- RegisterRequestServiceRequest = " << oneLine(request);

    api::MessageProlog prolog(k_REGISTER_REQUEST_SERVICE_REQUEST, 0, d_allocator_p);
    foundation::Blob blob(d_blobBufferFactory.get(), d_allocator_p);
    if (const int rc = encodeMessage(&prolog, &blob, request); rc != 0) {
        QV_LOG_ERROR << logText("RegisterRequestServiceRequest encode failed ",
                                foundation::LogAttribute("ResultCode", rc),
                                connectionContextAttribute(chain->connection));
        return 1;
    }

    const std::shared_ptr<Impl> self = shared_from_this();
    const PlatformConnection::RequestCallback handler =
        [self, chain, codes](RequestResult::Type result, const api::MessageProlog& answerProlog,
                             const foundation::Blob& answer, unsigned int,
                             const ConnectionContext& connection, const RequestGuid* requestId) {
            QV_LOG_SET_HOLDER(self->d_logger);
            const int part = ServiceOptions::PART_OPERATIONS;
            const std::optional<RequestGuid> guid = optionalGuid(requestId);
            api::protocol::RegisterRequestServiceResponse response(self->d_allocator_p);
            if (!self->judgeAnswer(chain, part, k_OPERATIONS_TEXTS, result, answerProlog, answer,
                                   connection, requestId, &response)) {
                return;
            }
            QV_LOG_DEBUG << logText(connection,
                                    " --> RegisterRequestServiceResponse = ", oneLine(response),
                                    requestIdOf(requestId));

            // The i-th entry answers the i-th code sent; surplus entries
            // have no code and are ignored, missing ones are not judged.
            std::vector<int> registered;
            std::optional<DetailedResult> failure;
            const auto& entries = response.list();
            // Codes {101, 102, 103} answered with results 0, 5 and 0 leave 101 and 103 in
            // `registered` and the error for 102 in `failure`.
            for (std::size_t i = 0; i < entries.size() && i < codes.size(); ++i) {
                const api::protocol::ResultCode& resultCode = entries[i].resultCode();
                if (resultCode.result().toBaseValue() == 0) {
                    registered.push_back(codes[i]);
                    continue;
                }
                QV_LOG_ERROR << logText("Request service registration for serviceCode=", codes[i],
                                        " failed with error: ", oneLine(resultCode),
                                        connectionContextAttribute(connection),
                                        requestIdOf(requestId));
                // Only the first refusal is handed to the callback; later ones appear in the log
                // alone.
                if (!failure) {
                    failure = makeErrorInfo(resultCode);
                }
            }
            // Operations succeed or fail as a group. completePart withdraws just the parts before
            // operations, so the codes accepted in this same answer have to be withdrawn here.
            if (failure) {
                self->sendDeregistration(registered, connection);
                self->completePart(chain, part, REGISTRATION_FAILED, *failure, guid);
                return;
            }
            QV_LOG_INFO << logText("Request service registration successful!",
                                   connectionContextAttribute(connection), requestIdOf(requestId));
            // Set before completePart, so that a callback looking at the service finds the
            // identity in place. The cast drops the const under which the Chain holds the handle;
            // ownership stays shared.
            chain->service->setRegisteredIdentity(
                std::const_pointer_cast<UserHandleImpl>(chain->identity));
            self->completePart(chain, part, SUCCESS, DetailedResult::success(), guid);
        };
    unsigned int requestIdOut = 0;
    return d_platformProxy->sendRequest(&prolog, blob, chain->identity, handler, &requestIdOut,
                                        chain->connection);
}

// Ends one part and moves the registration on. The error code in `detail` decides, not `result`:
// non-zero withdraws the parts before this one and stops, zero starts the next part or finishes.
// The callback is called once for `part`; if the next part cannot be sent, the nested call adds
// one for that part.
void ServiceManagerCommV3::Impl::completePart(const std::shared_ptr<Chain>& chain, int part,
                                              ResultTypes result, const DetailedResult& detail,
                                              const std::optional<RequestGuid>& requestId)
{
    const int P = chain->parts;
    int withdraw = 0;
    int remaining = 0;
    // `remaining` is what still follows this part, `withdraw` what came before it. With all four
    // parts requested and different resolution ids, finishing subscriber resolution gives
    // publishing to withdraw and publisher resolution plus operations to send. Publishing comes
    // first and so has nothing to withdraw.
    switch (part) {
      case ServiceOptions::PART_PUBLISHING:
        remaining = P & ~ServiceOptions::PART_PUBLISHING;
        break;
      case ServiceOptions::PART_SUBSCRIBER_RESOLUTION:
        withdraw = P & ServiceOptions::PART_PUBLISHING;
        remaining =
            P & ~(ServiceOptions::PART_PUBLISHING | ServiceOptions::PART_SUBSCRIBER_RESOLUTION);
        // Both resolution requests hold nothing but the id, so with equal ids the second would
        // repeat the first. With both ids 7, operations follow directly after subscriber
        // resolution, and publisher resolution gets no callback of its own.
        if (sameResolutionIds(*chain->service)) {
            remaining &= ~ServiceOptions::PART_PUBLISHER_RESOLUTION;
        }
        break;
      case ServiceOptions::PART_PUBLISHER_RESOLUTION:
        withdraw =
            P & (ServiceOptions::PART_PUBLISHING | ServiceOptions::PART_SUBSCRIBER_RESOLUTION);
        remaining =
            P & ~(ServiceOptions::PART_PUBLISHING | ServiceOptions::PART_SUBSCRIBER_RESOLUTION |
                  ServiceOptions::PART_PUBLISHER_RESOLUTION);
        break;
      // The last part, so `remaining` stays 0. Operation codes are left out of `withdraw` because
      // the response handler has already withdrawn the accepted ones.
      default:  // operations
        withdraw =
            P & (ServiceOptions::PART_PUBLISHING | ServiceOptions::PART_SUBSCRIBER_RESOLUTION |
                 ServiceOptions::PART_PUBLISHER_RESOLUTION);
        break;
    }
    // Drops bits that stand for none of the later parts. A stray bit would otherwise keep
    // `remaining` non-zero and end up in the last branch below, which sends operations.
    remaining &= ServiceOptions::PART_SUBSCRIBER_RESOLUTION |
                 ServiceOptions::PART_PUBLISHER_RESOLUTION | ServiceOptions::PART_OPERATIONS;

    // The withdrawal is issued before the callback hears of the failure, so a caller that
    // registers again from the callback does so after it. Parts already reported with
    // PARTIAL_SUCCESS are undone here too.
    if (detail.errorCode() != 0) {
        if (withdraw != 0) {
            // If operations fail after the other three parts, with service id 100 and resolution
            // ids 7 and 8, this withdraws 100, 7 and 8.
            sendDeregistration(codesOfParts(*chain->service, withdraw), chain->connection);
        }
        chain->callback(result, detail, part, requestId);
        return;
    }
    // Nothing follows, so the `result` passed in goes through unchanged and marks the end of the
    // registration.
    if (remaining == 0) {
        chain->callback(result, detail, part, requestId);
        return;
    }
    // More parts follow, so PARTIAL_SUCCESS replaces the `result` passed in. Reporting before the
    // next send keeps the callbacks in part order.
    chain->callback(PARTIAL_SUCCESS, DetailedResult::success(), part, requestId);

    int next;
    int rc;
    const char* text;
    if (remaining & ServiceOptions::PART_SUBSCRIBER_RESOLUTION) {
        next = ServiceOptions::PART_SUBSCRIBER_RESOLUTION;
        text = "Failed to send RegisterSubscriberResolveService";
        rc = sendResolve(chain, next);
    }
    else if (remaining & ServiceOptions::PART_PUBLISHER_RESOLUTION) {
        next = ServiceOptions::PART_PUBLISHER_RESOLUTION;
        text = "Failed to send RegisterPublisherResolveService";
        rc = sendResolve(chain, next);
    }
    else {
        next = ServiceOptions::PART_OPERATIONS;
        text = "Failed to send RegisterRequestService";
        rc = sendOperations(chain);
    }
    // A later part has no return value to report through, so the failure goes to the callback,
    // without a request id. The nesting stops after one level: code 1 leads into the failure
    // branch, which withdraws the earlier parts and sends no further request.
    if (rc != 0) {
        completePart(chain, next, FAILED_TO_SEND, messengerFailure(1, text), std::nullopt);
    }
}

// Sends all codes in one message, in the given order. No answer is awaited, and an encoding
// failure is only logged, so callers cannot tell whether the withdrawal went out.
void ServiceManagerCommV3::Impl::sendDeregistration(const std::vector<int>& codes,
                                                    const ConnectionContext& connection)
{
    QV_LOG_SET_HOLDER(d_logger);
    // Happens, for example, when the platform accepted none of the operation codes; no empty
    // message is sent.
    if (codes.empty()) {
        return;
    }
    api::protocol::DeregisterService message(d_allocator_p);
    for (int code : codes) {
        message.list().emplace_back().serviceCode() = code;
    }
    api::MessageProlog prolog(k_DEREGISTER_SERVICE, 0, d_allocator_p);
    foundation::Blob blob(d_blobBufferFactory.get(), d_allocator_p);
    if (const int rc = encodeMessage(&prolog, &blob, message); rc != 0) {
        QV_LOG_ERROR << logText("DeregisterRequestServiceRequest encode failed ",
                                foundation::LogAttribute("ResultCode", rc),
                                connectionContextAttribute(connection));
        return;
    }
    QV_LOG_DEBUG << connection << " <-- DeregisterRequest = " << oneLine(message);
    d_platformProxy->sendMessageAsync(prolog, blob, connection);
}

ServiceManagerComm::~ServiceManagerComm() = default;

// Creation through make_shared is required, because shared_from_this() works only on an object
// that a shared_ptr already owns.
ServiceManagerCommV3::ServiceManagerCommV3(
    const std::shared_ptr<PlatformProxy>& platformProxy,
    const std::shared_ptr<foundation::BlobBufferFactory>& blobBufferFactory, int sessionInstance,
    foundation::Allocator* allocator)
: d_impl(std::make_shared<Impl>(platformProxy, blobBufferFactory, sessionInstance, allocator))
{
}

// Releases only this object's reference to the Impl. Registrations in progress carry on, and their
// callbacks can still be called afterwards.
ServiceManagerCommV3::~ServiceManagerCommV3() = default;

// `service` must not be null. A non-zero return means that the first part was not sent; later
// outcomes go to `callback`. The requested parts are read from the options once, here, so changing
// the options afterwards does not affect a running registration.
int ServiceManagerCommV3::registerService(const std::shared_ptr<ServiceImpl>& service,
                                          const std::shared_ptr<const UserHandleImpl>& identity,
                                          const ServiceRegistrationOptionsImpl& options,
                                          const RegistrationCallback& callback,
                                          const ConnectionContext& connection)
{
    return d_impl->registerService(
        std::make_shared<Chain>(
            Chain{service, identity, options.partsToRegister(), callback, connection}),
        options);
}

// The codes are worked out from the service as it is now, not from what the platform has accepted.
// Parts that yield no code lead to no message.
void ServiceManagerCommV3::deregisterService(const std::shared_ptr<ServiceImpl>& service, int parts,
                                             const ConnectionContext& connection)
{
    d_impl->sendDeregistration(codesOfParts(*service, parts), connection);
}

void ServiceManagerCommV3::deregisterAllParts(const std::shared_ptr<ServiceImpl>& service,
                                              const ConnectionContext& connection)
{
    const std::shared_ptr<const ServiceRegistrationOptionsImpl> options =
        service->registrationOptions();
    // Without stored options it is not known which parts were requested, so nothing is withdrawn.
    if (options) {
        deregisterService(service, options->partsToRegister(), connection);
    }
}

// The identity is left unnamed because the status message carries none.
void ServiceManagerCommV3::sendSubServiceCodeStatus(
    int serviceCode, const std::vector<SubServiceCodeActivation>& activated,
    const std::vector<SubServiceCodeDeactivation>& deactivated,
    const std::shared_ptr<const UserHandleImpl>&, const ConnectionContext& connection)
{
    d_impl->sendSubServiceCodeStatus(serviceCode, activated, deactivated, connection);
}

void ServiceManagerCommV3::Impl::sendSubServiceCodeStatus(
    int serviceCode, const std::vector<SubServiceCodeActivation>& activated,
    const std::vector<SubServiceCodeDeactivation>& deactivated, const ConnectionContext& connection)
{
    QV_LOG_SET_HOLDER(d_logger);
    api::protocol::SubServiceCodeStatus message(d_allocator_p);
    // One entry holds both lists, so activations and deactivations travel together. With both
    // vectors empty the message still goes out, naming just the service code.
    api::protocol::SubServiceCodeStatusEntry& entry = message.list().emplace_back();
    entry.serviceCode() = serviceCode;
    for (const SubServiceCodeActivation& range : activated) {
        appendRange(&entry.goodRanges().emplace_back(), range.begin, range.end, range.priority);
    }
    // Unlike the good ranges, these carry bounds only. An activation of 10 to 20 with priority 2
    // and a deactivation of 30 to 40 give one good range with its priority and one bad range
    // without.
    for (const SubServiceCodeDeactivation& range : deactivated) {
        api::protocol::SubServiceCodeRange& bad = entry.badRanges().emplace_back();
        bad.start() = range.begin;
        bad.end() = range.end;
    }
    api::MessageProlog prolog(k_SUB_SERVICE_CODE_STATUS, 0, d_allocator_p);
    foundation::Blob blob(d_blobBufferFactory.get(), d_allocator_p);
    // Nothing is returned to the caller, so this log line is the only trace of a status that could
    // not be encoded.
    if (const int rc = encodeMessage(&prolog, &blob, message); rc != 0) {
        QV_LOG_ERROR << logText("sendSubServiceCodeStatus encode failed",
                                foundation::LogAttribute("ResultCode", rc),
                                connectionContextAttribute(connection));
        return;
    }
    QV_LOG_DEBUG << connection << " <-- SubServiceCodeStatus = " << oneLine(message);
    d_platformProxy->sendMessageAsync(prolog, blob, connection);
}

}  // namespace qvlink
