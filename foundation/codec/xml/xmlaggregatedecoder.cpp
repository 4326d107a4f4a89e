/*
 * Fills a self-describing aggregate, whose type is known only at run time, from the events of an
 * XML decoder. decode() opens the stream, resets the aggregate and runs a context for the root
 * element; runContext picks that context by the type category of the view. A child element goes
 * from a sequence or choice context through parseMemberByIndex and parseObject, which add an array
 * item, descend through untagged members or run a new context on the member. Text to be stored
 * ends up in parseText, which converts it by data type and formatting mode. The nested contexts
 * share one Walk, and notePath must set it for an element before the descent reads it.
 */
#include "foundation/codec/xml/xmlaggregatedecoder.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/codec/codeccategory.h"
#include "foundation/codec/formattingmode.h"
#include "foundation/codec/xml/xmltextparser.h"
#include "foundation/decimal/decimalvalue.h"
#include "foundation/selfdesc/elemtype.h"
#include "foundation/selfdesc/typedescriptor.h"
#include "foundation/system/textutil.h"

namespace qvlink::foundation {

using selfdesc::AggregateAttributeInfo;
using selfdesc::AggregateRaw;
using selfdesc::ElemType;
using selfdesc::ErrorAttributes;
using selfdesc::RecordDef;

namespace xmlaggregatedecodercpp {
namespace {

// The categories are held as int so that they can label the switches on typeCategory().
constexpr int k_ARRAY = int(CodecCategory::e_ARRAY);
constexpr int k_CHOICE = int(CodecCategory::e_CHOICE);
constexpr int k_ENUMERATION = int(CodecCategory::e_ENUMERATION);
constexpr int k_SEQUENCE = int(CodecCategory::e_SEQUENCE);

constexpr int k_ERROR = XmlErrorInfo::e_ERROR;

bool isListWhitespace(char c)
{
    // The range '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
    // Bytes from 0x80 up fall outside it whether char is signed (negative) or unsigned (above
    // '\r').
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The result points into the caller's text and copies nothing, so it must not outlive that buffer.
std::string_view trimmed(const char* text, std::size_t length)
{
    const char* begin = text;
    const char* end = text + length;
    skipLeadingTrailing(&begin, &end);
    return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

// The cast is unchecked: the caller must have chosen `T` from view.dataType(), since a wrong type
// would write over the storage with another layout.
template <class T>
T& storageOf(const AggregateRaw& view)
{
    return *static_cast<T*>(view.data());
}

// Parses into a temporary of the C++ type `T` and stores it on success.
template <class T>
int parseScalar(const AggregateRaw& view, const char* text, std::size_t length, int mode)
{
    // Parsing goes to a local first, so a refused text leaves the stored value as it was.
    T value{};
    if (XmlTextParser::parse(&value, text, length, mode) != 0) {
        return -1;
    }
    storageOf<T>(view) = value;
    return 0;
}

int parseScalarText(const AggregateRaw& view, const char* text, std::size_t length, int mode)
{
    // Each case must name the C++ type in which the aggregate stores that element type, because
    // parseScalar writes through a cast to it.
    switch (view.dataType()) {
    case ElemType::CHAR:
        return parseScalar<char>(view, text, length, mode);
    case ElemType::SHORT:
        return parseScalar<std::int16_t>(view, text, length, mode);
    case ElemType::INT:
        return parseScalar<std::int32_t>(view, text, length, mode);
    case ElemType::INT64:
        return parseScalar<std::int64_t>(view, text, length, mode);
    case ElemType::FLOAT:
        return parseScalar<float>(view, text, length, mode);
    case ElemType::DOUBLE:
        return parseScalar<double>(view, text, length, mode);
    case ElemType::BOOL:
        return parseScalar<bool>(view, text, length, mode);
    case ElemType::DATE:
        return parseScalar<Date>(view, text, length, mode);
    case ElemType::DATETZ:
        return parseScalar<DateTz>(view, text, length, mode);
    case ElemType::TIME:
        return parseScalar<Time>(view, text, length, mode);
    case ElemType::TIMETZ:
        return parseScalar<TimeTz>(view, text, length, mode);
    case ElemType::DATETIME:
        return parseScalar<Datetime>(view, text, length, mode);
    case ElemType::DATETIMETZ:
        return parseScalar<DatetimeTz>(view, text, length, mode);
    case ElemType::DECIMAL64:
        // A decimal has the default form alone; a mode that asks for any other form is refused
        // before the text is looked at.
        if (FormattingMode::form(mode) != FormattingMode::DEFAULT) {
            return -1;
        }
        return parseScalar<Decimal_Type64>(view, text, length, mode);
    case ElemType::STRING: {
        if (FormattingMode::form(mode) == FormattingMode::DEC) {
            return -1;
        }
        // The parser fills a std::string while the aggregate stores a ValueString, so the content
        // is copied over with its length once it has parsed.
        std::string value;
        if (XmlTextParser::parse(&value, text, length, mode) != 0) {
            return -1;
        }
        storageOf<selfdesc::ValueString>(view).assign(value.data(), value.size());
        return 0;
    }
    default:
        return -1;
    }
}

int parseByteVector(const AggregateRaw& view, const char* text, std::size_t length, int mode)
{
    std::vector<char> bytes;
    if (XmlTextParser::parse(&bytes, text, length, mode) != 0) {
        return -1;
    }
    // The target is touched only after the whole text has parsed, so a refused text keeps the old
    // bytes.
    selfdesc::CharArray& target = storageOf<selfdesc::CharArray>(view);
    target.clear();
    target.reserve(bytes.size());
    for (const char byte : bytes) {
        target.push_back(byte);
    }
    return 0;
}

int parseEnumeration(const AggregateRaw& view, const char* text, std::size_t length, int mode)
{
    // The form decides how the text is read: as an enumerator name for the default and text forms,
    // as a number for the decimal form. Other forms are refused.
    const int form = FormattingMode::form(mode);
    if (form == FormattingMode::DEFAULT || form == FormattingMode::TEXT) {
        // setEnumeratorName takes an int length, so a longer text has to be refused before the
        // cast could change its size.
        if (length > std::size_t(std::numeric_limits<int>::max())) {
            return -1;
        }
        return view.setEnumeratorName(text, int(length)) == 0 ? 0 : -1;
    }
    if (form == FormattingMode::DEC) {
        std::int64_t id = 0;
        // The bounds passed here are those of int, which makes the cast below lossless: 2147483648
        // is refused rather than wrapped to a negative id.
        if (XmlTextParser::parseCInteger(&id, text, length, std::numeric_limits<int>::min(),
                                         std::numeric_limits<int>::max()) != 0) {
            return -1;
        }
        return view.setEnumeratorId(int(id)) == 0 ? 0 : -1;
    }
    return -1;
}

// Appends one item parsed in default mode from `text`; on failure the item
// is removed again.
int appendListItem(const AggregateRaw& array, const char* text, std::size_t length)
{
    // The old length is also the index of the new item. With 3 items the array grows to 4, the
    // item at index 3 is parsed, and a failure shrinks the array to 3 again.
    const int n = array.length();
    ErrorAttributes error;
    if (n < 0 || array.resize(&error, n + 1) != 0) {
        return -1;
    }
    // Stepping moves a view, so a copy is moved and `array` still refers to the whole array for
    // the resize on failure.
    AggregateRaw item = array;
    if (item.stepIntoArrayItem(&error, n, false) != 0 ||
        XmlAggregateDecoder::parseText(item, text, length, FormattingMode::DEFAULT) != 0) {
        array.resize(&error, n);
        return -1;
    }
    return 0;
}

// The white-space separated items of a list, read in chunks into an array.
class ListParser {
  public:
    // Keeps a view of the caller's array, not a copy of its items, and empties that array. Text
    // left over from an earlier parse is dropped, so this must come first for each list.
    void beginParse(const AggregateRaw& array)
    {
        d_pending.clear();
        d_array = array;
        ErrorAttributes error;
        d_array.resize(&error, 0);
    }
    int pushCharacters(const char* begin, const char* end)
    {
        // An item is complete only when white space follows it, so it may be split over chunks:
        // "12" and then "3 4" append 123 and leave 4 pending.
        for (const char* p = begin; p != end; ++p) {
            if (isListWhitespace(*p)) {
                // A run of several blanks, or a blank at the start, finds nothing pending and adds
                // no empty item.
                if (!d_pending.empty()) {
                    if (appendListItem(d_array, d_pending.data(), d_pending.size()) != 0) {
                        return -1;
                    }
                    d_pending.clear();
                }
            }
            else {
                d_pending.push_back(*p);
            }
        }
        return 0;
    }
    int endParse()
    {
        // The end of the text also closes an item. In "1 2" the 2 has no white space after it and
        // is appended only here.
        if (!d_pending.empty()) {
            const int rc = appendListItem(d_array, d_pending.data(), d_pending.size());
            d_pending.clear();
            if (rc != 0) {
                return -1;
            }
        }
        d_array = AggregateRaw();
        return 0;
    }

  private:
    std::string d_pending;
    AggregateRaw d_array;
};

// The state of one decode shared by its contexts: the field path the
// current element's name leads to, for the descent through untagged
// members.
struct Walk {
    // Not owned; the decoder is the one passed to XmlAggregateDecoder::decode and outlives the
    // walk.
    Decoder* decoder;
    // Field indexes from the record that holds the element down to the member it fills. They
    // belong to the current element only: a child element read later overwrites them.
    std::vector<int> path;
    std::size_t position = 0;

    void notePath(const RecordDef* record, int index, const char* name)
    {
        path.clear();
        // Entry 0 stands for the step the caller takes itself with `index`, so reading starts at
        // entry 1. For a path of 2, 0, 1 the caller enters field 2 and nextPathIndex gives 0, then
        // 1, then -1.
        position = 1;
        namedSteps = 0;
        // Only a field without a name can hide the named member deeper down. A named field is
        // itself the goal and needs no longer path.
        if (record->field(index).name() == nullptr) {
            record->fieldPathExtended(name, &path);
        }
        if (path.empty()) {
            path.push_back(index);
        }
    }
    // Returns -1 once the path is used up, which tells the untagged descent to look the element up
    // by name instead.
    int nextPathIndex() { return position < path.size() ? path[position++] : -1; }
    // Counts one untagged member of `record` looked up by the element's
    // name once the path is used up; false (reported) when the lookups have
    // gone through more records than the schema holds. Such a lookup finds
    // the same member each time it meets the same record, so that many can
    // only go round a cycle of untagged records without reading anything.
    bool countNamedStep(const RecordDef& record, const char* name)
    {
        // With 3 records in the schema, lookups 1 to 3 pass and the 4th is reported. notePath sets
        // the count back to 0 for each new element.
        if (++namedSteps <= record.schema().numRecords()) {
            return true;
        }
        decoderReport(decoder, k_ERROR, "Element '", name,
                      "' leads round a cycle of untagged members.");
        return false;
    }
    // Counts the lookups by name made for the current element; steps taken from the noted path do
    // not count.
    int namedSteps = 0;
};

// Declared ahead because the descent is recursive: parseObject enters an untagged member, which
// calls parseMemberByIndex, which calls parseObject again for the member found.
int parseObject(Walk* walk, AggregateRaw* view, int mode, const char* name);
int parseMemberByIndex(Walk* walk, AggregateRaw* view, int index, const char* name);

// ---- contexts ----

class SequenceContext : public Decoder_ElementContext {
  public:
    SequenceContext(Walk* walk, const AggregateRaw& view) : d_walk_p(walk), d_view(view) {}

    int startElement(Decoder* decoder) override
    {
        // Looks for the field that takes the element's own text. If several fields carry
        // SIMPLE_CONTENT, the last one wins; if none does, the element may hold only blank text.
        d_simpleContentId.reset();
        const RecordDef* record = d_view.recordDef();
        if (!record) {
            return decoderReport(decoder, k_ERROR, "Unable to prepare sequence context!");
        }
        for (int i = 0; i < record->numFields(); ++i) {
            const AggregateAttributeInfo info = AggregateRaw::attributeInfo(record, i);
            if (info.formattingMode & FormattingMode::SIMPLE_CONTENT) {
                d_simpleContentId = info.id;
            }
        }
        return 0;
    }
    int endElement(Decoder*) override { return 0; }
    int appendText(const char* text, std::size_t length, Decoder* decoder) override;
    int parseAttribute(const char* name, const char* value, std::size_t length,
                       Decoder* decoder) override;
    int parseChildElement(const char* name, Decoder* decoder) override
    {
        const RecordDef* record = d_view.recordDef();
        const int index = record ? record->fieldIndexByName(name, std::strlen(name)) : -1;
        // A skipped element must still be read to its end, so a context for unknown elements
        // consumes it with everything inside it.
        if (decoder->options().skipUnknownElements() && index < 0) {
            decoder->incrementSkippedElementCount();
            Decoder_UnknownElementContext unknown;
            return unknown.startDocument(decoder);
        }
        if (index < 0) {
            return -1;
        }
        // The path has to be noted before the member is entered, because an untagged member reads
        // its next step from the walk.
        d_walk_p->notePath(record, index, name);
        return parseMemberByIndex(d_walk_p, &d_view, index, name);
    }

  private:
    // Not owned; it points to the walk on the stack of decode(), which outlasts the contexts.
    Walk* d_walk_p;
    AggregateRaw d_view;
    // The id of the field, not its index; appendText turns it back into an index when text
    // arrives.
    std::optional<int> d_simpleContentId;
};

// Fills a choice from its child elements. The first child makes the selection; later ones are
// accepted only under the same name, which lets a selected array receive one item per element.
class ChoiceContext : public Decoder_ElementContext {
  public:
    ChoiceContext(Walk* walk, const AggregateRaw& view) : d_walk_p(walk), d_view(view) {}

    int startElement(Decoder*) override
    {
        d_selectionKnown = false;
        return 0;
    }
    int endElement(Decoder* decoder) override
    {
        // An element without any child leaves the choice unselected, which is an error. A skipped
        // unknown child does count as a selection here.
        if (!d_selectionKnown) {
            return decoderReport(decoder, k_ERROR, "No elements selected in choice.");
        }
        return 0;
    }
    int appendText(const char* text, std::size_t length, Decoder* decoder) override
    {
        const std::string_view content = trimmed(text, length);
        if (content.empty()) {
            return 0;
        }
        return decoderReport(decoder, k_ERROR, "Invalid characters \"", content,
                             "\" when parsing choice.");
    }
    int parseAttribute(const char*, const char*, std::size_t, Decoder*) override { return 0; }
    int parseChildElement(const char* name, Decoder* decoder) override
    {
        // After a first <a>, another <a> passes and a <b> is refused. If making the first
        // selection failed, d_repeatable is still false and any further child is refused.
        if (d_selectionKnown && (!d_repeatable || d_selectionName != name)) {
            return decoderReport(decoder, k_ERROR, "Only one selection is permitted inside choice.");
        }
        // The old state is kept because the flag is set before the selection is attempted; the
        // test further down needs to know whether this is the first child.
        const bool wasKnown = d_selectionKnown;
        d_selectionKnown = true;
        const int length = int(std::strlen(name));
        if (decoder->options().skipUnknownElements() && !d_view.hasSelectionNamed(name, length)) {
            decoder->incrementSkippedElementCount();
            // The skipped name takes the place of the selection, so only elements of that same
            // name may follow, and they are skipped in turn.
            d_repeatable = true;
            d_selectionName = name;
            Decoder_UnknownElementContext unknown;
            return unknown.startDocument(decoder);
        }
        // A repeated element keeps the selection made by the first, so its content goes to the
        // member already chosen.
        if (!wasKnown) {
            if (d_view.makeSelectionNamed(name, length) != 0) {
                return decoderReport(decoder, k_ERROR, "Unable to make selection: \"", name,
                                     "\".");
            }
            d_repeatable = true;
            d_selectionName = name;
        }
        // The member is taken by the selector index and not by the element's name, since the name
        // may belong to something inside an untagged selection.
        const int selected = d_view.selectorIndex();
        if (selected < 0) {
            return -1;
        }
        if (const RecordDef* record = d_view.recordDef()) {
            d_walk_p->notePath(record, selected, name);
        }
        return parseMemberByIndex(d_walk_p, &d_view, selected, name);
    }

  private:
    Walk* d_walk_p;
    AggregateRaw d_view;
    std::string d_selectionName;
    bool d_selectionKnown = false;
    bool d_repeatable = false;
};

// The base of the contexts of a simple type: attributes are ignored, a
// child element is an error, and text that does not parse by the mode is
// reported.
class SimpleTypeContext : public Decoder_ElementContext {
  public:
    SimpleTypeContext(const AggregateRaw& view, int mode) : d_view(view), d_mode(mode) {}

    int parseAttribute(const char*, const char*, std::size_t, Decoder*) override { return 0; }
    int parseChildElement(const char* name, Decoder* decoder) override
    {
        return decoderReport(decoder, k_ERROR, "Attempted to create sub context for \"", name,
                             "\" inside simple type", "\".");
    }

  protected:
    // Shared by the derived contexts, which differ in when they call it and in whether they trim
    // the text first.
    int parse(std::string_view text, Decoder* decoder) const
    {
        if (XmlAggregateDecoder::parseText(d_view, text.data(), text.size(), d_mode) != 0) {
            return decoderReport(decoder, k_ERROR, "Unable to parse \"", text,
                                 "\" when parsing list or binary type", "\".\n");
        }
        return 0;
    }

  private:
    AggregateRaw d_view;
    int d_mode;
};

// A scalar or an enumeration: each text chunk, trimmed, parsed by the mode.
class SimpleContext : public SimpleTypeContext {
  public:
    using SimpleTypeContext::SimpleTypeContext;

    int startElement(Decoder*) override { return 0; }
    // Nothing is parsed at the end, so an element for which no text arrives keeps the value it
    // had.
    int endElement(Decoder*) override { return 0; }
    int appendText(const char* text, std::size_t length, Decoder* decoder) override
    {
        return parse(trimmed(text, length), decoder);
    }
};

// A string or a byte vector: the whole text of the element, untrimmed,
// parsed by the mode once the element ends.
class WholeTextContext : public SimpleTypeContext {
  public:
    using SimpleTypeContext::SimpleTypeContext;

    int startElement(Decoder*) override
    {
        d_text.clear();
        return 0;
    }
    // Parsing waits for the end because the text may arrive in pieces cut at any point. It also
    // runs for an element without text, which is then parsed as an empty text.
    int endElement(Decoder* decoder) override { return parse(d_text, decoder); }
    int appendText(const char* text, std::size_t length, Decoder*) override
    {
        // White space is kept, as it is part of a string's value.
        d_text.append(text, length);
        return 0;
    }

  private:
    std::string d_text;
};

// An array whose element text is a list of items.
class ListContext : public Decoder_ElementContext {
  public:
    // No mode is taken, because the items of a list are parsed in default mode.
    explicit ListContext(const AggregateRaw& view) : d_view(view) {}

    int startElement(Decoder*) override
    {
        // Empties the array, so items it held before the element are replaced and not added to.
        d_parser.beginParse(d_view);
        return 0;
    }
    int endElement(Decoder* decoder) override
    {
        // The last item is usually appended here, so a bad last item is reported at the end tag
        // and not with its text.
        if (d_parser.endParse() != 0) {
            return decoderReport(decoder, k_ERROR, "Unable to end parsing list or binary type",
                                 "\".");
        }
        return 0;
    }
    int appendText(const char* text, std::size_t length, Decoder* decoder) override
    {
        if (d_parser.pushCharacters(text, text + length) != 0) {
            return decoderReport(decoder, k_ERROR, "Unable to push \"",
                                 std::string_view(text, length),
                                 "\" when parsing list or binary type", "\".");
        }
        return 0;
    }
    int parseAttribute(const char*, const char*, std::size_t, Decoder*) override { return 0; }
    int parseChildElement(const char* name, Decoder* decoder) override
    {
        return decoderReport(decoder, k_ERROR, "Unexpected sub-element \"", name,
                             "\" when parsing list or binary type", "\".");
    }

  private:
    AggregateRaw d_view;
    ListParser d_parser;
};

void makeArrayPresent(const AggregateRaw& view)
{
    // Only an array that has a present flag and is null gets a default value; one that already
    // holds items keeps them, which parseArrayItem relies on to add to them.
    if (view.makePresentFlag() && view.isNull()) {
        view.makeDefaultValue();
    }
}

// Runs through `run` the context that fills `view` from one element by its
// category: a byte vector or a string from the whole text, another array
// as a list, a choice, a sequence, or a scalar or an enumeration from its
// trimmed text.
template <class RUN>
int runContext(Walk* walk, AggregateRaw* view, int mode, const RUN& run)
{
    // The contexts are locals of this function, so `run` must finish with the element before it
    // returns and must not keep the pointer.
    switch (view->typeCategory()) {
    case k_ARRAY: {
        if (view->dataType() == ElemType::CHAR_ARRAY) {
            // The member is made non-null before the context runs, because the parsed bytes are
            // written straight into its storage.
            view->elemRef().makeNonNull();
            WholeTextContext context(*view, mode);
            return run(&context);
        }
        makeArrayPresent(*view);
        ListContext context(*view);
        return run(&context);
    }
    case k_CHOICE: {
        ChoiceContext context(walk, *view);
        return run(&context);
    }
    case k_SEQUENCE: {
        SequenceContext context(walk, *view);
        return run(&context);
    }
    case k_ENUMERATION: {
        SimpleContext context(*view, mode);
        return run(&context);
    }
    default: {
        // A view of type VOID has no value to fill, so it is refused before it is made non-null.
        if (view->dataType() == ElemType::VOID) {
            return -1;
        }
        view->elemRef().makeNonNull();
        if (view->dataType() == ElemType::STRING) {
            WholeTextContext context(*view, mode);
            return run(&context);
        }
        SimpleContext context(*view, mode);
        return run(&context);
    }
    }
}

// Runs the context that the root element (and a nillable member) gets:
// arrays other than byte vectors always as a list.
int parseAsRoot(Walk* walk, AggregateRaw* view, int mode, Decoder_NillableContext** nillable,
                bool* wasNil)
{
    return runContext(walk, view, mode, [&](Decoder_ElementContext* context) {
        // `nillable` is used only as a switch: null runs the context directly, anything else wraps
        // it. When it is set, `wasNil` must point to a bool.
        if (!nillable) {
            return context->startDocument(walk->decoder);
        }
        // The wrapper stands between the decoder and the context and is asked for its nil state
        // after the element has been read, while both objects still exist.
        Decoder_NillableContext wrapper(context);
        const int rc = wrapper.startDocument(walk->decoder);
        *wasNil = wrapper.isPending();
        return rc;
    });
}

// A nullable member or a nillable item.
int parseNullable(Walk* walk, AggregateRaw* view, int mode, const char* name)
{
    // A null member has to hold a value before its content can be parsed into it.
    if (view->isNull()) {
        view->makeDefaultValue();
    }
    if (!(mode & FormattingMode::NILLABLE)) {
        return parseObject(walk, view, mode, name);
    }
    Decoder_NillableContext* marker = nullptr;
    bool wasNil = false;
    const int rc = parseAsRoot(walk, view, mode, &marker, &wasNil);
    // The default value made above is taken back when the element turns out to be nil, so the
    // member ends up null and not merely default.
    if (wasNil) {
        view->makeNull();
    }
    return rc != 0 ? -1 : 0;
}

// One more item of an array that is not a list: each element of the
// array's name adds one.
int parseArrayItem(Walk* walk, AggregateRaw* view, int mode, const char* name)
{
    // The array must be present before its length is read and changed.
    makeArrayPresent(*view);
    // For the third element of the name the length is 2, so the array grows to 3 and the item at
    // index 2 is filled.
    const int n = view->length();
    ErrorAttributes error;
    if (n < 0 || view->resize(&error, n + 1) != 0) {
        return -1;
    }
    AggregateRaw item = *view;
    if (item.stepIntoArrayItem(&error, n, false) != 0) {
        return -1;
    }
    // Whether items may be nil is read from the field definition of the array; a view without one
    // counts as not nillable.
    const bool nillable =
        view->fieldDef() && (view->fieldDef()->formattingMode() & FormattingMode::NILLABLE);
    return nillable ? parseNullable(walk, &item, mode, name)
                    : parseObject(walk, &item, mode, name);
}

// An untagged choice: the element's name (or the noted path) makes the
// selection, whose member the element fills.
int parseUntaggedChoice(Walk* walk, AggregateRaw* view, const char* name)
{
    Decoder* decoder = walk->decoder;
    const int length = int(std::strlen(name));
    // This test comes before a path step is taken, so an unknown name is skipped without changing
    // the selection.
    if (decoder->options().skipUnknownElements() && !view->hasSelectionNamed(name, length)) {
        decoder->incrementSkippedElementCount();
        Decoder_UnknownElementContext unknown;
        return unknown.startDocument(decoder);
    }
    // A noted path selects by index. Without one the name selects, and the step is counted so that
    // a cycle of untagged records comes to an end.
    const int pathIndex = walk->nextPathIndex();
    int rc = 0;
    if (pathIndex >= 0) {
        AggregateRaw selection;
        ErrorAttributes error;
        rc = view->makeSelectionByIndex(&selection, &error, pathIndex);
    }
    else {
        if (view->recordDef() && !walk->countNamedStep(*view->recordDef(), name)) {
            return -1;
        }
        rc = view->makeSelectionNamed(name, length);
    }
    if (rc != 0) {
        return decoderReport(decoder, k_ERROR, "Unable to make selection: \"", name, "\".");
    }
    // Both ways of selecting meet here: the member is entered through the selector index,
    // whichever way set it.
    const int selected = view->selectorIndex();
    if (selected < 0) {
        return -1;
    }
    return parseMemberByIndex(walk, view, selected, name);
}

// An untagged sequence: the element fills the field its name (or the noted
// path) leads to.
int parseUntaggedSequence(Walk* walk, AggregateRaw* view, const char* name)
{
    Decoder* decoder = walk->decoder;
    const RecordDef* record = view->recordDef();
    int index = walk->nextPathIndex();
    // The path goes first, since it was worked out for this element as a whole; the name is looked
    // up in this record only when the path has no step left.
    if (index < 0 && record) {
        if (!walk->countNamedStep(*record, name)) {
            return -1;
        }
        index = record->fieldIndexByName(name, std::strlen(name));
    }
    if (decoder->options().skipUnknownElements() && (!record || index < 0)) {
        decoder->incrementSkippedElementCount();
        Decoder_UnknownElementContext unknown;
        return unknown.startDocument(decoder);
    }
    // The index may come from the path and not from a lookup in this record, so it is checked
    // against the number of fields.
    if (!record || index < 0 || index >= record->numFields()) {
        return -1;
    }
    return parseMemberByIndex(walk, view, index, name);
}

int parseObject(Walk* walk, AggregateRaw* view, int mode, const char* name)
{
    const int category = view->typeCategory();
    // Arrays are handled before the UNTAGGED flag. An untagged array of choices first gets a new
    // item; unless it is nillable, that item comes back here with the same mode and is entered as
    // an untagged choice.
    if (category == k_ARRAY && view->dataType() != ElemType::CHAR_ARRAY &&
        !(mode & FormattingMode::LIST)) {
        return parseArrayItem(walk, view, mode, name);
    }
    // Only choices and sequences can be passed through without a tag of their own; other
    // categories fall through and read the element as their value.
    if (mode & FormattingMode::UNTAGGED) {
        if (category == k_CHOICE) {
            return parseUntaggedChoice(walk, view, name);
        }
        if (category == k_SEQUENCE) {
            return parseUntaggedSequence(walk, view, name);
        }
    }
    Decoder* decoder = walk->decoder;
    return runContext(walk, view, mode, [decoder](Decoder_ElementContext* context) {
        return context->startDocument(decoder);
    });
}

int parseMemberByIndex(Walk* walk, AggregateRaw* view, int index, const char* name)
{
    // The member brings its own formatting mode and nullability, and these steer the rest of the
    // descent, not the mode of the enclosing object.
    AggregateRaw field;
    AggregateAttributeInfo info;
    if (view->memberByIndex(&field, &info, index) != 0) {
        return -1;
    }
    return info.nullable ? parseNullable(walk, &field, info.formattingMode, name)
                         : parseObject(walk, &field, info.formattingMode, name);
}

int SequenceContext::appendText(const char* text, std::size_t length, Decoder* decoder)
{
    // Without a simple content field, the blanks and line breaks between child elements are
    // accepted and other text is an error.
    if (!d_simpleContentId) {
        const std::string_view content = trimmed(text, length);
        if (content.empty()) {
            return 0;
        }
        return decoderReport(decoder, k_ERROR, "Unexpected characters: \"", content, "\".");
    }
    const RecordDef* record = d_view.recordDef();
    const int index = record ? record->fieldIndexById(*d_simpleContentId) : -1;
    AggregateRaw field;
    AggregateAttributeInfo info;
    if (index < 0 || d_view.memberByIndex(&field, &info, index) != 0) {
        return -1;
    }
    // Trimmed for each type of field, so a string loses its outer blanks here, while a string with
    // an element of its own keeps them.
    const std::string_view content = trimmed(text, length);
    if (info.nullable ||
        XmlAggregateDecoder::parseText(field, content.data(), content.size(),
                                       info.formattingMode) != 0) {
        return decoderReport(decoder, k_ERROR, "Unable to parse \"", content,
                             "\" within simple content", "\".");
    }
    return 0;
}

int SequenceContext::parseAttribute(const char* name, const char* value, std::size_t length,
                                    Decoder* decoder)
{
    const RecordDef* record = d_view.recordDef();
    const int index = record ? record->fieldIndexByName(name, std::strlen(name)) : -1;
    AggregateRaw field;
    AggregateAttributeInfo info;
    // An attribute that names no field is ignored and does not end the decode.
    if (index < 0 || d_view.memberByIndex(&field, &info, index) != 0) {
        return 0;
    }
    // The missing flag brings a warning and nothing more; the value is still parsed into the field
    // below.
    if (!(info.formattingMode & FormattingMode::IS_ATTRIBUTE)) {
        decoderReport(decoder, XmlErrorInfo::e_WARNING, "Object '", name, "' is ",
                      "being parsed as an attribute, ", "but it does not have the ",
                      "'IS_ATTRIBUTE' flag set.");
    }
    // As with child elements, a null field needs a value before text can be stored in it.
    if (info.nullable && field.isNull()) {
        field.makeDefaultValue();
    }
    if (XmlAggregateDecoder::parseText(field, value, length, info.formattingMode) != 0) {
        return decoderReport(decoder, k_ERROR, "Unable to parse \"",
                             std::string_view(value, length), "\" (for '", name, "' attribute)",
                             "\".\n");
    }
    return 0;
}

}  // namespace
}  // namespace xmlaggregatedecodercpp

using namespace xmlaggregatedecodercpp;

int XmlAggregateDecoder::parseText(const AggregateRaw& view, const char* text, std::size_t length,
                                   int formattingMode)
{
    // LIST is a flag of its own beside the form, so the two are tested separately: a list flag is
    // required for arrays other than byte vectors and refused for enumerations and scalars.
    const bool isList = (formattingMode & FormattingMode::LIST) != 0;
    const int form = FormattingMode::form(formattingMode);
    switch (view.typeCategory()) {
    case k_ARRAY: {
        if (view.dataType() == ElemType::CHAR_ARRAY) {
            // Done before parsing, so the member is non-null afterwards even if the text is
            // refused.
            view.elemRef().makeNonNull();
            return parseByteVector(view, text, length, formattingMode);
        }
        makeArrayPresent(view);
        if (!isList) {
            return -1;
        }
        // The whole text is at hand here, so one push and endParse cover it: for "1 2" the push
        // appends 1 and endParse appends 2.
        ListParser parser;
        parser.beginParse(view);
        if (parser.pushCharacters(text, text + length) != 0) {
            return -1;
        }
        return parser.endParse();
    }
    case k_ENUMERATION:
        // The comparison relies on the numeric order of the form constants: forms above TEXT are
        // refused here.
        if (isList || form > FormattingMode::TEXT) {
            return -1;
        }
        return parseEnumeration(view, text, length, formattingMode);
    // Sequences and choices have no text form, so a list of them fails at its first item.
    case k_SEQUENCE:
    case k_CHOICE:
        return -1;
    default:
        if (view.dataType() == ElemType::VOID) {
            return -1;
        }
        view.elemRef().makeNonNull();
        if (isList || form > FormattingMode::TEXT) {
            return -1;
        }
        return parseScalarText(view, text, length, formattingMode);
    }
}

int XmlAggregateDecoder::decode(Decoder* decoder, std::streambuf* streamBuf,
                                AggregateRaw* aggregate, const char* documentName)
{
    // If the stream cannot be opened, the aggregate is left untouched.
    if (decoder->openStream(streamBuf, documentName) != 0) {
        return decoder->errorCount();
    }
    // Clears what the aggregate held before, so that old values or array items do not mix with the
    // decoded ones.
    aggregate->resetToDefault();
    Walk walk{decoder, {}, 0};
    (void)parseAsRoot(&walk, aggregate, decoder->options().formattingMode(), nullptr, nullptr);
    // Read before close(), so the result does not depend on what closing does to the count. 0
    // means that no error was counted.
    const int errors = decoder->errorCount();
    decoder->close();
    return errors;
}

std::istream& XmlAggregateDecoder::decode(Decoder* decoder, std::istream& stream,
                                          AggregateRaw* aggregate, const char* documentName)
{
    // A stream already in a failed state is not read: the error is noted on the decoder, and the
    // aggregate and the stream state stay as they are.
    if (!stream.good()) {
        decoder->noteDecoderError(k_ERROR, "The input stream is invalid. "
                                           "Unable to decode XML object. ");
        return stream;
    }
    if (decode(decoder, stream.rdbuf(), aggregate, documentName) != 0) {
        // Decoding errors show up as failbit, so the caller can test the stream; a stream without
        // a buffer gets badbit as well. setstate throws if the stream has exceptions enabled for
        // these bits.
        stream.setstate(stream.rdbuf() ? std::ios_base::failbit
                                       : std::ios_base::failbit | std::ios_base::badbit);
    }
    return stream;
}

}  // namespace qvlink::foundation
