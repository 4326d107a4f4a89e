// An authorization-update-sized element tree (an event id and the
// entitlement-change selection with 300 entitlement ids and services in
// five arrays, about 1.6 KB of BER) written by the BER encoder, beside, in
// the same run:
//   - the same encoder writing the generated record of the same shape
//     (`qvlink::api::protocol::AuthorizationUpdate`);
//   - a memcpy of the same bytes.
// Both encoders run with `SessionUtil::encodeBer`'s options; the setup
// checks that the element and the record give the same octets.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/ber/berencoder.h"
#include "foundation/codec/ber/berencoderoptions.h"
#include "groups/api/messages/protocol.h"
#include "src/common/name.h"
#include "src/elements/elementberutil.h"
#include "src/elements/fieldimpl.h"
#include "src/services/serviceimpl.h"
#include "testing/responseeventfixtures.h"

namespace qvlink::elementberBench {

namespace {

namespace fixtures = testing_support::responseeventfixtures;
namespace protocol = qvlink::api::protocol;

// The schema of the generated record, member for member (ids in member
// order, as the generator gives them).
const char k_UPDATE_DEFINITION[] = R"(<?xml version="1.0" encoding="UTF-8" ?>
<ServiceDefinition name="updates" version="1.0.0.0">
  <service name="//bench/updates" version="1.0.0.0">
    <operation name="Update" serviceId="1">
      <request>AuthorizationUpdate</request>
      <response>AuthorizationUpdate</response>
    </operation>
  </service>
  <schema name="updates" version="1.0.0.0">
    <sequenceType name="AuthorizationRevokedValue">
      <element name="reason" type="Int32"/>
      <element name="tavnum" type="Int64" minOccurs="0"/>
      <element name="source" type="Int32" minOccurs="0"/>
    </sequenceType>
    <sequenceType name="AuthorizationEidChangedValue">
      <element name="removeall" type="Boolean"/>
      <element name="neweids" type="Int32" minOccurs="0" maxOccurs="unbounded"/>
      <element name="invalideids" type="Int32" minOccurs="0" maxOccurs="unbounded"/>
      <element name="produceeids" type="Int32" minOccurs="0" maxOccurs="unbounded"/>
      <element name="consumesvcs" type="Int32" minOccurs="0" maxOccurs="unbounded"/>
      <element name="producesvcs" type="Int32" minOccurs="0" maxOccurs="unbounded"/>
      <element name="tavnum" type="Int64" minOccurs="0"/>
      <element name="source" type="Int32" minOccurs="0"/>
    </sequenceType>
    <choiceType name="AuthorizationUpdateInfo">
      <element name="revoked" type="AuthorizationRevokedValue"/>
      <element name="eidChanged" type="AuthorizationEidChangedValue"/>
    </choiceType>
    <sequenceType name="AuthorizationUpdate">
      <element name="eventId" type="Int32"/>
      <element name="data" type="AuthorizationUpdateInfo"/>
    </sequenceType>
  </schema>
</ServiceDefinition>
)";

// The arrays of the update and their sizes.
const char* const k_ARRAYS[] = {"neweids", "invalideids", "produceeids", "consumesvcs",
                                "producesvcs"};
// Runs parallel to k_ARRAYS and adds up to 300. The Input constructor walks both with one index,
// along with its own list of record arrays, so a change to one needs the same change in the
// others.
const int k_SIZES[] = {160, 60, 40, 25, 15};

// Gives each array its own range as long as its size stays below 1,000: array 3, index 24 gives
// 103024. The values run from 100000 to 104014, so each needs three content octets as a BER
// integer.
int valueAt(int array, int index)
{
    return 100000 + array * 1000 + index;
}

// Looks up a child by name. The callers use the result at once without a null check, so the name
// must be one that the parent's definition in k_UPDATE_DEFINITION has.
qvlink::FieldImpl* sub(qvlink::FieldImpl* parent, const char* name)
{
    qvlink::FieldImpl* child = nullptr;
    parent->getElementByString(&child, name);
    return child;
}

// Builds the element tree and the generated record with the same values, then encodes each once
// outside any timing. The two encodings serve as the equality check in encodeLoop, and their
// length sizes the output space.
struct Input {
    Input()
    {
        const qvlink::ServiceImplOperation* operation = d_service->findOperation("Update");
        // The operation's request is AuthorizationUpdate, so the root of the tree has the members
        // eventId and data.
        d_element = std::make_unique<qvlink::FieldImpl>(operation->requestDefinition(), false);
        sub(d_element.get(), "eventId")->setValueInt32(7, 0);
        qvlink::FieldImpl* changed = nullptr;
        // Selects the eidChanged alternative and returns its element through changed, under which
        // the remaining values are set. The record makes the same selection with makeEidChanged
        // below.
        sub(d_element.get(), "data")->setChoice(&changed, qvlink::Name("eidChanged"));
        sub(changed, "removeall")->setValueBool(false, 0);
        sub(changed, "tavnum")->setValueInt64(31337, 0);
        sub(changed, "source")->setValueInt32(2, 0);

        d_record.eventId() = 7;
        protocol::AuthorizationEidChangedValue& value = d_record.data().makeEidChanged();
        value.removeall() = false;
        value.tavnum().makeDefaultValue() = 31337;
        value.source().makeDefaultValue() = 2;
        // The order must be that of k_ARRAYS, since the loop pairs the two by index. A swap would
        // put values under different members and the octets would no longer match.
        qvlink::api::List<int>* lists[] = {&value.neweids(), &value.invalideids(), &value.produceeids(),
                                   &value.consumesvcs(), &value.producesvcs()};
        for (int array = 0; array < 5; ++array) {
            qvlink::FieldImpl* values = sub(changed, k_ARRAYS[array]);
            for (int i = 0; i < k_SIZES[array]; ++i) {
                // Appending keeps the tree's values in the same order as push_back does in the
                // record, which the octet comparison depends on.
                values->setValueInt32(valueAt(array, i), qvlink::FieldImpl::k_APPEND);
                lists[array]->push_back(valueAt(array, i));
            }
        }
        // Set before the first encode, because encode hands these options to its encoder and the
        // timed loops use the same object.
        d_options.setDatetimeFractionalSecondPrecision(6);
        d_elementBytes = encode(*d_element);
        d_recordBytes = encode(d_record);
        // The timed loops write into this fixed space, so it must hold a whole encoding; 64 bytes
        // are left over as slack.
        d_space.resize(d_elementBytes.size() + 64);
    }

    // Returns an empty string when encoding fails. encodeLoop tests for that separately, since two
    // failures would otherwise compare as equal.
    template <class T>
    std::string encode(const T& value)
    {
        qvlink::foundation::MemOutStreamBuf out;
        qvlink::foundation::BerEncoder encoder(&d_options);
        if (encoder.encode(&out, value) != 0) {
            return {};
        }
        return std::string(out.data(), out.length());
    }

    // Declared first, so it is ready when the constructor body looks up the operation, and is
    // destroyed after d_element, which was made from a definition the service handed out.
    std::shared_ptr<qvlink::ServiceImpl> d_service =
        fixtures::serviceOf(k_UPDATE_DEFINITION, "//bench/updates");
    std::unique_ptr<qvlink::FieldImpl> d_element;
    protocol::AuthorizationUpdate d_record;
    qvlink::foundation::BerEncoderOptions d_options;
    std::string d_elementBytes;
    std::string d_recordBytes;
    std::vector<char> d_space;
};

// Built on the first call and shared by the three benchmarks. The reference is not const because
// the encode loops write into d_space.
Input& input()
{
    static Input instance;
    return instance;
}

// Writes `value` into the input's space once per iteration.
template <class T>
void encodeLoop(benchmark::State& state, const T& value)
{
    Input& in = input();
    // Timings are comparable only if both sides write the same octets, so a failed or differing
    // encoding skips the run before the loop starts.
    if (in.d_elementBytes.empty() || in.d_elementBytes != in.d_recordBytes) {
        state.SkipWithError("the element and the record do not give the same octets");
        return;
    }
    // One encoder serves all the passes, so its construction is not timed.
    qvlink::foundation::BerEncoder encoder(&in.d_options);
    for (auto _ : state) {
        // A new stream each pass puts the write position back at the start of the space, so each
        // encoding overwrites the last one.
        qvlink::foundation::FixedMemOutStreamBuf out(in.d_space.data(), in.d_space.size());
        if (encoder.encode(&out, value) != 0) {
            state.SkipWithError("the value does not encode");
            break;
        }
        benchmark::DoNotOptimize(in.d_space.data());
        benchmark::ClobberMemory();
    }
    // The element's size serves for the record too, because the check above has shown the two
    // encodings to be equal.
    state.SetBytesProcessed(std::int64_t(state.iterations()) *
                            std::int64_t(in.d_elementBytes.size()));
}

void BM_ElementTreeBerEncode(benchmark::State& state)
{
    encodeLoop(state, *input().d_element);
}
BENCHMARK(BM_ElementTreeBerEncode);

void BM_GeneratedRecordBerEncode(benchmark::State& state)
{
    encodeLoop(state, input().d_record);
}
BENCHMARK(BM_GeneratedRecordBerEncode);

void BM_ElementBerMemcpySameBytes(benchmark::State& state)
{
    Input& in = input();
    // Sized before the loop, so the passes measure the copy without an allocation.
    std::vector<char> target(in.d_elementBytes.size());
    for (auto _ : state) {
        std::memcpy(target.data(), in.d_elementBytes.data(), in.d_elementBytes.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) *
                            std::int64_t(in.d_elementBytes.size()));
}
BENCHMARK(BM_ElementBerMemcpySameBytes);

}  // namespace
}  // namespace qvlink::elementberBench
