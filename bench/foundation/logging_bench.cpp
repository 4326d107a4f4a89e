#include <benchmark/benchmark.h>

#include <memory>

#include "foundation/logging/fileobserver.h"
#include "foundation/logging/log.h"
#include "foundation/logging/loggermanager.h"

namespace qvlink::loggingBench {

namespace {

using namespace qvlink::foundation;

// A sink that only touches the record, so that the figures are those of the
// statement and the logger.
class CountingObserver : public Observer {
  public:
    using Observer::publish;
    void publish(const std::shared_ptr<const Record>& record, const Context&) override
    {
        benchmark::DoNotOptimize(record->fixedFields().messageText().size());
    }
};

// The logger manager of this process, with the counting sink and a file
// observer that writes to /dev/null (registered only for the file case).
FileObserver* setUpLogging()
{
    static FileObserver* s_file = [] {
        static auto sink = std::make_shared<CountingObserver>();
        LoggerManager::createSingleton(sink);
        auto* file = new FileObserver(Severity::e_OFF);
        file->setLogFormat("\n%d %p:%t %s %F:%l %c %m %u\n", "%m\n");
        file->fileObserver2().enableFileLogging("/dev/null");
        return file;
    }();
    return s_file;
}

// A statement below its category's levels: the holder comparison only.
void BM_DisabledStatement(benchmark::State& state)
{
    setUpLogging();
    QV_LOG_SET_CATEGORY("bench.disabled");
    int i = 0;
    for (auto _ : state) {
        QV_LOG_DEBUG << "not written " << ++i;
    }
    benchmark::DoNotOptimize(i);
}
BENCHMARK(BM_DisabledStatement);

// An enabled statement published to one observer: pooled record, stamping,
// sharing and the broadcast.
void BM_EnabledStatement(benchmark::State& state)
{
    setUpLogging();
    QV_LOG_SET_CATEGORY("bench.enabled");
    int i = 0;
    for (auto _ : state) {
        QV_LOG_ERROR << "written " << ++i;
    }
}
BENCHMARK(BM_EnabledStatement)->ThreadRange(1, 4);

// An enabled statement also formatted and written by the file observer.
void BM_EnabledStatementToFile(benchmark::State& state)
{
    FileObserver* file = setUpLogging();
    static const int s_registered = LoggerManager::singleton().observer()->addObserver(
        std::shared_ptr<Observer>(file, [](Observer*) {}), "file");
    benchmark::DoNotOptimize(s_registered);
    QV_LOG_SET_CATEGORY("bench.file");
    int i = 0;
    for (auto _ : state) {
        QV_LOG_ERROR << "written to a file " << ++i;
    }
}
BENCHMARK(BM_EnabledStatementToFile);

}  // namespace
}  // namespace qvlink::loggingBench
