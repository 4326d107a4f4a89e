/*
 * Turns requests that an element cannot serve into a stored error text and a returned code, and
 * prints one value as text. The element's name and type are read through the bound definition on
 * each call, so that definition must be non-null and outlive the element. The value getters here
 * all refuse through `typeMismatch` and leave their output arguments untouched. `printValue`
 * reaches `getValueAsString` by virtual call, so a derived class's override supplies the printed
 * text.
 */
#include "src/elements/schemaboundelement.h"

#include "include/qvlink/qvlink.h"
#include "src/common/errorutil.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"

namespace qvlink {

SchemaBoundElement::~SchemaBoundElement() = default;

int SchemaBoundElement::datatype() const
{
    return d_definition_p->typeDefinition()->datatype();
}

const char* SchemaBoundElement::nameText() const
{
    return d_definition_p->name().string();
}

int SchemaBoundElement::typeMismatch(const char* word) const
{
    return ErrorUtil::setErrorFormat(
        QVLINK_ERROR_INVALID_CONVERSION,
        "Attempt to access value of element '%s'(type: '%s') as '%s' type.", nameText(),
        d_definition_p->typeDefinition()->name().string(), word);
}

int SchemaBoundElement::nonZeroIndex(std::uint32_t index) const
{
    // The cast matches the index to "%d", so an index above 2147483647 shows as negative:
    // 4294967295 reads as '-1'.
    return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG,
                                     "Attempt to access non-zero index '%d' on scalar "
                                     "element '%s'",
                                     int(index), nameText());
}

int SchemaBoundElement::emptyScalar() const
{
    return ErrorUtil::setErrorFormat(QVLINK_ERROR_INDEX_OUT_OF_RANGE,
                                     "Attempt to access an empty scalar element '%s'", nameText());
}

int SchemaBoundElement::nameOnNonComplex(const char* name) const
{
    return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ACCESS,
                                     "Attempt access name '%s' on non-complex element '%s'", name,
                                     nameText());
}

int SchemaBoundElement::subElementOnNonComplex() const
{
    return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ACCESS,
                                     "Attempt to access sub-element on non-complex element '%s'.",
                                     nameText());
}

int SchemaBoundElement::getChoice(IElement**) const
{
    return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ACCESS,
                                     "Attempt to getChoice on non-choice element '%s'",
                                     nameText());
}

// The words of the refused value requests are the element model's own: the
// char request names "bool".

int SchemaBoundElement::getValueAsBool(bool*, std::uint32_t) const
{
    return typeMismatch("Bool");
}

int SchemaBoundElement::getValueAsChar(char*, std::uint32_t) const
{
    return typeMismatch("bool");
}

int SchemaBoundElement::getValueAsInt32(std::int32_t*, std::uint32_t) const
{
    return typeMismatch("Int32");
}

int SchemaBoundElement::getValueAsInt64(std::int64_t*, std::uint32_t) const
{
    return typeMismatch("Int64");
}

int SchemaBoundElement::getValueAsFloat32(float*, std::uint32_t) const
{
    return typeMismatch("Float32");
}

int SchemaBoundElement::getValueAsFloat64(double*, std::uint32_t) const
{
    return typeMismatch("Float64");
}

int SchemaBoundElement::getValueAsDatetime(HighPrecisionDatetime*, std::uint32_t) const
{
    return typeMismatch("Datetime");
}

int SchemaBoundElement::getValueAsString(const char**, std::size_t*, std::uint32_t) const
{
    return typeMismatch("String");
}

int SchemaBoundElement::getValueAsElement(IElement**, std::uint32_t) const
{
    return typeMismatch("Array");
}

int SchemaBoundElement::getValueAsName(Name*, std::uint32_t) const
{
    return typeMismatch("Name");
}

void SchemaBoundElement::printValue(std::ostream& stream, std::uint32_t index, TextEnd end) const
{
    const int type = datatype();
    // Types other than STRING and CHAR get an empty quote, so both writes of it add nothing.
    const char* quote = type == DataType::STRING ? "\"" : type == DataType::CHAR ? "'" : "";
    stream << quote;
    // Tested before the value is fetched, so the real text is never read here. The quotes still
    // follow the type: a STRING prints as "****" inside its double quotes.
    if (d_definition_p->name().equals("token")) {
        stream << "****";
    }
    else {
        const char* text = nullptr;
        std::size_t length = 0;
        // A refused request or a null text leaves just the quotes in the output. The null test
        // must stay, because streaming a null `const char*` is undefined. A getter that refuses
        // through `typeMismatch` also stores its error text, even though this method returns
        // nothing.
        if (getValueAsString(&text, &length, index) == 0 && text) {
            if (end == TextEnd::e_WHOLE_LENGTH) {
                // `write` passes embedded NULs through: for the five bytes 'a', 'b', NUL, 'c', 'd'
                // it emits all five, where the other branch stops after "ab".
                stream.write(text, std::streamsize(length));
            }
            else {
                stream << text;
            }
        }
    }
    stream << quote;
}

}  // namespace qvlink
