/*
 * Fetches a service's schema in two round trips: a resolve request turns the object name into a
 * resolved name and version, then, unless the caller's held version is recent enough, a download
 * request gathers the file chunk by chunk into a blob. One handle per call travels through both
 * steps and sits in a catalog while the call is pending. Whoever removes the handle from the
 * catalog runs its callback, so answers, cancel and stop can race and the callback still runs at
 * most once. A mutex orders the download send against cancel and stop, and a lifetime guard keeps
 * late answers off a destroyed manager.
 */
#include "src/services/metadatamanagerimpl.h"

#include <ostream>
#include <sstream>
#include <utility>

#include "foundation/buffers/blobstreambuf.h"
#include "foundation/codec/nullablevalue.h"
#include "foundation/logging/logmessage.h"
#include "groups/api/messages/metadata.h"
#include "groups/api/wire/messageutil.h"
#include "src/common/lifetimeguard.h"
#include "src/common/logattributes.h"
#include "src/common/nameconstants.h"
#include "src/services/requestprovider.h"

namespace qvlink {

namespace {

// A generated value in its one-line print form.
using api::message_util_detail::OneLine;

// Resolve and download requests share this message type and service code; only the selection made
// inside the `Request` payload tells them apart.
constexpr std::uint16_t k_SERVICE_REQUEST = 1214;
constexpr std::uint32_t k_METADATA_SERVICE_CODE = 90;
constexpr char k_USER_AGENT[] = "Library:C++";

// Categories of the failures given to callers, passed as the last argument of `failure`.
constexpr char k_IO_ERROR[] = "IO_ERROR";
constexpr char k_BAD_ARGS[] = "BAD_ARGS";
constexpr char k_UNCLASSIFIED[] = "UNCLASSIFIED";

constexpr char k_STOPPED[] = "MetadataManager was stopped";
constexpr char k_RESOLVE_TIMED_OUT[] = "Resolve request timed out";
constexpr char k_RESOLVE_NOT_SENT[] = "Failed to send resolve request";
// Also the text of downloads that failed for another reason, such as a refused send; the result
// code separates them, 3 for a timeout and 4 for the rest.
constexpr char k_DOWNLOAD_TIMED_OUT[] = "Download request timed out";

// A failure of this manager: source "MetadataManager", empty subcategory.
DetailedResult failure(int errorCode, std::string_view description, const char* category)
{
    // Codes used by this manager: 1 resolve timed out; 2 resolve not sent, answered with an error,
    // or without information; 3 download timed out; 4 download not sent, otherwise failed,
    // answered with an error, or a chunk without data; 5 manager already stopped, a request that
    // cannot be encoded, or an answer that cannot be decoded or has an unexpected selection; 6
    // cancelled, or stopped while pending.
    return DetailedResult(errorCode, description, MetadataStrings::k_METADATA_MANAGER, category);
}

std::optional<RequestGuid> optionalGuid(const RequestGuid* requestId)
{
    // Copies the id, so the result no longer depends on the pointer the provider passed to the
    // response callback.
    return requestId ? std::optional<RequestGuid>(*requestId) : std::nullopt;
}

foundation::LogAttribute requestIdOf(const RequestGuid* requestId)
{
    // A null `requestId` leaves the value null, so the attribute is still logged, without an id.
    foundation::NullableValue<RequestGuid> value;
    if (requestId) {
        value.makeValue(*requestId);
    }
    return requestIdAttribute(value);
}

// A log text with attributes, built only when its statement passes (the
// operands of a disabled statement are not evaluated): `write` fills the
// message.
template <class Write>
struct Built {
    // Held by value, so a `Built` owns its writer. `operator<<` sees it as const, so the writer
    // must be callable when const, as a lambda not marked mutable is.
    Write d_write;
};

template <class Write>
std::ostream& operator<<(std::ostream& stream, const Built<Write>& text)
{
    foundation::LogMessage message;
    // The writer runs here, when the text is streamed, and not when `built` is called.
    text.d_write(message);
    return stream << message;
}

template <class Write>
Built<Write> built(Write write)
{
    // Deduces `Write` from the argument, which lets callers pass a lambda, whose type has no name
    // to spell out.
    return Built<Write>{std::move(write)};
}

// As `built`, with the attribute "RequestId" after what `write` adds. Used
// within one statement, while `write` lives.
template <class Write>
auto withRequestId(const RequestGuid* requestId, const Write& write)
{
    // Captures `write` by reference, so the result must be streamed before the full expression
    // that made the lambda ends; storing it in a variable would leave the reference dangling.
    return built([&write, requestId](foundation::LogMessage& message) {
        write(message);
        message << requestIdOf(requestId);
    });
}

// Encodes `request` into `*payload` and sets the payload length of
// `*prolog`: 0, or -1 when it cannot be encoded.
int encodeRequest(foundation::Blob* payload, api::MessageProlog* prolog,
                  const api::metadata::Request& request)
{
    {
        // The inner scope destroys the stream buffer before `dataLength()` is read below, so the
        // length put into the prolog is taken after the writing has ended.
        foundation::OutBlobStreamBuf streamBuf(payload);
        if (api::MessageUtil::encodePayload(&streamBuf, prolog->payloadEncoding(), request) !=
            0) {
            return -1;
        }
    }
    prolog->setPayloadNumBytes(static_cast<std::uint32_t>(payload->dataLength()));
    return 0;
}

}  // namespace

MetadataManager::~MetadataManager() = default;

// Both timeouts are in milliseconds, and each applies to its own request, the resolve or the
// download. `d_lifetime` is the only strong reference made here to the guard; response callbacks
// keep weak ones.
MetadataManagerImpl::MetadataManagerImpl(
    const std::shared_ptr<RequestProvider>& requestProvider,
    const std::shared_ptr<foundation::BlobBufferFactory>& blobBufferFactory, int resolveTimeoutMs,
    int downloadTimeoutMs, int sessionNumber, foundation::Allocator* allocator)
: d_blobBufferFactory(blobBufferFactory)
, d_requestCatalog(allocator)
, d_requestProvider(requestProvider)
, d_resolveTimeoutMs(resolveTimeoutMs)
, d_downloadTimeoutMs(downloadTimeoutMs)
, d_logHolder("qvlink.session.metadatamanager", sessionNumber)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_lifetime(std::make_shared<LifetimeGuard>())
{
}

// Only closes the guard and runs no callbacks: requests still pending at this point are not
// reported. An owner that wants them reported calls `stop` first.
MetadataManagerImpl::~MetadataManagerImpl()
{
    // Answers still delivered by the provider find the guard closed; one
    // being handled on another thread is waited for.
    d_lifetime->close();
}

// Compares versions as numbers, and downloads whenever it cannot tell. Held 7 against resolved 8
// gives 7 < 8, so download; held 7 against resolved 7 or 6 does not. No held version, or a
// resolved one that does not parse, also means download.
bool MetadataManagerImpl::needsDownload(const std::optional<VersionNumber>& heldVersion,
                                        const std::string& resolvedVersion)
{
    if (!heldVersion) {
        return true;
    }
    VersionNumber resolved;
    if (parseVersionNumber(&resolved, resolvedVersion.c_str()) != 0) {
        return true;
    }
    return heldVersion->value() < resolved.value();
}

foundation::TimeInterval MetadataManagerImpl::timeoutInterval(int milliseconds)
{
    // Splits into seconds and nanoseconds: 2500 ms gives 2 s and 500 * 1000000 = 500000000 ns. The
    // remainder is below 1000, so the product stays under one second and fits an int.
    return foundation::TimeInterval(milliseconds / 1000, (milliseconds % 1000) * 1000000);
}

// Starts the resolve step and returns without waiting for the answer. A failure returned here is
// the whole report, and the callback is not run for it; after a success the outcome comes through
// the callback. The download step is started later, from `handleResolveResponse`.
DetailedResult MetadataManagerImpl::resolveAndDownload(
    int* metadataRequestId, const std::string& serviceName, const MetadataCallback& callback,
    const std::optional<VersionNumber>& heldVersion)
{
    QV_LOG_SET_HOLDER(d_logHolder);

    // The flag's sequentially consistent load orders this request after a
    // stop that another thread made.
    if (d_stopped.load()) {
        return failure(5, k_STOPPED, k_UNCLASSIFIED);
    }

    api::MessageProlog prolog(k_SERVICE_REQUEST, k_METADATA_SERVICE_CODE, d_allocator_p);
    prolog.setPayloadEncoding(api::MessageUtil::e_BER);
    api::metadata::Request request(d_allocator_p);
    api::metadata::ResolveRequest& resolve = request.makeResolveRequest();
    resolve.name().assign(serviceName.data(), serviceName.size());
    resolve.userAgent() = k_USER_AGENT;

    QV_LOG_DEBUG << api::metadata::Request::TYPE_NAME << " = "
                 << OneLine<api::metadata::Request>{request};

    foundation::Blob payload(d_blobBufferFactory.get(), d_allocator_p);
    // Encoding comes before the handle is made, so a failure here leaves nothing in the catalog to
    // undo.
    if (encodeRequest(&payload, &prolog, request) != 0) {
        return failure(5, "Encoding error for resolve request for object '" + serviceName + "'",
                       k_UNCLASSIFIED);
    }

    const Handle handle = std::allocate_shared<MetadataManagerImpl_RequestHandle>(
        foundation::StlAllocator<MetadataManagerImpl_RequestHandle>(d_allocator_p));
    // The callback and correlation id are set before the handle enters the catalog, because `stop`
    // on another thread may take it from there at once and uses both.
    handle->d_objectName = serviceName;
    handle->d_callback = callback;
    handle->d_correlationId = makeAutogenCorrelationId();
    const int id = d_requestCatalog.add(handle);
    // Must be set before the send: an answer looks the request up in the catalog by this id.
    handle->d_metadataRequestId = id;

    // The callback carries its own weak reference to the guard, since reading `d_lifetime` through
    // `this` would already touch a manager that may be gone. It also shares the handle, which
    // therefore outlives its removal from the catalog while an answer is being handled.
    const std::weak_ptr<LifetimeGuard> life = d_lifetime;
    const ResponseCallback onResponse =
        [this, life, handle, heldVersion](RequestResult::Type type,
                                          const api::MessageProlog& responseProlog,
                                          const foundation::Blob& responsePayload,
                                          const RequestGuid* requestId) {
            LifetimeGuard::runIfOpen(life, [&] {
                handleResolveResponse(handle, heldVersion, type, responseProlog,
                                      responsePayload, requestId);
            });
        };

    const int rc = d_requestProvider->sendRequestWithTimeout(
        prolog, payload, handle->d_correlationId, onResponse, timeoutInterval(d_resolveTimeoutMs),
        RequestProvider::Identity(), true, ConnectionContext::defaultContext());
    // A refused send is returned as a failure only if this call still got to remove the handle. If
    // `stop` took it first, the callback has already been given code 6, and returning a failure
    // too would report the request twice.
    if (rc != 0 && d_requestCatalog.remove(id) == 0) {
        // The provider refused the request and will never answer it.
        QV_LOG_ERROR << k_RESOLVE_NOT_SENT << " for object " << serviceName
                     << ", send result: " << rc;
        return failure(2, k_RESOLVE_NOT_SENT, k_IO_ERROR);
    }
    // Otherwise the request is pending, or `stop` has already reported it.

    if (metadataRequestId) {
        *metadataRequestId = id;
    }
    // Means accepted, not finished.
    return DetailedResult::success();
}

// An early check that spares decoding an answer nobody waits for. It takes no lock, so the request
// may still be cancelled right after; the removal in `finishRequest` is what settles who reports.
bool MetadataManagerImpl::isPending(const Handle& handle, const RequestGuid* requestId)
{
    if (d_requestCatalog.find(handle->d_metadataRequestId) == 0) {
        return true;
    }
    QV_LOG_SET_HOLDER(d_logHolder);
    QV_LOG_TRACE << withRequestId(requestId, [&](foundation::LogMessage& message) {
        message << "Handle for metadataRequestId " << handle->d_metadataRequestId
                << " is missing when handling request with requestId ";
    });
    return false;
}

// Shared by both steps. When it returns false it has already finished the request, so the caller
// must simply return. `errorResponseCode` is the result code for an error answer: 2 for a resolve,
// 4 for a download.
bool MetadataManagerImpl::decodeResponse(api::metadata::Response* response,
                                         const Handle& handle, const char* operation,
                                         const char* title, int errorResponseCode,
                                         const api::MessageProlog& prolog,
                                         const foundation::Blob& payload,
                                         const RequestGuid* requestId)
{
    QV_LOG_SET_HOLDER(d_logHolder);

    int rc = 0;
    {
        foundation::InBlobStreamBuf streamBuf(&payload);
        // Uses the encoding named by the answer's own prolog, not the BER that the request was
        // sent in.
        rc = api::MessageUtil::decodePayload(response, prolog.payloadEncoding(), &streamBuf);
    }
    if (rc != 0) {
        QV_LOG_ERROR << withRequestId(requestId, [&](foundation::LogMessage& message) {
            message << "Failed to decode " << operation << " response!"
                    << foundation::LogAttribute("ResultCode", rc);
        });
        finishRequest(failure(5, std::string("Failed to decode ") + operation + " response",
                              k_IO_ERROR),
                      nullptr, handle, optionalGuid(requestId));
        return false;
    }

    // An error answer decodes without trouble, so it has to be told apart here, before the callers
    // look for the selection they expect.
    if (response->isErrorResponseValue()) {
        std::ostringstream text;
        text << title << " for " << handle->d_objectName << " failed!"
             << " errorCode = " << response->errorResponse().errorCode() << " - "
             << response->errorResponse().errorMessage();
        QV_LOG_ERROR << withRequestId(
            requestId, [&](foundation::LogMessage& message) { message << text.str(); });
        finishRequest(failure(errorResponseCode, text.str(), k_BAD_ARGS), nullptr, handle,
                      optionalGuid(requestId));
        return false;
    }
    return true;
}

// Ends the request on any failure, or when the held version suffices; otherwise hands the resolved
// name and version to `sendDownloadRequest` and leaves the handle in the catalog.
void MetadataManagerImpl::handleResolveResponse(const Handle& handle,
                                                const std::optional<VersionNumber>& heldVersion,
                                                RequestResult::Type type,
                                                const api::MessageProlog& prolog,
                                                const foundation::Blob& payload,
                                                const RequestGuid* requestId)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    using api::metadata::Response;

    QV_LOG_TRACE << "In resolve Call back ";
    if (!isPending(handle, requestId)) {
        return;
    }
    const std::optional<RequestGuid> guid = optionalGuid(requestId);

    // A resolve answer has to come whole: a partial response is treated as a failure here too,
    // with code 2, unlike in the download step.
    if (type != RequestResult::FINAL_RESPONSE) {
        const bool timedOut = type == RequestResult::TIMEOUT;
        const char* text = timedOut ? k_RESOLVE_TIMED_OUT : k_RESOLVE_NOT_SENT;
        QV_LOG_ERROR << withRequestId(requestId,
                                      [&](foundation::LogMessage& message) { message << text; });
        finishRequest(failure(timedOut ? 1 : 2, text, k_IO_ERROR), nullptr, handle, guid);
        return;
    }

    Response response(d_allocator_p);
    if (!decodeResponse(&response, handle, "resolve", "Resolve", 2, prolog, payload,
                        requestId)) {
        return;
    }

    if (!response.isResolveResponseValue()) {
        constexpr char k_UNKNOWN[] = "Received unknown response to resolve request!";
        QV_LOG_ERROR << withRequestId(requestId, [&](foundation::LogMessage& message) {
            message << k_UNKNOWN << OneLine<Response>{response};
        });
        finishRequest(failure(5, k_UNKNOWN, k_UNCLASSIFIED), nullptr, handle, guid);
        return;
    }

    const api::metadata::ResolveResponse& resolved = response.resolveResponse();
    QV_LOG_DEBUG << withRequestId(requestId, [&](foundation::LogMessage& message) {
        message << api::metadata::ResolveResponse::TYPE_NAME << " = "
                << OneLine<api::metadata::ResolveResponse>{resolved};
    });
    // Guards the `front()` below, which is undefined on an empty list.
    if (resolved.resolveInformation().empty()) {
        constexpr char k_NO_INFORMATION[] = "No resolve information available";
        QV_LOG_ERROR << withRequestId(requestId, [&](foundation::LogMessage& message) {
            message << k_NO_INFORMATION;
        });
        finishRequest(failure(2, k_NO_INFORMATION, k_UNCLASSIFIED), nullptr, handle, guid);
        return;
    }

    // Only the first entry is used; further ones are ignored.
    const api::metadata::ResolveInformation& information = resolved.resolveInformation().front();
    // Kept in the handle because it is known only now but reported at the end: `finishRequest`
    // passes it to the callback, also when the download then fails.
    if (information.serviceCatalogId().isNull()) {
        handle->d_serviceCatalogId.reset();
    }
    else {
        handle->d_serviceCatalogId = information.serviceCatalogId().value();
    }
    const std::string objectName(information.objectName().data(),
                                 information.objectName().size());
    const std::string version(information.version().data(), information.version().size());
    QV_LOG_INFO << withRequestId(requestId, [&](foundation::LogMessage& message) {
        message << "Requesting object " << handle->d_objectName << " resolved name: " << objectName;
    });

    if (!needsDownload(heldVersion, version)) {
        QV_LOG_TRACE << "Same or better schema already present";
        // Success with a null schema is how the callback learns that its held version is good
        // enough and nothing was downloaded.
        finishRequest(DetailedResult::success(), nullptr, handle, std::nullopt);
        return;
    }
    sendDownloadRequest(handle, objectName, version);
}

// Runs on the thread that delivered the resolve answer. The caller of `resolveAndDownload` has
// long had its return value, so failures here go through `finishRequest`.
void MetadataManagerImpl::sendDownloadRequest(const Handle& handle,
                                              const std::string& objectName,
                                              const std::string& version)
{
    QV_LOG_SET_HOLDER(d_logHolder);

    api::MessageProlog prolog(k_SERVICE_REQUEST, k_METADATA_SERVICE_CODE, d_allocator_p);
    prolog.setPayloadEncoding(api::MessageUtil::e_BER);
    api::metadata::Request request(d_allocator_p);
    api::metadata::DownloadRequest& download = request.makeDownloadRequest();
    download.objectName().assign(objectName.data(), objectName.size());
    // Asks for the version that was just compared with the held one.
    download.targetVersion().makeValue(api::String(version.data(), version.size()));
    // The received bytes are joined as they come, with no step that could apply a patch.
    download.acceptPatches().makeValue(false);
    QV_LOG_DEBUG << api::metadata::Request::TYPE_NAME << " = "
                 << OneLine<api::metadata::Request>{request};

    foundation::Blob payload(d_blobBufferFactory.get(), d_allocator_p);
    if (encodeRequest(&payload, &prolog, request) != 0) {
        QV_LOG_ERROR << built([](foundation::LogMessage& message) {
            message << "Failed to encode download request!"
                    << foundation::LogAttribute("ResultCode", -1);  // the encoder's result
        });
        finishRequest(failure(5, "Failed to encode download request", k_UNCLASSIFIED), nullptr,
                      handle, std::nullopt);
        return;
    }

    // Made before the send, since chunks may arrive on another thread at once and are written
    // straight into it.
    handle->d_schemaBlob = std::allocate_shared<foundation::Blob>(
        foundation::StlAllocator<foundation::Blob>(d_allocator_p), d_blobBufferFactory.get(),
        d_allocator_p);

    int rc = 0;
    {
        // The lookup and the send form one step under the mutex, which `cancel` and `stop` also
        // hold while they remove a handle. Either they come first and nothing is sent, or they
        // come after and their `cancelRequest` follows the send. Without the lock, a cancel
        // between the two would leave a download running that nobody waits for.
        foundation::LockGuard guard(&d_mutex);
        if (d_requestCatalog.find(handle->d_metadataRequestId) != 0) {
            // Cancelled or stopped meanwhile: that path has reported it.
            return;
        }
        const std::weak_ptr<LifetimeGuard> life = d_lifetime;
        const ResponseCallback onResponse =
            [this, life, handle](RequestResult::Type type,
                                 const api::MessageProlog& responseProlog,
                                 const foundation::Blob& responsePayload,
                                 const RequestGuid* requestId) {
                LifetimeGuard::runIfOpen(life, [&] {
                    handleDownloadResponse(handle, type, responseProlog, responsePayload,
                                           requestId);
                });
            };
        // Reuses the correlation id of the resolve, so `cancel` and `stop` need no knowledge of
        // which step is under way.
        rc = d_requestProvider->sendRequestWithTimeout(
            prolog, payload, handle->d_correlationId, onResponse,
            timeoutInterval(d_downloadTimeoutMs), RequestProvider::Identity(), true,
            ConnectionContext::defaultContext());
    }
    // Handled after the mutex is released: `finishRequest` runs the user's callback, which may
    // itself call `cancel`, and that locks the same mutex.
    if (rc != 0) {
        // The provider refused the request and will never answer it.
        QV_LOG_ERROR << "Failed to send download request for object " << handle->d_objectName
                     << ", send result: " << rc;
        finishRequest(failure(4, k_DOWNLOAD_TIMED_OUT, k_UNCLASSIFIED), nullptr, handle,
                      std::nullopt);
    }
}

// Called once per chunk. The request stays in the catalog until a chunk without the partial flag
// arrives or something fails, and each chunk passes the same checks.
void MetadataManagerImpl::handleDownloadResponse(const Handle& handle, RequestResult::Type type,
                                                 const api::MessageProlog& prolog,
                                                 const foundation::Blob& payload,
                                                 const RequestGuid* requestId)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    using api::metadata::Response;

    if (!isPending(handle, requestId)) {
        return;
    }
    const std::optional<RequestGuid> guid = optionalGuid(requestId);
    // The prolog's flag, not `type`, decides below whether more chunks follow.
    const bool partial = (prolog.flags() & api::MessageProlog::e_PARTIAL) != 0;

    if (type != RequestResult::FINAL_RESPONSE && type != RequestResult::PARTIAL_RESPONSE) {
        QV_LOG_ERROR << withRequestId(requestId, [&](foundation::LogMessage& message) {
            message << k_DOWNLOAD_TIMED_OUT << " for object " << handle->d_objectName
                    << foundation::LogAttribute("RequestResult", RequestResult::toString(type));
        });
        finishRequest(failure(type == RequestResult::TIMEOUT ? 3 : 4, k_DOWNLOAD_TIMED_OUT,
                              k_UNCLASSIFIED),
                      nullptr, handle, guid);
        return;
    }

    Response response(d_allocator_p);
    if (!decodeResponse(&response, handle, "download", "Download", 4, prolog, payload,
                        requestId)) {
        return;
    }

    if (!response.isDownloadResponseValue()) {
        QV_LOG_ERROR << withRequestId(requestId, [&](foundation::LogMessage& message) {
            message << "Received unknown response to download request for "
                    << handle->d_objectName << ": " << OneLine<Response>{response};
        });
        finishRequest(failure(5, "Received unknown response to download request", k_IO_ERROR),
                      nullptr, handle, guid);
        return;
    }

    const api::metadata::FileData& fileData = response.downloadResponse().fileData();
    const std::size_t numBytes = fileData.data().size();
    // Applies to the last chunk as well: a final part without data fails the download, even if
    // earlier chunks brought some.
    if (numBytes == 0) {
        QV_LOG_ERROR << withRequestId(requestId, [&](foundation::LogMessage& message) {
            message << "FileData size is zero! object = " << handle->d_objectName;
        });
        finishRequest(failure(4, "FileData size is zero", k_IO_ERROR), nullptr, handle, guid);
        return;
    }

    QV_LOG_DEBUG << withRequestId(requestId, [&](foundation::LogMessage& message) {
        message << "Received " << (partial ? "Partial" : "Final") << " Response for "
                << handle->d_objectName << " Appending " << numBytes << " bytes to blob.";
    });
    foundation::Blob& blob = *handle->d_schemaBlob;
    // Chunk numbers are not otherwise checked; the rest are appended in order of arrival. Chunks
    // 0, 1 and 2 of 100 bytes each leave 300 bytes, while 0, 1 and then 0 again leave 100.
    if (fileData.chunkNumber() == 0) {
        // A chunk numbered 0 starts the file over.
        blob.removeAll();
    }
    {
        foundation::OutBlobStreamBuf streamBuf(&blob);
        streamBuf.sputn(fileData.data().data(), static_cast<std::streamsize>(numBytes));
        // Pushes out what the stream buffer may still hold, so the blob is complete before it is
        // reported below.
        streamBuf.pubsync();
    }

    // After a partial chunk the method just returns, with the handle pending and the blob kept for
    // the next one.
    if (!partial) {
        finishRequest(DetailedResult::success(), &blob, handle, guid);
    }
}

// The common end of every answered or failed request once the resolve was accepted. `schema` is
// null except after a completed download, when it points to the handle's own blob, which the
// handle keeps alive during the callback.
void MetadataManagerImpl::finishRequest(const DetailedResult& result,
                                        const foundation::Blob* schema, const Handle& handle,
                                        const std::optional<RequestGuid>& requestId)
{
    // Removal succeeds for one party only, which makes it the claim to report. It has to precede
    // the callback; the other way round, a concurrent `cancel` could report as well.
    if (d_requestCatalog.remove(handle->d_metadataRequestId) != 0) {
        // Cancel, stop or an earlier answer has reported the request.
        return;
    }
    handle->d_callback(result, schema, handle->d_serviceCatalogId, requestId);
}

// Returns 0 after running the callback with code 6 on the calling thread, or 1, without a
// callback, when the id is unknown or its request has already been reported.
int MetadataManagerImpl::cancel(int metadataRequestId)
{
    Handle handle;
    {
        foundation::LockGuard guard(&d_mutex);
        if (d_requestCatalog.remove(metadataRequestId, &handle) != 0) {
            return 1;
        }
        // The handle keeps the correlation id available after its removal. This call reaches
        // whichever request, resolve or download, was last sent under it.
        d_requestProvider->cancelRequest(handle->d_correlationId);
    }
    // Outside the lock, so a callback that calls `cancel` again does not meet a mutex this thread
    // already holds.
    handle->d_callback(failure(6, "Cancel called on the request", k_UNCLASSIFIED), nullptr,
                       std::nullopt, std::nullopt);
    return 0;
}

// Refuses new requests and reports each pending one with code 6, on the calling thread.
void MetadataManagerImpl::stop()
{
    int expected = 0;
    // Only the first call gets past this exchange. A second one returns at once, possibly while
    // the first is still running callbacks. The flag is raised before the catalog is emptied, so
    // calls that see it add nothing more.
    if (!d_stopped.compare_exchange_strong(expected, 1)) {
        return;
    }
    foundation::ObjectCatalog<Handle>::ValueVector handles{
        foundation::StlAllocator<Handle>(d_allocator_p)};
    {
        foundation::LockGuard guard(&d_mutex);
        // Takes all handles in one step under the mutex; a resolve answer being handled meanwhile
        // then finds its handle gone in `sendDownloadRequest` and sends nothing.
        d_requestCatalog.removeAll(&handles);
    }
    const DetailedResult stopped = failure(6, k_STOPPED, k_UNCLASSIFIED);
    for (const Handle& handle : handles) {
        // Needs no lock, as no download can be sent any more for a handle that has left the
        // catalog. The callbacks also run unlocked, for the same reason as in `cancel`.
        d_requestProvider->cancelRequest(handle->d_correlationId);
        handle->d_callback(stopped, nullptr, std::nullopt, std::nullopt);
    }
}

}  // namespace qvlink
