// Feeds arbitrary payloads to the response callbacks of the six routable
// request content managers: no crash, no leak and no read outside the input
// (the build runs under AddressSanitizer and UndefinedBehaviorSanitizer),
// and every entry reported at most once. The first byte chooses the manager;
// the rest is a run of answers to one request of four entries, each a
// control byte (bit 0: PARTIAL_RESPONSE, else FINAL_RESPONSE; bits 4-7: the
// payload encoding), a length byte and that many payload bytes. A TIMEOUT
// ends the request.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/logging/loggingutil.h"
#include "foundation/logging/record.h"
#include "foundation/logging/severity.h"
#include "src/requests/desubscriptionrequestcontentmanagerimpl.h"
#include "src/requests/openrequestcontentmanager.h"
#include "src/requests/resolveandrouterequestcontentmanager.h"
#include "src/requests/resubscriptionrequestcontentmanagerimpl.h"
#include "src/requests/routerequestcontentmanager.h"
#include "src/requests/subscriptionrequestcontentmanagerimpl.h"
#include "src/services/serviceimpl.h"

namespace {

using qvlink::Bundler;
using qvlink::RequestContent;
using qvlink::RequestResult;

// Allocated once and not destroyed, so blobs can still return buffers during process exit. The
// static pointer keeps it reachable, so the leak checker does not report it.
qvlink::foundation::PooledBlobBufferFactory& factory()
{
    static auto* instance = new qvlink::foundation::PooledBlobBufferFactory(64);
    return *instance;
}

// Each reported id at most once, and only the ids added.
struct Reports {
    // Shared by the callbacks of whatever result type, and filled over all answers to the one
    // request.
    std::set<std::int64_t> d_seen;

    // The returned function holds a plain pointer to this object, so the Reports must outlive
    // every RequestContent that carries it.
    template <class R>
    Bundler::ResultCallback<R> callback()
    {
        return [this](RequestResult::Type, const std::vector<Bundler::ResultIdAndResult<R>>& results,
                      const qvlink::RequestGuid*) {
            for (const auto& result : results) {
                // The range is tested before the insert, so a stray id is not recorded. An id
                // given in one answer and again in a later one, or twice in one vector, makes
                // insert return false and traps.
                if (result.resultId < 1 || result.resultId > 4 ||
                    !d_seen.insert(result.resultId).second) {
                    __builtin_trap();
                }
            }
        };
    }
};

// Adds four entries with result ids 1 to 4 to the chosen manager and encodes them. The manager is
// a local that is gone on return, so the response callbacks in the contents have to work without
// it.
std::vector<RequestContent> encodeOne(int kind, Reports* reports)
{
    std::vector<RequestContent> contents;
    const auto service = std::make_shared<const qvlink::ServiceImpl>("//fuzz/svc", 1);
    // The topic "a" appears twice, under result ids 1 and 3. Both ids must still be reported, even
    // if a manager treats equal topics as one.
    const char* const topics[] = {"a", "b", "a", "c"};
    switch (kind) {
      case 0: {
        qvlink::SubscriptionRequestContentManagerImpl manager(
            reports->callback<qvlink::api::protocol::SubscriptionResult>());
        for (int i = 0; i < 4; ++i) {
            manager.add({topics[i], service, false}, i + 1);
        }
        manager.encode(&contents, &factory());
      } break;
      case 1: {
        qvlink::ResubscriptionRequestContentManagerImpl manager(
            reports->callback<qvlink::api::protocol::ResubscriptionResult>());
        for (int i = 0; i < 4; ++i) {
            // The loop index is passed as well, so the two "a" entries differ in their second
            // value, 0 and 2.
            manager.add({topics[i], i, service, false}, i + 1);
        }
        manager.encode(&contents, &factory());
      } break;
      case 2: {
        qvlink::DesubscriptionRequestContentManagerImpl manager(
            reports->callback<qvlink::api::protocol::DesubscriptionResult>());
        for (int i = 0; i < 4; ++i) {
            // Takes no topic: the values 0 to 3 are paired with result ids 1 to 4, so mixing up
            // the two numbers would report an id of 0 or miss 4.
            manager.add(i, i + 1);
        }
        manager.encode(&contents, &factory());
      } break;
      case 3: {
        qvlink::ResolveAndRouteRequestContentManager manager(
            reports->callback<qvlink::api::protocol::ResolveAndRouteResult>());
        for (int i = 0; i < 4; ++i) {
            manager.add({topics[i], {"r"}}, i + 1);
        }
        manager.encode(&contents, &factory());
      } break;
      case 4: {
        qvlink::RouteRequestContentManager manager(
            reports->callback<qvlink::api::protocol::RouteResult>());
        for (int i = 0; i < 4; ++i) {
            manager.add({topics[i], {"r"}}, i + 1);
        }
        manager.encode(&contents, &factory());
      } break;
      default: {
        qvlink::OpenRequestContentManager manager(
            reports->callback<qvlink::api::protocol::OpenResult>());
        for (int i = 0; i < 4; ++i) {
            // The flag alternates, true for result ids 1 and 3 and false for 2 and 4.
            manager.add({topics[i], i % 2 == 0}, i + 1);
        }
        manager.encode(&contents, &factory());
      } break;
    }
    return contents;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every log statement builds its record; nothing is written anywhere.
    qvlink::foundation::LoggingUtil::registerCallback([](const qvlink::foundation::Record&) {},
                                              qvlink::foundation::Severity::e_TRACE);
    return 0;
}

// Plays a run of answers into the callback of one encoded request, then times it out. Reports is
// declared before the contents, so it is destroyed after the callbacks that point to it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    Reports reports;
    const std::vector<RequestContent> contents = encodeOne(data[0] % 6, &reports);
    // Four short entries are expected to fit in a single request; only its callback is driven
    // below, so a split would leave entries unanswered.
    if (contents.size() != 1) {
        __builtin_trap();
    }
    const RequestContent& content = contents[0];
    const qvlink::RequestGuid guid;
    std::size_t position = 1;
    // An answer needs its control and length bytes; a single byte left at the end is ignored.
    while (position + 2 <= size) {
        const std::uint8_t control = data[position];
        const std::size_t length = data[position + 1];
        position += 2;
        // A length beyond the input is cut to the bytes that remain, possibly none, which gives an
        // empty payload.
        const std::size_t available = length < size - position ? length : size - position;
        qvlink::foundation::Blob payload(&factory());
        qvlink::foundation::BlobUtil::append(&payload, reinterpret_cast<const char*>(data + position),
                                     0, static_cast<int>(available));
        position += available;
        qvlink::api::MessageProlog prolog;
        // Any value from 0 to 15 can come out, whether or not it names an encoding. A control byte
        // of 0x31 means encoding 3 and a partial response.
        prolog.setPayloadEncoding(control >> 4);
        // The loop goes on after a FINAL_RESPONSE, so answers that arrive late must not report an
        // entry again.
        content.responseCallback((control & 1) ? RequestResult::PARTIAL_RESPONSE
                                               : RequestResult::FINAL_RESPONSE,
                                 prolog, payload, &guid);
    }
    // Comes with an empty payload and no GUID. It has to report just the entries still open: with
    // ids 1 and 3 already seen, that leaves 2 and 4.
    content.responseCallback(RequestResult::TIMEOUT, qvlink::api::MessageProlog(),
                             qvlink::foundation::Blob(), nullptr);
    // The callback lets in only distinct ids from 1 to 4, so a size of four proves that none was
    // missed.
    if (reports.d_seen.size() != 4) {
        // Every entry ends reported.
        __builtin_trap();
    }
    return 0;
}
