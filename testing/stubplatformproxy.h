#ifndef TESTING_STUBPLATFORMPROXY_H
#define TESTING_STUBPLATFORMPROXY_H

// `StubPlatformProxy`: a platform proxy that implements only what the
// interface leaves abstract, each operation refusing or answering "none":
// no platform is added (0), nothing is sent (1), no address is taken (-1),
// no description, no TLS status (-1), not compressed, no pending writes.
// Tests derive from it and override what they observe; everything else is
// the interface's own answer.
//
// `RequestRecordingPlatformProxy`: a stub that takes requests. Each
// `sendRequest` answers with the next scripted result (0 when none is
// left); an accepted request gets the next request id (from 1) and is
// recorded with a copy of its prolog, its payload, identity, context and
// callback, so that the test can answer it on any thread. Cancels are
// recorded; `isConnected` holds except for the contexts marked down. Safe
// to use from several threads.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "src/platform/platformproxy.h"

namespace testing_support {

class StubPlatformProxy : public qvlink::PlatformProxy {
  public:
    int addPlatform(const qvlink::PlatformAddress&) override { return 0; }

    int sendMessageSync(const qvlink::api::MessageProlog&, const qvlink::foundation::Blob&,
                        const qvlink::ConnectionContext&) override
    {
        return 1;
    }

    int sendMessageAsync(const qvlink::api::MessageProlog&, const qvlink::foundation::Blob&,
                         const qvlink::ConnectionContext&) override
    {
        return 1;
    }

    int sendRequest(qvlink::api::MessageProlog*, const qvlink::foundation::Blob&,
                    const std::shared_ptr<const qvlink::UserHandleImpl>&, const RequestCallback&,
                    unsigned int*, const qvlink::ConnectionContext&) override
    {
        return 1;
    }

    int setPlatformAddress(int, const std::string&, std::uint16_t) override { return -1; }

    std::string endpointDescription(const qvlink::ConnectionContext&) override { return {}; }

    int getTlsStatus(qvlink::TlsStatus*, const qvlink::ConnectionContext&) override { return -1; }

    bool isCompressed(const qvlink::ConnectionContext&) override { return false; }

    bool hasPendingWrites() override { return false; }
};

class RequestRecordingPlatformProxy : public StubPlatformProxy {
  public:
    struct Sent {
        qvlink::api::MessageProlog d_prolog;
        qvlink::foundation::Blob d_payload;
        std::shared_ptr<const qvlink::UserHandleImpl> d_identity;
        RequestCallback d_callback;
        unsigned int d_requestId;
        qvlink::ConnectionContext d_context;
    };

    struct Cancelled {
        unsigned int d_requestId;
        qvlink::ConnectionContext d_context;
    };

    int sendRequest(qvlink::api::MessageProlog* prolog, const qvlink::foundation::Blob& payload,
                    const std::shared_ptr<const qvlink::UserHandleImpl>& identity,
                    const RequestCallback& callback, unsigned int* contextIdOut,
                    const qvlink::ConnectionContext& context) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        ++d_numAttempts;
        int result = 0;
        if (!d_results.empty()) {
            result = d_results.front();
            d_results.pop_front();
        }
        if (result != 0) {
            return result;
        }
        const unsigned int id =
            d_idsPerConnection ? ++d_lastIdByConnection[{context.platformId(), context.number()}]
                               : ++d_lastRequestId;
        d_sent.push_back(Sent{*prolog, payload, identity, callback, id, context});
        *contextIdOut = id;
        return 0;
    }

    int cancelRequest(unsigned int contextId, const qvlink::ConnectionContext& context) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_cancelled.push_back(Cancelled{contextId, context});
        return 0;
    }

    bool isConnected(const qvlink::ConnectionContext& context) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_down.count({context.platformId(), context.number()}) == 0;
    }

    // Numbers requests per connection, as the platform's connections do
    // (by default one count serves every connection).
    void numberRequestsPerConnection() { d_idsPerConnection = true; }

    // Drops the callbacks of the requests sent, as a proxy that goes away
    // drops those of its unanswered requests (a callback may hold its
    // sender, which holds this proxy). The records stay.
    void releaseCallbacks()
    {
        std::vector<RequestCallback> released;
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            for (Sent& sent : d_sent) {
                released.push_back(std::move(sent.d_callback));
                sent.d_callback = nullptr;
            }
        }
    }

    // The next sends answer `results` in order, then 0.
    void script(const std::vector<int>& results)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_results.insert(d_results.end(), results.begin(), results.end());
    }

    void markDown(const qvlink::ConnectionContext& context)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_down.insert({context.platformId(), context.number()});
    }

    std::vector<Sent> sent() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return std::vector<Sent>(d_sent.begin(), d_sent.end());
    }

    // The request sent `index`-th (from 0).
    Sent sentAt(std::size_t index) const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_sent.at(index);
    }

    std::size_t numSent() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_sent.size();
    }

    int numAttempts() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_numAttempts;
    }

    std::vector<Cancelled> cancelled() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_cancelled;
    }

    // Calls the callback of the request sent `index`-th with `result`,
    // `prolog` and `payload`, on the calling thread, holding no lock.
    void answer(std::size_t index, qvlink::RequestResult::Type result,
                const qvlink::api::MessageProlog& prolog = qvlink::api::MessageProlog(),
                const qvlink::foundation::Blob& payload = qvlink::foundation::Blob(),
                const qvlink::RequestGuid* requestId = nullptr) const
    {
        const Sent request = sentAt(index);
        request.d_callback(result, prolog, payload, request.d_requestId, request.d_context,
                           requestId);
    }

  private:
    mutable std::mutex d_mutex;
    std::deque<int> d_results;
    std::deque<Sent> d_sent;
    std::vector<Cancelled> d_cancelled;
    std::set<std::pair<int, int>> d_down;
    unsigned int d_lastRequestId = 0;
    std::map<std::pair<int, int>, unsigned int> d_lastIdByConnection;
    bool d_idsPerConnection = false;
    int d_numAttempts = 0;
};

}  // namespace testing_support

#endif
