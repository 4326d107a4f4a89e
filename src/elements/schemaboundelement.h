#ifndef SRC_ELEMENTS_SCHEMABOUNDELEMENT_H
#define SRC_ELEMENTS_SCHEMABOUNDELEMENT_H

// `SchemaBoundElement`: what every element bound to one schema element
// definition has alike, whatever holds its values (a field element's own
// storage, a tick record read in place): the definition (not owned), the
// name and data type taken from it, the texts with which the element model
// refuses a request that does not fit the element, and the print form of
// one value.
//
// By default the element is no choice and holds no value: `getChoice` and
// the ten value getters refuse. A class that holds values or alternatives
// overrides them.

#include <cstddef>
#include <cstdint>
#include <ostream>

#include "src/elements/ielement.h"

namespace qvlink {

class SchemaFieldDefImpl;

class SchemaBoundElement : public IElement {
  public:
    const SchemaFieldDefImpl* definition() const final { return d_definition_p; }
    const SchemaFieldDefImpl* definition() final { return d_definition_p; }

    // The data type of the definition's type.
    int datatype() const override;

    // 3 "Attempt to getChoice on non-choice element '<name>'".
    int getChoice(IElement** result) const override;

    // 0x4000c "Attempt to access value of element ... as '<word>' type."
    // with the word of the request.
    QVLINK_IELEMENT_VALUE_GETTERS_OVERRIDE

    // The element's name as text.
    const char* nameText() const;

    // The refusals, each storing its text and returning its code:
    // 0x4000c "Attempt to access value of element '<name>'(type: '<type>')
    // as '<word>' type.";
    int typeMismatch(const char* word) const;
    // 0x20002 "Attempt to access non-zero index '<index>' on scalar element
    // '<name>'";
    int nonZeroIndex(std::uint32_t index) const;
    // 0x5000b "Attempt to access an empty scalar element '<name>'";
    int emptyScalar() const;
    // 3 "Attempt access name '<name>' on non-complex element '<element>'";
    int nameOnNonComplex(const char* name) const;
    // 3 "Attempt to access sub-element on non-complex element '<name>'.".
    int subElementOnNonComplex() const;

  protected:
    explicit SchemaBoundElement(const SchemaFieldDefImpl* definition)
    : d_definition_p(definition)
    {
    }
    SchemaBoundElement(const SchemaBoundElement&) = default;
    SchemaBoundElement& operator=(const SchemaBoundElement&) = default;
    ~SchemaBoundElement() override;

    // How `printValue` ends a value's text: at its first NUL (a field
    // element's texts are C strings) or after its whole length (a tick
    // record's text is printed as the wire carried it).
    enum class TextEnd { e_FIRST_NUL, e_WHOLE_LENGTH };

    // The value at `index` as its text (`getValueAsString`, nothing when
    // that fails), in double quotes for a STRING and single quotes for a
    // CHAR type. Secrets stay out of prints and logs: the value of an
    // element named "token" prints as "****".
    void printValue(std::ostream& stream, std::uint32_t index, TextEnd end) const;

    const SchemaFieldDefImpl* d_definition_p;
};

}  // namespace qvlink

#endif
