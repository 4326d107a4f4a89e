/*
 * Decodes JSON text into a dynamically typed aggregate, steered by record definitions met at run
 * time. `decode` checks the root and reads the first token, then `decodeValue` picks a decoder by
 * category; containers come back to it through `decodeMember` and `decodeArrayElement`. A value's
 * decoder starts with the tokenizer on the value's first token and leaves it on the last, so the
 * container does the advancing. The current member name and path are shared state: they lead
 * untagged records and choices, which have no braces of their own, to the field meant. A failure
 * ends the whole decode.
 */
#include "foundation/codec/json/jsonaggregatedecoder.h"

#include <cstdint>
#include <string>

#include "foundation/codec/codeccategory.h"
#include "foundation/codec/formattingmode.h"
#include "foundation/codec/json/jsonparserutil.h"
#include "foundation/decimal/decimalvalue.h"
#include "foundation/selfdesc/elemtype.h"
#include "foundation/selfdesc/typedescriptor.h"
#include "foundation/time/iso8601.h"

namespace qvlink::foundation {

using selfdesc::AggregateRaw;
using selfdesc::ElemType;
using selfdesc::ErrorAttributes;
using selfdesc::RecordDef;

namespace jsonaggregatedecodercpp {
namespace {

// `typeCategory()` is compared as a plain int, so the scoped enumerators become int constants that
// can also serve as case labels.
constexpr int k_JSON_ARRAY = int(CodecCategory::e_ARRAY);
constexpr int k_JSON_CHOICE = int(CodecCategory::e_CHOICE);
constexpr int k_JSON_ENUMERATION = int(CodecCategory::e_ENUMERATION);
constexpr int k_JSON_SEQUENCE = int(CodecCategory::e_SEQUENCE);

// Longest token texts, both quotes counted, of the date and time types.
constexpr std::size_t k_MAX_DATE_TOKEN = 18;
// For example, `12:34:56.123456+01:00` has 21 characters and reaches 23 with its quotes; a date of
// 10 and a `T` in front of it give the 34 below.
constexpr std::size_t k_MAX_TIME_TOKEN = 23;
constexpr std::size_t k_MAX_DATETIME_TOKEN = 34;

// An optional '-' and the unsigned form, within the signed range of `bits`.
int parseSignedInteger(std::int64_t* result, std::string_view text, int bits)
{
    // Reading `text[0]` of an empty view would be undefined.
    if (text.empty()) {
        return -1;
    }
    const bool negative = text[0] == '-';
    if (negative) {
        text.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    if (JsonParserUtil::getValue(&magnitude, text) != 0) {
        return -1;
    }
    // For 8 bits `half` is 128, so -128 passes while 128 is refused: the positive side ends at
    // `half - 1`. For 64 bits the shift is 63, still valid for the unsigned type.
    const std::uint64_t half = std::uint64_t(1) << (bits - 1);
    // A magnitude that passes is negated while still unsigned, because the lowest 64-bit value has
    // no positive signed counterpart and negating it as a signed number would overflow.
    if (magnitude > (negative ? half : half - 1)) {
        return -1;
    }
    *result = negative ? static_cast<std::int64_t>(std::uint64_t(0) - magnitude)
                       : static_cast<std::int64_t>(magnitude);
    return 0;
}

// A quoted ISO 8601 text of at most `maxToken` characters with its quotes.
template <class T>
int parseQuotedIso(T* result, std::string_view text, std::size_t maxToken)
{
    // The size test comes first: `front` and `back` need a character, and a lone quote would match
    // both and give a length of -1 below. Text between the quotes goes to the parser as it stands,
    // with no JSON escapes resolved.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"' || text.size() > maxToken) {
        return -1;
    }
    return Iso8601Parser::parse(result, text.data() + 1, int(text.size() - 2));
}

// The cast is unchecked: `T` must be the C++ type that the view's `dataType()` stands for, and the
// value must already be non-null, which `decodeValue` sees to before it calls the decoders that
// use this.
template <class T>
T& jsonStorageOf(const AggregateRaw* view)
{
    return *static_cast<T*>(view->data());
}

}  // namespace
}  // namespace jsonaggregatedecodercpp

using namespace jsonaggregatedecodercpp;

JsonAggregateDecoder::JsonAggregateDecoder(Allocator* allocator)
: d_decoder(&d_options, allocator)
{
}

// Counts one more level of nested objects, for tagged sequences and choices; arrays and untagged
// members add none. A depth equal to the maximum is still allowed: with a maximum of 2, the third
// nested object fails. The level stays raised on failure, and callers lower it only when their
// object ends well.
int JsonAggregateDecoder::enterObject()
{
    const int depth = d_decoder.currentDepth() + 1;
    d_decoder.setCurrentDepth(depth);
    if (depth > d_options.maxDepth()) {
        log() << "Maximum allowed decoding depth reached: " << depth << '\n';
        return -1;
    }
    return 0;
}

// The cast is there because this method is const while it works through a decoder reference that
// is not.
bool JsonAggregateDecoder::tokenText(std::string_view* text) const
{
    return const_cast<JsonDecoder&>(d_decoder).tokenizer().value(text) == 0;
}

// Remembers which member is being decoded and the field indexes that lead to it. The position
// starts at 1 because the caller steps into the first field itself; with a path of 2, 0, 1 the
// untagged values below field 2 then take 0 and 1 from `nextPathIndex`.
void JsonAggregateDecoder::noteMember(const RecordDef* record, std::string_view name)
{
    d_memberName.assign(name.data(), name.size());
    d_path.clear();
    d_pathPosition = 1;
    d_namedSteps = 0;
    const int index = record->fieldIndexByName(name.data(), name.size());
    if (index >= 0 && record->field(index).name() == nullptr) {
        // The name lives inside an unnamed field: keep the way to it.
        record->fieldPathExtended(d_memberName.c_str(), &d_path);
    }
    // Holds for a named field, an unknown name or a path that could not be built, so the path has
    // at least one entry.
    if (d_path.empty()) {
        d_path.push_back(index);
    }
}

// Hands out each path entry once. After the last one it answers -1, which tells the untagged
// decoders to look the member up by name instead.
int JsonAggregateDecoder::nextPathIndex()
{
    if (d_pathPosition < d_path.size()) {
        return d_path[d_pathPosition++];
    }
    return -1;
}

// Untagged steps made by name consume no input, so records that contain each other untagged could
// recurse without end. A chain without a cycle enters each record of the schema at most once,
// hence the limit: with 3 records the fourth step fails. `noteMember` starts the count again for a
// sequence member.
bool JsonAggregateDecoder::countNamedStep(const RecordDef& record)
{
    if (++d_namedSteps <= record.schema().numRecords()) {
        return true;
    }
    log() << "Element '" << d_memberName << "' leads round a cycle of untagged members\n";
    return false;
}

// Only a sequence, choice or array can be the root. The aggregate is left untouched if the
// category is wrong or no first token can be read; after that it is reset, so a later failure
// leaves it partly filled.
int JsonAggregateDecoder::decode(std::streambuf* streamBuf, AggregateRaw* aggregate,
                                 const JsonDecoderOptions& options)
{
    d_options = options;
    d_decoder.reset(streamBuf);
    d_memberName.clear();
    d_path.clear();
    d_pathPosition = 0;
    const int category = aggregate->typeCategory();
    if (category != k_JSON_SEQUENCE && category != k_JSON_CHOICE && category != k_JSON_ARRAY) {
        log() << "The object being decoded must be a Sequence, "
              << "Choice, or Array type\n";
        return -1;
    }
    JsonTokenizer& tokenizer = d_decoder.tokenizer();
    if (tokenizer.advanceToNextToken() != 0) {
        log() << "Error advancing to the first token. "
              << "Expecting a '{' or '[' as the first character\n";
        return -1;
    }
    // Members that the text does not mention keep what this reset gives them, since no later step
    // looks for missing ones.
    aggregate->resetToDefault();
    // Mode 0 lacks the `UNTAGGED` bit, so a root object must bring its own braces. The result is
    // held back because the stream's get pointer is dealt with after failures too, and the outcome
    // of that step is ignored.
    const int rc = decodeValue(aggregate, 0);
    (void)tokenizer.resetStreamBufGetPointer();
    return rc;
}

// Makes sure that arrays and simple values have storage before their decoder writes to them.
// Failures without a message here are reported by the container that asked for the value.
int JsonAggregateDecoder::decodeValue(AggregateRaw* view, int formattingMode)
{
    switch (view->typeCategory()) {
    case k_JSON_ARRAY:
        // Character arrays share the array category but are written as a single JSON value, not as
        // a bracketed list, so they must be singled out before `decodeArray` insists on a '['.
        if (view->dataType() == ElemType::CHAR_ARRAY) {
            view->elemRef().makeNonNull();
            return decodeByteArray(view);
        }
        // An array that can be null has to become a real, default array first, or the resizing in
        // `decodeArray` would work on a null value.
        if (view->makePresentFlag() && view->isNull()) {
            view->makeDefaultValue();
        }
        return decodeArray(view, formattingMode);
    case k_JSON_CHOICE:
        return decodeChoice(view, formattingMode);
    case k_JSON_ENUMERATION:
        return decodeEnumeration(view);
    case k_JSON_SEQUENCE:
        return decodeSequence(view, formattingMode);
    default:
        if (view->dataType() == ElemType::VOID) {
            return -1;
        }
        view->elemRef().makeNonNull();
        return decodeSimple(view);
    }
}

// Works in two ways. A tagged sequence reads a whole object, name by name. An untagged one is
// entered once for each member found in the enclosing object: the tokenizer already stands on that
// member's value, and only the field for `d_memberName` is decoded.
int JsonAggregateDecoder::decodeSequence(AggregateRaw* view, int formattingMode)
{
    JsonTokenizer& tokenizer = d_decoder.tokenizer();
    const RecordDef* record = view->recordDef();
    if (formattingMode & FormattingMode::UNTAGGED) {
        int index = nextPathIndex();
        // The prepared path is preferred; the lookup by name serves when it is used up, and only
        // such steps count towards the cycle limit.
        if (index < 0 && record) {
            if (!countNamedStep(*record)) {
                return -1;
            }
            index = record->fieldIndexByName(d_memberName.data(), d_memberName.size());
        }
        if (index >= 0 && record && index < record->numFields()) {
            if (decodeMember(view, index) != 0) {
                log() << "Could not decode sequence, error decoding "
                      << "element or bad element name '" << d_memberName << "' \n";
                return -1;
            }
            return 0;
        }
        if (d_options.skipUnknownElements()) {
            if (d_decoder.skipUnknownElement(d_memberName) != 0) {
                log() << "Error reading unknown element '" << d_memberName << "' or after it\n";
                return -1;
            }
            return 0;
        }
        log() << "Unknown element '" << d_memberName << "' found\n";
        return -1;
    }

    if (enterObject() != 0) {
        return -1;
    }
    if (tokenizer.tokenType() != JsonTokenizer::START_OBJECT) {
        log() << "Could not decode sequence, missing starting '{'\n";
        return -1;
    }
    if (tokenizer.advanceToNextToken() != 0) {
        log() << "Could not decode sequence, "
              << "error reading token after '{'\n";
        return -1;
    }
    // A copy of its own is needed because decoding a nested object overwrites `d_memberName`,
    // while the messages below must still name this member.
    std::string name;
    while (tokenizer.tokenType() == JsonTokenizer::ELEMENT_NAME) {
        std::string_view text;
        if (!tokenText(&text)) {
            log() << "Error reading attribute name after '{'\n";
            return -1;
        }
        name.assign(text.data(), text.size());
        // Without a record definition every name counts as unknown and is skipped or refused
        // according to the options.
        const int index = record ? record->fieldIndexByName(name.data(), name.size()) : -1;
        if (index >= 0) {
            // Must come before `decodeMember`, since an untagged field found under this name reads
            // the path to learn where to go next.
            noteMember(record, name);
            if (tokenizer.advanceToNextToken() != 0) {
                log() << "Error reading value for attribute '" << name << "' \n";
                return -1;
            }
            if (decodeMember(view, index) != 0) {
                log() << "Could not decode sequence, error decoding "
                      << "element or bad element name '" << name << "' \n";
                return -1;
            }
        }
        else if (!d_options.skipUnknownElements()) {
            log() << "Unknown element '" << name << "' found\n";
            return -1;
        }
        else if (d_decoder.skipUnknownElement(name) != 0) {
            log() << "Error reading unknown element '" << name << "' or after it\n";
            return -1;
        }
        if (tokenizer.advanceToNextToken() != 0) {
            log() << "Could not decode sequence, error reading token"
                  << " after value for attribute '" << d_memberName << "' \n";
            return -1;
        }
    }
    if (tokenizer.tokenType() != JsonTokenizer::END_OBJECT) {
        log() << "Could not decode sequence, "
              << "missing terminator '}' or seperator ','\n";
        return -1;
    }
    // Lowering the level here makes the limit apply to nesting, not to the number of objects:
    // siblings all start from the same depth.
    d_decoder.setCurrentDepth(d_decoder.currentDepth() - 1);
    return 0;
}

// Makes the selection that holds the current member, then decodes into it. The tokenizer already
// stands on the value, so no brace is expected and the depth does not change.
int JsonAggregateDecoder::decodeUntaggedChoice(AggregateRaw* view)
{
    const int pathIndex = nextPathIndex();
    if (pathIndex >= 0) {
        AggregateRaw selection;
        ErrorAttributes error;
        if (view->makeSelectionByIndex(&selection, &error, pathIndex) != 0) {
            log() << "Could not decode choice, bad selection name '" << d_memberName << "' \n";
            return -1;
        }
    }
    else if (view->hasSelectionNamed(d_memberName.data(), int(d_memberName.size()))) {
        if (view->recordDef() && !countNamedStep(*view->recordDef())) {
            return -1;
        }
        if (view->makeSelectionNamed(d_memberName.data(), int(d_memberName.size())) != 0) {
            log() << "Could not decode choice, bad selection name '" << d_memberName << "' \n";
            return -1;
        }
    }
    else if (d_options.skipUnknownElements()) {
        if (d_decoder.skipUnknownElement(d_memberName) != 0) {
            log() << "Error reading unknown element '" << d_memberName << "' or after that "
                  << "element\n";
            return -1;
        }
        return 0;
    }
    else {
        log() << "Unknown element '" << d_memberName << "' found\n";
        return -1;
    }
    // Both ways of selecting meet here: the member is reached through the selector index, whether
    // the path or the name chose it.
    const int selected = view->selectorIndex();
    if (selected < 0 || decodeMember(view, selected) != 0) {
        log() << "Could not decode choice, selection "
              << "was not decoded\n";
        return -1;
    }
    return 0;
}

// Reads an object with at most one selection. `{}` is accepted and selects nothing, whereas
// `{"a":1,"b":2}` fails: after the value of `a` the next token is a name and not the closing
// brace. A skipped unknown element uses up the one place as well.
int JsonAggregateDecoder::decodeChoice(AggregateRaw* view, int formattingMode)
{
    if (formattingMode & FormattingMode::UNTAGGED) {
        return decodeUntaggedChoice(view);
    }
    JsonTokenizer& tokenizer = d_decoder.tokenizer();
    if (enterObject() != 0) {
        return -1;
    }
    if (tokenizer.tokenType() != JsonTokenizer::START_OBJECT) {
        log() << "Could not decode choice, missing starting {\n";
        return -1;
    }
    if (tokenizer.advanceToNextToken() != 0) {
        log() << "Could not decode choice, "
              << "error reading token after {\n";
        return -1;
    }
    if (tokenizer.tokenType() == JsonTokenizer::ELEMENT_NAME) {
        std::string_view text;
        if (!tokenText(&text)) {
            log() << "Error reading selection name after '{'\n";
            return -1;
        }
        const std::string name(text);
        if (view->hasSelectionNamed(name.data(), int(name.size()))) {
            if (view->makeSelectionNamed(name.data(), int(name.size())) != 0) {
                log() << "Could not decode choice, bad selection name '" << name << "' \n";
                return -1;
            }
            if (tokenizer.advanceToNextToken() != 0) {
                log() << "Could not decode choice, "
                      << "error reading value \n";
                return -1;
            }
            // A selection found through an unnamed field continues along
            // the path its name leads to.
            const RecordDef* record = view->recordDef();
            const int selected = view->selectorIndex();
            if (record && selected >= 0) {
                d_memberName = name;
                d_path.clear();
                // As in `noteMember`, the first step is taken by the `decodeMember` call below, so
                // untagged values inside continue with the second entry.
                d_pathPosition = 1;
                if (record->field(selected).name() == nullptr) {
                    record->fieldPathExtended(d_memberName.c_str(), &d_path);
                }
                if (d_path.empty()) {
                    d_path.push_back(selected);
                }
            }
            if (selected < 0 || decodeMember(view, selected) != 0) {
                log() << "Could not decode choice, selection "
                      << "was not decoded\n";
                return -1;
            }
        }
        else if (!d_options.skipUnknownElements()) {
            log() << "Unknown element '" << name << "' found\n";
            return -1;
        }
        else if (d_decoder.skipUnknownElement(name) != 0) {
            log() << "Error reading unknown element '" << name << "' or after that "
                  << "element\n";
            return -1;
        }
        if (tokenizer.advanceToNextToken() != 0) {
            log() << "Could not decode choice, error reading "
                  << "token after value for selection \n";
            return -1;
        }
    }
    if (tokenizer.tokenType() != JsonTokenizer::END_OBJECT) {
        log() << "Could not decode choice, "
              << "missing terminator '}'\n";
        return -1;
    }
    d_decoder.setCurrentDepth(d_decoder.currentDepth() - 1);
    return 0;
}

// Grows the array by one for each element, as the length is unknown until the ']' arrives. An
// empty list never calls `resize`, and a failure keeps the elements decoded so far.
int JsonAggregateDecoder::decodeArray(AggregateRaw* view, int formattingMode)
{
    JsonTokenizer& tokenizer = d_decoder.tokenizer();
    if (tokenizer.tokenType() != JsonTokenizer::START_ARRAY) {
        log() << "Could not decode vector, missing start token: '['\n";
        return -1;
    }
    if (tokenizer.advanceToNextToken() != 0) {
        return -1;
    }
    for (int i = 0;; ++i) {
        const JsonTokenizer::TokenType type = tokenizer.tokenType();
        if (type == JsonTokenizer::END_ARRAY) {
            return 0;
        }
        // A '[' is not accepted as an element, so an array directly inside an array fails here;
        // `null` arrives as an element value and is judged later.
        if (type != JsonTokenizer::ELEMENT_VALUE && type != JsonTokenizer::START_OBJECT) {
            log() << "Erroneous token found instead of array element\n";
            return -1;
        }
        ErrorAttributes error;
        if (view->resize(&error, i + 1) != 0 || decodeArrayElement(view, i, formattingMode) != 0) {
            log() << "Error adding element '" << i << "'\n";
            return -1;
        }
        if (tokenizer.advanceToNextToken() != 0) {
            log() << "Error reading token after value of element '" << i << "'\n";
            return -1;
        }
    }
}

int JsonAggregateDecoder::decodeArrayElement(AggregateRaw* view, int index, int formattingMode)
{
    // Stepping moves the view, so a copy is used and the caller's view stays on the array for the
    // next element.
    AggregateRaw item = *view;
    ErrorAttributes error;
    if (item.stepIntoArrayItem(&error, index, false) != 0) {
        return -1;
    }
    // Elements have no member information of their own; whether `null` may stand for one is read
    // from the array's field definition, and a view without a definition does not allow it.
    const bool nillable =
        view->fieldDef() && (view->fieldDef()->formattingMode() & FormattingMode::NILLABLE);
    return nillable ? decodeNullable(&item, formattingMode) : decodeValue(&item, formattingMode);
}

// Accepts an enumerator only by its quoted name. The size test refuses `""` along with anything
// too short to hold a name between quotes, and bare numbers fail the quote test.
int JsonAggregateDecoder::decodeEnumeration(AggregateRaw* view)
{
    if (d_decoder.tokenizer().tokenType() != JsonTokenizer::ELEMENT_VALUE) {
        log() << "Enumeration element value was not found\n";
        return -1;
    }
    std::string_view raw;
    if (!tokenText(&raw) || raw.size() <= 2 || raw.front() != '"' || raw.back() != '"') {
        log() << "Error reading enumeration value\n";
        return -1;
    }
    std::string name;
    if (JsonParserUtil::getValue(&name, raw) != 0) {
        log() << "Error reading enumeration value\n";
        return -1;
    }
    const int rc = view->setEnumeratorName(name.data(), int(name.size()));
    if (rc != 0) {
        log() << "Could not decode Enum String, value not allowed \"" << raw << "\"\n";
        return rc;
    }
    return 0;
}

// Decodes into a local vector first, so text that fails to parse leaves the target's bytes alone.
// The copy goes byte by byte because the target is a different container type.
int JsonAggregateDecoder::decodeByteArray(AggregateRaw* view)
{
    if (d_decoder.tokenizer().tokenType() != JsonTokenizer::ELEMENT_VALUE) {
        log() << "Could not decode vector<char> "
              << "expected as an element value\n";
        return -1;
    }
    std::string_view text;
    if (!tokenText(&text)) {
        log() << "Error reading customized type element value\n";
        return -1;
    }
    std::vector<char> bytes;
    if (JsonParserUtil::getValue(&bytes, text) != 0) {
        return -1;
    }
    selfdesc::CharArray& target = jsonStorageOf<selfdesc::CharArray>(view);
    target.clear();
    target.reserve(bytes.size());
    for (const char byte : bytes) {
        target.push_back(byte);
    }
    return 0;
}

// Picks the parser by the element type. Integers go through a 64-bit value and are range-checked
// for their own width before the narrowing cast, so 40000 is refused for a SHORT instead of
// wrapping round.
int JsonAggregateDecoder::decodeSimple(AggregateRaw* view)
{
    if (d_decoder.tokenizer().tokenType() != JsonTokenizer::ELEMENT_VALUE) {
        log() << "Simple element value was not found\n";
        return -1;
    }
    std::string_view text;
    if (!tokenText(&text)) {
        log() << "Error reading simple value\n";
        return -1;
    }
    std::int64_t integer = 0;
    switch (view->dataType()) {
    // A character is written as a number from -128 to 127: 65 is stored as 'A'.
    case ElemType::CHAR:
        if (parseSignedInteger(&integer, text, 8) != 0) {
            return -1;
        }
        jsonStorageOf<char>(view) = static_cast<char>(integer);
        return 0;
    case ElemType::SHORT:
        if (parseSignedInteger(&integer, text, 16) != 0) {
            return -1;
        }
        jsonStorageOf<std::int16_t>(view) = static_cast<std::int16_t>(integer);
        return 0;
    case ElemType::INT:
        if (parseSignedInteger(&integer, text, 32) != 0) {
            return -1;
        }
        jsonStorageOf<std::int32_t>(view) = static_cast<std::int32_t>(integer);
        return 0;
    case ElemType::INT64:
        if (parseSignedInteger(&integer, text, 64) != 0) {
            return -1;
        }
        jsonStorageOf<std::int64_t>(view) = integer;
        return 0;
    // Parsed as a double and then narrowed, so digits beyond the precision of a float are rounded
    // off.
    case ElemType::FLOAT: {
        double value = 0;
        if (JsonParserUtil::getValue(&value, text) != 0) {
            return -1;
        }
        jsonStorageOf<float>(view) = static_cast<float>(value);
        return 0;
    }
    case ElemType::DOUBLE:
        return JsonParserUtil::getValue(&jsonStorageOf<double>(view), text);
    case ElemType::DECIMAL64:
        return JsonParserUtil::getValue(&jsonStorageOf<Decimal_Type64>(view), text);
    case ElemType::STRING: {
        std::string value;
        if (JsonParserUtil::getValue(&value, text) != 0) {
            return -1;
        }
        // Passing the length keeps text with embedded zero characters whole.
        jsonStorageOf<selfdesc::ValueString>(view).assign(value.data(), value.size());
        return 0;
    }
    case ElemType::BOOL:
        return JsonParserUtil::getValue(&jsonStorageOf<bool>(view), text);
    case ElemType::DATE:
        return parseQuotedIso(&jsonStorageOf<Date>(view), text, k_MAX_DATE_TOKEN);
    case ElemType::DATETZ:
        return parseQuotedIso(&jsonStorageOf<DateTz>(view), text, k_MAX_DATE_TOKEN);
    case ElemType::TIME:
        return parseQuotedIso(&jsonStorageOf<Time>(view), text, k_MAX_TIME_TOKEN);
    case ElemType::TIMETZ:
        return parseQuotedIso(&jsonStorageOf<TimeTz>(view), text, k_MAX_TIME_TOKEN);
    case ElemType::DATETIME:
        return parseQuotedIso(&jsonStorageOf<Datetime>(view), text, k_MAX_DATETIME_TOKEN);
    case ElemType::DATETIMETZ:
        return parseQuotedIso(&jsonStorageOf<DatetimeTz>(view), text, k_MAX_DATETIME_TOKEN);
    // Types without a JSON form here end in this failure, as do customized values that
    // `decodeValue` sends this way.
    default:
        return -1;
    }
}

// The member's own formatting mode is handed down, not the parent's; this is how the `UNTAGGED`
// bit reaches `decodeSequence` and `decodeChoice`.
int JsonAggregateDecoder::decodeMember(AggregateRaw* view, int index)
{
    AggregateRaw field;
    selfdesc::AggregateAttributeInfo info;
    if (view->memberByIndex(&field, &info, index) != 0) {
        return -1;
    }
    return info.nullable ? decodeNullable(&field, info.formattingMode)
                         : decodeValue(&field, info.formattingMode);
}

int JsonAggregateDecoder::decodeNullable(AggregateRaw* view, int formattingMode)
{
    if (d_decoder.tokenizer().tokenType() == JsonTokenizer::ELEMENT_VALUE) {
        std::string_view text;
        if (!tokenText(&text)) {
            return -1;
        }
        // Token text keeps its quotes, so only a bare `null` means an absent value; the string
        // `"null"` is decoded normally. Nothing is written for it: the field stays as the earlier
        // reset or resize left it.
        if (text == "null") {
            return 0;
        }
    }
    // A value is on its way, so the null is replaced by a default one that the decoder can fill.
    view->makeDefaultValue();
    return decodeValue(view, formattingMode);
}

}  // namespace qvlink::foundation
