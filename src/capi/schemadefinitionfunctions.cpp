// The exported functions of schema element and type definitions: reading
// the definitions, the application's user data, and the indented print.
//
// Print format, for a level L and S spaces per level: indent(L) is L x S
// blanks when both are above 0, else nothing; a line ends with "\n" when S
// is above 0, else with " " (the whole text is then one line). An element
// prints as
//   indent(L) "ELEMENT " name " {" end
//   its body at L + 1: DESCRIPTION, MIN VALUES, MAX VALUES ("unbounded"
//   for the unbounded value) and TYPE lines; a SEQUENCE, CHOICE or
//   ENUMERATION type opens a block " {" (" [] {" for an array) with the
//   type's body one level deeper, closed by indent "}" end
//   indent(L) "} \n" (or "} " on one line).
// A type prints its body: its DESCRIPTION line, then the ELEMENT blocks of
// its elements, or an enumeration's constant list.
//
// A type met again inside its own body (a schema whose types contain
// themselves) gets an empty body there, so every print ends. Indentation
// wider than the run of blanks is written in several pieces.

#include <cstdint>
#include <string>
#include <vector>

#include "src/capi/capi.h"
#include "src/schema/constantimpl.h"
#include "src/schema/constantlistimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"

namespace qvlink {
namespace schemaDefinitionFunctions {
namespace {

// A handle is the definition's own address under an opaque type, so these conversions look nothing
// up and count nothing. It stays usable only as long as the definition itself exists.
const SchemaFieldDefImpl* fieldOf(const qvlink_SchemaElementDefinition* handle)
{
    return reinterpret_cast<const SchemaFieldDefImpl*>(handle);
}

// Writable view of the same object, needed because setting user data is the one change these
// functions make to an element definition.
SchemaFieldDefImpl* mutableFieldOf(qvlink_SchemaElementDefinition* handle)
{
    return reinterpret_cast<SchemaFieldDefImpl*>(handle);
}

// The way back out to the application. The const is dropped because the C type has no const form
// in the results, and a null field stays a null handle, so a lookup that found nothing needs no
// extra branch in its caller.
qvlink_SchemaElementDefinition* fieldHandle(const SchemaFieldDefImpl* field)
{
    return reinterpret_cast<qvlink_SchemaElementDefinition*>(const_cast<SchemaFieldDefImpl*>(field));
}

const SchemaTypeDefImpl* typeOf(const qvlink_SchemaTypeDefinition* handle)
{
    return reinterpret_cast<const SchemaTypeDefImpl*>(handle);
}

// Two literals of 69 blanks, joined by the compiler into one run that `blanks` copies from.
constexpr char k_BLANKS[] =
    "                                                                     "
    "                                                                     ";
// The closing zero byte is taken off, so that a full piece never carries it into the text.
constexpr std::size_t k_NUM_BLANKS = sizeof k_BLANKS - 1;
// Ties the run to 2 x 69 = 138, so an edit to the literals above that changes the width stops the
// build.
static_assert(k_NUM_BLANKS == 138);

// Builds one print in memory. The level travels as an argument through the mutually recursive
// element and type methods, while the text and the stack of open types are shared by them. Each
// exported print makes its own printer, so nothing carries over from one print to the next.
class SchemaPrinter {
  public:
    explicit SchemaPrinter(int spacesPerLevel) : d_spacesPerLevel(spacesPerLevel) {}

    void printElement(const SchemaFieldDefImpl& element, int level)
    {
        indent(level);
        d_text += "ELEMENT ";
        d_text += element.name().view();
        d_text += " {";
        end();
        printElementBody(element, level + 1);
        indent(level);
        // The outermost element closes with a blank after the brace, which the nested elements in
        // `printTypeBody` do not have. That is why this line does not go through `end` and why the
        // two blocks are not one shared method.
        d_text += d_spacesPerLevel > 0 ? "} \n" : "} ";
    }

    // Prints what stands between a type's braces. The caller writes the braces, so they still
    // appear when this method returns early.
    void printTypeBody(const SchemaTypeDefImpl& type, int level)
    {
        // Types are compared by address, and only against those still open. A type used by two
        // sibling elements is therefore printed in full both times; only one nested in itself is
        // cut short.
        for (const SchemaTypeDefImpl* open : d_openTypes) {
            if (open == &type) {
                // Leaves before the push below, so the matching pop is not owed.
                return;  // already being printed further out: an empty body
            }
        }
        // Must come before any element is printed, since the recursion through `printElementBody`
        // looks for this entry.
        d_openTypes.push_back(&type);
        indent(level);
        d_text += "DESCRIPTION ";
        d_text += type.description();
        end();
        // A constant list takes the place of the elements: a type that has one prints no ELEMENT
        // blocks.
        if (const ConstantListImpl* constants = type.enumeration()) {
            printConstants(*constants, level);
        }
        else {
            for (const auto& element : type.elements()) {
                indent(level);
                d_text += "ELEMENT ";
                d_text += element->name().view();
                d_text += " {";
                end();
                printElementBody(*element, level + 1);
                indent(level);
                // No blank follows this brace when the print has several lines; on one line, `end`
                // adds the single separating blank.
                d_text += "}";
                end();
            }
        }
        // Undoes the push above on both branches, so the vector again holds exactly the enclosing
        // types.
        d_openTypes.pop_back();
    }

    const std::string& text() const { return d_text; }

  private:
    // `level` is already that of the body: callers add 1 to the level of the ELEMENT line before
    // they call.
    void printElementBody(const SchemaFieldDefImpl& element, int level)
    {
        indent(level);
        d_text += "DESCRIPTION ";
        d_text += element.description();
        end();
        indent(level);
        d_text += "MIN VALUES ";
        d_text += std::to_string(element.minValues());
        end();
        indent(level);
        d_text += "MAX VALUES ";
        // Compared before the number is formatted, so the unbounded value shows as a word and not
        // as the constant's digits.
        if (element.maxValues() == SchemaFieldDefImpl::k_UNBOUNDED) {
            d_text += "unbounded";
        }
        else {
            d_text += std::to_string(element.maxValues());
        }
        end();
        indent(level);
        const SchemaTypeDefImpl* type = element.typeDefinition();
        // A maximum of 1 is a single value; a maximum of 2 already prints with the array mark.
        const bool isArray = element.maxValues() > 1;
        // An element may come without a type definition. Using 0 then avoids reading through the
        // null pointer, and the name lookup further down decides whether a TYPE text appears.
        const int datatype = type ? type->datatype() : 0;
        // Stays null for the types that open no block; the test after the switch depends on that.
        const char* block = nullptr;
        switch (datatype) {
          case DataType::SEQUENCE:
            block = " (SEQUENCE) ";
            break;
          case DataType::CHOICE:
            block = " (CHOICE) ";
            break;
          case DataType::ENUMERATION:
            // Unlike its two neighbours, this tag has no leading blank, so the type name runs
            // straight into it. A type `T` gives `TYPE T(ENUMERATION) {`, while a sequence gives
            // `TYPE T (SEQUENCE) {`.
            block = "(ENUMERATION) ";
            break;
          default:
            break;
        }
        if (block) {
            d_text += "TYPE ";
            d_text += type->name().view();
            d_text += block;
            // The tag already ends in a blank and the array mark starts with one, so an array of
            // sequences shows two blanks: `TYPE T (SEQUENCE)  [] {`.
            d_text += isArray ? " [] {" : "{";
            end();
            // Recursion into the type's own elements. The open type check there is what bounds it
            // when a schema refers back to itself.
            printTypeBody(*type, level + 1);
            indent(level);
            d_text += "}";
            end();
            return;
        }
        // Two types are spelled out here and the rest take their text from `dataTypeName`, which
        // may answer null.
        const char* typeName = datatype == DataType::DECIMAL          ? "DECIMAL"
                               : datatype == DataType::CORRELATION_ID ? "CORRELATION_ID"
                                                                      : dataTypeName(datatype);
        if (typeName) {
            d_text += "TYPE ";
            d_text += typeName;
            if (isArray) {
                // The array mark brings its own trailing blank, so an array of decimals ends as
                // `TYPE DECIMAL [] ` before the line end.
                d_text += " [] ";
            }
        }
        // Written even when the datatype has no name. In that case the line consists of its
        // indentation alone, and the text that follows still starts on a new line.
        end();
    }

    // Lists the constants by name only; their values are not part of the print. `level` is that of
    // the list's own heading line.
    void printConstants(const ConstantListImpl& constants, int level)
    {
        indent(level);
        d_text += constants.name().view();
        // Without a name for the datatype the parentheses are left out as well, so the heading is
        // just the list's name and the brace.
        if (const char* datatype = dataTypeName(constants.datatype())) {
            d_text += "(";
            d_text += datatype;
            d_text += ")";
        }
        d_text += " {";
        end();
        for (std::size_t i = 0; i < constants.numConstants(); ++i) {
            // The test is on `level`, not on the constant's own level + 1, so this is not the same
            // as `indent(level + 1)`. With 4 spaces, constants at level 1 get 8 blanks, but at
            // level 0 they get none, where `indent(1)` would write 4.
            if (level > 0 && d_spacesPerLevel > 0) {
                blanks(std::uint64_t(level + 1) * std::uint64_t(d_spacesPerLevel));
            }
            d_text += constants.constantAt(i)->name().view();
            end();
        }
        indent(level);
        d_text += "}";
        end();
    }

    void indent(int level)
    {
        if (level > 0 && d_spacesPerLevel > 0) {
            // Both factors are widened before the multiplication. Level 100000 with 100000 spaces
            // would not fit the product in a 32-bit int.
            blanks(std::uint64_t(level) * std::uint64_t(d_spacesPerLevel));
        }
    }

    // A count of 300 is written as 138, 138 and 24 blanks. A count of 0 writes nothing.
    void blanks(std::uint64_t count)
    {
        while (count > 0) {
            const std::size_t piece = count < k_NUM_BLANKS ? std::size_t(count) : k_NUM_BLANKS;
            d_text.append(k_BLANKS, piece);
            count -= piece;
        }
    }

    // The one place that chooses between the many-line and the one-line form, apart from the
    // closing brace of `printElement`.
    void end()
    {
        if (d_spacesPerLevel > 0) {
            d_text += '\n';
        }
        else {
            d_text += ' ';
        }
    }

    int d_spacesPerLevel;
    std::string d_text;
    // Used as a stack: the types whose bodies are being printed now, outermost first.
    std::vector<const SchemaTypeDefImpl*> d_openTypes;
};

// Passes the finished text in a single call. The length goes with it, and the pointer leads into
// the printer's string, so a writer that wants to keep the text has to copy it. The writer's own
// result does not affect the 0 returned here.
int handToWriter(const std::string& text, qvlink_StreamWriter writer, void* stream)
{
    writer(text.data(), int(text.size()), stream);
    return 0;
}

}  // namespace
}  // namespace schemaDefinitionFunctions
}  // namespace qvlink

// The helpers above, for the exported functions below.
namespace qvlink_sdf = qvlink::schemaDefinitionFunctions;

extern "C" {

// --- Element definitions

qvlink_Name* qvlink_SchemaElementDefinition_name(const qvlink_SchemaElementDefinition* element)
{
    // The second macro argument is the result for a refused handle. `{}` fits each return type:
    // null for pointers, 0 for the counts and flags below.
    QVLINK_REQUIRE_ARGUMENT(element, {});
    return qvlink_sdf::fieldOf(element)->name().handle();
}

const char* qvlink_SchemaElementDefinition_description(
    const qvlink_SchemaElementDefinition* element)
{
    QVLINK_REQUIRE_ARGUMENT(element, {});
    return qvlink_sdf::fieldOf(element)->description().c_str();
}

int qvlink_SchemaElementDefinition_status(const qvlink_SchemaElementDefinition* element)
{
    QVLINK_REQUIRE_ARGUMENT(element, {});
    return qvlink_sdf::fieldOf(element)->status();
}

qvlink_SchemaTypeDefinition* qvlink_SchemaElementDefinition_type(
    const qvlink_SchemaElementDefinition* element)
{
    QVLINK_REQUIRE_ARGUMENT(element, {});
    return reinterpret_cast<qvlink_SchemaTypeDefinition*>(qvlink_sdf::fieldOf(element)->typeDefinition());
}

std::size_t qvlink_SchemaElementDefinition_numAlternateNames(
    const qvlink_SchemaElementDefinition* element)
{
    QVLINK_REQUIRE_ARGUMENT(element, {});
    return qvlink_sdf::fieldOf(element)->alternateNames().size();
}

qvlink_Name* qvlink_SchemaElementDefinition_getAlternateName(
    const qvlink_SchemaElementDefinition* element, std::size_t index)
{
    QVLINK_REQUIRE_ARGUMENT(element, {});
    const auto& names = qvlink_sdf::fieldOf(element)->alternateNames();
    // An index past the end gives null and sets no error here. With two alternate names, 0 and 1
    // are valid.
    return index < names.size() ? names[index].handle() : nullptr;
}

std::size_t qvlink_SchemaElementDefinition_minValues(const qvlink_SchemaElementDefinition* element)
{
    QVLINK_REQUIRE_ARGUMENT(element, {});
    return std::size_t(qvlink_sdf::fieldOf(element)->minValues());
}

std::size_t qvlink_SchemaElementDefinition_maxValues(const qvlink_SchemaElementDefinition* element)
{
    QVLINK_REQUIRE_ARGUMENT(element, {});
    // The unbounded value is not translated: the caller receives `k_UNBOUNDED` converted to
    // `std::size_t`, where the print shows a word.
    return std::size_t(qvlink_sdf::fieldOf(element)->maxValues());
}

int qvlink_SchemaElementDefinition_print(const qvlink_SchemaElementDefinition* element,
                                         qvlink_StreamWriter writer, void* stream, int level,
                                         int spacesPerLevel)
{
    // Both checks come before any text is built, so a refused call never reaches the writer.
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(writer, QVLINK_ERROR_ILLEGAL_ARG);
    qvlink_sdf::SchemaPrinter printer(spacesPerLevel);
    printer.printElement(*qvlink_sdf::fieldOf(element), level);
    return qvlink_sdf::handToWriter(printer.text(), writer, stream);
}

void qvlink_SchemaElementDefinition_setUserData(qvlink_SchemaElementDefinition* element,
                                                void* userData)
{
    QVLINK_REQUIRE_ARGUMENT(element, );
    qvlink_sdf::mutableFieldOf(element)->setUserData(userData);
}

void* qvlink_SchemaElementDefinition_userData(const qvlink_SchemaElementDefinition* element)
{
    QVLINK_REQUIRE_ARGUMENT(element, {});
    return qvlink_sdf::fieldOf(element)->userData();
}

// --- Type definitions

qvlink_Name* qvlink_SchemaTypeDefinition_name(const qvlink_SchemaTypeDefinition* type)
{
    QVLINK_REQUIRE_ARGUMENT(type, {});
    return qvlink_sdf::typeOf(type)->name().handle();
}

const char* qvlink_SchemaTypeDefinition_description(const qvlink_SchemaTypeDefinition* type)
{
    QVLINK_REQUIRE_ARGUMENT(type, {});
    return qvlink_sdf::typeOf(type)->description().c_str();
}

int qvlink_SchemaTypeDefinition_status(const qvlink_SchemaTypeDefinition* type)
{
    QVLINK_REQUIRE_ARGUMENT(type, {});
    return qvlink_sdf::typeOf(type)->status();
}

int qvlink_SchemaTypeDefinition_datatype(const qvlink_SchemaTypeDefinition* type)
{
    QVLINK_REQUIRE_ARGUMENT(type, {});
    return qvlink_sdf::typeOf(type)->datatype();
}

int qvlink_SchemaTypeDefinition_isComplexType(const qvlink_SchemaTypeDefinition* type)
{
    QVLINK_REQUIRE_ARGUMENT(type, {});
    return qvlink_sdf::typeOf(type)->isComplex() ? 1 : 0;
}

int qvlink_SchemaTypeDefinition_isSimpleType(const qvlink_SchemaTypeDefinition* type)
{
    QVLINK_REQUIRE_ARGUMENT(type, {});
    // The opposite of `isComplexType` for a real type. For a null one both functions give 0, so a
    // 0 from one does not prove a 1 from the other.
    return qvlink_sdf::typeOf(type)->isComplex() ? 0 : 1;
}

int qvlink_SchemaTypeDefinition_isEnumerationType(const qvlink_SchemaTypeDefinition* type)
{
    QVLINK_REQUIRE_ARGUMENT(type, {});
    return qvlink_sdf::typeOf(type)->datatype() == qvlink::DataType::ENUMERATION ? 1 : 0;
}

// The type tests under their second names: each checks its own argument,
// so that its refusal names it.

int qvlink_SchemaTypeDefinition_isComplex(const qvlink_SchemaTypeDefinition* type)
{
    QVLINK_REQUIRE_ARGUMENT(type, {});
    return qvlink_SchemaTypeDefinition_isComplexType(type);
}

int qvlink_SchemaTypeDefinition_isSimple(const qvlink_SchemaTypeDefinition* type)
{
    QVLINK_REQUIRE_ARGUMENT(type, {});
    return qvlink_SchemaTypeDefinition_isSimpleType(type);
}

int qvlink_SchemaTypeDefinition_isEnumeration(const qvlink_SchemaTypeDefinition* type)
{
    QVLINK_REQUIRE_ARGUMENT(type, {});
    return qvlink_SchemaTypeDefinition_isEnumerationType(type);
}

std::size_t qvlink_SchemaTypeDefinition_numElementDefinitions(
    const qvlink_SchemaTypeDefinition* type)
{
    QVLINK_REQUIRE_ARGUMENT(type, {});
    return std::size_t(qvlink_sdf::typeOf(type)->numElements());
}

qvlink_SchemaElementDefinition* qvlink_SchemaTypeDefinition_getElementDefinition(
    const qvlink_SchemaTypeDefinition* type, const char* nameString, const qvlink_Name* name)
{
    QVLINK_REQUIRE_ARGUMENT(type, {});
    // A name handle wins over the string, which is looked at only when no name was given.
    qvlink::Name lookedFor = qvlink::Name::fromHandle(name);
    if (!lookedFor) {
        if (!nameString) {
            return nullptr;
        }
        // Elements are searched by interned name, so the text must first be turned into one.
        // `find` only looks: asking for an unknown text leaves the name table as it was and ends
        // with null.
        const auto [found, interned] = qvlink::NameTable::instance().find(nameString);
        if (!found) {
            return nullptr;
        }
        lookedFor = interned;
    }
    return qvlink_sdf::fieldHandle(qvlink_sdf::typeOf(type)->findElementDefinition(lookedFor));
}

qvlink_SchemaElementDefinition* qvlink_SchemaTypeDefinition_getElementDefinitionAt(
    const qvlink_SchemaTypeDefinition* type, std::size_t index)
{
    QVLINK_REQUIRE_ARGUMENT(type, {});
    return qvlink_sdf::fieldHandle(qvlink_sdf::typeOf(type)->elementDefinitionAt(std::uint32_t(index)));
}

qvlink_ConstantList* qvlink_SchemaTypeDefinition_enumeration(
    const qvlink_SchemaTypeDefinition* type)
{
    QVLINK_REQUIRE_ARGUMENT(type, {});
    // Null means that the type has no constant list, the same condition by which `printTypeBody`
    // picks the element form.
    return reinterpret_cast<qvlink_ConstantList*>(qvlink_sdf::typeOf(type)->enumeration());
}

int qvlink_SchemaTypeDefinition_print(const qvlink_SchemaTypeDefinition* type,
                                      qvlink_StreamWriter writer, void* stream, int level,
                                      int spacesPerLevel)
{
    QVLINK_REQUIRE_ARGUMENT(type, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(writer, QVLINK_ERROR_ILLEGAL_ARG);
    qvlink_sdf::SchemaPrinter printer(spacesPerLevel);
    // Only the body is printed: the type's name and braces do not appear, and the DESCRIPTION line
    // stands at `level` itself, not one deeper.
    printer.printTypeBody(*qvlink_sdf::typeOf(type), level);
    return qvlink_sdf::handToWriter(printer.text(), writer, stream);
}

void qvlink_SchemaTypeDefinition_setUserData(qvlink_SchemaTypeDefinition* type, void* userData)
{
    QVLINK_REQUIRE_ARGUMENT(type, );
    // Cast directly, because `typeOf` yields a const pointer and this is the only function here
    // that changes a type.
    reinterpret_cast<qvlink::SchemaTypeDefImpl*>(type)->setUserData(userData);
}

void* qvlink_SchemaTypeDefinition_userData(const qvlink_SchemaTypeDefinition* type)
{
    QVLINK_REQUIRE_ARGUMENT(type, {});
    return qvlink_sdf::typeOf(type)->userData();
}

}  // extern "C"
