/*
 * Fills an element tree from BER input by walking both together. ElementBerUtil::decode hands the
 * decoder a callback that checks the outermost tag and passes the node to decodeContents, which
 * picks the array, sequence, choice or simple reader by the element's kind. Arrays, sequences and
 * choices open nested nodes on the same decoder and recurse for what those hold. A nested node is
 * handled in a fixed order: header, tag check, contents, trailer. The first non-zero result ends
 * the walk and travels up, and what was stored before it stays in the tree.
 */
#include "src/qvlink_elementberutil.h"

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/codec/ber/berconstants.h"
#include "foundation/codec/ber/bertypetag.h"
#include "foundation/codec/codeccategory.h"
#include "foundation/time/datetimetz.h"
#include "src/qvlink_datatype.h"
#include "src/qvlink_datetimeutil.h"
#include "src/qvlink_fieldimpl.h"
#include "src/qvlink_schemafielddefimpl.h"
#include "src/qvlink_schematypedefimpl.h"

namespace qvlink {
namespace {

using foundation::BerConstants;
using foundation::BerDecoderNode;

int datatypeOf(const FieldImpl& element)
{
    return element.datatype();
}

// The universal tag number of one value of `datatype` standing alone (the
// top level or an array item), and a second number a reader accepts (or
// -1).
int universalTagNumber(int datatype, int* alternative)
{
    using foundation::SimpleKind;
    *alternative = -1;
    SimpleKind kind;
    switch (datatype) {
      // These two kinds and ENUMERATION return before simpleTagNumber runs, so their alternative
      // stays -1 and just one number is accepted.
      case DataType::SEQUENCE:
      case DataType::CHOICE: return foundation::BerUniversalTag::SEQUENCE;
      case DataType::ENUMERATION: return foundation::BerUniversalTag::ENUMERATION;
      case DataType::BOOL: kind = SimpleKind::e_BOOL; break;
      case DataType::CHAR:
      case DataType::BYTE: kind = SimpleKind::e_CHAR; break;
      case DataType::INT32:
      case DataType::INT64: kind = SimpleKind::e_INTEGER; break;
      case DataType::FLOAT32: kind = SimpleKind::e_FLOAT; break;
      case DataType::FLOAT64: kind = SimpleKind::e_DOUBLE; break;
      case DataType::BYTEARRAY: kind = SimpleKind::e_BYTES; break;
      case DataType::DATE: kind = SimpleKind::e_DATETZ; break;
      case DataType::TIME: kind = SimpleKind::e_TIMETZ; break;
      case DataType::DATETIME: kind = SimpleKind::e_DATETIMETZ; break;
      // STRING lands here, and so does a type with no case of its own, such as DECIMAL: its tag
      // must be a string's even though decodeSimple then skips the contents.
      default: kind = SimpleKind::e_STRING; break;
    }
    return foundation::BerTypeTag::simpleTagNumber(kind, 0, false, alternative);
}

// Checks that `node` is UNIVERSAL with the tag number of one value of
// `datatype`, as the generic decoder checks top-level values and array
// items.
int checkUniversalTag(BerDecoderNode& node, int datatype)
{
    if (node.tagClass() != BerConstants::UNIVERSAL) {
        return node.logError("Expected UNIVERSAL tag class");
    }
    int alternative = -1;
    const int number = universalTagNumber(datatype, &alternative);
    // An alternative of -1 matches nothing, since BER tag numbers are not negative.
    if (node.tagNumber() != number && node.tagNumber() != alternative) {
        return node.logError("Unexpected tag number");
    }
    return 0;
}

// `value` with the offset part and `offset` when the offset is not zero
// (the value read carries no other sign of an offset), without them
// otherwise.
HighPrecisionDatetime withOffset(HighPrecisionDatetime value, int offset)
{
    // An offset of -300 sets the offset part and stores -300. An offset of 0 stores 0 but leaves
    // the part bit as it came in, so a caller whose value may already carry the bit has to clear
    // it first.
    if (offset != 0) {
        value.datetime.parts |= DatetimeParts::k_OFFSET;
        value.datetime.offset = static_cast<std::int16_t>(offset);
    }
    else {
        value.datetime.offset = 0;
    }
    return value;
}

// Declared ahead because the array, sequence and choice readers call it and it calls them.
int decodeContents(BerDecoderNode& node, FieldImpl* element);

// A date, a time or a date-time read with or without its offset.
int readValue(BerDecoderNode& node, HighPrecisionDatetime* value, int datatype)
{
    int rc = 0;
    if (datatype == DataType::DATE) {
        foundation::DateTz date;
        // The conversion runs even when this fails. The caller must look at the returned code
        // before using the value, as decodeSimple does.
        rc = node.decodeValue(&date);
        DatetimeUtil::convertFromDate(value, date.localDate());
        *value = withOffset(*value, date.offset());
    }
    else if (datatype == DataType::TIME) {
        foundation::TimeTz time;
        rc = node.decodeValue(&time);
        DatetimeUtil::convertFromTime(value, time.localTime());
        *value = withOffset(*value, time.offset());
    }
    else {
        foundation::DatetimeTz datetime;
        rc = node.decodeValue(&datetime);
        DatetimeUtil::convertFromDatetimeTz(value, datetime);
        // withOffset adds the offset part but does not remove it, so it is cleared here; otherwise
        // a zero offset would keep whatever the conversion had set. The complement is computed as
        // an int, hence the cast back to eight bits.
        value->datetime.parts &= static_cast<std::uint8_t>(~DatetimeParts::k_OFFSET);
        *value = withOffset(*value, datetime.offset());
    }
    return rc;
}

// Reads a VALUE from `node` and stores it at `index` of `element`.
template <class VALUE>
int readAndStore(BerDecoderNode& node, FieldImpl* element, std::uint32_t index)
{
    VALUE value{};
    const int rc = node.decodeValue(&value);
    // The value is stored only after a successful read. A read failure is returned as it came, and
    // just a refused store is logged here.
    if (rc == 0 && element->storeValue(value, index) != 0) {
        return node.logError("Unable to store the value");
    }
    return rc;
}

// Reads one simple value of `element`'s type from `node` and stores it at
// `index` (0 for a scalar, `FieldImpl::k_APPEND` for an array item).
int decodeSimple(BerDecoderNode& node, FieldImpl* element, std::uint32_t index)
{
    const int datatype = datatypeOf(*element);
    switch (datatype) {
      case DataType::BOOL: return readAndStore<bool>(node, element, index);
      case DataType::CHAR:
      case DataType::BYTE: return readAndStore<char>(node, element, index);
      case DataType::INT32: return readAndStore<std::int32_t>(node, element, index);
      case DataType::INT64: return readAndStore<std::int64_t>(node, element, index);
      case DataType::FLOAT32: return readAndStore<float>(node, element, index);
      case DataType::FLOAT64: return readAndStore<double>(node, element, index);
      case DataType::STRING: {
        std::string value;
        const int rc = node.decodeValue(&value);
        // The length goes along with the data, so the text is not measured up to a terminating
        // zero.
        if (rc == 0 && element->storeValue(value.data(), value.size(), index) != 0) {
            return node.logError("Unable to store the value");
        }
        return rc;
      }
      case DataType::DATE:
      case DataType::TIME:
      case DataType::DATETIME: {
        HighPrecisionDatetime value;
        const int rc = readValue(node, &value, datatype);
        if (rc == 0 && element->storeValue(value, index) != 0) {
            return node.logError("Unable to store the value");
        }
        return rc;
      }
      case DataType::ENUMERATION: {
        std::int32_t value = 0;
        const int rc = node.decodeValue(&value);
        // A number the enumeration refuses fails the decode; it is not dropped like the contents
        // of the types without storage.
        if (rc == 0 && element->setEnumerationInt(value, index) != 0) {
            return node.logError("Error converting enumeration value");
        }
        return rc;
      }
      case DataType::BYTEARRAY: {
        // Read whole (so that it is checked), then dropped: the element
        // model has no storage for it.
        std::vector<char> value;
        return node.decodeValue(&value);
      }
      default:
        // DECIMAL and CORRELATION_ID: no storage and no BER form; read over.
        return node.skipField();
    }
}

// Appends one value per item until the contents end, so an empty array succeeds and adds nothing.
// Complex items get a new child that decodeContents fills; simple ones are appended by
// decodeSimple. A bad item header or tag is returned directly, while a later failure also logs a
// message on the array's own node.
int decodeArray(BerDecoderNode& node, FieldImpl* element)
{
    if (node.tagType() != BerConstants::CONSTRUCTED) {
        return node.logError("Expected CONSTRUCTED tag class for array");
    }
    const int datatype = datatypeOf(*element);
    const bool complex = datatype == DataType::SEQUENCE || datatype == DataType::CHOICE;
    // The element counts at most k_MAX_VALUES values.
    const int maxSize = node.options().maxSequenceSize();
    // A negative maximum becomes 0 before the cast; -1 would otherwise turn into 4294967295. With
    // a limit of 0 the first item is refused, but an empty array still passes.
    std::uint32_t limit = static_cast<std::uint32_t>(maxSize > 0 ? maxSize : 0);
    if (limit > FieldImpl::k_MAX_VALUES) {
        limit = FieldImpl::k_MAX_VALUES;
    }
    while (node.hasMore()) {
        // Tested before the item's header is read: with a limit of 3, the fourth item fails
        // without being opened. Values the element held before this call count too.
        if (element->numValues() >= limit) {
            return node.logError("Array size exceeds the limit");
        }
        BerDecoderNode item(node.decoder());
        int rc = item.readTagHeader();
        if (rc == 0) {
            rc = checkUniversalTag(item, datatype);
        }
        if (rc != 0) {
            return rc;
        }
        int itemFailed = 0;
        if (complex) {
            FieldImpl* child = nullptr;
            itemFailed = element->appendElement(&child);
            if (itemFailed == 0) {
                itemFailed = decodeContents(item, child);
            }
        }
        else {
            itemFailed = decodeSimple(item, element, FieldImpl::k_APPEND);
        }
        // The trailer is read only after the contents succeeded, and it must be read before the
        // next item can be opened on the shared decoder.
        if (itemFailed == 0) {
            itemFailed = item.readTagTrailer();
        }
        if (itemFailed != 0) {
            return node.logError("Error in decoding array element");
        }
    }
    return 0;
}

// The element definition of `type` registered under the id `tagNumber`,
// with its index in the type; null when there is none.
const SchemaTypeDefImpl::IndexEntry* findById(const SchemaTypeDefImpl& type, int tagNumber)
{
    // A type without an id index has no known ids, so every tag number is then treated as unknown.
    const SchemaTypeDefImpl::IdIndex* index = type.idIndex();
    if (!index) {
        return nullptr;
    }
    const auto found = index->find(tagNumber);
    // An entry without a definition counts as not found, which lets callers use entry->definition
    // without testing it.
    return found == index->end() || !found->second.definition ? nullptr : &found->second;
}

// Skips an element nobody knows, counting it.
int skipUnknown(BerDecoderNode& node)
{
    const int rc = node.skipField();
    // Counted only after the skip worked, so a field the decoder refuses to skip is not in the
    // count.
    if (rc == 0) {
        node.countSkipped();
    }
    return rc;
}

// Matches members by tag number alone, so their order in the input does not matter. A member
// missing from the input is not made and is no error here, and empty contents succeed.
int decodeSequence(BerDecoderNode& node, FieldImpl* element)
{
    if (node.tagType() != BerConstants::CONSTRUCTED) {
        return node.logError("Expected CONSTRUCTED tag type for sequence");
    }
    const SchemaTypeDefImpl& type = *element->definition()->typeDefinition();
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
        if (entry) {
            member.setFieldName(entry->definition->name().string());
            FieldImpl* child = nullptr;
            // The tag number finds the entry, but the entry's index places the member: one with id
            // 7 that stands first in the type is looked up as 7 and made at 0.
            rc = element->makeElementAt(&child, static_cast<std::uint32_t>(entry->index));
            if (rc != 0) {
                return member.logError("Unable to make the member");
            }
            rc = decodeContents(member, child);
        }
        else {
            rc = skipUnknown(member);
        }
        if (rc == 0) {
            rc = member.readTagTrailer();
        }
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

// Goes through two layers: a wrapper numbered 0 whatever was chosen, then the selection with the
// alternative's id. Alternative 2 thus arrives as [0] holding [2]. Both layers must be closed by
// their trailers, the inner one first.
int decodeChoice(BerDecoderNode& node, FieldImpl* element)
{
    if (node.tagType() != BerConstants::CONSTRUCTED) {
        return node.logError("Expected CONSTRUCTED tag type for choice");
    }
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
    // An empty wrapper is accepted and makes no selection. This is a single test and not a loop,
    // because a choice has at most one selection.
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
            // The alternative is selected by name, where a sequence places its member by index.
            if (element->setChoice(&alternative, entry->definition->name()) != 0) {
                return selection.logError("Unable to make choice selection");
            }
            rc = decodeContents(selection, alternative);
        }
        else {
            // An unknown alternative is skipped like an unknown member: if the skip succeeds, so
            // does the decode, with no selection made by this call.
            rc = skipUnknown(selection);
        }
        if (rc == 0) {
            rc = selection.readTagTrailer();
        }
        if (rc != 0) {
            return rc;
        }
    }
    return wrapper.readTagTrailer();
}

// Reads the contents of `node` into `element` by the element's kind.
int decodeContents(BerDecoderNode& node, FieldImpl* element)
{
    // Must be tested before the datatype, which for an array is that of its items: an array of
    // INT32 would otherwise be read as one integer.
    if (element->isArray()) {
        return decodeArray(node, element);
    }
    switch (datatypeOf(*element)) {
      case DataType::SEQUENCE: return decodeSequence(node, element);
      case DataType::CHOICE: return decodeChoice(node, element);
      default: return decodeSimple(node, element, 0);
    }
}

}  // namespace

int ElementBerUtil::decode(foundation::BerDecoder* decoder, std::streambuf* stream,
                           FieldImpl* root)
{
    return decoder->decodeDynamic(stream, [root](BerDecoderNode& node) {
        // An array root carries the SEQUENCE tag whatever its items are, so an array of STRING
        // expects 16 here and the string number only on each item. Members and selections need no
        // such check, as they carry CONTEXT tags.
        const int datatype = root->isArray() ? int(DataType::SEQUENCE) : datatypeOf(*root);
        const int rc = checkUniversalTag(node, datatype);
        return rc != 0 ? rc : decodeContents(node, root);
    });
}

}  // namespace qvlink
