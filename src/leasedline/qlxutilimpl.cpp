/*
 * Fetches the leased-line options synchronously: it starts the session, builds one request, sends
 * it until a usable answer, a failure or the attempt limit ends the loop, and writes the hosts
 * into the caller's options. The session delivers a result through a callback, which stores it in
 * a shared holder and releases a semaphore that the requesting thread waits on. The adapter then
 * judges the stored result, and its status decides between success, another attempt and failure.
 */
#include "src/leasedline/qlxutilimpl.h"

#include <cstdlib>
#include <sstream>
#include <utility>

#include "foundation/buffers/blob.h"
#include "foundation/logging/log.h"
#include "foundation/time/systemtime.h"
#include "src/common/errorutil.h"
#include "src/common/logattributes.h"
#include "src/common/logtext.h"

namespace qvlink {

namespace {

constexpr int k_QLX_INTERNAL_ERROR = 6;  // QVLINK_ERROR_INTERNAL_ERROR
constexpr int k_QLX_BUFFER_SIZE = 4096;
const char k_QLX_FAILED[] = "Failed to get QLX options. Error: ";

// The factory of the request payloads' pooled buffers.  The internal
// session shares those buffers with its record of each request, which can
// outlive the call that sent it (a request still open when the call returns
// is dropped only when the session stops), so the pool lives as long as the
// process; it is never destroyed, so that no release can come after it.
foundation::PooledBlobBufferFactory& payloadBufferFactory()
{
    static auto* const factory = new foundation::PooledBlobBufferFactory(k_QLX_BUFFER_SIZE);
    return *factory;
}

// Ends the process on any other value. An enum variable can hold one after a cast, and clientKind
// would treat it like REMOTE_8194.
void checkRemote(QlxUtil::Remote remote)
{
    if (remote != QlxUtil::REMOTE_8194 && remote != QlxUtil::REMOTE_8196) {
        QV_LOG_SET_CATEGORY("qvlink.qlxutilimpl.getOptionsForLeasedLines");
        QV_LOG_FATAL << "Assertion failed: remote == QlxUtil::REMOTE_8194 || "
                        "remote == QlxUtil::REMOTE_8196";
        std::abort();
    }
}

// Logs at ERROR "Failed to get QLX options. Error: <text>" and stores
// (6, text); 6.
int fail(const std::string& text)
{
    // The prefix goes to the log alone; the stored text is the bare message. Returning the code
    // lets callers log, record and return in one statement.
    QV_LOG_SET_CATEGORY("qvlink.qlxutilimpl.retrievePlaylistSync");
    QV_LOG_ERROR << k_QLX_FAILED << text;
    ErrorUtil::setError(k_QLX_INTERNAL_ERROR, text.c_str());
    return k_QLX_INTERNAL_ERROR;
}

}  // namespace

std::string_view QlxUtil::clientKind(Remote remote)
{
    return remote == REMOTE_8196 ? "qlxplatformclient" : "qlxvlaneclient";
}

QlxSession::~QlxSession() = default;

// The clock has to match the one that retrievePlaylistSync takes its deadline from, as timedWait
// is given an absolute time.
PellixResponseHolder::PellixResponseHolder() : d_semaphore(foundation::e_REALTIME) {}

PellixResponseHolder::~PellixResponseHolder()
{
    d_requestId.reset();
}

void responseCallback(const std::shared_ptr<PellixResponseHolder>& holder, int responseType,
                      const api::MessageProlog& prolog, const foundation::Blob& payload,
                      const foundation::NullableValue<RequestGuid>& requestId)
{
    // Only the first result is kept: the requester reads the holder once
    // the semaphore is released, so nothing may write it afterwards.
    bool expected = false;
    if (!holder->d_taken.compare_exchange_strong(expected, true)) {
        return;
    }
    holder->d_responseType = responseType;
    holder->d_prolog = prolog;
    holder->d_payload = payload;
    holder->d_requestId = requestId;
    // Posting comes last: the waiting thread reads the holder without a lock once the semaphore is
    // released, so the fields must be complete by then.
    holder->d_semaphore.post();
}

QlxUtilImpl::QlxUtilImpl(std::shared_ptr<QlxSession> session,
                         std::shared_ptr<PellixAdapter> adapter,
                         const foundation::TimeInterval& requestTimeout,
                         const foundation::TimeInterval& waitMargin)
: d_session(std::move(session))
, d_adapter(std::move(adapter))
, d_requestTimeout(requestTimeout)
, d_waitMargin(waitMargin)
{
}

void QlxUtilImpl::setupPlaylistSessionOptions(SessionParametersImpl* options,
                                              QlxUtil::Remote remote,
                                              const TlsOptionsImpl& tlsOptions,
                                              const std::vector<std::string>& hosts)
{
    QV_LOG_SET_CATEGORY("qvlink.qlxutilimpl.setupPlaylistSessionOptions");
    checkRemote(remote);
    options->setTlsOptions(tlsOptions);
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        // The remote's numeric value serves as the port, and the index keeps the hosts in the
        // order of the list.
        options->setServerAddress(hosts[i].c_str(), remote, i);
        QV_LOG_DEBUG << "host: " << hosts[i] << ", port: " << static_cast<int>(remote)
                     << ", taskName: " << QlxUtil::clientKind(remote);
    }
}

// Blocks the calling thread until the outcome is known. The caller's options change only on
// success; a failure returns a nonzero code.
int QlxUtilImpl::getOptionsForLeasedLines(SessionParametersImpl* options,
                                          const TlsOptionsImpl& tlsOptions,
                                          QlxUtil::Remote remote)
{
    QV_LOG_SET_CATEGORY("qvlink.qlxutilimpl.getOptionsForLeasedLines");
    checkRemote(remote);

    const int started = d_session->start();
    if (started != 0) {
        QV_LOG_ERROR << k_QLX_FAILED << "failed to start session.";
        return started;
    }

    api::MessageProlog prolog;
    foundation::Blob payload(&payloadBufferFactory());
    const int made =
        d_adapter->makeDownloadRequestPayload(&prolog, &payload, QlxUtil::clientKind(remote));
    if (made != 0) {
        return made;
    }

    int status = CallbackStatus::unrecoverableFailure;
    HostAndPortList hostsAndPorts;
    // The loop ends through its returns, and only a recoverable status repeats it: with a limit of
    // 3, the first two timeouts continue and the third gives up. A nonzero rc means that no result
    // was obtained, and that is not tried again.
    for (int attempts = 0;;) {
        const int rc = retrievePlaylistSync(&status, &hostsAndPorts, prolog, payload);
        if (rc != 0) {
            return rc;
        }
        if (status == CallbackStatus::recoverableFailure) {
            if (++attempts < k_MAX_ATTEMPTS) {
                continue;
            }
            // The adapter records no error for a timeout, so the last error is set here.
            ErrorUtil::setErrorFormat(k_QLX_INTERNAL_ERROR,
                                      "Internal request timed out as many times as the maximum "
                                      "number of attempts (%d).",
                                      k_MAX_ATTEMPTS);
            return k_QLX_INTERNAL_ERROR;
        }
        if (status == CallbackStatus::success) {
            // The adapter is reached through an interface, so its success status is not taken as
            // proof of a filled list.
            if (hostsAndPorts.empty()) {
                const std::string text = std::string(k_QLX_FAILED) + "No usable QLX options found";
                QV_LOG_ERROR << text;
                ErrorUtil::setError(k_QLX_INTERNAL_ERROR, text.c_str());
                return k_QLX_INTERNAL_ERROR;
            }
            // The hosts go into a copy that replaces the options only when
            // every one was accepted.
            SessionParametersImpl filled(*options);
            for (std::size_t j = 0; j < hostsAndPorts.size(); ++j) {
                if (filled.setServerAddress(hostsAndPorts[j].first.c_str(),
                                            hostsAndPorts[j].second, j) != 0) {
                    // The text is copied out of the last-error record first, because the setError
                    // call below replaces that record.
                    const std::string text =
                        std::string(k_QLX_FAILED) + ErrorUtil::errorInfo()->text;
                    QV_LOG_ERROR << text;
                    ErrorUtil::setError(k_QLX_INTERNAL_ERROR, text.c_str());
                    return k_QLX_INTERNAL_ERROR;
                }
            }
            filled.setTlsOptions(tlsOptions);
            *options = filled;
            QV_LOG_DEBUG << "Returning QLX Options: " << *options;
            return 0;
        }
        // The adapter is expected to have stored the error already, and setting another here would
        // hide its text.
        if (status == CallbackStatus::unrecoverableFailure) {
            return k_QLX_INTERNAL_ERROR;
        }
        QV_LOG_WARN << "Unknown callback status: " << CallbackStatus::toString(status);
        ErrorUtil::setError(k_QLX_INTERNAL_ERROR, "Unknown callback status");
        return k_QLX_INTERNAL_ERROR;
    }
}

// Reports in two ways: a nonzero return means that no result was obtained and the error is stored;
// 0 means that the adapter has judged a result, and the verdict in status may still be a failure.
int QlxUtilImpl::retrievePlaylistSync(int* status, HostAndPortList* hostsAndPorts,
                                      const api::MessageProlog& prolog,
                                      const foundation::Blob& payload)
{
    QV_LOG_SET_CATEGORY("qvlink.qlxutilimpl.retrievePlaylistSync");

    // A new holder for each attempt keeps a late result of an earlier request from being taken for
    // this one. The callback shares ownership, so a result that comes after the wait has ended
    // still finds a live object.
    auto holder = std::make_shared<PellixResponseHolder>();
    const QlxResponseCallback callback =
        [holder](int responseType, const api::MessageProlog& responseProlog,
                 const foundation::Blob& responsePayload,
                 const foundation::NullableValue<RequestGuid>& requestId) {
            responseCallback(holder, responseType, responseProlog, responsePayload, requestId);
        };

    QV_LOG_INFO << "Sending playlist request.";
    const CorrelationId correlationId = makeAutogenCorrelationId();
    // sendRequest takes a modifiable prolog, so it gets a copy and the next attempt starts from
    // the same original.
    api::MessageProlog requestProlog(prolog);
    if (d_session->sendRequest(&requestProlog, payload, correlationId, callback,
                               d_requestTimeout) != 0) {
        return fail("Internal session is unexpectedly stopped before request was sent.");
    }

    // The wait outlasts the request's own timeout by the margin: 10 s and 2 s would give a
    // deadline 12 s from now. That leaves the session time to deliver a TIMEOUT result, which
    // allows another attempt, whereas a wait that runs out here is final.
    foundation::TimeInterval deadline = foundation::SystemTime::now(foundation::e_REALTIME);
    deadline.addInterval(d_requestTimeout.seconds(), d_requestTimeout.nanoseconds());
    deadline.addInterval(d_waitMargin.seconds(), d_waitMargin.nanoseconds());
    if (holder->d_semaphore.timedWait(deadline) != 0) {
        return fail("Internal session timed out.");
    }

    *status = d_adapter->handlePellixResponse(hostsAndPorts, holder->d_responseType,
                                              holder->d_prolog, holder->d_payload,
                                              holder->d_requestId);
    QV_LOG_INFO << composeLogText(std::string("Playlist response received, status: ") +
                                      CallbackStatus::toString(*status),
                                  requestIdAttribute(holder->d_requestId));
    return 0;
}

}  // namespace qvlink
