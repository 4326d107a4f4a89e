#ifndef TESTING_RESPONSEEVENTFIXTURES_H
#define TESTING_RESPONSEEVENTFIXTURES_H

// A small service for response events, shared by their tests, fuzz target
// and benchmark: "//test/replies" with the operations "Get" (response
// Quote: every kind of member), "Pick" (response Reply, whose members
// "quote" and "failure" are the response selections) and "Blind" (no
// response); the schema in BER as a tabular payload carries it; payload
// blobs.

#include <memory>
#include <string>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/ber/berencoder.h"
#include "foundation/codec/xml/xmldecoder.h"
#include "foundation/codec/xml/xmldecoderoptions.h"
#include "foundation/codec/xml/xmlminireader.h"
#include "groups/api/messages/servicedefinition.h"
#include "src/services/dictionaryutil.h"
#include "src/services/serviceimpl.h"

namespace testing_support {
namespace responseeventfixtures {

// Quote is the response of "Get"; Reply, whose members "quote" and
// "failure" are selections, of "Pick"; "Blind" has no response; Stamp
// holds a date and a time.
inline const char k_DEFINITION[] = R"(<?xml version="1.0" encoding="UTF-8" ?>
<ServiceDefinition name="replies" version="1.0.0.0">
  <service name="//test/replies" version="1.0.0.0">
    <operation name="Get" serviceId="1">
      <request>Query</request>
      <response>Quote</response>
    </operation>
    <operation name="Pick" serviceId="2">
      <request>Query</request>
      <response>Reply</response>
      <responseSelection>quote</responseSelection>
      <responseSelection>failure</responseSelection>
    </operation>
    <operation name="Blind" serviceId="3">
      <request>Query</request>
    </operation>
  </service>
  <schema name="replies" version="1.0.0.0">
    <sequenceType name="Query">
      <element name="ticker" type="String"/>
    </sequenceType>
    <sequenceType name="Leg">
      <element name="name" type="String"/>
      <element name="qty" type="Int64"/>
    </sequenceType>
    <choiceType name="Side">
      <element name="buy" type="String"/>
      <element name="sell" type="String"/>
    </choiceType>
    <enumerationType name="Source" type="String">
      <enumerator name="BGN"><value><String>BGN</String></value></enumerator>
      <enumerator name="EXCH"><value><String>EXCH</String></value></enumerator>
    </enumerationType>
    <sequenceType name="Quote">
      <element name="ticker" type="String"/>
      <element name="bid" type="Float64"/>
      <element name="sizes" type="Int32" minOccurs="0" maxOccurs="unbounded"/>
      <element name="when" type="Datetime"/>
      <element name="source" type="Source"/>
      <element name="legs" type="Leg" minOccurs="0" maxOccurs="unbounded"/>
      <element name="side" type="Side"/>
    </sequenceType>
    <sequenceType name="Stamp">
      <element name="day" type="Date"/>
      <element name="at" type="Time"/>
    </sequenceType>
    <sequenceType name="Reply">
      <element name="quote" type="Quote"/>
      <element name="failure" type="String"/>
      <element name="other" type="String"/>
    </sequenceType>
  </schema>
</ServiceDefinition>
)";

// The definition decoded from `text` (empty when it does not decode).
inline qvlink::api::servicedef::ServiceDefinition decodedDefinition(const char* text = k_DEFINITION)
{
    qvlink::api::servicedef::ServiceDefinition definition;
    const qvlink::foundation::DecoderOptions options;
    qvlink::foundation::MiniReader reader;
    qvlink::foundation::Decoder decoder(&options, &reader, nullptr, nullptr, nullptr, nullptr);
    if (decoder.decode(text, std::char_traits<char>::length(text), &definition) != 0) {
        definition.reset();
    }
    return definition;
}

// The service `name` of the definition `text`; null when there is none.
inline std::shared_ptr<qvlink::ServiceImpl> serviceOf(const char* text = k_DEFINITION,
                                                      const char* name = "//test/replies")
{
    qvlink::ServiceList services(nullptr, nullptr);
    if (qvlink::DictionaryUtil::loadServices(
            &services, decodedDefinition(text),
            qvlink::DictionaryUtil::DefaultServiceIdFunction()) != 0) {
        return {};
    }
    return services.findService(name);
}

// The dictionary a tabular payload carries: the schema of `text` in BER.
inline std::string dictionaryBytes(const char* text = k_DEFINITION)
{
    qvlink::foundation::MemOutStreamBuf out;
    qvlink::foundation::BerEncoder encoder;
    encoder.encode(&out, decodedDefinition(text).schema());
    return std::string(out.data(), out.length());
}

// A blob of `bytes` over buffers from `factory`.
inline qvlink::foundation::Blob blobOf(const std::string& bytes, qvlink::foundation::BlobBufferFactory* factory)
{
    qvlink::foundation::Blob blob(factory);
    qvlink::foundation::BlobUtil::append(&blob, bytes.data(), 0, static_cast<int>(bytes.size()));
    return blob;
}

}  // namespace responseeventfixtures
}  // namespace testing_support

#endif
