#ifndef FOUNDATION_CODEC_XML_XMLDECODER_H
#define FOUNDATION_CODEC_XML_XMLDECODER_H

// `Decoder` reads one XML document from a `Reader` into a value of any type
// that presents the codec traversal contract. It finds the root element and
// runs one element loop per element: the loop hands the element's
// attributes, text chunks and child elements to the element's context, a
// small object that knows how to fill one value (`Decoder_ElementContext`
// and the contexts below, one generic kind per category), and bounds the
// nesting by the depth budget (MaxDepth; unknown elements being skipped
// count too).
//
// Every failure is recorded as an `XmlErrorInfo` line
//     <document name>:<line>.<column>: <severity>: <message>
// with the reader's position; after the first error every enclosing loop
// adds its own line and stops, so a document yields a short chain from the
// innermost failure outwards. `decode` returns the number of errors (0 on
// success) and copies the collected lines to the error stream (or, with
// only warnings, to the warning stream) when those were given; they also
// stay readable through `loggedMessages`. Namespace declarations never
// reach a context; "xsi:" attributes arrive under their local name (for
// example "nil"). Child elements that match no member are skipped and
// counted (SkipUnknownElements) or fail; unknown attributes are ignored.
// An empty element (`<x/>`) is read exactly as the same element without
// content (`<x></x>`): its context starts and ends, so its member becomes
// empty (an empty list, an empty text) and it counts for the depth.
//
// A decoder and its reader are used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <type_traits>
#include <algorithm>
#include <new>
#include <utility>

#include "foundation/codec/codeccategory.h"
#include "foundation/codec/formattingmode.h"
#include "foundation/codec/memberinfo.h"
#include "foundation/codec/xml/xmldecoderoptions.h"
#include "foundation/codec/xml/xmlerrorinfo.h"
#include "foundation/codec/xml/xmlmemoutstream.h"
#include "foundation/codec/xml/xmlreader.h"
#include "foundation/codec/xml/typesparserutil.h"
#include "foundation/codec/xml/xmltextparser.h"
#include "foundation/memory/allocator.h"
#include "foundation/system/textutil.h"

namespace qvlink::foundation {

class Decoder;

// How one element fills one value. The decoder's element loop calls
// startElement, then parseAttribute for each attribute (namespace
// declarations left out), then appendText for each text, CDATA or white
// space chunk and parseChildElement for each child element (which must
// consume the whole child, normally through `startDocument` of a context
// for it), then endElement. 0 means success, -1 failure.
class Decoder_ElementContext {
  public:
    virtual ~Decoder_ElementContext();
    virtual int startElement(Decoder* decoder) = 0;
    virtual int endElement(Decoder* decoder) = 0;
    virtual int appendText(const char* text, std::size_t length, Decoder* decoder) = 0;
    virtual int parseAttribute(const char* name, const char* value, std::size_t length,
                               Decoder* decoder) = 0;
    virtual int parseChildElement(const char* name, Decoder* decoder) = 0;

    // Runs the decoder's element loop over the element the reader stands
    // on, with this context.
    int startDocument(Decoder* decoder);
};

class Decoder {
  public:
    // The stream in which the messages are collected.
    using MemOutStream = XmlMemOutStream;

    // `options` and `reader` must not be null and must outlive the decoder;
    // the error information and the streams may be null.
    Decoder(const DecoderOptions* options, Reader* reader, XmlErrorInfo* errorInfo = nullptr,
            std::ostream* errorStream = nullptr, std::ostream* warningStream = nullptr,
            Allocator* allocator = nullptr);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Reset, open the reader over the input and find the root element; 0
    // or -1. The document name is "STREAM.xml" when none is given.
    int openStream(std::streambuf* streamBuf, const char* documentName = nullptr);
    int openBuffer(const char* buffer, std::size_t length, const char* documentName = nullptr);

    // Opens the input, resets `*value` and reads the root element into it.
    // Returns the number of errors of the document (0 on success).
    template <class T>
    int decode(std::streambuf* streamBuf, T* value, const char* documentName = nullptr);
    template <class T>
    int decode(const char* buffer, std::size_t length, T* value,
               const char* documentName = nullptr);

    void close();

    // 3 after an error (every error is fatal), else 1 after a warning,
    // else 0.
    int worstSeverity() const;
    std::string_view loggedMessages() const;
    int skippedElementCount() const { return d_skippedElementCount; }
    int errorCount() const { return d_errorCount; }
    int warningCount() const { return d_warningCount; }

    // Records a message with the reader's current line and column and the
    // document name.
    void noteDecoderError(int severity, std::string_view text);

    // The element loop over the element the reader stands on; 0 or -1.
    int parseElement(Decoder_ElementContext* context);

    // For the contexts.
    const DecoderOptions& options() const { return *d_options_p; }
    Reader* reader() const { return d_reader_p; }
    Allocator* allocator() const { return d_allocator_p; }
    const char* documentName() const { return d_documentName.c_str(); }
    bool isFatal() const { return d_fatalError; }
    // While a context's `endElement` runs: whether its element was written
    // as an empty-element tag (`<x/>`) rather than as a start and an end
    // tag.
    bool isEndingEmptyElementTag() const { return d_endingEmptyElementTag; }
    void incrementSkippedElementCount() { ++d_skippedElementCount; }

  private:
    using String = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;

    void reset();
    int findRootElement();
    // Records the reader's report of its last advance, if any; -1 once an
    // error was recorded.
    int checkReader()
    {
        if (!d_reader_p->errorInfo().isNoError()) {
            logError(d_reader_p->errorInfo());
        }
        return d_fatalError ? -1 : 0;
    }
    int logError(const XmlErrorInfo& info);
    template <class T>
    int decodeRoot(T* value);

    const DecoderOptions* d_options_p;
    Reader* d_reader_p;
    XmlErrorInfo* d_errorInfo_p;
    Allocator* d_allocator_p;
    CodecMessageLog d_log;
    std::ostream* d_errorStream_p;
    std::ostream* d_warningStream_p;
    String d_documentName;
    // The name of the child element being read, one per nesting level,
    // kept for the messages after the child: reused from element to
    // element (a deque, so that growing it moves no name a context holds).
    std::deque<String, StlAllocator<String>> d_childNames;
    std::size_t d_childNameLevel = 0;
    int d_errorCount = 0;
    int d_warningCount = 0;
    int d_skippedElementCount = 0;
    bool d_fatalError = false;
    bool d_endingEmptyElementTag = false;
    int d_depthBudget = 1;
};

// A scoped reporter: the text streamed into it is recorded with the
// decoder (`noteDecoderError`) when it goes out of scope.
class Decoder_ErrorCollector {
  public:
    explicit Decoder_ErrorCollector(Decoder* decoder, int severity = XmlErrorInfo::e_ERROR);
    ~Decoder_ErrorCollector();
    Decoder_ErrorCollector(const Decoder_ErrorCollector&) = delete;
    Decoder_ErrorCollector& operator=(const Decoder_ErrorCollector&) = delete;

    std::ostream& stream() { return d_stream; }

  private:
    Decoder::MemOutStream d_stream;
    int d_severity;
    Decoder* d_decoder_p;
};

// Records one message built from `parts` with `severity`; returns -1.
template <class... PARTS>
int decoderReport(Decoder* decoder, int severity, const PARTS&... parts)
{
    Decoder_ErrorCollector collector(decoder, severity);
    (collector.stream() << ... << parts);
    return -1;
}

// ---- contexts ----

// Consumes an element that no member matches, with all its descendants.
class Decoder_UnknownElementContext : public Decoder_ElementContext {
  public:
    int startElement(Decoder*) override { return 0; }
    int endElement(Decoder*) override { return 0; }
    int appendText(const char*, std::size_t, Decoder*) override { return 0; }
    int parseAttribute(const char*, const char*, std::size_t, Decoder*) override { return 0; }
    int parseChildElement(const char* name, Decoder* decoder) override;
};

// Wraps the context of an optional NILLABLE member: until something other
// than xsi:nil="true" arrives, the inner context is not started and the
// member stays "nil" (`isPending`).
class Decoder_NillableContext : public Decoder_ElementContext {
  public:
    explicit Decoder_NillableContext(Decoder_ElementContext* inner)
    : d_inner_p(inner)
    {
    }
    int startElement(Decoder* decoder) override;
    int endElement(Decoder* decoder) override;
    int appendText(const char* text, std::size_t length, Decoder* decoder) override;
    int parseAttribute(const char* name, const char* value, std::size_t length,
                       Decoder* decoder) override;
    int parseChildElement(const char* name, Decoder* decoder) override;

    bool isPending() const { return d_pending; }

  private:
    int startInner(Decoder* decoder);

    Decoder_ElementContext* d_inner_p;
    bool d_pending = true;
};

// A string or byte vector taken as the element's text, unchanged.
template <class TARGET>
class Decoder_UTF8Context : public Decoder_ElementContext {
  public:
    Decoder_UTF8Context(TARGET* target, int, Allocator*)
    : d_target_p(target)
    {
    }
    int startElement(Decoder*) override
    {
        d_target_p->clear();
        return 0;
    }
    int endElement(Decoder*) override { return 0; }
    int appendText(const char* text, std::size_t length, Decoder*) override
    {
        d_target_p->insert(d_target_p->end(), text, text + length);
        return 0;
    }
    int parseAttribute(const char*, const char*, std::size_t, Decoder*) override { return 0; }
    int parseChildElement(const char* name, Decoder* decoder) override
    {
        return decoderReport(decoder, XmlErrorInfo::e_ERROR,
                             "Attempted to create sub context for \"", name,
                             "\" inside UTF8 type.");
    }

  private:
    TARGET* d_target_p;
};

// A value whose text is fed in chunks to a streaming parser (base64,
// hexadecimal or list). `definitionRules` reaches a list parser: the
// service-definition rules of its list (see `XmlListParser`).
template <class TARGET, class PARSER>
class Decoder_PushParserContext : public Decoder_ElementContext {
  public:
    Decoder_PushParserContext(TARGET* target, int formattingMode, Allocator* allocator,
                              bool definitionRules = false)
    : d_target_p(target)
    , d_parser(makeParser(formattingMode, allocator, definitionRules))
    {
    }
    int startElement(Decoder* decoder) override
    {
        if (d_parser.beginParse(d_target_p) != 0) {
            return decoderReport(decoder, XmlErrorInfo::e_ERROR,
                                 "Unable to begin parsing list or binary type", "\".");
        }
        return 0;
    }
    int endElement(Decoder* decoder) override
    {
        if (d_parser.endParse() != 0) {
            return decoderReport(decoder, XmlErrorInfo::e_ERROR,
                                 "Unable to end parsing list or binary type", "\".");
        }
        return 0;
    }
    int appendText(const char* text, std::size_t length, Decoder* decoder) override
    {
        if (d_parser.pushCharacters(text, text + length) != 0) {
            return decoderReport(decoder, XmlErrorInfo::e_ERROR, "Unable to push \"",
                                 std::string_view(text, length),
                                 "\" when parsing list or binary type", "\".");
        }
        return 0;
    }
    int parseAttribute(const char*, const char*, std::size_t, Decoder*) override { return 0; }
    int parseChildElement(const char* name, Decoder* decoder) override
    {
        return decoderReport(decoder, XmlErrorInfo::e_ERROR, "Unexpected sub-element \"", name,
                             "\" when parsing list or binary type", "\".");
    }

  private:
    static PARSER makeParser(int formattingMode, Allocator* allocator, bool definitionRules)
    {
        if constexpr (std::is_constructible_v<PARSER, int, Allocator*, bool>) {
            return PARSER(formattingMode, allocator, definitionRules);
        }
        else if constexpr (std::is_constructible_v<PARSER, int, Allocator*>) {
            (void)definitionRules;
            return PARSER(formattingMode, allocator);
        }
        else {
            (void)formattingMode;
            (void)allocator;
            (void)definitionRules;
            return PARSER();
        }
    }

    TARGET* d_target_p;
    PARSER d_parser;
};

// A simple value (numbers, bool, char, dates, enumerations): each text
// chunk, trimmed, is parsed on its own.
template <class T>
class Decoder_SimpleContext : public Decoder_ElementContext {
  public:
    Decoder_SimpleContext(T* value, int formattingMode, Allocator*)
    : d_value_p(value)
    , d_formattingMode(formattingMode)
    {
    }
    // An unsigned number then takes digits only: no sign at all.
    void setDigitsOnly() { d_digitsOnly = true; }
    int startElement(Decoder*) override { return 0; }
    int endElement(Decoder*) override { return 0; }
    int appendText(const char* text, std::size_t length, Decoder* decoder) override
    {
        const char* begin = text;
        const char* end = text + length;
        skipLeadingTrailing(&begin, &end);
        if ((d_digitsOnly && begin != end && *begin == '-') ||
            XmlTextParser::parse(d_value_p, begin, static_cast<std::size_t>(end - begin),
                                 d_formattingMode) != 0) {
            return decoderReport(decoder, XmlErrorInfo::e_ERROR, "Unable to parse \"",
                                 std::string_view(begin, static_cast<std::size_t>(end - begin)),
                                 "\" when parsing list or binary type", "\".\n");
        }
        return 0;
    }
    int parseAttribute(const char*, const char*, std::size_t, Decoder*) override { return 0; }
    int parseChildElement(const char* name, Decoder* decoder) override
    {
        return decoderReport(decoder, XmlErrorInfo::e_ERROR,
                             "Attempted to create sub context for \"", name,
                             "\" inside simple type", "\".");
    }

  private:
    T* d_value_p;
    int d_formattingMode;
    bool d_digitsOnly = false;
};

// Storage for one inner context chosen at run time among `TYPES`.
template <class... TYPES>
class Decoder_InnerContext {
  public:
    Decoder_InnerContext() = default;
    Decoder_InnerContext(const Decoder_InnerContext&) = delete;
    Decoder_InnerContext& operator=(const Decoder_InnerContext&) = delete;
    ~Decoder_InnerContext()
    {
        if (d_context_p) {
            d_context_p->~Decoder_ElementContext();
        }
    }

    template <class T, class... ARGS>
    Decoder_ElementContext* emplace(ARGS&&... args)
    {
        static_assert(sizeof(T) <= sizeof(d_storage) && alignof(T) <= k_ALIGN);
        d_context_p = ::new (static_cast<void*>(d_storage)) T(std::forward<ARGS>(args)...);
        return d_context_p;
    }

    // Null until a context was made.
    Decoder_ElementContext* get() const { return d_context_p; }

  private:
    static constexpr std::size_t k_SIZE = std::max({sizeof(TYPES)...});
    static constexpr std::size_t k_ALIGN = std::max({alignof(TYPES)...});
    alignas(k_ALIGN) unsigned char d_storage[k_SIZE];
    Decoder_ElementContext* d_context_p = nullptr;
};

// A value with several text forms, one context for each (`TYPES`): the
// constructor of the derived context picks one by the formatting mode, and
// every call goes to it. Without one (a mode that has no text form for the
// value) the element fails at its start.
template <class... TYPES>
class Decoder_TextFormContext : public Decoder_ElementContext {
  public:
    int startElement(Decoder* decoder) override
    {
        if (!d_inner.get()) {
            return decoderReport(decoder, XmlErrorInfo::e_ERROR, "No text form of a ", d_kind_p,
                                 " for the formatting mode ", d_formattingMode, ".");
        }
        return d_inner.get()->startElement(decoder);
    }
    int endElement(Decoder* decoder) override
    {
        return d_inner.get() ? d_inner.get()->endElement(decoder) : -1;
    }
    int appendText(const char* text, std::size_t length, Decoder* decoder) override
    {
        return d_inner.get() ? d_inner.get()->appendText(text, length, decoder) : -1;
    }
    int parseAttribute(const char* name, const char* value, std::size_t length,
                       Decoder* decoder) override
    {
        return d_inner.get() ? d_inner.get()->parseAttribute(name, value, length, decoder) : -1;
    }
    int parseChildElement(const char* name, Decoder* decoder) override
    {
        return d_inner.get() ? d_inner.get()->parseChildElement(name, decoder) : -1;
    }

  protected:
    // `kind` names the value in the message of a mode without a text form.
    Decoder_TextFormContext(const char* kind, int formattingMode)
    : d_kind_p(kind)
    , d_formattingMode(formattingMode)
    {
    }

    // Makes the context `C` of the chosen form.
    template <class C, class TARGET>
    void choose(TARGET* value, int formattingMode, Allocator* allocator)
    {
        d_inner.template emplace<C>(value, formattingMode, allocator);
    }

  private:
    Decoder_InnerContext<TYPES...> d_inner;
    const char* d_kind_p;
    int d_formattingMode;
};

// A string: text (DEFAULT, TEXT), hexadecimal or base64.
template <class T>
class Decoder_StdStringContext
: public Decoder_TextFormContext<Decoder_UTF8Context<T>,
                                 Decoder_PushParserContext<T, HexParser<T>>,
                                 Decoder_PushParserContext<T, Base64Parser<T>>> {
  public:
    Decoder_StdStringContext(T* value, int formattingMode, Allocator* allocator)
    : Decoder_StdStringContext::Decoder_TextFormContext("string", formattingMode)
    {
        switch (FormattingMode::form(formattingMode)) {
        case FormattingMode::DEFAULT:
        case FormattingMode::TEXT:
            this->template choose<Decoder_UTF8Context<T>>(value, formattingMode, allocator);
            break;
        case FormattingMode::HEX:
            this->template choose<Decoder_PushParserContext<T, HexParser<T>>>(
                value, formattingMode, allocator);
            break;
        case FormattingMode::BASE64:
            this->template choose<Decoder_PushParserContext<T, Base64Parser<T>>>(
                value, formattingMode, allocator);
            break;
        default:
            break;
        }
    }
};

// A byte vector: a list of bytes (LIST), base64 (DEFAULT, BASE64),
// hexadecimal or the bytes of the text (TEXT).
template <class T>
class Decoder_StdVectorCharContext
: public Decoder_TextFormContext<Decoder_UTF8Context<T>,
                                 Decoder_PushParserContext<T, HexParser<T>>,
                                 Decoder_PushParserContext<T, Base64Parser<T>>,
                                 Decoder_PushParserContext<T, XmlListParser<T>>> {
  public:
    Decoder_StdVectorCharContext(T* value, int formattingMode, Allocator* allocator)
    : Decoder_StdVectorCharContext::Decoder_TextFormContext("byte vector", formattingMode)
    {
        if (formattingMode & FormattingMode::LIST) {
            this->template choose<Decoder_PushParserContext<T, XmlListParser<T>>>(
                value, formattingMode, allocator);
            return;
        }
        switch (FormattingMode::form(formattingMode)) {
        case FormattingMode::DEFAULT:
        case FormattingMode::BASE64:
            this->template choose<Decoder_PushParserContext<T, Base64Parser<T>>>(
                value, formattingMode, allocator);
            break;
        case FormattingMode::HEX:
            this->template choose<Decoder_PushParserContext<T, HexParser<T>>>(
                value, formattingMode, allocator);
            break;
        case FormattingMode::TEXT:
            this->template choose<Decoder_UTF8Context<T>>(value, formattingMode, allocator);
            break;
        default:
            break;
        }
    }
};

template <class T>
class Decoder_SequenceContext;
template <class T>
class Decoder_ChoiceContext;
template <class T>
class Decoder_CustomizedContext;

namespace xml_detail {

template <class T>
constexpr bool isString()
{
    if constexpr (SimpleTypeTraits<T>::k_IS_SIMPLE) {
        return SimpleTypeTraits<T>::k_KIND == SimpleKind::e_STRING;
    }
    else {
        return false;
    }
}

// The text of a refused text node as a record or choice of type T quotes
// it: trimmed under the service-definition and the permission rules, as it
// stands otherwise.
template <class T>
std::string_view quotedText(const char* text, std::size_t length)
{
    if constexpr (usesDefinitionCodecRules<T>() || usesPermissionCodecRules<T>()) {
        const char* begin = text;
        const char* end = text + length;
        skipLeadingTrailing(&begin, &end);
        return std::string_view(begin, static_cast<std::size_t>(end - begin));
    }
    else {
        return std::string_view(text, length);
    }
}

// The context type of a value by its category.
template <class T>
auto contextTypeOf()
{
    constexpr CodecCategory category = codecCategoryOf<T>();
    if constexpr (category == CodecCategory::e_SEQUENCE) {
        return static_cast<Decoder_SequenceContext<T>*>(nullptr);
    }
    else if constexpr (category == CodecCategory::e_CHOICE) {
        return static_cast<Decoder_ChoiceContext<T>*>(nullptr);
    }
    else if constexpr (category == CodecCategory::e_CUSTOMIZED) {
        return static_cast<Decoder_CustomizedContext<T>*>(nullptr);
    }
    else if constexpr (isString<T>()) {
        return static_cast<Decoder_StdStringContext<T>*>(nullptr);
    }
    else if constexpr (isBytes<T>()) {
        return static_cast<Decoder_StdVectorCharContext<T>*>(nullptr);
    }
    else {
        return static_cast<Decoder_SimpleContext<T>*>(nullptr);
    }
}

template <class T>
using ContextOf = std::remove_pointer_t<decltype(contextTypeOf<T>())>;

// True for values that one element context fills (everything but arrays
// and nullable values).
template <class T>
inline constexpr bool k_HAS_CONTEXT = codecCategoryOf<T>() != CodecCategory::e_ARRAY &&
                                      codecCategoryOf<T>() != CodecCategory::e_NULLABLE;

inline bool isWhitespaceOnly(const char* text, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i) {
        if (!isWhitespace(text[i])) {
            return false;
        }
    }
    return true;
}

// A copy of `source` on `allocator` when the type takes one.
template <class T>
T copyOn(const T& source, Allocator* allocator)
{
    if constexpr (k_USES_ALLOCATOR<T>) {
        return T(source, allocator);
    }
    else {
        (void)allocator;
        return T(source);
    }
}

}  // namespace xml_detail

// Parses the element the reader stands on into a member's value, by the
// value's category (`Decoder_MemberReader` and the root use it).
// `definitionRules` asks for the service-definition rules of a list.
struct Decoder_ParseUtil {
    template <class T>
    static int parseValue(Decoder* decoder, T* value, int formattingMode,
                          const char* elementName, bool definitionRules = false);

    // Counts the element the reader stands on as skipped and consumes it.
    static int skipUnknownElement(Decoder* decoder);

    // Reads the element `name` into the record's own member of that name
    // (an untagged record member under the service-definition rules). A
    // name that is none of its members is skipped under
    // SkipUnknownElements and fails otherwise.
    template <class T>
    static int parseUntaggedRecord(Decoder* decoder, T* record, const char* name);

    // Reads the element `name` into the choice's selection of that name,
    // made first when `select` is true; an unknown name is skipped under
    // SkipUnknownElements.
    template <class T>
    static int parseSelection(Decoder* decoder, T* choice, const char* name, bool select);

    // An attribute's text into a member's value (no trimming). Under the
    // service-definition rules (`definitionRules`) a list empties its
    // vector first and keeps the items read before a failing one.
    template <class T>
    static int parseAttributeValue(T* value, const char* text, std::size_t length,
                                   int formattingMode, bool definitionRules = false);

    // True when the text of an unsigned 64-bit value carries a sign, which
    // the platform rules refuse (the generic parser accepts "-0").
    template <class T>
    static bool isSignedUnsigned(const char* text, std::size_t length)
    {
        return std::is_same_v<T, std::uint64_t> && length > 0 && text[0] == '-';
    }
};

// Applied to (member, info): parses the element `elementName` into the
// member.
// Under the platform rules (`platformRules`) an optional member that holds
// a value is parsed over, and an unsigned 64-bit member takes digits only.
// Under the service-definition rules (`definitionRules`) a list element
// empties its vector first and its end retries a failed item.
class Decoder_MemberReader {
  public:
    Decoder_MemberReader(Decoder* decoder, const char* elementName, bool platformRules = false,
                         bool definitionRules = false)
    : d_decoder_p(decoder)
    , d_elementName_p(elementName)
    , d_platformRules(platformRules)
    , d_definitionRules(definitionRules)
    {
    }
    template <class T>
    int operator()(T& member, const MemberInfo& info) const
    {
        const int mode = info.d_formattingMode;
        if constexpr (codecCategoryOf<T>() == CodecCategory::e_NULLABLE) {
            if (d_platformRules && !member.isNull() && !(mode & FormattingMode::NILLABLE)) {
                return Decoder_ParseUtil::parseValue(d_decoder_p, &member.value(), mode,
                                                     d_elementName_p, d_definitionRules);
            }
        }
        if constexpr (std::is_same_v<T, std::uint64_t>) {
            if (d_platformRules) {
                Decoder_SimpleContext<T> context(&member, mode, d_decoder_p->allocator());
                context.setDigitsOnly();
                return context.startDocument(d_decoder_p);
            }
        }
        return Decoder_ParseUtil::parseValue(d_decoder_p, &member, mode, d_elementName_p,
                                             d_definitionRules);
    }

  private:
    Decoder* d_decoder_p;
    const char* d_elementName_p;
    bool d_platformRules;
    bool d_definitionRules;
};

// Applied to (member, info): parses an attribute's value into the member;
// a member without IS_ATTRIBUTE is parsed with a warning. Under the
// attribute-list rules (`attributeLists`) a list member takes the text as
// white-space separated items.
class Decoder_AttributeReader {
  public:
    Decoder_AttributeReader(Decoder* decoder, const char* name, const char* value,
                            std::size_t length, bool platformRules = false,
                            bool definitionRules = false, bool attributeLists = false)
    : d_decoder_p(decoder)
    , d_name_p(name)
    , d_value_p(value)
    , d_length(length)
    , d_platformRules(platformRules)
    , d_definitionRules(definitionRules)
    , d_attributeLists(attributeLists)
    {
    }
    template <class T>
    int operator()(T& member, const MemberInfo& info)
    {
        if (!(info.d_formattingMode & FormattingMode::IS_ATTRIBUTE)) {
            decoderReport(d_decoder_p, XmlErrorInfo::e_WARNING, "Object '", d_name_p,
                          "' is being parsed as an attribute, but it does not have the "
                          "'IS_ATTRIBUTE' flag set.");
        }
        if constexpr (codecCategoryOf<T>() == CodecCategory::e_ARRAY) {
            if (d_attributeLists) {
                if (d_length > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
                    TypesParserUtil::parseList(&member, d_value_p, static_cast<int>(d_length),
                                               info.d_formattingMode) != 0) {
                    return fail();
                }
                return 0;
            }
        }
        if ((d_platformRules &&
             Decoder_ParseUtil::isSignedUnsigned<T>(d_value_p, d_length)) ||
            Decoder_ParseUtil::parseAttributeValue(&member, d_value_p, d_length,
                                                   info.d_formattingMode,
                                                   d_definitionRules) != 0) {
            return fail();
        }
        return 0;
    }
    bool failed() const { return d_failed; }

  private:
    int fail()
    {
        decoderReport(d_decoder_p, XmlErrorInfo::e_ERROR, "Unable to parse \"",
                      std::string_view(d_value_p, d_length), "\" (for '", d_name_p,
                      "' attribute)", "\".\n");
        d_failed = true;
        return -1;
    }

    Decoder* d_decoder_p;
    const char* d_name_p;
    const char* d_value_p;
    std::size_t d_length;
    bool d_platformRules;
    bool d_definitionRules;
    bool d_attributeLists;
    bool d_failed = false;
};

// A record: attributes and child elements by member name, text only into
// its SIMPLE_CONTENT member (white space elsewhere is ignored).
template <class T>
class Decoder_SequenceContext : public Decoder_ElementContext {
  public:
    Decoder_SequenceContext(T* object, int, Allocator*)
    : d_object_p(object)
    {
    }
    int startElement(Decoder*) override
    {
        d_simpleContentId.reset();
        // By index: a record without members may have no table at all.
        for (int i = 0; i < T::NUM_MEMBERS; ++i) {
            const MemberInfo& info = T::MEMBER_INFO[i];
            if (info.d_formattingMode & FormattingMode::SIMPLE_CONTENT) {
                d_simpleContentId = info.d_id;
            }
        }
        return 0;
    }
    int endElement(Decoder*) override { return 0; }
    int appendText(const char* text, std::size_t length, Decoder* decoder) override
    {
        if (!d_simpleContentId) {
            if (xml_detail::isWhitespaceOnly(text, length)) {
                return 0;
            }
            return decoderReport(decoder, XmlErrorInfo::e_ERROR, "Unexpected characters: \"",
                                 xml_detail::quotedText<T>(text, length), "\".");
        }
        return d_object_p->visitMember(
            [&](auto& member, const MemberInfo& info) -> int {
                return appendSimpleContent(&member, info.d_formattingMode, text, length,
                                           decoder);
            },
            *d_simpleContentId);
    }
    int parseAttribute(const char* name, const char* value, std::size_t length,
                       Decoder* decoder) override
    {
        const MemberInfo* info = T::findMemberInfo(name, static_cast<int>(std::strlen(name)));
        if (!info) {
            return 0;
        }
        Decoder_AttributeReader reader(decoder, name, value, length,
                                       usesPlatformCodecRules<T>(),
                                       usesDefinitionCodecRules<T>(),
                                       usesAttributeListCodecRules<T>());
        d_object_p->visitMember(reader, info->d_id);
        return reader.failed() ? -1 : 0;
    }
    int parseChildElement(const char* name, Decoder* decoder) override
    {
        const int nameLength = static_cast<int>(std::strlen(name));
        // One lookup: the member found is visited by its id.
        const MemberInfo* info = T::findMemberInfo(name, nameLength);
        if (info) {
            return d_object_p->visitMember(
                Decoder_MemberReader(decoder, name, usesPlatformCodecRules<T>(),
                                     usesDefinitionCodecRules<T>()),
                info->d_id);
        }
        if (!decoder->options().skipUnknownElements()) {
            return d_object_p->visitMember(
                Decoder_MemberReader(decoder, name, usesPlatformCodecRules<T>(),
                                     usesDefinitionCodecRules<T>()),
                name, nameLength);
        }
        return Decoder_ParseUtil::skipUnknownElement(decoder);
    }

  private:
    template <class M>
    static int appendSimpleContent(M* member, int formattingMode, const char* text,
                                   std::size_t length, Decoder* decoder)
    {
        if constexpr (xml_detail::isString<M>()) {
            // A string takes the chunk as it is, replacing earlier text.
            (void)decoder;
            (void)formattingMode;
            member->assign(text, length);
            return 0;
        }
        else {
            const char* begin = text;
            const char* end = text + length;
            skipLeadingTrailing(&begin, &end);
            const std::size_t trimmed = static_cast<std::size_t>(end - begin);
            // Under the platform and the service-definition rules no text
            // fills an optional (which is not given a value), a sequence or
            // a choice, and under the platform rules an unsigned number has
            // no sign.
            constexpr CodecCategory category = codecCategoryOf<M>();
            constexpr bool refused =
                (usesPlatformCodecRules<T>() || usesDefinitionCodecRules<T>()) &&
                (category == CodecCategory::e_NULLABLE || category == CodecCategory::e_SEQUENCE ||
                 category == CodecCategory::e_CHOICE);
            if (refused ||
                (usesPlatformCodecRules<T>() &&
                 Decoder_ParseUtil::isSignedUnsigned<M>(begin, trimmed)) ||
                Decoder_ParseUtil::parseAttributeValue(member, begin, trimmed, formattingMode,
                                                       usesDefinitionCodecRules<T>()) != 0) {
                return decoderReport(decoder, XmlErrorInfo::e_ERROR, "Unable to parse \"",
                                     std::string_view(begin, trimmed), "\" within simple content",
                                     "\".");
            }
            return 0;
        }
    }

    T* d_object_p;
    std::optional<int> d_simpleContentId;
};

// A choice: exactly one kind of child element, whose name selects. An
// element without any content (`<x/>` or `<x></x>`) leaves the choice
// without a selection; content without a selection (white space) fails.
// Under the permission rules only the empty-element tag (`<x/>`) leaves it
// without a selection: `<x></x>` fails as white space does.
template <class T>
class Decoder_ChoiceContext : public Decoder_ElementContext {
  public:
    Decoder_ChoiceContext(T* object, int, Allocator* allocator)
    : d_object_p(object)
    , d_selectedName(allocator)
    {
    }
    int startElement(Decoder*) override
    {
        d_selected = false;
        d_hasName = false;
        d_hasContent = false;
        return 0;
    }
    int endElement(Decoder* decoder) override
    {
        const bool empty = usesPermissionCodecRules<T>() ? decoder->isEndingEmptyElementTag()
                                                         : !d_hasContent;
        if (!d_selected && empty) {
            CodecValueUtil::reset(d_object_p);
            return 0;
        }
        if (!d_selected) {
            return decoderReport(decoder, XmlErrorInfo::e_ERROR,
                                 "No elements selected in choice.");
        }
        return 0;
    }
    int appendText(const char* text, std::size_t length, Decoder* decoder) override
    {
        d_hasContent = true;
        if (xml_detail::isWhitespaceOnly(text, length)) {
            return 0;
        }
        return decoderReport(decoder, XmlErrorInfo::e_ERROR, "Invalid characters \"",
                             xml_detail::quotedText<T>(text, length), "\" when parsing choice.");
    }
    int parseAttribute(const char*, const char*, std::size_t, Decoder*) override { return 0; }
    int parseChildElement(const char* name, Decoder* decoder) override
    {
        if (d_selected && (!d_hasName || d_selectedName != name)) {
            return decoderReport(decoder, XmlErrorInfo::e_ERROR,
                                 "Only one selection is permitted inside choice.");
        }
        const bool first = !d_selected;
        d_selected = true;
        d_selectedName = name;
        d_hasName = true;
        return Decoder_ParseUtil::parseSelection(decoder, d_object_p, name, first);
    }

  private:
    T* d_object_p;
    bool d_selected = false;
    bool d_hasName = false;
    bool d_hasContent = false;
    std::basic_string<char, std::char_traits<char>, StlAllocator<char>> d_selectedName;
};

// A restricted type: its base value is read by the base type's context and
// stored with `fromBaseValue` at the end, which fails when the
// restrictions do.
template <class T>
class Decoder_CustomizedContext : public Decoder_ElementContext {
  public:
    using Base = typename T::BaseType;

    Decoder_CustomizedContext(T* object, int formattingMode, Allocator* allocator)
    : d_object_p(object)
    , d_base(xml_detail::copyOn(object->toBaseValue(), allocator))
    , d_baseContext(&d_base, formattingMode, allocator)
    {
    }
    int startElement(Decoder* decoder) override { return d_baseContext.startElement(decoder); }
    int endElement(Decoder* decoder) override
    {
        if (d_baseContext.endElement(decoder) != 0) {
            return -1;
        }
        return d_object_p->fromBaseValue(d_base) == 0 ? 0 : -1;
    }
    int appendText(const char* text, std::size_t length, Decoder* decoder) override
    {
        return d_baseContext.appendText(text, length, decoder);
    }
    int parseAttribute(const char* name, const char* value, std::size_t length,
                       Decoder* decoder) override
    {
        return d_baseContext.parseAttribute(name, value, length, decoder);
    }
    int parseChildElement(const char* name, Decoder* decoder) override
    {
        return d_baseContext.parseChildElement(name, decoder);
    }

  private:
    T* d_object_p;
    Base d_base;
    xml_detail::ContextOf<Base> d_baseContext;
};

// ---- templates ----

template <class T>
int Decoder_ParseUtil::parseValue(Decoder* decoder, T* value, int formattingMode,
                                  const char* elementName, bool definitionRules)
{
    constexpr CodecCategory category = codecCategoryOf<T>();
    Allocator* allocator = decoder->allocator();
    if constexpr (category == CodecCategory::e_NULLABLE) {
        using Held = typename T::ValueType;
        Held& held = value->makeDefaultValue();
        if constexpr (xml_detail::k_HAS_CONTEXT<Held>) {
            if (formattingMode & FormattingMode::NILLABLE) {
                xml_detail::ContextOf<Held> inner(&held, formattingMode, allocator);
                Decoder_NillableContext nillable(&inner);
                const int rc = nillable.startDocument(decoder);
                if (rc == 0 && nillable.isPending()) {
                    value->reset();
                }
                return rc;
            }
        }
        return parseValue(decoder, &held, formattingMode, elementName, definitionRules);
    }
    else if constexpr (category == CodecCategory::e_ARRAY) {
        if (formattingMode & FormattingMode::LIST) {
            Decoder_PushParserContext<T, XmlListParser<T>> context(value, formattingMode,
                                                                   allocator, definitionRules);
            return context.startDocument(decoder);
        }
        using Item = typename T::value_type;
        if constexpr (std::is_same_v<Item, bool>) {
            bool item = false;
            const int rc = parseValue(decoder, &item, formattingMode, elementName);
            value->push_back(item);
            return rc;
        }
        else {
            return parseValue(decoder, &CodecValueUtil::appendDefault(value), formattingMode,
                              elementName);
        }
    }
    else if constexpr (category == CodecCategory::e_CHOICE) {
        if (!(formattingMode & FormattingMode::UNTAGGED)) {
            Decoder_ChoiceContext<T> context(value, formattingMode, allocator);
            return context.startDocument(decoder);
        }
        // The element's own name is the selection's name.
        return parseSelection(decoder, value, elementName, true);
    }
    else {
        if constexpr (category == CodecCategory::e_SEQUENCE) {
            if (definitionRules && (formattingMode & FormattingMode::UNTAGGED)) {
                return parseUntaggedRecord(decoder, value, elementName);
            }
        }
        if constexpr (xml_detail::isBytes<T>()) {
            const int form = FormattingMode::form(formattingMode);
            if (!(formattingMode & FormattingMode::LIST) &&
                (form == FormattingMode::DEC || !FormattingMode::isValidForm(formattingMode))) {
                // One byte per child element.
                value->push_back(0);
                Decoder_SimpleContext<char> context(&value->back(), formattingMode, allocator);
                return context.startDocument(decoder);
            }
        }
        xml_detail::ContextOf<T> context(value, formattingMode, allocator);
        return context.startDocument(decoder);
    }
}

template <class T>
int Decoder_ParseUtil::parseSelection(Decoder* decoder, T* choice, const char* name, bool select)
{
    const int nameLength = static_cast<int>(std::strlen(name));
    if (decoder->options().skipUnknownElements() && !T::lookupSelectionInfo(name, nameLength)) {
        return skipUnknownElement(decoder);
    }
    if (select && choice->makeSelection(name, nameLength) != 0) {
        return decoderReport(decoder, XmlErrorInfo::e_ERROR, "Unable to make selection: \"", name,
                             "\".");
    }
    return choice->visitSelection(Decoder_MemberReader(
        decoder, name, usesPlatformCodecRules<T>(), usesDefinitionCodecRules<T>()));
}

template <class T>
int Decoder_ParseUtil::parseUntaggedRecord(Decoder* decoder, T* record, const char* name)
{
    const int nameLength = static_cast<int>(std::strlen(name));
    const MemberInfo* info = T::findMemberInfo(name, nameLength);
    if (!info) {
        return decoder->options().skipUnknownElements() ? skipUnknownElement(decoder) : -1;
    }
    return record->visitMember(Decoder_MemberReader(decoder, name, usesPlatformCodecRules<T>(),
                                                    usesDefinitionCodecRules<T>()),
                               info->d_id);
}

template <class T>
int Decoder_ParseUtil::parseAttributeValue(T* value, const char* text, std::size_t length,
                                           int formattingMode, bool definitionRules)
{
    if constexpr (codecCategoryOf<T>() == CodecCategory::e_NULLABLE) {
        return parseAttributeValue(&value->makeDefaultValue(), text, length, formattingMode,
                                   definitionRules);
    }
    else {
        if constexpr (codecCategoryOf<T>() == CodecCategory::e_ARRAY) {
            if (definitionRules && (formattingMode & FormattingMode::LIST)) {
                XmlListParser<T> parser(formattingMode, nullptr, true);
                return parser.beginParse(value) == 0 &&
                               parser.pushCharacters(text, text + length) == 0 &&
                               parser.endParse() == 0
                           ? 0
                           : -1;
            }
        }
        return XmlTextParser::parse(value, text, length, formattingMode);
    }
}

template <class T>
int Decoder::decode(std::streambuf* streamBuf, T* value, const char* documentName)
{
    if (openStream(streamBuf, documentName) != 0) {
        return d_errorCount;
    }
    return decodeRoot(value);
}

template <class T>
int Decoder::decode(const char* buffer, std::size_t length, T* value, const char* documentName)
{
    if (openBuffer(buffer, length, documentName) != 0) {
        return d_errorCount;
    }
    return decodeRoot(value);
}

template <class T>
int Decoder::decodeRoot(T* value)
{
    CodecValueUtil::reset(value);
    Decoder_ParseUtil::parseValue(this, value, d_options_p->formattingMode(),
                                  d_reader_p->nodeLocalName());
    const int errors = d_errorCount;
    const std::string_view text = loggedMessages();
    std::ostream* target = errors > 0 ? d_errorStream_p
                                      : (d_warningCount > 0 ? d_warningStream_p : nullptr);
    if (target && !text.empty()) {
        target->write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    d_reader_p->close();
    return errors;
}

}  // namespace qvlink::foundation

#endif
