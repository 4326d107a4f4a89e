/*
 * Writes an element tree as BER and reads BER back into one, steered at run time by the schema
 * definitions instead of generated code. Writing starts in encodeElement, which splits by array,
 * sequence, choice or simple value and recurses through members and selections; decodeElement
 * mirrors it for reading. Both directions take the tags of array values from valueTag, so they
 * agree on them. An optional ElementBerPiece travels down the writing recursion and limits one
 * array to a range of its values. The BerDynamicValue specializations at the end connect the codec
 * to these functions.
 */
#include "src/elements/elementberutil.h"

#include <cstdint>
#include <string>

#include "foundation/codec/ber/berconstants.h"
#include "foundation/codec/formattingmode.h"
#include "foundation/time/date.h"
#include "foundation/time/datetime.h"
#include "foundation/time/datetimetz.h"
#include "foundation/time/timeofday.h"
#include "src/common/datetimeutil.h"
#include "src/schema/constantlistimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"

namespace qvlink {
namespace {

using foundation::BerConstants;
using foundation::BerDecoderNode;
using foundation::BerEncoder;
using foundation::BerUniversalTag;
using foundation::FormattingMode;

bool isComplex(int datatype)
{
    // Looks at the data type only, so it is also true for an array whose values are sequences or
    // choices. Where that matters, the callers test isArray as well.
    return datatype == DataType::SEQUENCE || datatype == DataType::CHOICE;
}

// The data type of an enumeration element's constants (0 when it has none).
int constantsDatatype(const FieldImpl& element)
{
    // The definition and its type are dereferenced untested, so the element must have both; only
    // the constant list may be missing.
    const ConstantListImpl* list = element.definition()->typeDefinition()->enumeration();
    return list ? list->datatype() : 0;
}

// The universal tag of one value of `element` standing alone (the whole
// element, or a value of an array when `inArray`), and in `*alternative`
// the other number a reader accepts (or -1); -1 for a value with no BER
// form.
int valueTag(const FieldImpl& element, bool inArray, bool binaryDates, int* alternative)
{
    *alternative = -1;
    // For an array the data type is that of its values, which is why the same switch serves a
    // whole element and an array value.
    switch (element.datatype()) {
      case DataType::SEQUENCE:
      case DataType::CHOICE: return BerUniversalTag::SEQUENCE;
      case DataType::BOOL: return BerUniversalTag::BOOL;
      // These three share one tag, so the tag does not tell the width of the integer; the reader
      // takes that from the element's data type.
      case DataType::CHAR:
      case DataType::INT32:
      case DataType::INT64: return BerUniversalTag::INT;
      case DataType::FLOAT32:
      case DataType::FLOAT64: return BerUniversalTag::REAL;
      case DataType::STRING: return BerUniversalTag::UTF8_STRING;
      // The tag for the chosen date form is returned and the other form goes to `*alternative`.
      // With binaryDates false the result is VISIBLE_STRING with OCTET_STRING as the alternative;
      // with true it is the other way round.
      case DataType::DATE:
      case DataType::TIME:
      case DataType::DATETIME:
        *alternative =
            binaryDates ? BerUniversalTag::VISIBLE_STRING : BerUniversalTag::OCTET_STRING;
        return binaryDates ? BerUniversalTag::OCTET_STRING : BerUniversalTag::VISIBLE_STRING;
      case DataType::ENUMERATION:
        // Standing alone, an enumeration has its own tag whatever its constants are. Inside an
        // array the type of the constants decides, and an element without a constant list, for
        // which constantsDatatype gives 0, ends in the default case with -1.
        if (!inArray) {
            return BerUniversalTag::ENUMERATION;
        }
        switch (constantsDatatype(element)) {
          case DataType::INT32: return BerUniversalTag::INT;
          case DataType::STRING: return BerUniversalTag::ENUMERATION;
          default: return -1;
        }
      default:
        // BYTE, BYTEARRAY, DECIMAL and CORRELATION_ID.
        return -1;
    }
}

// The formatting mode a member or a selection is written and read with.
int modeOf(const SchemaFieldDefImpl& definition)
{
    // encodeMember and decodeSequence both derive the mode of a member from its definition here,
    // which keeps writing and reading of the same member in step.
    return definition.nillable() ? FormattingMode::NILLABLE : 0;
}

// ---- writing ----------------------------------------------------------------

int encodeElement(BerEncoder& encoder, const FieldImpl& element, int tagClass, int tagNumber,
                  int mode, const ElementBerPiece* piece);

// The value at `index` of a simple element.
int encodeSimpleValue(BerEncoder& encoder, const FieldImpl& constElement, std::uint32_t index,
                      int tagClass, int tagNumber, int mode)
{
    // The storage accessors only read; they are not declared const.
    FieldImpl& element = const_cast<FieldImpl&>(constElement);
    // The storage pointers are dereferenced untested, so `index` has to lie within the stored
    // values. encodeElement ensures a value by testing isNull for a scalar, and encodeArray keeps
    // the index below numValues.
    switch (element.datatype()) {
      case DataType::BOOL:
        // BOOL and CHAR use the same byte storage; the comparison here and the cast below select
        // the bool and the char form of encodeValue.
        return encoder.encodeValue(*element.byteValueAt(index) != 0, tagClass, tagNumber, mode);
      case DataType::CHAR:
        return encoder.encodeValue(static_cast<char>(*element.byteValueAt(index)), tagClass,
                                   tagNumber, mode);
      case DataType::INT32:
        return encoder.encodeValue(*element.int32ValueAt(index), tagClass, tagNumber, mode);
      case DataType::INT64:
        return encoder.encodeValue(*element.int64ValueAt(index), tagClass, tagNumber, mode);
      case DataType::FLOAT32:
        return encoder.encodeValue(*element.float32ValueAt(index), tagClass, tagNumber, mode);
      case DataType::FLOAT64:
        return encoder.encodeValue(*element.float64ValueAt(index), tagClass, tagNumber, mode);
      case DataType::STRING:
        return encoder.encodeValue(*element.stringValueAt(index), tagClass, tagNumber, mode);
      case DataType::ENUMERATION:
        // An enumeration is written as the integer of its constant, through a call of its own that
        // takes no formatting mode.
        return encoder.encodeEnumerationValue(tagClass, tagNumber, element.enumerationInt(index));
      case DataType::DATE: {
        foundation::DateTz value;
        // A date needs only the `datetime` member, while TIME and DATETIME below pass the whole
        // high-precision value so that the conversion can see the finer part.
        if (DatetimeUtil::convertToDateTz(&value, element.datetimeValueAt(index)->datetime) != 0) {
            return -1;
        }
        return encoder.encodeValue(value, tagClass, tagNumber, mode);
      }
      case DataType::TIME: {
        foundation::TimeTz value;
        // A stored value that cannot be converted ends with -1 before this function has written
        // anything for it.
        if (DatetimeUtil::convertToTimeTz(&value, *element.datetimeValueAt(index)) != 0) {
            return -1;
        }
        return encoder.encodeValue(value, tagClass, tagNumber, mode);
      }
      case DataType::DATETIME: {
        foundation::DatetimeTz value;
        if (DatetimeUtil::convertToDatetimeTz(&value, *element.datetimeValueAt(index)) != 0) {
            return -1;
        }
        return encoder.encodeValue(value, tagClass, tagNumber, mode);
      }
      // Data types without a BER form end here as a failure, in line with the -1 that valueTag
      // gives them.
      default: return -1;
    }
}

int encodeArray(BerEncoder& encoder, const FieldImpl& element, int tagClass, int tagNumber,
                int mode, const ElementBerPiece* piece)
{
    // Array values are never arrays themselves, so a UNIVERSAL array is the
    // whole element, which has no BER form.
    if (tagClass == BerConstants::UNIVERSAL) {
        return -1;
    }
    int alternative = -1;
    // Writing needs only the tag of the encoder's date form; `alternative` is filled in but not
    // used.
    const int itemTag = valueTag(element, true, encoder.binaryDates(), &alternative);
    if (itemTag < 0) {
        return -1;
    }
    const bool complex = isComplex(element.datatype());
    // The pivot array of a piece holds only the piece's range of values.
    std::uint32_t first = 0;
    std::uint32_t count = element.numValues();
    // The pivot is recognized by address, so any other array met in the same tree is written
    // whole.
    if (piece && &element == piece->d_pivot_p) {
        // The offset is cut to the number of values and the count to what remains after it. With
        // 10 values, offset 8 and count 5, `first` is 8 and `count` 2; with offset 12, `first` is
        // 10 and `count` 0. Comparing with `count - first` avoids adding offset and count, a sum
        // that could overflow.
        first = piece->d_offset < count ? piece->d_offset : count;
        count = piece->d_count < count - first ? piece->d_count : count - first;
    }
    return encoder.encodeArrayWith(
        tagClass, tagNumber, count, itemTag, [&](std::size_t index) {
            // `index` counts within the range being written, and `first` moves it to the position
            // in the element: with `first` 8, index 1 reads value 9.
            const std::uint32_t at = first + static_cast<std::uint32_t>(index);
            if (complex) {
                // `piece` is handed on because the pivot array may lie deeper, inside one of these
                // items.
                return encodeElement(encoder, *element.childAt(at), BerConstants::UNIVERSAL,
                                     itemTag, mode, piece);
            }
            return encodeSimpleValue(encoder, element, at, BerConstants::UNIVERSAL, itemTag,
                                     mode);
        });
}

// One member of a sequence by its definition: required, optional or
// nillable (see the header).
int encodeMember(BerEncoder& encoder, const FieldImpl& sequence,
                 const SchemaFieldDefImpl& definition, const ElementBerPiece* piece)
{
    FieldImpl* child = nullptr;
    // Presence needs both a zero code and a non-null child; the conditions below rely on it before
    // they dereference `child`.
    const bool present = sequence.findExistingElement(&child, definition.name()) == 0 && child;
    const int mode = modeOf(definition);
    // A minimum above 0 marks a required member. When it is missing, or is a scalar holding null,
    // the encoding fails; an array, sequence or choice is passed on even if it is null, and
    // encodeElement decides.
    if (definition.minValues() > 0) {
        if (!present ||
            (!child->isArray() && !isComplex(child->datatype()) && child->isNull())) {
            return -1;
        }
        return encodeElement(encoder, *child, BerConstants::CONTEXT, definition.id(), mode,
                             piece);
    }
    // The short circuit keeps `child` from being dereferenced when the member is absent. For an
    // optional member a null array or complex element counts as null too, unlike in the required
    // case above.
    const bool isNull = !present || child->isNull();
    // An optional member that is null writes nothing and still counts as success.
    if (!definition.nillable()) {
        return isNull ? 0
                      : encodeElement(encoder, *child, BerConstants::CONTEXT, definition.id(),
                                      mode, piece);
    }
    // The outer node carries the member's id and the value sits inside it under CONTEXT 0: for id
    // 3, a value tagged 0 within a node tagged 3. decodeNillableMember expects this nesting. The
    // lambda dereferences `child`, so it must not run when `isNull` is true.
    return encoder.encodeNillableWith(BerConstants::CONTEXT, definition.id(), isNull, [&]() {
        return encodeElement(encoder, *child, BerConstants::CONTEXT, 0, mode, piece);
    });
}

int encodeSequence(BerEncoder& encoder, const FieldImpl& element, int tagClass, int tagNumber,
                   const ElementBerPiece* piece)
{
    const SchemaTypeDefImpl& type = *element.definition()->typeDefinition();
    return encoder.encodeSequenceWith(tagClass, tagNumber, [&]() {
        // The loop follows the definitions of the type and not the stored members. Members
        // therefore go out in schema order, and a required one that is missing is noticed.
        for (const auto& definition : type.elements()) {
            if (encodeMember(encoder, element, *definition, piece) != 0) {
                // Each level logs its own member as the failure passes through, so a failure deep
                // in the tree leaves a trail from the innermost member outwards.
                encoder.logError(BerConstants::CONTEXT, definition->id(),
                                 definition->name().string(), -1);
                return -1;
            }
        }
        return 0;
    });
}

int encodeChoice(BerEncoder& encoder, const FieldImpl& element, int tagClass, int tagNumber,
                 int mode, const ElementBerPiece* piece)
{
    const IElement* selected = nullptr;
    // Resetting the pointer covers a getElementAt that fails after writing it. An empty choice is
    // not refused here; encodeChoiceWith is told that there is no selection.
    if (element.numElements() == 0 || element.getElementAt(&selected, 0) != 0) {
        selected = nullptr;
    }
    return encoder.encodeChoiceWith(tagClass, tagNumber, mode, selected != nullptr, [&]() {
        // The cast is unchecked and relies on a selection within a FieldImpl being a FieldImpl
        // too. `selected` is dereferenced here, so the lambda must run only when a selection
        // exists.
        const FieldImpl& selection = static_cast<const FieldImpl&>(*selected);
        const SchemaFieldDefImpl& definition = *selection.definition();
        // A failed selection logs its own level, as a generated choice's does.
        if (encodeElement(encoder, selection, BerConstants::CONTEXT, definition.id(),
                          modeOf(definition), piece) != 0) {
            encoder.logError(BerConstants::CONTEXT, definition.id(), definition.name().string(),
                             -1);
            return -1;
        }
        return 0;
    });
}

int encodeElement(BerEncoder& encoder, const FieldImpl& element, int tagClass, int tagNumber,
                  int mode, const ElementBerPiece* piece)
{
    // Arrays have to be taken first, because the data type is that of the values: an array of
    // SEQUENCE would otherwise be written as a single sequence.
    if (element.isArray()) {
        return encodeArray(encoder, element, tagClass, tagNumber, mode, piece);
    }
    switch (element.datatype()) {
      case DataType::SEQUENCE:
        return encodeSequence(encoder, element, tagClass, tagNumber, piece);
      case DataType::CHOICE:
        return encodeChoice(encoder, element, tagClass, tagNumber, mode, piece);
      default:
        // A null scalar has nothing to write and fails, so the callers have to sort out nulls
        // first, as encodeMember does for an optional member.
        return element.isNull() ? -1
                                : encodeSimpleValue(encoder, element, 0, tagClass, tagNumber,
                                                    mode);
    }
}

// ---- reading ----------------------------------------------------------------

int decodeElement(BerDecoderNode& node, FieldImpl* element);

int storeFailed(BerDecoderNode& node)
{
    // The code of the failed store is dropped; the caller gets the result of logging the failure
    // at this node.
    return node.logError("Unable to store the value");
}

// The value is first set to the data type's zero, then read and stored.
template <class VALUE>
int readNumber(BerDecoderNode& node, FieldImpl* element, std::uint32_t index)
{
    // When decodeValue fails afterwards, the element is left with this zero and not with the value
    // it had before.
    if (element->storeValue(VALUE{}, index) != 0) {
        return storeFailed(node);
    }
    VALUE value{};
    const int rc = node.decodeValue(&value);
    if (rc != 0) {
        return rc;
    }
    return element->storeValue(value, index) != 0 ? storeFailed(node) : 0;
}

int readString(BerDecoderNode& node, FieldImpl* element, std::uint32_t index)
{
    // As in readNumber, a failed read leaves an empty text behind instead of the earlier one.
    if (element->storeValue("", 0, index) != 0) {
        return storeFailed(node);
    }
    std::string value;
    const int rc = node.decodeValue(&value);
    if (rc != 0) {
        return rc;
    }
    // The size goes along with the data, so the length stored does not depend on a terminating
    // zero.
    return element->storeValue(value.data(), value.size(), index) != 0 ? storeFailed(node) : 0;
}

// Whether a date, time or datetime of `length` content octets is in the
// form with an offset (binary or text).
bool hasOffsetForm(int datatype, int length)
{
    // The length has to settle the form before the contents are read, because it selects the type
    // to decode into. A text date YYYY-MM-DD has 10 octets and is taken as having no offset; with
    // +hh:mm added it has 16 and passes the limit of 11. The small numbers are the lengths of the
    // binary forms.
    switch (datatype) {
      case DataType::DATE: return length == 4 || length == 5 || length >= 11;
      case DataType::TIME: return length == 5 || length == 6 || length >= 16;
      default: return (length >= 7 && length <= 9) || length >= 27;
    }
}

template <class VALUE>
int readAs(BerDecoderNode& node, VALUE* value)
{
    return node.decodeValue(value);
}

int readDatetime(BerDecoderNode& node, FieldImpl* element, std::uint32_t index)
{
    const int datatype = element->datatype();
    const bool withOffset = hasOffsetForm(datatype, node.expectedLength());
    // Starting from the empty value lets the `parts` test near the end tell whether anything was
    // read.
    HighPrecisionDatetime value = DatetimeUtil::emptyValue();
    int offset = 0;
    int rc = 0;
    if (datatype == DataType::DATE) {
        if (withOffset) {
            foundation::DateTz read;
            rc = readAs(node, &read);
            // The conversion runs even when the read failed, on a default-constructed value; its
            // result is then discarded by the test of `rc` below.
            DatetimeUtil::convertFromDate(&value, read.localDate());
            offset = read.offset();
        }
        else {
            foundation::Date read;
            rc = readAs(node, &read);
            DatetimeUtil::convertFromDate(&value, read);
        }
    }
    else if (datatype == DataType::TIME) {
        if (withOffset) {
            foundation::TimeTz read;
            rc = readAs(node, &read);
            DatetimeUtil::convertFromTime(&value, read.localTime());
            offset = read.offset();
        }
        else {
            foundation::Time read;
            rc = readAs(node, &read);
            DatetimeUtil::convertFromTime(&value, read);
        }
    }
    else if (withOffset) {
        foundation::DatetimeTz read;
        rc = readAs(node, &read);
        // This conversion takes the offset from the value itself, so `offset` stays 0 in this
        // branch and is not copied below.
        DatetimeUtil::convertFromDatetimeTz(&value, read);
    }
    else {
        foundation::Datetime read;
        rc = readAs(node, &read);
        DatetimeUtil::convertFromDatetime(&value, read);
    }
    if (rc != 0) {
        return rc;
    }
    // The flag is set whatever the offset is, so a value sent with an offset of 0 stays distinct
    // from one sent without an offset.
    if (withOffset) {
        value.datetime.parts |= DatetimeParts::k_OFFSET;
        // For a DATETIME, writing `offset` here would replace the offset set by
        // convertFromDatetimeTz with 0.
        if (datatype != DataType::DATETIME) {
            value.datetime.offset = static_cast<std::int16_t>(offset);
        }
    }
    // Only a value without an offset can arrive here with no parts, since the offset flag alone
    // makes `parts` non-zero.
    if (value.datetime.parts == 0) {
        return 0;  // nothing read: the element keeps its value
    }
    return element->storeValue(value, index) != 0 ? storeFailed(node) : 0;
}

int readEnumeration(BerDecoderNode& node, FieldImpl* element, std::uint32_t index)
{
    // No zero is stored beforehand, unlike in readNumber, so a failed read does not change the
    // element.
    std::int32_t value = 0;
    const int rc = node.decodeValue(&value);
    if (rc != 0) {
        return rc;
    }
    // The number is handed over for the element to match with its constants; one that it refuses
    // becomes a decoding error.
    if (element->setEnumerationInt(value, index) != 0) {
        // An array value of INT32 constants fails with the array's text.
        if (element->isArray() && constantsDatatype(*element) == DataType::INT32) {
            // Returns without logging at this node; decodeArray then logs its own text for the
            // failed item.
            return -1;
        }
        return node.logError("Error converting enumeration value");
    }
    return 0;
}

// Reads the simple value at `index` of `element` (0 for a scalar; an array
// has grown to hold it).
int decodeSimple(BerDecoderNode& node, FieldImpl* element, std::uint32_t index)
{
    // The element's data type selects the reader, not the tag received. The type given to
    // readNumber has to match the element's storage, because it decides which storeValue is
    // called.
    switch (element->datatype()) {
      case DataType::BOOL: return readNumber<bool>(node, element, index);
      case DataType::CHAR: return readNumber<char>(node, element, index);
      case DataType::INT32: return readNumber<std::int32_t>(node, element, index);
      case DataType::INT64: return readNumber<std::int64_t>(node, element, index);
      case DataType::FLOAT32: return readNumber<float>(node, element, index);
      case DataType::FLOAT64: return readNumber<double>(node, element, index);
      case DataType::STRING: return readString(node, element, index);
      case DataType::DATE:
      case DataType::TIME:
      case DataType::DATETIME: return readDatetime(node, element, index);
      case DataType::ENUMERATION: return readEnumeration(node, element, index);
      default: return -1;  // no BER form
    }
}

// Checks that an array value or the whole element is UNIVERSAL with
// `number` (or `alternative`).
int checkUniversalTag(BerDecoderNode& node, int number, int alternative)
{
    if (node.tagClass() != BerConstants::UNIVERSAL) {
        return node.logError("Expected UNIVERSAL tag class");
    }
    // An alternative of -1 matches nothing, as BER tag numbers are not negative. For dates both
    // numbers are real, so text and binary forms are both accepted.
    if (node.tagNumber() != number && node.tagNumber() != alternative) {
        return node.logError("Unexpected tag number");
    }
    return 0;
}

// One value of an array: header, tag, contents and trailer.
int decodeArrayValue(BerDecoderNode& item, FieldImpl* element, int itemTag, int alternative,
                     bool complex)
{
    int rc = item.readTagHeader();
    if (rc == 0) {
        // A value type without a BER form is refused here, when its first item arrives; an empty
        // array does not get this far.
        rc = itemTag < 0 ? -1 : checkUniversalTag(item, itemTag, alternative);
    }
    if (rc != 0) {
        return rc;
    }
    if (complex) {
        FieldImpl* child = nullptr;
        // The item is appended before its contents are read, so a failure in decodeElement leaves
        // a partly filled item in the array.
        rc = element->appendElement(&child);
        if (rc == 0) {
            rc = decodeElement(item, child);
        }
    }
    else {
        // The old size is the index of the new slot: with 2 values present, the array grows to 3
        // and the item is read into index 2.
        const std::uint32_t index = element->numValues();
        rc = element->resize(index + 1);
        if (rc == 0) {
            rc = decodeSimple(item, element, index);
        }
    }
    // The trailer is read only after the contents succeeded; a failure returns at once, with the
    // first error code kept.
    return rc != 0 ? rc : item.readTagTrailer();
}

int decodeArray(BerDecoderNode& node, FieldImpl* element)
{
    if (node.tagType() != BerConstants::CONSTRUCTED) {
        return node.logError("Expected CONSTRUCTED tag class for array");
    }
    int alternative = -1;
    // The false for binaryDates does not rule out binary dates. It only decides which tag is
    // primary and which is the alternative, and both are accepted.
    const int itemTag = valueTag(*element, true, false, &alternative);
    const bool complex = isComplex(element->datatype());
    // The element holds at most k_MAX_VALUES values.
    const int maxSize = node.options().maxSequenceSize();
    // Clamping before the conversion keeps a negative option from turning into a huge unsigned
    // limit. With a maximum of 0 or below the limit is 0, and the first item is refused.
    std::uint32_t limit = static_cast<std::uint32_t>(maxSize > 0 ? maxSize : 0);
    if (limit > FieldImpl::k_MAX_VALUES) {
        limit = FieldImpl::k_MAX_VALUES;
    }
    while (node.hasMore()) {
        // Tested before the item is read, so with a limit of 3 the fourth item fails without being
        // stored. Values the element held beforehand count towards the limit.
        if (element->numValues() >= limit) {
            return node.logError("Array size exceeds the limit");
        }
        BerDecoderNode item(node.decoder());
        if (decodeArrayValue(item, element, itemTag, alternative, complex) != 0) {
            return node.logError("Error in decoding array element");
        }
    }
    return 0;
}

// The element definition of `type` registered under the id `tagNumber`,
// with its index in the type; null when there is none.
const SchemaTypeDefImpl::IndexEntry* findById(const SchemaTypeDefImpl& type, int tagNumber)
{
    // Without an id index no member can be matched, so the callers skip each one as unknown. The
    // pointer returned points into the type's own index and must not outlive it.
    const SchemaTypeDefImpl::IdIndex* index = type.idIndex();
    if (!index) {
        return nullptr;
    }
    const auto found = index->find(tagNumber);
    return found == index->end() || !found->second.definition ? nullptr : &found->second;
}

// Skips an element nobody knows, counting it.
int skipUnknown(BerDecoderNode& node)
{
    // Skipping lets data carrying members that this schema does not define still be read. The
    // caller reads the trailer afterwards, as it does for a known member.
    const int rc = node.skipField();
    if (rc == 0) {
        node.countSkipped();
    }
    return rc;
}

int makeMember(BerDecoderNode& node, FieldImpl* sequence, int index, FieldImpl** child)
{
    // `index` is the member's position in the type, taken from the id index, and not its position
    // in the data.
    if (sequence->makeElementAt(child, static_cast<std::uint32_t>(index)) != 0) {
        return node.logError("Unable to make the member");
    }
    return 0;
}

// A nillable member: an empty constructed node leaves it absent, else the
// value under CONTEXT 0.
int decodeNillableMember(BerDecoderNode& member, FieldImpl* sequence, int index)
{
    if (member.tagType() != BerConstants::CONSTRUCTED) {
        return member.logError("Expected CONSTRUCTED tag type for nullable");
    }
    // An empty node leaves the member unmade and counts as success, which is how a null nillable
    // member is read.
    if (!member.hasMore()) {
        return 0;
    }
    BerDecoderNode inner(member.decoder());
    int rc = inner.readTagHeader();
    if (rc != 0) {
        return rc;
    }
    if (inner.tagClass() != BerConstants::CONTEXT) {
        return inner.logError("Expected CONTEXT tag class for inner nillable");
    }
    // The 0 matches the inner tag number that encodeMember writes.
    if (inner.tagNumber() != 0) {
        return inner.logError("Expected 0 as tag number for inner nillable");
    }
    FieldImpl* child = nullptr;
    // The member is made only after the inner tag has been accepted, so a malformed wrapper does
    // not create it.
    rc = makeMember(inner, sequence, index, &child);
    if (rc == 0) {
        rc = decodeElement(inner, child);
    }
    // Only the inner trailer is read here; the outer one belongs to `member` and is read by
    // decodeSequence.
    return rc != 0 ? rc : inner.readTagTrailer();
}

int decodeSequence(BerDecoderNode& node, FieldImpl* element)
{
    if (node.tagType() != BerConstants::CONSTRUCTED) {
        return node.logError("Expected CONSTRUCTED tag type for sequence");
    }
    const SchemaTypeDefImpl& type = *element->definition()->typeDefinition();
    // Members are taken in whatever order they arrive, each found by its id. A required member
    // that never arrives is not an error at this level.
    while (node.hasMore()) {
        BerDecoderNode member(node.decoder());
        int rc = member.readTagHeader();
        if (rc != 0) {
            return rc;
        }
        if (member.tagClass() != BerConstants::CONTEXT) {
            return member.logError("Expected CONTEXT tag class inside sequence");
        }
        const SchemaTypeDefImpl::IndexEntry* entry = findById(type, member.tagNumber());
        if (!entry) {
            rc = skipUnknown(member);
        }
        else {
            const SchemaFieldDefImpl& definition = *entry->definition;
            // The name and the mode are set before the contents are read, so they are in place
            // while the member is decoded.
            member.setFieldName(definition.name().string());
            member.setFormattingMode(modeOf(definition));
            // The same condition as in encodeMember: only an optional nillable member has the
            // extra wrapper. A required one is written plainly even when it is nillable, and so is
            // read plainly.
            if (definition.minValues() == 0 && definition.nillable()) {
                rc = decodeNillableMember(member, element, entry->index);
            }
            else {
                FieldImpl* child = nullptr;
                rc = makeMember(member, element, entry->index, &child);
                if (rc == 0) {
                    rc = decodeElement(member, child);
                }
            }
        }
        // Known and skipped members both end here, so the decoder stands at the next member when
        // the loop goes on.
        if (rc == 0) {
            rc = member.readTagTrailer();
        }
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

int decodeChoice(BerDecoderNode& node, FieldImpl* element)
{
    if (node.tagType() != BerConstants::CONSTRUCTED) {
        return node.logError("Expected CONSTRUCTED tag type for choice");
    }
    // A choice has a wrapper under CONTEXT 0 between its own node and the selection. The nodes
    // read from one decoder, so the headers have to be read from outside in and the trailers from
    // inside out.
    BerDecoderNode wrapper(node.decoder());
    int rc = wrapper.readTagHeader();
    if (rc != 0) {
        return rc;
    }
    if (wrapper.tagClass() != BerConstants::CONTEXT) {
        return wrapper.logError("Expected CONTEXT tag class for tagged choice");
    }
    if (wrapper.tagType() != BerConstants::CONSTRUCTED) {
        return wrapper.logError("Expected CONSTRUCTED tag type for tagged choice");
    }
    if (wrapper.tagNumber() != 0) {
        return wrapper.logError("Expected 0 as a tag number for tagged choice");
    }
    // An empty wrapper makes no selection and is not an error.
    if (wrapper.hasMore()) {
        BerDecoderNode selection(node.decoder());
        rc = selection.readTagHeader();
        if (rc != 0) {
            return rc;
        }
        if (selection.tagClass() != BerConstants::CONTEXT) {
            return selection.logError("Expected CONTEXT tag class for internal choice");
        }
        const SchemaTypeDefImpl::IndexEntry* entry =
            findById(*element->definition()->typeDefinition(), selection.tagNumber());
        if (entry) {
            selection.setFieldName(entry->definition->name().string());
            FieldImpl* alternative = nullptr;
            // The selection is made first, because the contents need an element to be read into. A
            // failure while reading them therefore leaves the alternative selected.
            if (element->setChoice(&alternative, entry->definition->name()) != 0) {
                return selection.logError("Unable to make choice selection");
            }
            rc = decodeElement(selection, alternative);
        }
        else {
            // An alternative the schema does not know is skipped and counted, and the choice keeps
            // the selection it had.
            rc = skipUnknown(selection);
        }
        if (rc == 0) {
            // The trailer of the selection comes before that of the wrapper; the trailer of `node`
            // itself is left to the caller.
            rc = selection.readTagTrailer();
        }
        if (rc != 0) {
            return rc;
        }
    }
    return wrapper.readTagTrailer();
}

// Reads the contents of `node` into `element` by the element's category.
int decodeElement(BerDecoderNode& node, FieldImpl* element)
{
    // Tested before the data type for the same reason as in encodeElement: the type describes the
    // array's values.
    if (element->isArray()) {
        return decodeArray(node, element);
    }
    switch (element->datatype()) {
      case DataType::SEQUENCE: return decodeSequence(node, element);
      case DataType::CHOICE: return decodeChoice(node, element);
      default: return decodeSimple(node, element, 0);
    }
}

}  // namespace
}  // namespace qvlink

namespace qvlink::foundation {

int BerDynamicValue<qvlink::FieldImpl>::universalTagNumber(const qvlink::FieldImpl& element,
                                                           bool binaryDates, int* alternative)
{
    // The caller may pass null for `alternative`, but valueTag writes through its pointer
    // unconditionally, so a local takes its place.
    int ignored = -1;
    int* other = alternative ? alternative : &ignored;
    // A whole array is reported as a SEQUENCE whatever its values are, because valueTag would give
    // the tag of a single value.
    if (element.isArray()) {
        *other = -1;
        return BerUniversalTag::SEQUENCE;
    }
    return qvlink::valueTag(element, false, binaryDates, other);
}

int BerDynamicValue<qvlink::FieldImpl>::encodeValue(BerEncoder& encoder,
                                                    const qvlink::FieldImpl& element,
                                                    int tagClass, int tagNumber,
                                                    int formattingMode)
{
    // The null piece means that each array in the tree is written whole.
    return qvlink::encodeElement(encoder, element, tagClass, tagNumber, formattingMode, nullptr);
}

int BerDynamicValue<qvlink::FieldImpl>::decodeValue(BerDecoderNode& node,
                                                    qvlink::FieldImpl* element)
{
    return qvlink::decodeElement(node, element);
}

}  // namespace qvlink::foundation

namespace qvlink::foundation {

int BerDynamicValue<qvlink::ElementBerPiece>::universalTagNumber(
    const qvlink::ElementBerPiece& piece, bool binaryDates, int* alternative)
{
    // The tag is that of the whole element, since limiting one array to a range does not change
    // the kind of the outer node.
    return BerDynamicValue<qvlink::FieldImpl>::universalTagNumber(*piece.d_element_p, binaryDates,
                                                                 alternative);
}

int BerDynamicValue<qvlink::ElementBerPiece>::encodeValue(BerEncoder& encoder,
                                                          const qvlink::ElementBerPiece& piece,
                                                          int tagClass, int tagNumber,
                                                          int formattingMode)
{
    // Encoding starts at the root element, and encodeArray compares the arrays it meets with the
    // pivot. The piece is passed by address and is needed only during the call.
    return qvlink::encodeElement(encoder, *piece.d_element_p, tagClass, tagNumber,
                                 formattingMode, &piece);
}

}  // namespace qvlink::foundation
