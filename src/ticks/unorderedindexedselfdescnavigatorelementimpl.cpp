/*
 * Presents the tick fields of one event as child elements that can be reached by name or by
 * position. The constructor walks the event once and keeps the fields whose id the schema type
 * knows, in two parallel vectors: ids and value elements. Name lookups turn the name into a field
 * id through the schema and then search the ids; the position found indexes the elements.
 * Positions therefore follow the order of the fields in the event, not that of the schema.
 */
#include "src/ticks/unorderedindexedselfdescnavigatorelementimpl.h"

#include <string>

#include "foundation/logging/log.h"
#include "foundation/logging/logmessage.h"
#include "foundation/logging/severity.h"
#include "foundation/system/printer.h"
#include "groups/api/ticks/fieldrecord.h"
#include "include/qvlink/qvlink.h"
#include "src/common/errorutil.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/ticks/throttlestrategypertick.h"

namespace qvlink {

UnorderedIndexedSelfDescNavigatorElementImpl::UnorderedIndexedSelfDescNavigatorElementImpl(
    api::EventHeader event, const SchemaFieldDefImpl* definition, std::size_t initialCapacity)
: SchemaBoundElement(definition)
, d_event(event)
{
    QV_LOG_SET_CATEGORY("UnorderedIndexedSelfDescNavigatorElementImpl");
    // The capacity is only a hint, as both vectors can grow past it. Growth in this loop moves
    // elements before any of their addresses has been handed out.
    d_fieldIds.reserve(initialCapacity);
    d_elements.reserve(initialCapacity);
    const SchemaTypeDefImpl::IdIndex* ids = d_definition_p->typeDefinition()->idIndex();
    api::EventFieldIterator fields(d_event);
    while (fields.next()) {
        const api::FieldRecord record = fields.current();
        const int id = record.fieldId();
        // Without an index the iterator is a mere placeholder; the test below checks `ids` first,
        // so it is never compared.
        const auto known = ids ? ids->find(id) : SchemaTypeDefImpl::IdIndex::const_iterator();
        if (!ids || known == ids->end()) {
            QV_TICK_LOG(foundation::Severity::e_DEBUG,
                        qvMessage_ << "Schema definition for '" << nameText()
                                   << "' does not contain " << "field with id '"
                                   << std::to_string(id) << "'");
            continue;
        }
        const SchemaFieldDefImpl* element = known->second.definition;
        std::size_t position = 0;
        // Ends at the size of the vector when the id is new. Fields 5, 7, 5 give the ids {5, 7},
        // with element 0 reset to the bytes of the second 5.
        while (position < d_fieldIds.size() && d_fieldIds[position] != id) {
            ++position;
        }
        if (position < d_fieldIds.size()) {
            // The first occurrence keeps the position, the last one the value.
            d_elements[position].reset(record.bytes(), element);
        }
        else {
            // Both vectors must grow together, since an index found in one is used in the other.
            d_fieldIds.push_back(id);
            d_elements.emplace_back(record.bytes(), element);
        }
    }
}

UnorderedIndexedSelfDescNavigatorElementImpl::~UnorderedIndexedSelfDescNavigatorElementImpl() =
    default;

// Returns the index, -1 when the schema type has no such name, or -2 when it has the name but this
// event carried no field with its id.
long UnorderedIndexedSelfDescNavigatorElementImpl::positionOf(Name name) const
{
    const SchemaFieldDefImpl* element =
        d_definition_p->typeDefinition()->findElementDefinition(name);
    if (!element) {
        return -1;
    }
    const int id = element->id();
    for (std::size_t i = 0; i < d_fieldIds.size(); ++i) {
        if (d_fieldIds[i] == id) {
            return long(i);
        }
    }
    return -2;
}

IElement* UnorderedIndexedSelfDescNavigatorElementImpl::findElement(Name name) const
{
    const long position = positionOf(name);
    // Both negative results become null here; `lookupElement` tells them apart. The cast is needed
    // because a const method sees its elements as const.
    return position < 0 ? nullptr
                        : const_cast<SelfDescValueElementImpl*>(&d_elements[std::size_t(position)]);
}

int UnorderedIndexedSelfDescNavigatorElementImpl::lookupElement(IElement** result, Name name,
                                                               bool reportError) const
{
    // Both failures return the same code and differ only in the error text, which is set only if
    // `reportError` is true. `*result` is written on success alone.
    const long position = positionOf(name);
    if (position == -1) {
        if (reportError) {
            ErrorUtil::setErrorFormat(QVLINK_ERROR_ITEM_NOT_FOUND,
                                      "Name '%s' not a sub-element of element '%s'.",
                                      name.string(), nameText());
        }
        return QVLINK_ERROR_ITEM_NOT_FOUND;
    }
    if (position == -2) {
        if (reportError) {
            ErrorUtil::setErrorFormat(QVLINK_ERROR_ITEM_NOT_FOUND,
                                      "Attempt to access unavailable sub-element '%s'of element "
                                      "'%s'.",
                                      name.string(), nameText());
        }
        return QVLINK_ERROR_ITEM_NOT_FOUND;
    }
    *result = const_cast<SelfDescValueElementImpl*>(&d_elements[std::size_t(position)]);
    return 0;
}

int UnorderedIndexedSelfDescNavigatorElementImpl::lookupElement(IElement** result,
                                                               const char* name,
                                                               bool reportError) const
{
    // A null name is replaced before the Name is built from it.
    return lookupElement(result, Name(name ? name : ""), reportError);
}

int UnorderedIndexedSelfDescNavigatorElementImpl::getElementAt(IElement** result,
                                                              std::uint32_t position) const
{
    // With three elements, positions 0 to 2 pass and 3 is refused. The position is unsigned, so a
    // caller's -1 arrives as 4294967295, is refused too, and is shown as -1 in the message.
    if (position >= d_elements.size()) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_INDEX_OUT_OF_RANGE,
                                         "Index '%d' out of bounds.", int(position));
    }
    *result = const_cast<SelfDescValueElementImpl*>(&d_elements[position]);
    return 0;
}

int UnorderedIndexedSelfDescNavigatorElementImpl::getElementAt(const IElement** result,
                                                              std::uint32_t position) const
{
    IElement* element = nullptr;
    // The non-const local selects the other overload; passing `result` itself would call this
    // method again without end.
    if (const int rc = getElementAt(&element, position)) {
        return rc;
    }
    *result = element;
    return 0;
}

std::ostream& UnorderedIndexedSelfDescNavigatorElementImpl::print(std::ostream& stream,
                                                                 int level,
                                                                 int spacesPerLevel) const
{
    if (level > 0) {
        foundation::PrintUtil::indent(stream, level, spacesPerLevel);
    }
    // A negative level only suppresses the indent of the first line. Level -1 with 4 spaces prints
    // the name unindented, the children at level 2 and the closing brace at level 1.
    if (level < 0) {
        level = -level;
    }
    const bool singleLine = spacesPerLevel < 0;
    stream << nameText() << " = " << (singleLine ? "{" : "{\n");
    for (const SelfDescValueElementImpl& element : d_elements) {
        if (singleLine) {
            stream << ' ';
            // The negated level keeps the child from indenting itself after the space; adding 1
            // first makes it negative even at level 0.
            element.print(stream, -(level + 1), spacesPerLevel);
        }
        else {
            element.print(stream, level + 1, spacesPerLevel);
        }
    }
    if (singleLine) {
        // Without elements the single-line form reads "{ }" after the equals sign, and it ends
        // without a newline.
        stream << " }";
    }
    else {
        foundation::PrintUtil::indent(stream, level, spacesPerLevel);
        stream << "}\n";
    }
    return stream;
}

}  // namespace qvlink
