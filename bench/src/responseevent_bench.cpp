// A response of encoding 2 (about 5 KB: a result record with 40 field
// exceptions, each a nested record of texts and numbers) decoded by the
// response iterator into its read-only element tree, every value then read
// through the element interface, beside, in the same run:
//   - the generic BER decoder filling the generated record of the same
//     shape (`qvlink::api::protocol::ResultCode`) from the same blob;
//   - a memcpy of the same bytes.

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobstreambuf.h"
#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/ber/berdecoder.h"
#include "foundation/codec/ber/berencoder.h"
#include "groups/api/messages/protocol.h"
#include "src/elements/ielement.h"
#include "src/elements/messageimpl.h"
#include "src/schema/datatype.h"
#include "src/services/responseeventimpl.h"
#include "src/services/serviceimpl.h"
#include "testing/responseeventfixtures.h"

namespace qvlink::responseeventBench {

namespace {

namespace fixtures = testing_support::responseeventfixtures;
namespace protocol = qvlink::api::protocol;

// The repeated part of the record. It makes up nearly all of the encoded bytes, so changing it
// changes the size of the response almost in proportion.
constexpr int k_EXCEPTIONS = 40;

// The schema of the generated record, member for member (ids in member
// order, as the generator gives them).
const char k_RESULT_DEFINITION[] = R"(<?xml version="1.0" encoding="UTF-8" ?>
<ServiceDefinition name="results" version="1.0.0.0">
  <service name="//bench/results" version="1.0.0.0">
    <operation name="Check" serviceId="1">
      <request>ResultCode</request>
      <response>ResultCode</response>
    </operation>
  </service>
  <schema name="results" version="1.0.0.0">
    <sequenceType name="ErrorInfo">
      <element name="source" type="String"/>
      <element name="code" type="Int32"/>
      <element name="category" type="String"/>
      <element name="errorMessage" type="String"/>
      <element name="subcategory" type="String" minOccurs="0"/>
    </sequenceType>
    <sequenceType name="SubscriptionException">
      <element name="field" type="String" minOccurs="0"/>
      <element name="errorInfo" type="ErrorInfo"/>
    </sequenceType>
    <sequenceType name="ResultCode">
      <element name="result" type="Int32"/>
      <element name="resultText" type="String" minOccurs="0"/>
      <element name="sourceId" type="String" minOccurs="0"/>
      <element name="resultCode" type="Int32" minOccurs="0"/>
      <element name="category" type="String" minOccurs="0"/>
      <element name="exceptions" type="SubscriptionException" minOccurs="0"
               maxOccurs="unbounded"/>
      <element name="subcategory" type="String" minOccurs="0"/>
      <element name="reroutable" type="Boolean" minOccurs="0"/>
    </sequenceType>
  </schema>
</ServiceDefinition>
)";

// Fills the generated record and returns its encoding. Every optional member is given a value, so
// that each element the schema declares occurs in the bytes and is decoded by both decoders.
std::string encodedResult()
{
    protocol::ResultCode record;
    // The member is set through its integer value; the schema above declares it as Int32, which is
    // how `readAll` reads it.
    record.result().fromBaseValue(3);
    // An optional member has to be given a value before it can be assigned to: `makeDefaultValue`
    // does so and returns the value for filling in.
    record.resultText().makeDefaultValue().assign("some fields of the request were refused");
    record.sourceId().makeDefaultValue().assign("entitlements.router.east");
    record.resultCode().makeDefaultValue() = 4007;
    record.category().makeDefaultValue().assign("PARTIAL_FAILURE");
    for (int i = 0; i < k_EXCEPTIONS; ++i) {
        // The new exception is filled in place through this reference. It is used only within its
        // own turn, as the next `emplace_back` may move the elements.
        protocol::SubscriptionException& exception = record.exceptions().emplace_back();
        exception.field().makeDefaultValue().assign("FIELD_MNEMONIC_" + std::to_string(i));
        exception.errorInfo().source() = "fieldservice.primary";
        // The codes run from 100 to 139, so the exceptions differ in their numbers as well as in
        // their field names.
        exception.errorInfo().code() = 100 + i;
        exception.errorInfo().category() = "BAD_FLD";
        exception.errorInfo().errorMessage() = "field not recognised by the entitlement service";
        exception.errorInfo().subcategory().makeDefaultValue().assign("UNKNOWN_FIELD");
    }
    record.subcategory().makeDefaultValue().assign("FIELDS");
    record.reroutable().makeDefaultValue() = false;
    qvlink::foundation::MemOutStreamBuf out;
    qvlink::foundation::BerEncoder encoder;
    encoder.encode(&out, record);
    // The bytes are copied into a string of their own, since the stream buffer that holds them
    // ends with this function.
    return std::string(out.data(), out.length());
}

// Reads every value of `element` and its sub-elements; the sum of the
// text lengths and numbers keeps the reads from being optimised away.
std::int64_t readAll(const qvlink::IElement& element)
{
    using qvlink::DataType;
    std::int64_t sum = 0;
    const int datatype = element.datatype();
    const bool complex = datatype == DataType::SEQUENCE || datatype == DataType::CHOICE;
    // A single record is read child by child. An array of records is left to the loop over values
    // below, which hands each item back to this function; an item is no array itself, so it takes
    // this branch. The root thus reaches `exceptions`, that array its 40 items, and each item its
    // `field` and `errorInfo`.
    if (complex && !element.isArray()) {
        for (std::uint32_t i = 0; i < element.numElements(); ++i) {
            const qvlink::IElement* child = nullptr;
            element.getElementAt(&child, i);
            sum += readAll(*child);
        }
        return sum;
    }
    // A plain element and an array go through the same loop; an element without values adds
    // nothing.
    for (std::uint32_t i = 0; i < element.numValues(); ++i) {
        if (complex) {
            qvlink::IElement* item = nullptr;
            element.getValueAsElement(&item, i);
            sum += readAll(*item);
        }
        else if (datatype == DataType::INT32) {
            std::int32_t value = 0;
            element.getValueAsInt32(&value, i);
            // The sum is wider than the values, so adding them does not overflow. In this response
            // the numbers give 3 + 4007 + (100 + ... + 139 = 4780) = 8790, and the text lengths
            // come on top.
            sum += value;
        }
        else if (datatype == DataType::BOOL) {
            bool value = false;
            element.getValueAsBool(&value, i);
            sum += value;
        }
        else {
            // Whatever is not a record, an Int32 or a Bool is read as a string, which covers the
            // types in the schema above. An element of another type added there needs a branch of
            // its own. Only the length enters the sum.
            const char* text = nullptr;
            std::size_t length = 0;
            element.getValueAsString(&text, &length, i);
            sum += static_cast<std::int64_t>(length);
        }
    }
    return sum;
}

// The order of the members is the order of building: the blob is made from the bytes and the
// factory, so both must stand before it. Destruction runs the other way, so the blob goes before
// its factory.
struct Input {
    std::string d_bytes = encodedResult();
    qvlink::foundation::PooledBlobBufferFactory d_factory{1000};  // the session's buffer size
    qvlink::foundation::Blob d_blob = fixtures::blobOf(d_bytes, &d_factory);
    std::shared_ptr<qvlink::ServiceImpl> d_service =
        fixtures::serviceOf(k_RESULT_DEFINITION, "//bench/results");
};

// Built on the first call and shared, so the two decoders read one and the same blob and the
// memcpy copies the string it was made from.
Input& input()
{
    static Input instance;
    return instance;
}

void BM_ResponseEventDecodeAndRead(benchmark::State& state)
{
    Input& in = input();
    // The name must match the operation in the schema text. The pointer is looked up once, outside
    // the loop, and the service it came from stays alive in the shared input.
    const qvlink::ServiceImplOperation* operation = in.d_service->findOperation("Check");
    // The first argument is the payload encoding, 2, which has to agree with the BER bytes that
    // `encodedResult` made. The event is built once, so its construction is not part of the time.
    const qvlink::ResponseEventImpl event(2, in.d_blob, qvlink::CorrelationId(1), 5,
                                          in.d_service, operation, std::nullopt);
    for (auto _ : state) {
        // Each iteration asks for a new iterator and takes its first message, so the response is
        // decoded again every time; going on with one iterator would move past it. The shared
        // pointer keeps the message, and with it the element tree, alive during the reading.
        const std::shared_ptr<qvlink::MessageImpl> message =
            event.createMessageIterator()->next();
        if (!message) {
            state.SkipWithError("the response does not decode");
            break;
        }
        // The time covers the decoding and a read of each value, while the benchmark of the
        // generated record below stops after decoding.
        benchmark::DoNotOptimize(readAll(*message->elements()));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.d_bytes.size()));
}
BENCHMARK(BM_ResponseEventDecodeAndRead);

void BM_GeneratedRecordBerDecode(benchmark::State& state)
{
    Input& in = input();
    // The decoder is made once and used again in each iteration, while the stream and the record
    // are new, so each decoding starts at the first byte with an empty record.
    qvlink::foundation::BerDecoder decoder;
    for (auto _ : state) {
        qvlink::foundation::InBlobStreamBuf stream(&in.d_blob);
        protocol::ResultCode record;
        if (decoder.decode(&stream, &record) != 0) {
            state.SkipWithError("the record does not decode");
            break;
        }
        benchmark::DoNotOptimize(record);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.d_bytes.size()));
}
BENCHMARK(BM_GeneratedRecordBerDecode);

void BM_ResponseEventMemcpySameBytes(benchmark::State& state)
{
    Input& in = input();
    // Allocated once before the loop, so that the copy alone is timed.
    std::vector<char> target(in.d_bytes.size());
    for (auto _ : state) {
        std::memcpy(target.data(), in.d_bytes.data(), in.d_bytes.size());
        benchmark::DoNotOptimize(target.data());
        // Together with the line above, this makes the compiler treat the copied bytes as read by
        // someone, so it cannot drop a memcpy whose target is never used.
        benchmark::ClobberMemory();
    }
    // All three benchmarks count the length of the same encoded string, so their byte rates can be
    // compared directly.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.d_bytes.size()));
}
BENCHMARK(BM_ResponseEventMemcpySameBytes);

}  // namespace
}  // namespace qvlink::responseeventBench
