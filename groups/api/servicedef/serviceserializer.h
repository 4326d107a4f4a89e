#ifndef GROUPS_API_SERVICEDEF_SERVICESERIALIZER_H
#define GROUPS_API_SERVICEDEF_SERVICESERIALIZER_H

// `ServiceSerializer` turns one service back into a whole XML
// service-definition document and hands the text to a writer function of
// the caller.
//
// The document is a `ServiceDefinition` named after the definition from
// which the service was loaded (its name and version, not the service's
// own), holding a copy of the `Service` record as its only service and a
// copy of the definition's shared `Schema`. It is encoded in the PRETTY
// style with the other encoder options at their defaults: the XML
// declaration, the root element with "xmlns:xsi", four spaces per level,
// attributes wrapped before column 80.
//
// The writer is called exactly once, with the whole text, and only when the
// whole document was encoded; its result is ignored (a writer that can fail
// reports its failure its own way). Nothing is written when the schema is
// missing, when the encoder refuses a value (for example a text that is not
// well-formed UTF-8), or when the text is longer than a 32-bit signed
// length can tell.

#include <string_view>

#include "groups/api/messages/servicedefinition.h"

namespace qvlink::api {

class ServiceSerializer {
  public:
    enum Result {
        e_SUCCESS = 0,
        e_ENCODING_FAILED = 1,  // the writer was not called
    };

    // The caller's writer: the text, its length and the caller's stream.
    using StreamWriter = int (*)(const char* data, int length, void* stream);

    // Writes the document of `service` through `writer` (not null) with
    // `stream`; `schema` null means the service holds no schema, which
    // cannot be serialized.
    static Result serialize(std::string_view definitionName, std::string_view definitionVersion,
                            const servicedef::Service& service, const servicedef::Schema* schema,
                            StreamWriter writer, void* stream);

    // Calls `writer` once with `text` when its length fits a 32-bit signed
    // int; e_ENCODING_FAILED without a call otherwise.
    static Result deliver(std::string_view text, StreamWriter writer, void* stream);
};

}  // namespace qvlink::api

#endif
