/*
 * Implements the C functions that read, navigate, fill and print elements: the opaque handle is
 * cast straight to an IElement and the call is forwarded to it. Readers call the interface
 * directly, and where they use a local for the result they copy it out after checking the return
 * code. Typed setters pass a small lambda to setElement or setValue, which first refuse a
 * read-only element, narrow the handle to FieldImpl and, for a named setter, resolve the
 * sub-element name. Error codes travel back as return values, and the texts raised here go through
 * ErrorUtil.
 */
#include "src/elements/element.h"

#include <locale>
#include <sstream>
#include <string>

#include "src/common/errorutil.h"
#include "src/common/name.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/ielement.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"

namespace qvlink {
namespace elementCapi {
namespace {

// Returned by setElement, getElement and setChoice when both name pointers are null, so that none
// of them starts a text lookup with a null string.
const char k_NO_NAME[] = "Either 'name' or 'nameString' must contain non empty string.";

// A handle of the C interface is the `IElement` itself.
IElement* elementOf(const qvlink_Element* handle)
{
    // The const_cast lets const and non-const C handles share this helper. The reinterpret_cast
    // makes no pointer adjustment, so a handle must have been made from an `IElement*`, as
    // handleOf does, and not directly from a pointer to a derived class.
    return reinterpret_cast<IElement*>(const_cast<qvlink_Element*>(handle));
}

qvlink_Element* handleOf(IElement* element)
{
    // The parameter type matters. A `FieldImpl*` passed here is first converted implicitly to
    // `IElement*`, which applies any base-class offset, and only then reinterpreted; casting it
    // straight to a handle would skip that step, and elementOf could then yield a wrong pointer.
    return reinterpret_cast<qvlink_Element*>(element);
}

// The text of the element's name, for error texts.
const char* nameText(const IElement& element)
{
    // An element may have no definition. The empty text then fills the '%s' of the read-only
    // messages, which end in '' instead of receiving a null pointer.
    const SchemaFieldDefImpl* definition = element.definition();
    return definition ? definition->name().string() : "";
}

// The sub-element name given as a handle or as a text, the handle first; a
// text is only looked up, never interned. A text that was never interned
// names no sub-element: QVLINK_ERROR_ITEM_NOT_FOUND. One of the two must be
// given.
int subElementName(Name* result, const char* nameString, const qvlink_Name* name)
{
    // With a handle the text is not looked at, so a call that gives both a handle and an unknown
    // text gets past this step instead of failing with QVLINK_ERROR_ITEM_NOT_FOUND.
    if (name) {
        *result = Name::fromHandle(name);
        return 0;
    }
    // `nameString` is non-null here because setElement and setChoice refuse two null pointers
    // beforehand; a new caller has to do the same. On a failed lookup `*result` is left untouched.
    const std::pair<bool, Name> found = NameTable::instance().find(nameString);
    if (!found.first) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ITEM_NOT_FOUND,
                                         "Sub-element '%s' does not exist.", nameString);
    }
    *result = found.second;
    return 0;
}

// The name for the presence tests: null when neither is given or the text
// was never interned; stores no error text.
Name presenceName(const char* nameString, const qvlink_Name* name)
{
    if (name) {
        return Name::fromHandle(name);
    }
    // Unlike subElementName this accepts two null pointers, because hasElementEx answers 0 for a
    // missing name and does not treat it as an error.
    if (!nameString) {
        return Name();
    }
    // The flag of the returned pair is dropped; the caller learns of an unknown text by testing
    // the name with isNull.
    return NameTable::instance().find(nameString).second;
}

// The element behind `handle` as a writable `FieldImpl`: null, with the
// refusal stored in `*rc`, when it is read-only (`readOnlyFormat`, which
// takes the element's name) or not a `FieldImpl` (`notFieldText`).
FieldImpl* writableField(int* rc, qvlink_Element* handle, const char* readOnlyFormat,
                         const char* notFieldText)
{
    IElement* element = elementOf(handle);
    // Read-only is tested before the class, so a read-only element reports
    // QVLINK_ERROR_ILLEGAL_ACCESS whatever implements it. In the reverse order a read-only element
    // that is not a FieldImpl would report QVLINK_ERROR_ILLEGAL_ARG.
    if (element->isReadOnly()) {
        *rc = ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ACCESS, readOnlyFormat,
                                        nameText(*element));
        return nullptr;
    }
    // A handle can stand for any IElement implementation, so the class has to be tested at run
    // time. The null result doubles as the failure signal; `*rc` is not written on success, which
    // is why callers start it at 0.
    FieldImpl* field = dynamic_cast<FieldImpl*>(element);
    if (!field) {
        *rc = ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, notFieldText);
    }
    return field;
}

// The checks every named setter makes, in order, before `set` (field, name)
// stores the value.
template <class SET>
int setElement(qvlink_Element* handle, const char* nameString, const qvlink_Name* name,
               SET set)
{
    // A missing name is reported before the element is examined: with both pointers null, a
    // read-only element yields QVLINK_ERROR_ILLEGAL_ARG here. qvlink_Element_setChoice tests in
    // the opposite order.
    if (!name && !nameString) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, k_NO_NAME);
    }
    int rc = 0;
    FieldImpl* field = writableField(&rc, handle, "Attempt to set value on readonly element '%s'",
                                     "setElement called with constant element not set as "
                                     "readonly.");
    if (!field) {
        return rc;
    }
    // The name is resolved last, so an unknown text given for a read-only element reports the
    // access error and not QVLINK_ERROR_ITEM_NOT_FOUND.
    Name subName;
    if ((rc = subElementName(&subName, nameString, name)) != 0) {
        return rc;
    }
    // The typed setter's code becomes the result of the exported function unchanged.
    return set(*field, subName);
}

// The checks every value setter makes before `set` (field) stores the
// value.
template <class SET>
int setValue(qvlink_Element* handle, SET set)
{
    // `rc` has a meaning only when `field` comes back null; otherwise the code returned is the one
    // from `set`.
    int rc = 0;
    FieldImpl* field = writableField(&rc, handle, "Attempt to set value on readonly element '%s'",
                                     "setValue called with constant element not set as "
                                     "readonly.");
    return field ? set(*field) : rc;
}

// Shared by setElementFromField and setValueFromElement, which answer each call with it.
const char k_ELEMENT_AS_VALUE[] = "Cannot convert an Element to any existing type.";

}  // namespace
}  // namespace elementCapi
}  // namespace qvlink

namespace elementCapi = qvlink::elementCapi;

extern "C" {

qvlink_Name* qvlink_Element_name(const qvlink_Element* element)
{
    QVLINK_REQUIRE_ARGUMENT(element, {});
    const qvlink::SchemaFieldDefImpl* definition = elementCapi::elementOf(element)->definition();
    // The name belongs to the definition and not to the element itself, so an element without a
    // definition has none and gives a null handle.
    return definition ? definition->name().handle() : nullptr;
}

const char* qvlink_Element_nameString(const qvlink_Element* element)
{
    QVLINK_REQUIRE_ARGUMENT(element, {});
    const qvlink::SchemaFieldDefImpl* definition = elementCapi::elementOf(element)->definition();
    // Goes one step further than qvlink_Element_name: a definition whose name is null also gives a
    // null pointer, so the caller never receives the text of a null name.
    if (!definition || definition->name().isNull()) {
        return nullptr;
    }
    return definition->name().string();
}

qvlink_SchemaElementDefinition* qvlink_Element_definition(const qvlink_Element* element)
{
    QVLINK_REQUIRE_ARGUMENT(element, {});
    // The const_cast only fits the pointer to the C signature. The caller gets the element's own
    // definition, not a copy, or null when there is none.
    return reinterpret_cast<qvlink_SchemaElementDefinition*>(
        const_cast<qvlink::SchemaFieldDefImpl*>(elementCapi::elementOf(element)->definition()));
}

int qvlink_Element_datatype(const qvlink_Element* element)
{
    QVLINK_REQUIRE_ARGUMENT(element, {});
    // The internal DataType number goes out unmapped, so renumbering those constants would change
    // what C callers see.
    return elementCapi::elementOf(element)->datatype();
}

int qvlink_Element_isComplexType(const qvlink_Element* element)
{
    QVLINK_REQUIRE_ARGUMENT(element, {});
    const qvlink::IElement* self = elementCapi::elementOf(element);
    // An array reports the data type of its values, so it has to be ruled out first: an array of
    // SEQUENCE answers 0 here, while a single element of type SEQUENCE answers 1.
    if (self->isArray()) {
        return 0;
    }
    const int datatype = self->datatype();
    return datatype == qvlink::DataType::SEQUENCE || datatype == qvlink::DataType::CHOICE;
}

int qvlink_Element_isArray(const qvlink_Element* element)
{
    QVLINK_REQUIRE_ARGUMENT(element, {});
    return elementCapi::elementOf(element)->isArray() ? 1 : 0;
}

int qvlink_Element_isReadOnly(const qvlink_Element* element)
{
    QVLINK_REQUIRE_ARGUMENT(element, {});
    return elementCapi::elementOf(element)->isReadOnly() ? 1 : 0;
}

int qvlink_Element_isNull(const qvlink_Element* element)
{
    QVLINK_REQUIRE_ARGUMENT(element, {});
    return elementCapi::elementOf(element)->isNull() ? 1 : 0;
}

std::size_t qvlink_Element_numValues(const qvlink_Element* element)
{
    QVLINK_REQUIRE_ARGUMENT(element, {});
    return elementCapi::elementOf(element)->numValues();
}

std::size_t qvlink_Element_numElements(const qvlink_Element* element)
{
    QVLINK_REQUIRE_ARGUMENT(element, {});
    return elementCapi::elementOf(element)->numElements();
}

int qvlink_Element_getElementAt(const qvlink_Element* element, qvlink_Element** result,
                                unsigned int position)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(result, QVLINK_ERROR_ILLEGAL_ARG);
    // The result arrives in a local of the internal pointer type and is converted afterwards. On a
    // failure the caller's pointer keeps whatever it held.
    qvlink::IElement* found = nullptr;
    const int rc = elementCapi::elementOf(element)->getElementAt(&found, position);
    if (rc == 0) {
        *result = elementCapi::handleOf(found);
    }
    return rc;
}

// The result has three outcomes: 1 for null, 0 for not null, or an error code. A caller has to
// compare it with 1, since a plain truth test would take the error code for a null value.
int qvlink_Element_isNullValue(const qvlink_Element* element, unsigned int position)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    qvlink::IElement* found = nullptr;
    // Whatever code getElementAt fails with is replaced by QVLINK_ERROR_ITEM_NOT_FOUND. A zero
    // code with a null pointer is treated alike, so `found` can be dereferenced below.
    if (elementCapi::elementOf(element)->getElementAt(&found, position) != 0 || !found) {
        // The format takes an int, so a position above INT_MAX is printed as a negative number:
        // 0xFFFFFFFF shows as -1 in the message.
        return qvlink::ErrorUtil::setErrorFormat(QVLINK_ERROR_ITEM_NOT_FOUND,
                                                 "Sub-element at position %d could not be "
                                                 "found.",
                                                 int(position));
    }
    return found->isNull() ? 1 : 0;
}

int qvlink_Element_getChoice(const qvlink_Element* element, qvlink_Element** result)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(result, QVLINK_ERROR_ILLEGAL_ARG);
    qvlink::IElement* found = nullptr;
    // The code of getChoice is passed on as it is, and only a zero code lets the selected element
    // reach `*result`.
    const int rc = elementCapi::elementOf(element)->getChoice(&found);
    if (rc == 0) {
        *result = elementCapi::handleOf(found);
    }
    return rc;
}

int qvlink_Element_hasElement(const qvlink_Element* element, const char* nameString,
                              const qvlink_Name* name)
{
    QVLINK_REQUIRE_ARGUMENT(element, {});
    // With the last argument 0, a sub-element that is there but null still counts as present.
    return qvlink_Element_hasElementEx(element, nameString, name, 0);
}

int qvlink_Element_hasElementEx(const qvlink_Element* element, const char* nameString,
                                const qvlink_Name* name, int excludeNullElements)
{
    QVLINK_REQUIRE_ARGUMENT(element, {});
    const qvlink::Name subName = elementCapi::presenceName(nameString, name);
    // Covers both a call without a name and a text that was never interned; returning early keeps
    // a null name out of lookupElement.
    if (subName.isNull()) {
        return 0;
    }
    qvlink::IElement* found = nullptr;
    // A failed lookup and a missing sub-element both become 0, so this function cannot tell the
    // caller why nothing was found. The flag is false here, where qvlink_Element_getElement passes
    // true.
    if (elementCapi::elementOf(element)->lookupElement(&found, subName, false) != 0 || !found) {
        return 0;
    }
    // The && binds tighter than the ?:, so 0 results only when nulls are excluded and the
    // sub-element is null. A null sub-element gives 0 with excludeNullElements 1, and 1 with
    // excludeNullElements 0.
    return excludeNullElements && found->isNull() ? 0 : 1;
}

int qvlink_Element_getElement(const qvlink_Element* element, qvlink_Element** result,
                              const char* nameString, const qvlink_Name* name)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(result, QVLINK_ERROR_ILLEGAL_ARG);
    if (!name && !nameString) {
        return qvlink::ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, elementCapi::k_NO_NAME);
    }
    qvlink::IElement* self = elementCapi::elementOf(element);
    // A read-only element is searched through the IElement operations, whichever class implements
    // it. A writable one goes through the FieldImpl operations further down, so the two branches
    // can differ in what they do for a sub-element that is not there.
    if (self->isReadOnly()) {
        qvlink::IElement* found = nullptr;
        // The handle or the text selects the lookupElement overload. The text is not resolved by
        // subElementName here, so the error for an unknown text is the one lookupElement chooses.
        const int rc = name ? self->lookupElement(&found, qvlink::Name::fromHandle(name), true)
                            : self->lookupElement(&found, nameString, true);
        if (rc == 0) {
            *result = elementCapi::handleOf(found);
        }
        return rc;
    }
    // Not being read-only does not prove the class, so it is tested before any FieldImpl operation
    // is used.
    qvlink::FieldImpl* field = dynamic_cast<qvlink::FieldImpl*>(self);
    if (!field) {
        return qvlink::ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG,
                                           "getElement called with constant element not set "
                                           "as readonly.");
    }
    // This branch yields a `FieldImpl*`; handleOf converts it to `IElement*` before making the
    // handle, so both branches hand out the same kind of handle.
    qvlink::FieldImpl* found = nullptr;
    const int rc = name ? field->getElement(&found, qvlink::Name::fromHandle(name))
                        : field->getElementByString(&found, nameString);
    if (rc == 0) {
        *result = elementCapi::handleOf(found);
    }
    return rc;
}

int qvlink_Element_getValueAsBool(const qvlink_Element* element, int* buffer,
                                  unsigned int index)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(buffer, QVLINK_ERROR_ILLEGAL_ARG);
    // The element writes a C++ bool while the C caller supplies an int. The local bridges the two
    // types, and `*buffer` ends up as exactly 0 or 1.
    bool value = false;
    const int rc = elementCapi::elementOf(element)->getValueAsBool(&value, index);
    if (rc == 0) {
        *buffer = value ? 1 : 0;
    }
    return rc;
}

int qvlink_Element_getValueAsChar(const qvlink_Element* element, char* buffer,
                                  unsigned int index)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(buffer, QVLINK_ERROR_ILLEGAL_ARG);
    // The caller's buffer goes to the getter directly, because the C type and the internal type
    // are the same. Leaving it unwritten on failure therefore rests with getValueAsChar; the
    // numeric getters below work the same way.
    return elementCapi::elementOf(element)->getValueAsChar(buffer, index);
}

int qvlink_Element_getValueAsInt32(const qvlink_Element* element, std::int32_t* buffer,
                                   unsigned int index)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(buffer, QVLINK_ERROR_ILLEGAL_ARG);
    return elementCapi::elementOf(element)->getValueAsInt32(buffer, index);
}

int qvlink_Element_getValueAsInt64(const qvlink_Element* element, std::int64_t* buffer,
                                   unsigned int index)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(buffer, QVLINK_ERROR_ILLEGAL_ARG);
    return elementCapi::elementOf(element)->getValueAsInt64(buffer, index);
}

int qvlink_Element_getValueAsFloat32(const qvlink_Element* element, float* buffer,
                                     unsigned int index)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(buffer, QVLINK_ERROR_ILLEGAL_ARG);
    return elementCapi::elementOf(element)->getValueAsFloat32(buffer, index);
}

int qvlink_Element_getValueAsFloat64(const qvlink_Element* element, double* buffer,
                                     unsigned int index)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(buffer, QVLINK_ERROR_ILLEGAL_ARG);
    return elementCapi::elementOf(element)->getValueAsFloat64(buffer, index);
}

int qvlink_Element_getValueAsString(const qvlink_Element* element, const char** buffer,
                                    unsigned int index)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(buffer, QVLINK_ERROR_ILLEGAL_ARG);
    const char* text = nullptr;
    std::size_t length = 0;
    // The length is needed for the call but not handed out, so a C caller has only the terminator
    // to find the end of the text. The pointer is the one the element supplied; no copy is made
    // here.
    const int rc = elementCapi::elementOf(element)->getValueAsString(&text, &length, index);
    if (rc == 0) {
        *buffer = text;
    }
    return rc;
}

int qvlink_Element_getValueAsDatetime(const qvlink_Element* element,
                                      qvlink::ApiDatetime* buffer, unsigned int index)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(buffer, QVLINK_ERROR_ILLEGAL_ARG);
    // IElement has one datetime getter, which fills the high-precision form. This function reads
    // into a local and passes on its `datetime` member only, so the finer part is dropped.
    qvlink::HighPrecisionDatetime value{};
    const int rc = elementCapi::elementOf(element)->getValueAsDatetime(&value, index);
    if (rc == 0) {
        *buffer = value.datetime;
    }
    return rc;
}

int qvlink_Element_getValueAsHighPrecisionDatetime(const qvlink_Element* element,
                                                   qvlink::HighPrecisionDatetime* buffer,
                                                   unsigned int index)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(buffer, QVLINK_ERROR_ILLEGAL_ARG);
    // Uses the same getter as qvlink_Element_getValueAsDatetime but lets it fill the caller's
    // structure, so the finer part is kept.
    return elementCapi::elementOf(element)->getValueAsDatetime(buffer, index);
}

int qvlink_Element_getValueAsElement(const qvlink_Element* element, qvlink_Element** buffer,
                                     unsigned int index)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(buffer, QVLINK_ERROR_ILLEGAL_ARG);
    qvlink::IElement* item = nullptr;
    // `*buffer` is assigned on both outcomes, so a handle the caller still kept there is lost when
    // the call fails.
    const int rc = elementCapi::elementOf(element)->getValueAsElement(&item, index);
    *buffer = rc == 0 ? elementCapi::handleOf(item) : nullptr;
    return rc;
}

int qvlink_Element_getValueAsName(const qvlink_Element* element, qvlink_Name** buffer,
                                  unsigned int index)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(buffer, QVLINK_ERROR_ILLEGAL_ARG);
    // The value is read as a Name object and turned into its C handle only after success.
    qvlink::Name value;
    const int rc = elementCapi::elementOf(element)->getValueAsName(&value, index);
    if (rc == 0) {
        *buffer = value.handle();
    }
    return rc;
}

int qvlink_Element_print(const qvlink_Element* element, qvlink_StreamWriter writer,
                         void* stream, int level, int spacesPerLevel)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(writer, QVLINK_ERROR_ILLEGAL_ARG);
    // The whole text is gathered in memory first, so the writer is called once with the complete
    // output and not once for each fragment.
    std::ostringstream text;
    // A stream starts with the global locale, which the application may have changed. The classic
    // locale keeps numbers free of digit grouping and decimal commas.
    text.imbue(std::locale::classic());
    elementCapi::elementOf(element)->print(text, level, spacesPerLevel);
    const std::string printed = std::move(text).str();
    // The length is passed explicitly. The data belongs to the local `printed`, so the writer has
    // to consume or copy it before it returns.
    writer(printed.data(), int(printed.size()), stream);
    return 0;
}

int qvlink_Element_setElementBool(qvlink_Element* element, const char* nameString,
                                  const qvlink_Name* name, int value)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    // The lambda captures by reference, which holds only because setElement runs it before
    // returning; storing it for later would leave references to dead parameters.
    return elementCapi::setElement(element, nameString, name, [&](qvlink::FieldImpl& field, qvlink::Name subName) {
        // Any non-zero int counts as true, so a value of 2 is stored as true. The trailing `true`
        // is the same in each of the named setters.
        return field.setElementBool(subName, value != 0, true);
    });
}

int qvlink_Element_setElementChar(qvlink_Element* element, const char* nameString,
                                  const qvlink_Name* name, char value)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    return elementCapi::setElement(element, nameString, name, [&](qvlink::FieldImpl& field, qvlink::Name subName) {
        // The char version of the setter is chosen here by name, so the value is not first
        // promoted to an int.
        return field.setElementChar(subName, value, true);
    });
}

int qvlink_Element_setElementInt32(qvlink_Element* element, const char* nameString,
                                   const qvlink_Name* name, std::int32_t value)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    return elementCapi::setElement(element, nameString, name, [&](qvlink::FieldImpl& field, qvlink::Name subName) {
        // No range check or conversion to the sub-element's own data type happens at this layer;
        // the value goes to setElementInt32 as given, and a refusal comes back as its return code.
        return field.setElementInt32(subName, value, true);
    });
}

int qvlink_Element_setElementInt64(qvlink_Element* element, const char* nameString,
                                   const qvlink_Name* name, std::int64_t value)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    return elementCapi::setElement(element, nameString, name, [&](qvlink::FieldImpl& field, qvlink::Name subName) {
        // The 64-bit value is not narrowed on the way, so a value such as 5000000000 reaches the
        // setter whole.
        return field.setElementInt64(subName, value, true);
    });
}

int qvlink_Element_setElementFloat32(qvlink_Element* element, const char* nameString,
                                     const qvlink_Name* name, float value)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    return elementCapi::setElement(element, nameString, name, [&](qvlink::FieldImpl& field, qvlink::Name subName) {
        // The float is handed on without being widened to double, so the setter sees the caller's
        // exact single-precision value.
        return field.setElementFloat32(subName, value, true);
    });
}

int qvlink_Element_setElementFloat64(qvlink_Element* element, const char* nameString,
                                     const qvlink_Name* name, double value)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    return elementCapi::setElement(element, nameString, name, [&](qvlink::FieldImpl& field, qvlink::Name subName) {
        return field.setElementFloat64(subName, value, true);
    });
}

int qvlink_Element_setElementString(qvlink_Element* element, const char* nameString,
                                    const qvlink_Name* name, const char* value)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(value, QVLINK_ERROR_ILLEGAL_ARG);
    return elementCapi::setElement(element, nameString, name, [&](qvlink::FieldImpl& field, qvlink::Name subName) {
        // Only the pointer is passed, without a length, so the text ends at its terminator. It has
        // to stay valid until the call returns.
        return field.setElementString(subName, value, true);
    });
}

int qvlink_Element_setElementDatetime(qvlink_Element* element, const char* nameString,
                                      const qvlink_Name* name, const qvlink::ApiDatetime* value)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(value, QVLINK_ERROR_ILLEGAL_ARG);
    // The plain datetime has no finer part, so 0 is filled in and both datetime functions can
    // share setElementDatetime. The local outlives the lambda that refers to it, since setElement
    // runs the lambda before returning.
    const qvlink::HighPrecisionDatetime widened{*value, 0};
    return elementCapi::setElement(element, nameString, name, [&](qvlink::FieldImpl& field, qvlink::Name subName) {
        return field.setElementDatetime(subName, widened, true);
    });
}

int qvlink_Element_setElementHighPrecisionDatetime(qvlink_Element* element,
                                                   const char* nameString,
                                                   const qvlink_Name* name,
                                                   const qvlink::HighPrecisionDatetime* value)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(value, QVLINK_ERROR_ILLEGAL_ARG);
    return elementCapi::setElement(element, nameString, name, [&](qvlink::FieldImpl& field, qvlink::Name subName) {
        // The caller's structure is passed as it is, so its finer part reaches the setter; it is
        // dereferenced only after the element and the name have been accepted.
        return field.setElementDatetime(subName, *value, true);
    });
}

int qvlink_Element_setElementFromName(qvlink_Element* element, const char* nameString,
                                      const qvlink_Name* name, const qvlink_Name* buffer)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(buffer, QVLINK_ERROR_ILLEGAL_ARG);
    // Two names are involved: `name` or `nameString` selects the sub-element, while `buffer` is
    // the value stored in it.
    return elementCapi::setElement(element, nameString, name, [&](qvlink::FieldImpl& field, qvlink::Name subName) {
        return field.setElementFromName(subName, qvlink::Name::fromHandle(buffer), true);
    });
}

// Refuses without looking at its arguments, hence the unnamed parameters: an element cannot be
// stored as a value, so a read-only target gets this same conversion error.
int qvlink_Element_setElementFromField(qvlink_Element*, const char*, const qvlink_Name*,
                                       qvlink_Element*)
{
    return qvlink::ErrorUtil::setError(QVLINK_ERROR_INVALID_CONVERSION,
                                       elementCapi::k_ELEMENT_AS_VALUE);
}

int qvlink_Element_setValueBool(qvlink_Element* element, int value, unsigned int index)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    // `index` is not examined at this layer for any of the value setters; appending and range
    // errors are decided in FieldImpl.
    return elementCapi::setValue(element,
                            [&](qvlink::FieldImpl& field) { return field.setValueBool(value != 0, index); });
}

int qvlink_Element_setValueChar(qvlink_Element* element, char value, unsigned int index)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    return elementCapi::setValue(element,
                            [&](qvlink::FieldImpl& field) { return field.setValueChar(value, index); });
}

int qvlink_Element_setValueInt32(qvlink_Element* element, std::int32_t value,
                                 unsigned int index)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    // As with the named setters, the function called fixes which FieldImpl setter runs, and its
    // code is returned unchanged.
    return elementCapi::setValue(element,
                            [&](qvlink::FieldImpl& field) { return field.setValueInt32(value, index); });
}

int qvlink_Element_setValueInt64(qvlink_Element* element, std::int64_t value,
                                 unsigned int index)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    return elementCapi::setValue(element,
                            [&](qvlink::FieldImpl& field) { return field.setValueInt64(value, index); });
}

int qvlink_Element_setValueFloat32(qvlink_Element* element, float value, unsigned int index)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    return elementCapi::setValue(
        element, [&](qvlink::FieldImpl& field) { return field.setValueFloat32(value, index); });
}

int qvlink_Element_setValueFloat64(qvlink_Element* element, double value, unsigned int index)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    return elementCapi::setValue(
        element, [&](qvlink::FieldImpl& field) { return field.setValueFloat64(value, index); });
}

int qvlink_Element_setValueString(qvlink_Element* element, const char* value,
                                  unsigned int index)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(value, QVLINK_ERROR_ILLEGAL_ARG);
    return elementCapi::setValue(element,
                            [&](qvlink::FieldImpl& field) { return field.setValueString(value, index); });
}

int qvlink_Element_setValueDatetime(qvlink_Element* element, const qvlink::ApiDatetime* value,
                                    unsigned int index)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(value, QVLINK_ERROR_ILLEGAL_ARG);
    // Widened with a finer part of 0, as in qvlink_Element_setElementDatetime, so that one
    // setValueDatetime serves both datetime types.
    const qvlink::HighPrecisionDatetime widened{*value, 0};
    return elementCapi::setValue(
        element, [&](qvlink::FieldImpl& field) { return field.setValueDatetime(widened, index); });
}

int qvlink_Element_setValueHighPrecisionDatetime(qvlink_Element* element,
                                                 const qvlink::HighPrecisionDatetime* value,
                                                 unsigned int index)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(value, QVLINK_ERROR_ILLEGAL_ARG);
    return elementCapi::setValue(
        element, [&](qvlink::FieldImpl& field) { return field.setValueDatetime(*value, index); });
}

int qvlink_Element_setValueFromName(qvlink_Element* element, const qvlink_Name* value,
                                    unsigned int index)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(value, QVLINK_ERROR_ILLEGAL_ARG);
    // The handle is turned into a Name inside the lambda, so for a refused element that conversion
    // does not take place.
    return elementCapi::setValue(element, [&](qvlink::FieldImpl& field) {
        return field.setValueFromName(qvlink::Name::fromHandle(value), index);
    });
}

// The counterpart of qvlink_Element_setElementFromField: it refuses before any look at the element
// or the index.
int qvlink_Element_setValueFromElement(qvlink_Element*, qvlink_Element*, unsigned int)
{
    return qvlink::ErrorUtil::setError(QVLINK_ERROR_INVALID_CONVERSION,
                                       elementCapi::k_ELEMENT_AS_VALUE);
}

int qvlink_Element_appendElement(qvlink_Element* element, qvlink_Element** appendedElement)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(appendedElement, QVLINK_ERROR_ILLEGAL_ARG);
    int rc = 0;
    // writableField is called directly, and not through setValue, so that the error texts name
    // this operation.
    qvlink::FieldImpl* field = elementCapi::writableField(
        &rc, element, "Attempt to set append element on readonly element '%s'",
        "appendElement called with constant element not set as readonly.");
    if (!field) {
        return rc;
    }
    // The handle given out stands for the new item itself, so the caller can go on to fill it with
    // the setters above.
    qvlink::FieldImpl* item = nullptr;
    rc = field->appendElement(&item);
    if (rc == 0) {
        *appendedElement = elementCapi::handleOf(item);
    }
    return rc;
}

int qvlink_Element_setChoice(qvlink_Element* element, qvlink_Element** resultElement,
                             const char* nameString, const qvlink_Name* name)
{
    QVLINK_REQUIRE_ARGUMENT(element, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(resultElement, QVLINK_ERROR_ILLEGAL_ARG);
    qvlink::IElement* self = elementCapi::elementOf(element);
    // The checks are written out here because their order differs from setElement: read-only, then
    // missing name, then class. A read-only element with no name given reports
    // QVLINK_ERROR_ILLEGAL_ACCESS here.
    if (self->isReadOnly()) {
        return qvlink::ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ACCESS,
                                                 "Attempt to set choice on readonly element "
                                                 "'%s'",
                                                 elementCapi::nameText(*self));
    }
    if (!name && !nameString) {
        return qvlink::ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, elementCapi::k_NO_NAME);
    }
    qvlink::FieldImpl* field = dynamic_cast<qvlink::FieldImpl*>(self);
    if (!field) {
        return qvlink::ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG,
                                           "setChoice called with constant element not set "
                                           "as readonly.");
    }
    qvlink::Name alternative;
    // An unknown text ends the call before setChoice is reached, so the element's present
    // selection is not touched by it.
    int rc = elementCapi::subElementName(&alternative, nameString, name);
    if (rc != 0) {
        return rc;
    }
    qvlink::FieldImpl* chosen = nullptr;
    // Only a Name reaches FieldImpl; whether it is one of the choice's alternatives is decided
    // there, and a refusal leaves `*resultElement` unwritten.
    rc = field->setChoice(&chosen, alternative);
    if (rc == 0) {
        *resultElement = elementCapi::handleOf(chosen);
    }
    return rc;
}

}  // extern "C"
