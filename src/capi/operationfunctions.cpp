// The exported functions of a service's operations: name, description,
// the request definition and the response definitions.

#include "src/capi/capi.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/services/serviceimpl.h"

namespace qvlink {
namespace operationFunctions {
namespace {

// Gives C callers read access to an operation of a service: its texts, its request definition and
// its response definitions by index or by name. Handles are the implementation objects' own
// addresses under another type, so the two helpers only cast, and nothing is allocated or counted
// here. The definition lookups return a result code and pass the definition through an out
// parameter.
const ServiceImplOperation* operationOf(const qvlink_Operation* handle)
{
    return reinterpret_cast<const ServiceImplOperation*>(handle);
}

// The const is cast away only because the C handle type has none; the definition is still meant to
// be read only.
qvlink_SchemaElementDefinition* definitionHandle(const SchemaFieldDefImpl* definition)
{
    return reinterpret_cast<qvlink_SchemaElementDefinition*>(
        const_cast<SchemaFieldDefImpl*>(definition));
}

}  // namespace
}  // namespace operationFunctions
}  // namespace qvlink

// The helpers above, for the exported functions below.
namespace qvlink_opf = qvlink::operationFunctions;

extern "C" {

const char* qvlink_Operation_name(qvlink_Operation* operation)
{
    // The second macro argument is the value returned for a null operation, here a null string
    // pointer.
    QVLINK_REQUIRE_ARGUMENT(operation, {});
    // The caller gets a pointer to the string's own characters, not a copy, and must not free it.
    return qvlink_opf::operationOf(operation)->name().c_str();
}

const char* qvlink_Operation_description(qvlink_Operation* operation)
{
    QVLINK_REQUIRE_ARGUMENT(operation, {});
    return qvlink_opf::operationOf(operation)->description().c_str();
}

int qvlink_Operation_numResponseDefinitions(qvlink_Operation* operation)
{
    // A null operation gives 0, the same number as an operation without responses.
    QVLINK_REQUIRE_ARGUMENT(operation, {});
    return int(qvlink_opf::operationOf(operation)->numResponseSelections());
}

int qvlink_Operation_requestDefinition(qvlink_Operation* operation,
                                       qvlink_SchemaElementDefinition** definition)
{
    // One check covers both pointers, so the text does not tell which was null.
    if (!operation || !definition) {
        return qvlink::ErrorUtil::setNullArgumentText(__func__, "Null handle");
    }
    *definition =
        qvlink_opf::definitionHandle(qvlink_opf::operationOf(operation)->requestDefinition());
    return 0;
}

int qvlink_Operation_responseDefinition(qvlink_Operation* operation,
                                        qvlink_SchemaElementDefinition** definition,
                                        std::size_t index)
{
    QVLINK_REQUIRE_ARGUMENT(definition, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT_TEXT(operation, "Null Operation handle");
    const qvlink::ServiceImplOperation* impl = qvlink_opf::operationOf(operation);
    // With two responses, 0 and 1 pass and 2 is refused. The index is unsigned, so there is no
    // negative case to check.
    if (index >= impl->numResponseSelections()) {
        return qvlink::ErrorUtil::setError(QVLINK_ERROR_INDEX_OUT_OF_RANGE,
                                           "Invalid operation index");
    }
    // The response of that index, looked up among the response type's
    // elements.
    const qvlink::SchemaFieldDefImpl* found = impl->responseDefinitionAt(index);
    *definition = qvlink_opf::definitionHandle(found);
    // The out parameter is already null at this point, so unlike the lookup by name, this failure
    // overwrites the caller's value.
    if (!found) {
        return qvlink::ErrorUtil::setError(QVLINK_ERROR_UNKNOWN, "Null response type returned");
    }
    return 0;
}

int qvlink_Operation_responseDefinitionFromName(qvlink_Operation* operation,
                                                qvlink_SchemaElementDefinition** definition,
                                                const qvlink_Name* name)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(operation, "Null operation");
    QVLINK_REQUIRE_ARGUMENT_TEXT(definition, "Null definition");
    QVLINK_REQUIRE_ARGUMENT_TEXT(name, "Null response name");
    const qvlink::SchemaFieldDefImpl* response =
        qvlink_opf::operationOf(operation)->responseDefinition();
    // This has to precede the search, which goes through the response's type definition.
    if (!response) {
        return qvlink::ErrorUtil::setError(QVLINK_ERROR_UNKNOWN, "Response not found");
    }
    const qvlink::SchemaFieldDefImpl* found =
        response->typeDefinition()->findElementDefinition(qvlink::Name::fromHandle(name));
    // Both lookup failures share one code and differ only in text. The caller's definition is left
    // untouched in either case.
    if (!found) {
        return qvlink::ErrorUtil::setError(QVLINK_ERROR_UNKNOWN, "Definition not found");
    }
    *definition = qvlink_opf::definitionHandle(found);
    return 0;
}

}  // extern "C"
