// Eight messages appended to a subscription event (one flat message type,
// one topic, no sequence numbers) and read back through the event's message
// iterator, beside, in the same run, a std::vector of std::shared_ptr
// records reserved for eight doing the same bookkeeping: each record made
// with its topic, sequence number and options word, kept in order, then
// walked.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "src/common/name.h"
#include "src/events/eventimpl.h"
#include "src/messagebuilding/topicimpl.h"
#include "src/messagebuilding/writablesubscriptionevent.h"
#include "src/schema/datadictionaryimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/services/serviceimpl.h"

namespace qvlink::subscriptionEventBench {

constexpr int k_MESSAGES = 8;

// The service "//ns/svc" with one flat event type, Trade (5): Tick { Long:
// Int32 (1), Text: String (4) }, and a topic of it.
struct Publishing {
    std::shared_ptr<DataDictionaryImpl> d_dictionary = std::make_shared<DataDictionaryImpl>();
    std::shared_ptr<ServiceImpl> d_service;
    std::shared_ptr<TopicImpl> d_topic;
    bool d_ok = true;

    Publishing()
    {
        auto tick = std::make_shared<SchemaTypeDefImpl>(DataType::SEQUENCE, Name("Tick"), "", 0);
        d_ok = d_dictionary->insert(Name("Tick"), tick) == 0;
        for (const auto& [name, id, type] : {std::tuple<const char*, int, const char*>{
                                                  "Long", 1, "Int32"},
                                              {"Text", 4, "String"}}) {
            std::string error;
            d_ok = d_ok && tick->addElementDefinition(
                               std::make_shared<SchemaFieldDefImpl>(
                                   Name(name), id, tick->numElements(),
                                   d_dictionary->find(Name(type)).get(), "", 0, 1, 0, false,
                                   nullptr, nullptr),
                               &error) == 0;
        }
        d_service = std::make_shared<ServiceImpl>("//ns/svc", "", VersionNumber(1, 0, 0, 0),
                                                  d_dictionary, Name(""), 77);
        const std::int64_t eventId = 5;
        d_ok = d_ok && d_service->addEvent("Trade", "Tick", "", &eventId, 1) == 0;
        auto text = std::make_shared<const std::string>("//ns/svc/t");
        d_topic = std::make_shared<TopicImpl>(text, text, -2, d_service);
    }
};

void BM_SubscriptionEventAppendIterate(benchmark::State& state)
{
    const Publishing publishing;
    const Name trade("Trade");
    std::int64_t read = 0;
    bool ok = publishing.d_ok;
    for (auto _ : state) {
        auto event = std::make_shared<WritableSubscriptionEvent>(publishing.d_service);
        for (int i = 0; i < k_MESSAGES; ++i) {
            ok = ok && event->appendMessage(publishing.d_topic, trade, std::nullopt) == 0;
        }
        const std::shared_ptr<MessageIteratorImpl> iterator = event->createMessageIterator();
        while (auto message = iterator->next()) {
            benchmark::DoNotOptimize(message.get());
            ++read;
        }
    }
    if (!ok || read != std::int64_t(state.iterations()) * k_MESSAGES) {
        state.SkipWithError("not every message was appended and read back");
    }
    state.SetItemsProcessed(read);
}

// What the baseline keeps per message.
struct Record {
    std::shared_ptr<TopicImpl> d_topic;
    std::optional<int> d_sequenceNumber;
    int d_optionsWord;
};

void BM_SharedPtrVectorAppendIterate(benchmark::State& state)
{
    const Publishing publishing;
    std::int64_t read = 0;
    for (auto _ : state) {
        std::vector<std::shared_ptr<Record>> records;
        records.reserve(k_MESSAGES);
        for (int i = 0; i < k_MESSAGES; ++i) {
            records.push_back(std::make_shared<Record>(
                Record{publishing.d_topic, std::nullopt, 0xF0}));
        }
        for (const std::shared_ptr<Record>& record : records) {
            benchmark::DoNotOptimize(record.get());
            ++read;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(read);
}

BENCHMARK(BM_SubscriptionEventAppendIterate);
BENCHMARK(BM_SharedPtrVectorAppendIterate);

}  // namespace qvlink::subscriptionEventBench
