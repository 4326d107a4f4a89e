/*
 * Copies the shape of a schema type into a self-describing Schema by a depth-first walk.
 * buildTestMessageSchema makes the root record and hands it to fillRecordDefinition, which sends
 * each element through appendField; a nested sequence or choice goes on to recordFor, which calls
 * fillRecordDefinition again for the inner type. The Schema is the only state shared between the
 * steps, and its lookups by name are what end the recursion. Nothing here catches an exception, so
 * a refused type at any depth ends the whole conversion.
 */
#include "src/messagebuilding/schemarecordutil.h"

#include "foundation/selfdesc/elemtype.h"
#include "src/schema/constantimpl.h"
#include "src/schema/constantlistimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"

namespace qvlink {

using foundation::selfdesc::ElemType;
using foundation::selfdesc::EnumerationDef;
using foundation::selfdesc::FieldSpec;
using foundation::selfdesc::RecordDef;
using foundation::selfdesc::Schema;

namespace schemarecordutilcpp {
namespace {

constexpr const char* k_INVALID_STRUCTURE = "Input schema has invalid structure";

// The element type of a scalar data type, or -1.
int scalarElemType(int datatype)
{
    // A result of 0 or more makes appendField add a plain field without a constraint.
    // Enumerations, sequences and choices must therefore stay out of this switch, as -1 is what
    // sends them on to the code that builds their constraint.
    switch (datatype) {
    case DataType::BOOL: return ElemType::BOOL;
    case DataType::CHAR: return ElemType::CHAR;
    case DataType::INT32: return ElemType::INT;
    case DataType::INT64: return ElemType::INT64;
    case DataType::FLOAT32: return ElemType::FLOAT;
    case DataType::FLOAT64: return ElemType::DOUBLE;
    case DataType::STRING: return ElemType::STRING;
    case DataType::DATE: return ElemType::DATE;
    case DataType::TIME: return ElemType::TIME;
    case DataType::DATETIME: return ElemType::DATETIME;
    default: return -1;
    }
}

const EnumerationDef* enumerationFor(Schema* schema, const SchemaTypeDefImpl& type)
{
    const char* name = type.name().string();
    // The lookup is by type name alone, so two elements of one enumeration type share a single
    // definition and its ids.
    if (const EnumerationDef* found = schema->lookupEnumeration(name)) {
        return found;
    }
    EnumerationDef* made = schema->createEnumeration(name);
    if (!made) {
        throw SchemaRecordUtil::Exception(k_INVALID_STRUCTURE);
    }
    // Every enumeration type of a loaded schema holds a constant list, so
    // an empty list is what a type without constants looks like: no value
    // could ever be set on its fields.
    const ConstantListImpl* constants = type.enumeration();
    if (!constants || constants->numConstants() == 0) {
        throw SchemaRecordUtil::Exception(SchemaRecordUtil::unsupportedTypeText("ENUMERATION"));
    }
    for (std::size_t i = 0; i < constants->numConstants(); ++i) {
        // The next id follows the highest one held, not the loop index, and maxId is only asked
        // once there is an enumerator. Three constants get 0, then 0 + 1 = 1, then 1 + 1 = 2.
        const int id = made->numEnumerators() == 0 ? 0 : made->maxId() + 1;
        made->addEnumerator(constants->constantAt(i)->name().string(), id);
    }
    return made;
}

const RecordDef* recordFor(Schema* schema, const SchemaTypeDefImpl& type)
{
    const char* name = type.name().string();
    if (const RecordDef* found = schema->lookupRecord(name)) {
        return found;
    }
    // Registered under its name before it is filled, so a type that holds
    // itself finds this record and the conversion ends.
    RecordDef* made = schema->createRecord(
        name, type.datatype() == DataType::CHOICE ? RecordDef::CHOICE : RecordDef::SEQUENCE);
    // A null record from createRecord needs no check here, because fillRecordDefinition throws on
    // it before touching the type.
    SchemaRecordUtil::fillRecordDefinition(schema, made, type);
    return made;
}

void appendField(Schema* schema, RecordDef* record, const SchemaFieldDefImpl& element, bool array)
{
    const SchemaTypeDefImpl* type = element.typeDefinition();
    // Must come before the data type is read, since everything below dereferences the type.
    if (!type) {
        throw SchemaRecordUtil::Exception(k_INVALID_STRUCTURE);
    }
    const char* name = element.name().string();
    const int datatype = type->datatype();
    const int scalar = scalarElemType(datatype);
    // A field whose name the record already holds is refused by the record
    // and the conversion goes on.
    if (scalar >= 0) {
        const FieldSpec spec(array ? ElemType::toArrayType(scalar) : scalar);
        record->appendField(spec, nullptr, name);
        return;
    }
    switch (datatype) {
    case DataType::ENUMERATION: {
        const EnumerationDef* enumeration = enumerationFor(schema, *type);
        // The field carries the enumerator's integer id; the names live only in the constraint
        // passed along with it.
        const FieldSpec spec(array ? ElemType::INT_ARRAY : ElemType::INT);
        record->appendField(spec, enumeration, name);
        return;
    }
    case DataType::SEQUENCE:
    case DataType::CHOICE: {
        // The nested record is looked up or filled before the field is appended, so inner types
        // are converted first. For a type that contains itself the pointer may refer to a record
        // still being filled, which is enough for a constraint.
        const RecordDef* constraint = recordFor(schema, *type);
        const bool choice = datatype == DataType::CHOICE;
        // The same record serves the single and the repeated form. A sequence element with at most
        // 1 value becomes a LIST, one with at most 5 a TABLE, both constrained by the record of
        // their type.
        const int elemType = choice ? (array ? ElemType::CHOICE_ARRAY : ElemType::CHOICE)
                                    : (array ? ElemType::TABLE : ElemType::LIST);
        const FieldSpec spec(elemType);
        record->appendField(spec, constraint, name);
        return;
    }
    default:
        throw SchemaRecordUtil::Exception(
            SchemaRecordUtil::unsupportedTypeText(SchemaRecordUtil::refusedTypeName(datatype)));
    }
}

}  // namespace
}  // namespace schemarecordutilcpp

using namespace schemarecordutilcpp;

void SchemaRecordUtil::buildTestMessageSchema(Schema* schema, const SchemaFieldDefImpl& definition)
{
    RecordDef* root = schema->createRecord("Root", RecordDef::SEQUENCE);
    if (!root) {
        throw Exception("Error when parsing schema");
    }
    // The type is dereferenced in the call below, so a definition without one has to be stopped
    // here.
    if (!definition.typeDefinition()) {
        throw Exception(k_INVALID_STRUCTURE);
    }
    fillRecordDefinition(schema, root, *definition.typeDefinition());
}

void SchemaRecordUtil::fillRecordDefinition(Schema* schema, RecordDef* record,
                                            const SchemaTypeDefImpl& type)
{
    if (!record) {
        throw Exception(k_INVALID_STRUCTURE);
    }
    for (const auto& element : type.elements()) {
        // The limit of the element decides, not the number of values in some message: a limit of 1
        // gives a single field, a limit of 2 already an array.
        if (element->maxValues() <= 1) {
            appendScalarField(schema, record, *element);
        }
        else {
            appendArrayField(schema, record, *element);
        }
    }
}

void SchemaRecordUtil::appendScalarField(Schema* schema, RecordDef* record,
                                         const SchemaFieldDefImpl& element)
{
    appendField(schema, record, element, false);
}

void SchemaRecordUtil::appendArrayField(Schema* schema, RecordDef* record,
                                        const SchemaFieldDefImpl& element)
{
    appendField(schema, record, element, true);
}

const char* SchemaRecordUtil::refusedTypeName(int datatype)
{
    // appendField asks for this name only after both of its switches have turned the data type
    // down.
    switch (datatype) {
    case DataType::BYTE: return "BYTE";
    case DataType::BYTEARRAY: return "BYTEARRAY";
    case DataType::DECIMAL: return "DECIMAL";
    case DataType::CORRELATION_ID: return "CORRELATION_ID";
    default: return "unknown";
    }
}

std::string SchemaRecordUtil::unsupportedTypeText(const char* typeName)
{
    return std::string("Unsupported type found in schema") + ": " + typeName;
}

}  // namespace qvlink
