// Fetching a large service definition from the platform simulator over a
// loopback connection (the session's metadata manager resolving the name
// and downloading the schema, chunks appended into one blob), beside, in the
// same run:
//   - the service manager's `loadService` of the same BER bytes (decoding
//     them and building the service model);
//   - a memcpy of the same bytes.
// The definition is written as an XML file for the simulator, which serves
// its BER; the bytes the other two use are those of the first download.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/memcpybaseline.h"
#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/threads/semaphore.h"
#include "src/services/metadatamanagerimpl.h"
#include "src/services/servicemanagerimpl.h"
#include "src/session/sessionimpl.h"
#include "testing/platformsim/platformsimprocess.h"
#include "testing/servicedefinitionsamples.h"

namespace qvlink::serviceManagerBench {
namespace {

namespace sd = qvlink::api::servicedef;

constexpr char k_SERVICE[] = "//bench/large";
constexpr int k_RECORD_TYPES = 1500;
constexpr int k_FIELDS_PER_RECORD = 6;
constexpr int k_EVENTS = 200;
constexpr int k_CHUNK_BYTES = 65536;

// Record types of a few built-in fields each, every one after the first
// holding the one before it, and a service publishing events of them.
sd::ServiceDefinition largeDefinition()
{
    static const char* const k_TYPES[] = {"String", "Int32", "Float64", "Int64", "Boolean"};
    sd::ServiceDefinition definition;
    definition.name() = "bench-definitions";
    definition.version() = "2.0.0.1";
    sd::Schema& schema = definition.schema();
    for (int i = 0; i < k_RECORD_TYPES; ++i) {
        sd::SequenceType& type = schema.sequenceType().emplace_back();
        type.name() = "Record" + std::to_string(i);
        for (int field = 0; field < k_FIELDS_PER_RECORD; ++field) {
            testing_support::servicedefinitionsamples::addElement(
                &type.element(), ("field" + std::to_string(field)).c_str(),
                field == 0 && i > 0 ? ("Record" + std::to_string(i - 1)).c_str()
                                    : k_TYPES[(i + field) % 5]);
        }
    }
    sd::Service& service = definition.service().emplace_back();
    service.name() = k_SERVICE;
    testing_support::servicedefinitionsamples::setText(&service.version(), "2.0.0.1");
    service.defaultServiceId().makeValue(4242);
    for (int i = 0; i < k_EVENTS; ++i) {
        sd::Event& event = service.event().emplace_back();
        event.name() = "Event" + std::to_string(i);
        event.eventType() = "Record" + std::to_string(i * (k_RECORD_TYPES / k_EVENTS));
        event.eventId().push_back(i + 1);
    }
    return definition;
}

// The simulator serving the definition, a started session connected to it
// and the BER bytes of one download, made once for the whole run.
class Loopback {
  public:
    Loopback()
    {
        char folder[] = "/tmp/qv_bench_XXXXXX";
        if (!::mkdtemp(folder)) {
            d_error = "no temporary folder";
            return;
        }
        d_folder = folder;
        std::ofstream(d_folder + "/large.xml") <<
            testing_support::servicedefinitionsamples::documentOf(largeDefinition());
        d_sim = std::make_unique<testing_support::PlatformSimProcess>(std::vector<std::string>{
            "--lifetime", "3600", "--definitions", d_folder, "--chunk-bytes",
            std::to_string(k_CHUNK_BYTES)});
        if (!d_sim->ok()) {
            d_error = "simulator: " + d_sim->error();
            return;
        }
        SessionParametersImpl options;
        options.setServerAddress("127.0.0.1", d_sim->port(), 0);
        options.setNumStartAttempts(1);
        d_session = std::make_unique<SessionImpl>(options, nullptr, nullptr);
        if (d_session->start(false) != 0) {
            d_error = "the session did not start";
            return;
        }
        if (!fetch(&d_bytes) || d_bytes.empty()) {
            d_error = "the first download failed";
        }
    }

    ~Loopback()
    {
        if (d_session) {
            d_session->stop(false);
        }
        d_session.reset();
        d_sim.reset();
        if (!d_folder.empty()) {
            const std::string command = "rm -rf '" + d_folder + "'";
            if (std::system(command.c_str()) != 0) {
                // Left behind in /tmp.
            }
        }
    }

    // Resolves and downloads the service as one that holds no schema;
    // true with the schema's bytes in `*bytes` (when given) on success.
    bool fetch(std::string* bytes)
    {
        foundation::Semaphore done;
        bool ok = false;
        const DetailedResult issued = d_session->metadataManager()->resolveAndDownload(
            nullptr, k_SERVICE,
            [&](const DetailedResult& result, const foundation::Blob* schema,
                const std::optional<int>&, const std::optional<RequestGuid>&) {
                ok = result.errorCode() == 0 && schema;
                if (ok && bytes) {
                    bytes->resize(static_cast<std::size_t>(schema->dataLength()));
                    foundation::BlobUtil::copy(bytes->data(), *schema, 0, schema->dataLength());
                }
                done.post();
            },
            std::nullopt);
        if (issued.errorCode() != 0) {
            return false;
        }
        done.wait();
        return ok;
    }

    const std::string& error() const { return d_error; }
    const std::string& bytes() const { return d_bytes; }

  private:
    std::string d_folder;
    std::unique_ptr<testing_support::PlatformSimProcess> d_sim;
    std::unique_ptr<SessionImpl> d_session;
    std::string d_bytes;
    std::string d_error;
};

Loopback& loopback()
{
    static Loopback instance;
    return instance;
}

void BM_ResolveAndDownloadOverLoopback(benchmark::State& state)
{
    Loopback& link = loopback();
    if (!link.error().empty()) {
        state.SkipWithError(link.error().c_str());
        return;
    }
    for (auto _ : state) {
        if (!link.fetch(nullptr)) {
            state.SkipWithError("a download failed");
            return;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) *
                            std::int64_t(link.bytes().size()));
}
BENCHMARK(BM_ResolveAndDownloadOverLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadServiceFromTheSameBytes(benchmark::State& state)
{
    Loopback& link = loopback();
    if (!link.error().empty()) {
        state.SkipWithError(link.error().c_str());
        return;
    }
    foundation::PooledBlobBufferFactory factory(k_CHUNK_BYTES);
    foundation::Blob blob(&factory);
    foundation::BlobUtil::append(&blob, link.bytes().data(), 0,
                                 static_cast<int>(link.bytes().size()));
    for (auto _ : state) {
        // A manager of its own each time, so that every load stores.
        ServiceManagerImpl manager(nullptr, nullptr, nullptr, {}, nullptr, {}, nullptr, 1,
                                   nullptr, nullptr);
        if (manager.loadService(k_SERVICE, blob) != 0) {
            state.SkipWithError("the bytes did not load");
            return;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) *
                            std::int64_t(link.bytes().size()));
}
BENCHMARK(BM_LoadServiceFromTheSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyOfTheSameBytes(benchmark::State& state)
{
    Loopback& link = loopback();
    if (!link.error().empty()) {
        state.SkipWithError(link.error().c_str());
        return;
    }
    bench_support::runMemcpyBaseline(state, link.bytes());
}
BENCHMARK(BM_MemcpyOfTheSameBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qvlink::serviceManagerBench
