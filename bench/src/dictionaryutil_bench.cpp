// Building the service model from the BER of a large service definition
// (about 2,000 types: simple, enumeration, sequence and choice types whose
// elements refer to built-in and earlier types, and one service with
// operations and events over them), beside, in the same run:
//   - decoding the same bytes into a `ServiceDefinition` alone (the part of
//     the load that the codec does);
//   - a memcpy of the same bytes.

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/ber/berdecoder.h"
#include "foundation/codec/ber/berencoder.h"
#include "groups/api/messages/servicedefinition.h"
#include "src/services/dictionaryutil.h"
#include "src/services/serviceimpl.h"

namespace qvlink::dictionaryutilBench {

namespace {

namespace sd = qvlink::api::servicedef;

// The four type counts add up to 2,000. largeDefinition refers to types by index, which sets lower
// bounds on them: its operations reach Choice50, so at least 51 choice types are needed, and its
// events reach Sequence99, so at least 100 sequence types are needed.
constexpr int k_SIMPLE_TYPES = 400;
constexpr int k_ENUMERATION_TYPES = 400;
constexpr int k_SEQUENCE_TYPES = 900;
constexpr int k_CHOICE_TYPES = 300;
constexpr int k_ELEMENTS_PER_TYPE = 6;
constexpr int k_ENUMERATORS_PER_TYPE = 6;

// Definitions and references both build their names here, so a reference resolves when its prefix
// and index match a defined type. The index is not padded: "Simple" and 7 give Simple7.
std::string nameOf(const char* prefix, int i)
{
    return std::string(prefix) + std::to_string(i);
}

// Appends one element and fills it in through the reference that emplace_back returns, so nothing
// may be appended to the list while that reference is in use. Without array the occurrence bounds
// stay unset; with it the element may occur zero or more times.
void addElement(qvlink::api::List<sd::Element>* elements, const std::string& name, const std::string& type,
                int id, bool array)
{
    sd::Element& element = elements->emplace_back();
    element.name() = name;
    element.type() = type;
    element.id().makeValue(id);
    element.description() = "an element of the generated schema";
    if (array) {
        element.minOccurs().makeValue(qvlink::api::String("0"));
        element.maxOccurs().makeValue(qvlink::api::String("unbounded"));
    }
}

// The large definition, whose types all register and whose service loads.
sd::ServiceDefinition largeDefinition()
{
    // The switch below indexes this table modulo 6, its length, so the two must change together.
    static const char* const k_BUILT_INS[] = {"String", "Int32", "Int64", "Float64", "Boolean",
                                              "Datetime"};
    sd::ServiceDefinition definition;
    definition.name() = "generated";
    definition.version() = "1.2.3.4";
    sd::Schema& schema = definition.schema();
    for (int i = 0; i < k_SIMPLE_TYPES; ++i) {
        sd::SimpleType& type = schema.simpleType().emplace_back();
        type.name() = nameOf("Simple", i);
        type.type() = i % 2 ? sd::DataType::Int32 : sd::DataType::String;
        type.description() = "a generated simple type";
    }
    for (int i = 0; i < k_ENUMERATION_TYPES; ++i) {
        sd::EnumerationType& type = schema.enumerationType().emplace_back();
        type.name() = nameOf("Enumeration", i);
        type.type() = sd::DataType::Int32;
        type.description() = "a generated enumeration";
        for (int c = 0; c < k_ENUMERATORS_PER_TYPE; ++c) {
            sd::Constant& constant = type.enumerator().emplace_back();
            constant.name() = nameOf("VALUE_", c);
            constant.description() = "a constant";
            // The six values of each enumeration are 0, 10, 20, 30, 40 and 50, so they are
            // distinct within the type.
            constant.value().makeInt32(c * 10);
        }
    }
    for (int i = 0; i < k_SEQUENCE_TYPES; ++i) {
        sd::SequenceType& type = schema.sequenceType().emplace_back();
        type.name() = nameOf("Sequence", i);
        type.description() = "a generated sequence type";
        for (int e = 0; e < k_ELEMENTS_PER_TYPE; ++e) {
            std::string elementType;
            // The six elements go through the three kinds twice: e = 0 and 3 take a built-in type,
            // 1 and 4 a simple type, 2 and 5 a sequence type.
            switch (e % 3) {
              case 0: elementType = k_BUILT_INS[(i + e) % 6]; break;
              // The remainder keeps the reference within the simple types defined above: i = 100
              // and e = 4 give 704 % 400 = 304, so Simple304.
              case 1: elementType = nameOf("Simple", (i * 7 + e) % k_SIMPLE_TYPES); break;
              default:
                // The remainder is below i, so the reference names an earlier sequence and no type
                // can contain itself: i = 10 and e = 5 give 135 % 10 = 5, so Sequence5. Sequence0
                // has no earlier sequence, and a remainder by zero is undefined, so it takes
                // Enumeration2 and Enumeration5 instead.
                elementType = i > 0 ? nameOf("Sequence", (i * 13 + e) % i)
                                    : nameOf("Enumeration", e);
            }
            // Ids run from 1 to 6, and the last element alone is an array.
            addElement(&type.element(), nameOf("field", e), elementType, e + 1, e == 5);
        }
    }
    for (int i = 0; i < k_CHOICE_TYPES; ++i) {
        sd::ChoiceType& type = schema.choiceType().emplace_back();
        type.name() = nameOf("Choice", i);
        type.description() = "a generated choice type";
        for (int e = 0; e < k_ELEMENTS_PER_TYPE; ++e) {
            // Ids start at 0 here, not at 1 as in the sequences. The remainder wraps round the 900
            // sequences: Choice180 begins again at 900 % 900 = 0, Sequence0.
            addElement(&type.element(), nameOf("alternative", e),
                       nameOf("Sequence", (i * 5 + e) % k_SEQUENCE_TYPES), e, false);
        }
    }

    sd::Service& service = definition.service().emplace_back();
    service.name() = "//generated/service";
    service.version().makeValue(qvlink::api::String("1.2.3.4"));
    service.description().makeValue(qvlink::api::String("a generated service"));
    service.defaultServiceId().makeValue(42);
    for (int i = 0; i < 50; ++i) {
        sd::Operation& operation = service.operation().emplace_back();
        operation.name() = nameOf("Operation", i);
        operation.request() = nameOf("Choice", i);
        // Both selections must be names given to choice elements above, which run from
        // alternative0 to alternative5.
        operation.requestSelection().makeValue(qvlink::api::String("alternative1"));
        operation.response().makeValue(qvlink::api::String(nameOf("Choice", i + 1)));
        operation.responseSelection().emplace_back("alternative2");
        operation.timeout().makeValue(30000);
    }
    for (int i = 0; i < 100; ++i) {
        sd::Event& event = service.event().emplace_back();
        event.name() = nameOf("Event", i);
        event.eventType() = nameOf("Sequence", i);
        event.eventId().push_back(i + 1);
    }
    return definition;
}

const std::string& largeBer()
{
    // Built on the first call and kept, so the benchmarks share one encoding. Each of them calls
    // this before its loop, which keeps the building out of the timing.
    static const std::string bytes = [] {
        std::stringbuf out;
        qvlink::foundation::BerEncoder encoder;
        encoder.encode(&out, largeDefinition());
        return out.str();
    }();
    return bytes;
}

void BM_LoadServicesFromBer(benchmark::State& state)
{
    const std::string& bytes = largeBer();
    for (auto _ : state) {
        // Reading uses up the stream, so each pass needs a new one that starts at the first byte.
        qvlink::foundation::FixedMemInStreamBuf in(bytes.data(), bytes.size());
        qvlink::ServiceList list(nullptr);
        const int rc = qvlink::DictionaryUtil::loadServices(&list, &in, {});
        if (rc != 0) {
            // SkipWithError does not leave the loop by itself, hence the return, which also leaves
            // the byte count unset.
            state.SkipWithError("the large definition did not load");
            return;
        }
        benchmark::DoNotOptimize(list);
    }
    state.SetBytesProcessed(static_cast<long long>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LoadServicesFromBer)->Unit(benchmark::kMillisecond);

void BM_BerDecodeOnly(benchmark::State& state)
{
    const std::string& bytes = largeBer();
    for (auto _ : state) {
        qvlink::foundation::FixedMemInStreamBuf in(bytes.data(), bytes.size());
        // The definition is built and destroyed inside the loop, so the time includes allocating
        // and freeing its contents as well as decoding.
        sd::ServiceDefinition definition;
        qvlink::foundation::BerDecoder decoder;
        const int rc = decoder.decode(&in, &definition);
        if (rc != 0) {
            state.SkipWithError("the large definition did not decode");
            return;
        }
        benchmark::DoNotOptimize(definition);
    }
    state.SetBytesProcessed(static_cast<long long>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_BerDecodeOnly)->Unit(benchmark::kMillisecond);

void BM_MemcpyOfTheBer(benchmark::State& state)
{
    const std::string& bytes = largeBer();
    // Allocated before the loop, so that the copy alone is timed.
    std::vector<char> copy(bytes.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        // Exposing the pointer and then clobbering memory makes the compiler treat the copied
        // bytes as read; without the pair it could drop the memcpy.
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<long long>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MemcpyOfTheBer)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qvlink::dictionaryutilBench
