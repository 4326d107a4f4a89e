#ifndef SRC_MESSAGEBUILDING_SCHEMARECORDUTIL_H
#define SRC_MESSAGEBUILDING_SCHEMARECORDUTIL_H

// `SchemaRecordUtil` turns a message type of a service's schema into record
// and enumeration definitions of a self-describing `Schema`, so that JSON
// or XML text can be decoded into an aggregate of the message's shape.
//
// One field per element, in schema order, named like the element, with
// the default attributes (not nullable, no default value, formatting mode
// 0) and no id: scalars as their element types (arrays when the element
// takes more than one value), enumerations as INT or INT_ARRAY constrained
// by an enumeration whose enumerators are the constants' names with the
// ids 0, 1, 2 ... in list order, sequences as LIST or TABLE and choices as
// CHOICE or CHOICE_ARRAY constrained by the record of the type's name.
// Each type is converted once: later elements of a type find its record or
// enumeration by name, and a type that contains itself refers to the
// record being filled. BYTE, BYTEARRAY, DECIMAL and CORRELATION_ID (and
// unknown codes) are refused.
//
// Failures are thrown as `SchemaRecordUtil::Exception` with the texts
// "Input schema has invalid structure", "Error when parsing schema" or
// "Unsupported type found in schema: <type name>".

#include <memory>
#include <stdexcept>
#include <string>

#include "foundation/selfdesc/schema.h"

namespace qvlink {

class SchemaFieldDefImpl;
class SchemaTypeDefImpl;

struct SchemaRecordUtil {
    class Exception : public std::runtime_error {
      public:
        explicit Exception(const std::string& text) : std::runtime_error(text) {}
    };

    // Creates the sequence record "Root" in `schema` and fills it from the
    // type of `definition` (the test message's element definition).
    static void buildTestMessageSchema(foundation::selfdesc::Schema* schema,
                                       const SchemaFieldDefImpl& definition);

    // Appends one field per element of `type` to `record` (null throws).
    static void fillRecordDefinition(foundation::selfdesc::Schema* schema,
                                     foundation::selfdesc::RecordDef* record,
                                     const SchemaTypeDefImpl& type);

    // The field of an element taking at most one value, and of one taking
    // more.
    static void appendScalarField(foundation::selfdesc::Schema* schema,
                                  foundation::selfdesc::RecordDef* record,
                                  const SchemaFieldDefImpl& element);
    static void appendArrayField(foundation::selfdesc::Schema* schema,
                                 foundation::selfdesc::RecordDef* record,
                                 const SchemaFieldDefImpl& element);

    // The name under which a refused data type (BYTE, BYTEARRAY, DECIMAL,
    // CORRELATION_ID) is reported; "unknown" for any other.
    static const char* refusedTypeName(int datatype);

    // "Unsupported type found in schema: " and `typeName`.
    static std::string unsupportedTypeText(const char* typeName);
};

}  // namespace qvlink

#endif
