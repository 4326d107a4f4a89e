// Feeds arbitrary text to the JSON and XML decoders of self-describing
// values (the first byte chooses the road and the record), over a schema
// with every kind of member: scalars of each type, arrays, byte vectors in
// several text forms, enumerations, sequences, choices, tables, choice
// arrays, nullable, nillable, attribute, simple-content and list members,
// and a cycle of unnamed untagged records. No crash, no leak, no read
// outside the input, no endless recursion (the build runs under
// AddressSanitizer and UndefinedBehaviorSanitizer); what a decode fills is
// bounded by the text.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "foundation/codec/json/jsonaggregatedecoder.h"
#include "foundation/codec/xml/xmlaggregatedecoder.h"
#include "foundation/codec/xml/xmldecoderoptions.h"
#include "foundation/codec/xml/xmlminireader.h"
#include "tests/foundation/codec/aggregatetext_testschema.h"

namespace {

const std::shared_ptr<const qvlink::foundation::selfdesc::Schema>& schema()
{
    static const auto made = aggregate_text_test::makeSchema();
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace qvlink::foundation;
    if (size == 0) {
        return 0;
    }
    const std::uint8_t choice = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    static const char* const k_RECORDS[] = {"Root", "CycS", "Nest", "Pick"};
    const char* record = k_RECORDS[(choice >> 1) & 3];
    const bool skip = (choice & 8) != 0;
    selfdesc::Aggregate value(schema(), record);
    selfdesc::AggregateRaw view = value.aggregateRaw();
    view.setMakePresentFlag((choice & 16) != 0);
    if (choice & 1) {
        JsonDecoderOptions options;
        options.setMaxDepth(32);
        options.setSkipUnknownElements(skip);
        JsonAggregateDecoder decoder;
        std::istringstream stream(text);
        decoder.decode(stream.rdbuf(), &view, options);
    }
    else {
        DecoderOptions options;
        options.setMaxDepth(32);
        options.setSkipUnknownElements(skip);
        MiniReader reader;
        Decoder decoder(&options, &reader);
        std::istringstream stream(text);
        XmlAggregateDecoder::decode(&decoder, stream.rdbuf(), &view);
    }
    return 0;
}
