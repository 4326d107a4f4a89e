/*
 * Lets a test play the remote end of a metadata exchange. A request sent to the provider is stored
 * with its callback; the test builds an answer blob with `MetadataAnswers` and passes it to
 * `deliver`, which calls that callback on the calling thread. The callback handed out by
 * `MetadataOutcomes` turns what it receives into plain values that can be checked later. The
 * provider, the factory and the outcome record each guard their state with a mutex of their own,
 * and stored callbacks and hooks run with it released, so they may call back into the object that
 * runs them.
 */
#ifndef TESTING_METADATAMANAGERFAKES_H
#define TESTING_METADATAMANAGERFAKES_H

// Fakes around the metadata manager: a request provider that records what
// is sent and lets a test deliver the answers, a blob buffer factory that
// runs a hook on its next allocation, the metadata service's answers, and
// a record of the manager's callbacks. All of them may be used from
// several threads at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobstreambuf.h"
#include "foundation/time/timeinterval.h"
#include "groups/api/messages/metadata.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/messageutil.h"
#include "src/services/metadatamanagerimpl.h"
#include "testing/stubrequestprovider.h"

namespace testing_support {

// The bytes of a blob's data.
inline std::string blobBytesOf(const qvlink::foundation::Blob& blob)
{
    std::string bytes;
    // Every buffer but the last counts as full; the last holds only `lastDataBufferLength` bytes.
    // For 40 bytes on buffers of 16 the loop appends 16, 16 and 8. A blob without data buffers
    // gives an empty string.
    for (int i = 0; i < blob.numDataBuffers(); ++i) {
        const int size =
            i + 1 == blob.numDataBuffers() ? blob.lastDataBufferLength() : blob.buffer(i).size();
        bytes.append(blob.buffer(i).data(), static_cast<std::size_t>(size));
    }
    return bytes;
}

// A blob holding `bytes`, on buffers of 16 bytes.
inline qvlink::foundation::Blob blobHolding(const std::string& bytes)
{
    // Static, so that the factory is still there after the return, while the caller uses the blob
    // allocated from it.
    static qvlink::foundation::PooledBlobBufferFactory factory(16);
    qvlink::foundation::Blob blob(&factory);
    {
        qvlink::foundation::OutBlobStreamBuf streamBuf(&blob);
        streamBuf.sputn(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // The stream buffer writes through a pointer to the local blob, so it is flushed here and
        // destroyed at the end of the block, before the blob is returned.
        streamBuf.pubsync();
    }
    return blob;
}

// The metadata service's answers, BER-encoded.
struct MetadataAnswers {
    struct Entry {
        std::string d_objectName;
        std::string d_version;
        std::optional<int> d_serviceCatalogId;
    };

    static qvlink::foundation::Blob encode(const qvlink::api::metadata::Response& response)
    {
        static qvlink::foundation::PooledBlobBufferFactory factory(64);
        qvlink::foundation::Blob blob(&factory);
        {
            qvlink::foundation::OutBlobStreamBuf streamBuf(&blob);
            qvlink::api::MessageUtil::encodePayload(&streamBuf, qvlink::api::MessageUtil::e_BER, response);
        }
        return blob;
    }

    // Builds one answer with an element for each entry, in the order given; an empty list gives a
    // resolve response without elements. The checksum is the same for all of them, so tests can
    // vary only the name, the version and the id.
    static qvlink::foundation::Blob resolve(const std::vector<Entry>& entries)
    {
        qvlink::api::metadata::Response response;
        qvlink::api::metadata::ResolveResponse& resolved = response.makeResolveResponse();
        for (const Entry& entry : entries) {
            // This reference is used only within its own iteration, before the next `emplace_back`
            // can move the elements.
            qvlink::api::metadata::ResolveInformation& information =
                resolved.resolveInformation().emplace_back();
            information.objectName() = entry.d_objectName.c_str();
            information.version() = entry.d_version.c_str();
            information.checksum() = 1234;
            // An entry without an id leaves the field unset, which keeps "no id" distinct from an
            // id of 0.
            if (entry.d_serviceCatalogId) {
                information.serviceCatalogId().makeValue(*entry.d_serviceCatalogId);
            }
        }
        return encode(response);
    }

    // Only the chunk number and the data vary; the object name, the version and the total of 1 are
    // fixed. The data is copied by its length, so it may contain zero bytes.
    static qvlink::foundation::Blob chunk(int chunkNumber, const std::string& data)
    {
        qvlink::api::metadata::Response response;
        qvlink::api::metadata::DownloadResponse& download = response.makeDownloadResponse();
        download.objectName() = "mktdata-definitions";
        download.version() = "4.12.0";
        download.fileData().fileTotalNumber() = 1;
        download.fileData().chunkNumber() = chunkNumber;
        download.fileData().data().assign(data.begin(), data.end());
        return encode(response);
    }

    static qvlink::foundation::Blob error(int code, const std::string& message)
    {
        qvlink::api::metadata::Response response;
        qvlink::api::metadata::ErrorInfo& error = response.makeErrorResponse();
        error.errorCode() = code;
        error.errorMessage() = message.c_str();
        return encode(response);
    }

    // The prolog of an answer: type 1215, service code 90, BER, the
    // partial flag when `partial`.
    static qvlink::api::MessageProlog prolog(bool partial)
    {
        qvlink::api::MessageProlog prolog(1215, 90);
        prolog.setPayloadEncoding(qvlink::api::MessageUtil::e_BER);
        prolog.setFlags(partial ? qvlink::api::MessageProlog::e_PARTIAL : 0);
        return prolog;
    }
};

// A request provider that keeps every request sent with a time-out and
// answers `sendResult` (0 by default); answers are delivered by the test
// through `deliver`. Every send and cancel is logged in order.
class ScriptedMetadataProvider : public StubRequestProvider {
  public:
    // The payload is stored as copied bytes, and of the identity only whether it was null, so a
    // test can inspect an entry after the sender has let go of both.
    struct Sent {
        qvlink::api::MessageProlog d_prolog;
        std::string d_payload;
        qvlink::CorrelationId d_correlationId;
        qvlink::ResponseCallback d_callback;
        qvlink::foundation::TimeInterval d_timeout;
        bool d_identityIsNull;
        bool d_retryOnFailover;
        qvlink::ConnectionContext d_context;
    };

    // "send <correlation id value>" or "cancel <correlation id value>".
    using Event = std::pair<std::string, std::uint64_t>;

    int sendRequestWithTimeout(const qvlink::api::MessageProlog& prolog, const qvlink::foundation::Blob& payload,
                               const qvlink::CorrelationId& correlationId,
                               const qvlink::ResponseCallback& callback,
                               const qvlink::foundation::TimeInterval& timeout, const Identity& identity,
                               bool retryOnFailover,
                               const qvlink::ConnectionContext& context) override
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        // Logged before the result is looked at, so a refused send shows up in `events` but not in
        // `sent`. If id 7 is refused and id 8 then accepted, `events` lists both, while `sent`
        // holds only id 8, at index 0.
        d_events.emplace_back("send", correlationId.asInteger());
        if (d_sendResult != 0) {
            return d_sendResult;
        }
        d_sent.push_back(Sent{prolog, blobBytesOf(payload), correlationId, callback, timeout,
                              identity == nullptr, retryOnFailover, context});
        return 0;
    }

    // Only logs the cancel: the stored request stays and its callback is not called. A test can
    // therefore still `deliver` to a cancelled request, as an answer that comes too late.
    void cancelRequest(const qvlink::CorrelationId& correlationId) override
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        d_events.emplace_back("cancel", correlationId.asInteger());
    }

    // The result applies to all later sends until it is set again; any value other than 0 refuses
    // them.
    void setSendResult(int result)
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        d_sendResult = result;
    }

    // Returns a copy taken under the lock, so it does not change while other threads go on
    // sending.
    std::vector<Sent> sent() const
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        return d_sent;
    }

    std::size_t numSent() const
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        return d_sent.size();
    }

    std::vector<Event> events() const
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        return d_events;
    }

    // Calls the callback of request `index` as the provider would.
    void deliver(std::size_t index, qvlink::RequestResult::Type type,
                 const qvlink::foundation::Blob& payload = qvlink::foundation::Blob(), bool partial = false,
                 const qvlink::RequestGuid* requestId = nullptr) const
    {
        // Copied under the lock and called after it is released: the callback may send or cancel
        // through this provider, which would otherwise deadlock on the mutex.
        qvlink::ResponseCallback callback;
        {
            std::lock_guard<std::mutex> lock(d_mutex);
            // `index` counts accepted sends from 0, and `at` throws `std::out_of_range` for one
            // not yet sent. The entry is kept, so several answers can be delivered to the same
            // request, such as partial ones followed by a final one.
            callback = d_sent.at(index).d_callback;
        }
        callback(type, MetadataAnswers::prolog(partial), payload, requestId);
    }

  private:
    mutable std::mutex d_mutex;
    std::vector<Sent> d_sent;
    std::vector<Event> d_events;
    int d_sendResult = 0;
};

// Buffers of 16 bytes (so that every payload spans several); runs the
// hook, once, at the next allocation after it is set.
class HookedBlobBufferFactory : public qvlink::foundation::BlobBufferFactory {
  public:
    // Replaces a hook that has not run yet; an empty function removes it.
    void setHook(std::function<void()> hook)
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        d_hook = std::move(hook);
    }

    void allocate(qvlink::foundation::BlobBuffer* buffer) override
    {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(d_mutex);
            // Taking the hook and clearing it in one locked step means that only one of several
            // concurrent allocations gets it.
            hook = std::exchange(d_hook, nullptr);
        }
        // Runs before the buffer is allocated and outside the lock, so the hook may itself
        // allocate from this factory or set the next hook.
        if (hook) {
            hook();
        }
        d_pool.allocate(buffer);
    }

  private:
    std::mutex d_mutex;
    std::function<void()> d_hook;
    qvlink::foundation::PooledBlobBufferFactory d_pool{16};
};

// The callbacks a metadata manager made.
class MetadataOutcomes {
  public:
    struct Outcome {
        qvlink::DetailedResult d_result;
        std::optional<std::string> d_schema;  // absent for a null blob
        std::optional<int> d_serviceCatalogId;
        std::optional<qvlink::RequestGuid> d_requestId;
    };

    // The returned function holds a plain pointer to this object, which must outlive every call
    // made through it.
    qvlink::MetadataCallback callback()
    {
        return [this](const qvlink::DetailedResult& result, const qvlink::foundation::Blob* schema,
                      const std::optional<int>& serviceCatalogId,
                      const std::optional<qvlink::RequestGuid>& requestId) {
            // The blob's bytes are copied here because only a pointer to it is passed in. A null
            // pointer gives no schema, while an empty blob gives an empty string.
            Outcome outcome{result,
                            schema ? std::optional<std::string>(blobBytesOf(*schema))
                                   : std::nullopt,
                            serviceCatalogId, requestId};
            std::lock_guard<std::mutex> lock(d_mutex);
            d_outcomes.push_back(std::move(outcome));
        };
    }

    std::vector<Outcome> all() const
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        return d_outcomes;
    }

    std::size_t size() const
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        return d_outcomes.size();
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        d_outcomes.clear();
    }

  private:
    mutable std::mutex d_mutex;
    std::vector<Outcome> d_outcomes;
};

}  // namespace testing_support

#endif
