#ifndef SRC_SERVICES_DICTIONARYUTIL_H
#define SRC_SERVICES_DICTIONARYUTIL_H

// `DictionaryUtil` turns a decoded service definition into the service
// model: one `DataDictionaryImpl` holding the schema's types (with their
// element definitions and enumeration constants) and one `ServiceImpl` per
// service of the definition, with its operations, events and properties,
// collected in a `ServiceList`. It also reads such a definition, or a bare
// schema, from BER first.
//
// The utility keeps no state: every operation works on the objects it is
// given and makes, so calls on different objects may run on any threads at
// once. A null allocator means the process default. Records are logged
// under "qvlink.dictionaryutil".
//
// Results:
//   loadServices (stream)  0; 1 the BER decoding failed (the list is
//                          untouched); else as loadServices (definition)
//   loadServices           0; 2 the schema's types could not be registered
//                          (the list is untouched); -1 two services of one
//                          name (ASCII case ignored); -2 an operation's
//                          request or response, or a repeated operation
//                          name; -3 a response selection; -4 an event. On
//                          -1 to -4 the list holds the services built so far,
//                          the failing one part-built.
//   registerTypes          0 or -1
//   loadSchema             4 the BER decoding failed; else registerTypes'

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>
#include <unordered_map>

#include "groups/api/messages/servicedefinition.h"

namespace qvlink::foundation {
class Allocator;
}

namespace qvlink {

class ConstantListImpl;
class DataDictionaryImpl;
class SchemaTypeDefImpl;
class ServiceList;

struct DictionaryUtil {
    // Gives the service id of a service whose definition names none; an
    // empty function counts as giving 0.
    using DefaultServiceIdFunction = std::function<int()>;

    // Hashes a type name by its text.
    struct TypeNameHash {
        std::size_t operator()(std::string_view name) const noexcept
        {
            return std::hash<std::string_view>()(name);
        }
    };

    // The types made while a schema is registered, by name. A key views
    // text that outlives the table: `registerTypes` keys each type by its
    // interned name, whose text never moves. Registration into the
    // dictionary registers the types whose names sort (in byte order)
    // before the first one the dictionary already holds, whatever the
    // table's order.
    using TypeTable = std::unordered_map<std::string_view, std::shared_ptr<SchemaTypeDefImpl>,
                                         TypeNameHash>;

    // Decodes a `ServiceDefinition` from the BER in `stream` and builds its
    // services into `*list`.
    static int loadServices(ServiceList* list, std::streambuf* stream,
                            const DefaultServiceIdFunction& defaultServiceId,
                            foundation::Allocator* allocator = nullptr);

    // Builds the services of `definition` into `*list`, which is reset to a
    // new list over a new dictionary once the schema's types are registered.
    static int loadServices(ServiceList* list,
                            const api::servicedef::ServiceDefinition& definition,
                            const DefaultServiceIdFunction& defaultServiceId,
                            foundation::Allocator* allocator = nullptr);

    // Registers the types of `schema` in `*dictionary`.
    static int registerTypes(DataDictionaryImpl* dictionary, const api::servicedef::Schema& schema,
                             foundation::Allocator* allocator = nullptr);

    // Decodes a `Schema` from the BER in `stream` and registers its types in
    // `*dictionary`.
    static int loadSchema(DataDictionaryImpl* dictionary, std::streambuf* stream,
                          foundation::Allocator* allocator = nullptr);

    // The model's data type code of a format data type in `*code`: 0, or -1
    // (leaving `*code` alone) for Bytearray and values outside the format.
    static int toDataType(int* code, api::servicedef::DataType::Value type);

    // A simple type, or empty (logged) when its data type has no code.
    static std::shared_ptr<SchemaTypeDefImpl> makeSimpleType(
        const api::servicedef::SimpleType& type, foundation::Allocator* allocator = nullptr);

    // An enumeration type with its constants, or empty (logged) when its
    // data type has no code or a constant is refused.
    static std::shared_ptr<SchemaTypeDefImpl> makeEnumerationType(
        const api::servicedef::EnumerationType& type, foundation::Allocator* allocator = nullptr);

    // Adds a constant per entry of `constants` to `*list`, in order, each of
    // the data type its value selects (DATE, TIME and DATETIME keep their
    // offset): 0, or the first non-zero code, which ends the load (-1 for a
    // repeated name, a value without a selection, or an Int32 value outside
    // the signed 32-bit range).
    static int loadConstants(ConstantListImpl* list,
                             const api::List<api::servicedef::Constant>& constants);

    // Adds the element definitions of `elements` to `*type`, finding their
    // types in `table`, else in `dictionary`: 0, or -1 (logged) at the first
    // element that cannot be made or added.
    static int addComplexTypeElements(SchemaTypeDefImpl* type,
                                      const api::List<api::servicedef::Element>& elements,
                                      const TypeTable& table, const DataDictionaryImpl& dictionary,
                                      foundation::Allocator* allocator = nullptr);
};

}  // namespace qvlink

#endif
