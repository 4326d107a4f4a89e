/*
 * Wraps copies of the service and schema in a temporary definition, encodes that into memory, and
 * passes on only the finished text, so an encoding failure never leaves the writer with half a
 * document.
 */
#include "groups/api/servicedef/serviceserializer.h"

#include <climits>
#include <cstddef>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/xml/xmlencoder.h"
#include "foundation/codec/xml/xmlencoderoptions.h"

namespace qvlink::api {

ServiceSerializer::Result ServiceSerializer::serialize(std::string_view definitionName,
                                                       std::string_view definitionVersion,
                                                       const servicedef::Service& service,
                                                       const servicedef::Schema* schema,
                                                       StreamWriter writer, void* stream)
{
    // Must come before the copy below, which dereferences the pointer.
    if (!schema) {
        return e_ENCODING_FAILED;
    }
    // Everything with the process default allocator.
    servicedef::ServiceDefinition definition;
    // Pointer and length are passed together because a string view need not end in a null
    // character.
    definition.name().assign(definitionName.data(), definitionName.size());
    definition.version().assign(definitionVersion.data(), definitionVersion.size());
    definition.service().push_back(service);
    definition.schema() = *schema;

    foundation::EncoderOptions options;
    options.setEncodingStyle(foundation::EncodingStyle::PRETTY);
    foundation::Encoder encoder(&options);
    foundation::MemOutStreamBuf text;
    if (encoder.encode(&text, definition) != 0) {
        // The partial text is dropped with the buffer.
        return e_ENCODING_FAILED;
    }
    // The bytes belong to the local `text` buffer and die on return, so a writer that needs them
    // later must copy them during the call.
    return deliver(std::string_view(text.data(), text.length()), writer, stream);
}

// Empty text is not refused: the writer is still called, with length 0.
ServiceSerializer::Result ServiceSerializer::deliver(std::string_view text, StreamWriter writer,
                                                     void* stream)
{
    // Compared before the narrowing cast: 2,147,483,647 bytes pass, while 2,147,483,648 would no
    // longer fit the `int`.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        // A length the writer cannot be told: nothing rather than a cut
        // text.
        return e_ENCODING_FAILED;
    }
    (void)writer(text.data(), static_cast<int>(text.size()), stream);
    // Means the text was handed over, whatever the writer returned.
    return e_SUCCESS;
}

}  // namespace qvlink::api
