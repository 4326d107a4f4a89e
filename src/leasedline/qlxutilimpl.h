#ifndef SRC_LEASEDLINE_QLXUTILIMPL_H
#define SRC_LEASEDLINE_QLXUTILIMPL_H

// `QlxUtilImpl`: fills a caller's session options for a connection over a
// leased line. It asks the platform's configuration service for a playlist
// over a private internal session (`QlxSession`), at most twice, and writes
// the playlist's hosts into the caller's options as server addresses,
// together with the caller's TLS options.
//
// One object serves one call, on the caller's thread. The caller's thread
// waits on a semaphore for each attempt's result, which a thread of the
// internal session delivers through a shared holder (`PellixResponseHolder`):
// the holder keeps the first result only and is released once, so that a
// second result of the same request (a partial answer, then the final one)
// cannot write into it while the requester reads it, and a late result
// still finds its holder alive.
//
// The caller's options change only when every chosen host was accepted:
// the hosts are written into a copy, which then replaces the options.
//
// Log categories: "qvlink.qlxutilimpl.getOptionsForLeasedLines",
// "qvlink.qlxutilimpl.retrievePlaylistSync",
// "qvlink.qlxutilimpl.setupPlaylistSessionOptions".

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/codec/nullablevalue.h"
#include "foundation/threads/semaphore.h"
#include "foundation/time/timeinterval.h"
#include "groups/api/wire/messageprolog.h"
#include "src/common/correlationid.h"
#include "src/common/requestguid.h"
#include "src/leasedline/pellixadapter.h"
#include "src/platform/tlsoptionsimpl.h"
#include "src/session/sessionparametersimpl.h"

namespace qvlink {

struct QlxUtil {
    // The leased-line remote; its value is also the port of the
    // configuration hosts.
    enum Remote { REMOTE_8194 = 8194, REMOTE_8196 = 8196 };

    // "qlxvlaneclient" for 8194, "qlxplatformclient" for 8196.
    static std::string_view clientKind(Remote remote);
};

// A request's result: result type, the response's prolog and payload, the
// request id when the result carries one.
using QlxResponseCallback =
    std::function<void(int responseType, const api::MessageProlog& prolog,
                       const foundation::Blob& payload,
                       const foundation::NullableValue<RequestGuid>& requestId)>;

// The internal session.
class QlxSession {
  public:
    virtual ~QlxSession();

    // Starts synchronously; 0 when started, else the failure's code.
    virtual int start() = 0;

    // 0 when the request was accepted for sending; `callback` is then
    // called with its result.
    virtual int sendRequest(api::MessageProlog* prolog, const foundation::Blob& payload,
                            const CorrelationId& correlationId,
                            const QlxResponseCallback& callback,
                            const foundation::TimeInterval& timeout) = 0;
};

// One attempt's result, shared by the attempt and its callback.
struct PellixResponseHolder {
    PellixResponseHolder();
    ~PellixResponseHolder();
    PellixResponseHolder(const PellixResponseHolder&) = delete;
    PellixResponseHolder& operator=(const PellixResponseHolder&) = delete;

    int d_responseType = 0;
    api::MessageProlog d_prolog;
    foundation::Blob d_payload;
    foundation::NullableValue<RequestGuid> d_requestId;
    foundation::Semaphore d_semaphore;
    std::atomic<bool> d_taken{false};  // a result was stored
};

// Stores the first result into `holder` and releases its semaphore; later
// results change nothing.
void responseCallback(const std::shared_ptr<PellixResponseHolder>& holder, int responseType,
                      const api::MessageProlog& prolog, const foundation::Blob& payload,
                      const foundation::NullableValue<RequestGuid>& requestId);

class QlxUtilImpl {
  public:
    static constexpr int k_MAX_ATTEMPTS = 2;

    // `requestTimeout` is each request's time-out; the wait for a result
    // lasts `waitMargin` longer.
    QlxUtilImpl(std::shared_ptr<QlxSession> session, std::shared_ptr<PellixAdapter> adapter,
                const foundation::TimeInterval& requestTimeout = foundation::TimeInterval(60, 0),
                const foundation::TimeInterval& waitMargin =
                    foundation::TimeInterval(0, 200000000));

    // Prepares the internal session's options: `tlsOptions` and every host
    // of `hosts` at the remote's port, in order.
    static void setupPlaylistSessionOptions(SessionParametersImpl* options, QlxUtil::Remote remote,
                                            const TlsOptionsImpl& tlsOptions,
                                            const std::vector<std::string>& hosts);

    // 0 when `options` now carry the chosen hosts and `tlsOptions`, else an
    // error code with `options` unchanged.
    int getOptionsForLeasedLines(SessionParametersImpl* options, const TlsOptionsImpl& tlsOptions,
                                 QlxUtil::Remote remote);

    // One attempt: 0 when a result was handed to the adapter (`*status`
    // then holds its status), else 6 with `*status` untouched.
    int retrievePlaylistSync(int* status, HostAndPortList* hostsAndPorts,
                             const api::MessageProlog& prolog, const foundation::Blob& payload);

  private:
    std::shared_ptr<QlxSession> d_session;
    std::shared_ptr<PellixAdapter> d_adapter;
    foundation::TimeInterval d_requestTimeout;
    foundation::TimeInterval d_waitMargin;
};

}  // namespace qvlink

#endif
