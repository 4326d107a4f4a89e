#ifndef FOUNDATION_CODEC_XML_XMLENCODER_H
#define FOUNDATION_CODEC_XML_XMLENCODER_H

// `Encoder` writes one value of any type that presents the codec traversal
// contract as an XML document, through one `XmlFormatter` per document:
//
//  - the declaration (unless OutputXMLHeader is off), then the root element
//    named by the options' Tag or, when that is empty, the type's
//    TYPE_NAME, with "xmlns", "xmlns:xsi" and "xsi:schemaLocation" as the
//    options ask;
//  - a sequence's IS_ATTRIBUTE members become attributes, its
//    SIMPLE_CONTENT member the element's text, its other members child
//    elements named by the member (UNTAGGED ones without tags of their
//    own); a choice writes its selection as an element named by the
//    selection; simple values are printed by `XmlTextPrinter` with the
//    encoder's options; arrays repeat their element, or with LIST become
//    one text; absent optional members are left out unless NILLABLE, which
//    writes an empty element (with xsi:nil="true" when a namespace is set
//    and the xsi alias is on).
//
// A failure stops the document, leaves the output incomplete with the
// stream in its failed state, and makes `encode` return -1. Every failure
// is logged as one line, innermost first:
//     <message>:[ index=<index>] tag=<tag> formattingMode=<mode>
// The lines are copied to the error stream after a failed document (to the
// warning stream after a document with warnings) when those streams were
// given, and stay readable through `loggedMessages` until the next
// document. An encoder is used by one thread at a time and may be reused.

#include <optional>
#include <ostream>
#include <streambuf>
#include <string_view>
#include <type_traits>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/codeccategory.h"
#include "foundation/codec/formattingmode.h"
#include "foundation/codec/memberinfo.h"
#include "foundation/codec/xml/xmlencoderoptions.h"
#include "foundation/codec/xml/xmlformatter.h"
#include "foundation/codec/xml/xmlmemoutstream.h"
#include "foundation/codec/xml/xmltextprinter.h"
#include "foundation/memory/allocator.h"
#include "foundation/system/assert.h"

namespace qvlink::foundation {

class Encoder {
  public:
    enum { e_SUCCESS = 0, e_WARNING = 1, e_ERROR = 2 };

    // The stream in which the failure lines are collected.
    using MemOutStream = XmlMemOutStream;

    // `options` must not be null and must outlive the encoder; the streams
    // may be null.
    explicit Encoder(const EncoderOptions* options, std::ostream* errorStream = nullptr,
                     std::ostream* warningStream = nullptr, Allocator* allocator = nullptr);
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Writes `value` as a document into `streamBuf` with a formatter laid
    // out by the options (PRETTY: their indent level, spaces and wrap
    // column; COMPACT: 0, 0 and -1) and synchronises the stream buffer.
    // Returns 0, or -1 on failure.
    template <class T>
    int encode(std::streambuf* streamBuf, const T& value);

    // Writes `value` as a document through `formatter`; 0 or -1.
    template <class T>
    int encode(XmlFormatter& formatter, const T& value);

    // The lines logged for the last document (empty when none).
    std::string_view loggedMessages() const;

    // Raises the severity to at least e_ERROR and logs one line (format
    // above); returns the new severity.
    int logError(std::string_view message, std::string_view tag, int formattingMode,
                 int index = -1);

    const EncoderOptions& options() const { return *d_options_p; }
    int severity() const { return d_severity; }
    Allocator* allocator() const { return d_allocator_p; }

  private:
    void beginDocument();
    void endDocument();

    const EncoderOptions* d_options_p;
    Allocator* d_allocator_p;
    CodecMessageLog d_log;
    int d_severity = e_SUCCESS;
    std::ostream* d_errorStream_p;
    std::ostream* d_warningStream_p;
};

// The pair through which a document's content is written: every step
// writes through the formatter and reports through the encoder.
class XmlEncoderContext {
  public:
    XmlEncoderContext(XmlFormatter* formatter, Encoder* encoder)
    : d_formatter_p(formatter)
    , d_encoder_p(encoder)
    {
    }

    XmlFormatter& formatter() const { return *d_formatter_p; }
    Encoder& encoder() const { return *d_encoder_p; }

    // The root element's content (its start tag is open): a sequence's
    // attributes and elements, a choice's selection, or a simple value's
    // text. 0 or -1.
    template <class T>
    int encodeRootContent(const T& value);

    // A sequence's attributes, then its text or its child elements.
    template <class T>
    int encodeSequenceContent(const T& value);

    // One member written as an element (or elements, for arrays) named
    // `name`.
    template <class T>
    int encodeElement(const T& value, std::string_view name, int formattingMode);

    // One member written as an attribute of the open start tag; an absent
    // optional member is left out.
    template <class T>
    int encodeAttribute(const T& value, std::string_view name, int formattingMode);

    // One member written as the element's text (the SIMPLE_CONTENT member).
    template <class T>
    void encodeSimpleContent(std::ostream& stream, const T& value, int formattingMode);

  private:
    bool failed() const { return d_formatter_p->isFailed(); }

    XmlFormatter* d_formatter_p;
    Encoder* d_encoder_p;
};

namespace codec_detail {

template <class T>
constexpr std::string_view typeNameOf()
{
    if constexpr (requires { T::TYPE_NAME; }) {
        return std::string_view(T::TYPE_NAME);
    }
    else {
        return std::string_view();
    }
}

}  // namespace codec_detail

// ---- templates ----

template <class T>
int Encoder::encode(std::streambuf* streamBuf, const T& value)
{
    QV_ASSERT_OPT(streamBuf);
    const bool pretty = d_options_p->encodingStyle() == EncodingStyle::PRETTY;
    XmlFormatter formatter(streamBuf, pretty ? d_options_p->initialIndentLevel() : 0,
                           pretty ? d_options_p->spacesPerLevel() : 0,
                           pretty ? d_options_p->wrapColumn() : -1, d_allocator_p);
    const int rc = encode(formatter, value);
    streamBuf->pubsync();
    return rc;
}

template <class T>
int Encoder::encode(XmlFormatter& formatter, const T& value)
{
    beginDocument();
    const EncoderOptions& options = *d_options_p;
    if (options.outputXMLHeader()) {
        formatter.writeDeclaration("UTF-8");
    }
    const std::string_view tag = options.tag().empty()
                                     ? codec_detail::typeNameOf<T>()
                                     : std::string_view(options.tag().data(), options.tag().size());
    int rc = 0;
    if (tag.empty()) {
        // A type without a name of its own needs the Tag option.
        rc = -1;
    }
    else {
        formatter.openTag(tag, 0);
        const std::string_view ns(options.objectNamespace().data(),
                                  options.objectNamespace().size());
        if (!ns.empty()) {
            formatter.writeAttribute("xmlns", ns, FormattingMode::TEXT);
        }
        if (options.outputXSIAlias()) {
            formatter.writeAttribute("xmlns:xsi",
                                     std::string_view("http://www.w3.org/2001/XMLSchema-instance"),
                                     FormattingMode::TEXT);
            if (!ns.empty() && !options.schemaLocation().empty()) {
                EncoderOptions::String location(ns.data(), ns.size(), d_allocator_p);
                location += ' ';
                location += options.schemaLocation();
                formatter.writeAttribute("xsi:schemaLocation",
                                         std::string_view(location.data(), location.size()),
                                         FormattingMode::TEXT);
            }
        }
        if (formatter.isFailed()) {
            rc = -1;
        }
        else {
            XmlEncoderContext context(&formatter, this);
            rc = context.encodeRootContent(value);
        }
    }
    if (rc == 0) {
        formatter.closeTag(tag);
        if (formatter.isFailed()) {
            rc = -1;
        }
    }
    if (rc != 0) {
        logError("Failed to encode", tag, options.formattingMode());
        formatter.rawOutputStream().setstate(std::ios_base::failbit);
        rc = -1;
    }
    endDocument();
    return rc;
}

template <class T>
int XmlEncoderContext::encodeRootContent(const T& value)
{
    constexpr CodecCategory category = codecCategoryOf<T>();
    if constexpr (category == CodecCategory::e_SEQUENCE) {
        return encodeSequenceContent(value);
    }
    else if constexpr (category == CodecCategory::e_CHOICE) {
        if (value.selectionId() == T::NO_SELECTION) {
            d_encoder_p->logError("Undefined selection is not allowed ", "???",
                                  d_encoder_p->options().formattingMode());
            return -1;
        }
        return value.readSelection([this](const auto& selection, const SelectionInfo& info) {
            // Through `this->`: a call that depends on the selection's type
            // alone does not show the capture as used.
            return this->encodeElement(selection,
                                       std::string_view(info.d_name_p, info.d_nameLength),
                                       info.d_formattingMode);
        });
    }
    else if constexpr (category == CodecCategory::e_NULLABLE) {
        return value.isNull() ? 0 : encodeRootContent(value.value());
    }
    else {
        std::ostream& stream = d_formatter_p->rawOutputStream();
        XmlTextPrinter::print(stream, value, d_encoder_p->options().formattingMode(),
                              &d_encoder_p->options());
        return stream ? 0 : -1;
    }
}

template <class T>
int XmlEncoderContext::encodeSequenceContent(const T& value)
{
    bool hasChildElements = false;
    std::optional<int> textMemberId;
    int rc = value.readMembers([&](const auto& member, const MemberInfo& info) -> int {
        const std::string_view name(info.d_name_p, info.d_nameLength);
        if (info.d_formattingMode & FormattingMode::SIMPLE_CONTENT) {
            textMemberId = info.d_id;
            return 0;
        }
        if (info.d_formattingMode & FormattingMode::IS_ATTRIBUTE) {
            if (encodeAttribute(member, name, info.d_formattingMode) != 0) {
                d_encoder_p->logError("Failed to encode attribute", name, info.d_formattingMode);
                return -1;
            }
            return 0;
        }
        hasChildElements = true;
        return 0;
    });
    if (rc != 0) {
        return -1;
    }
    if (textMemberId) {
        std::ostream& stream = d_formatter_p->rawOutputStream();
        value.readMember(
            [&](const auto& member, const MemberInfo& info) -> int {
                encodeSimpleContent(stream, member, info.d_formattingMode);
                return 0;
            },
            *textMemberId);
        return stream ? 0 : -1;
    }
    if (hasChildElements) {
        rc = value.readMembers([&](const auto& member, const MemberInfo& info) -> int {
            if (info.d_formattingMode & FormattingMode::IS_ATTRIBUTE) {
                return 0;
            }
            return encodeElement(member, std::string_view(info.d_name_p, info.d_nameLength),
                                 info.d_formattingMode);
        });
        return rc != 0 ? -1 : 0;
    }
    return 0;
}

template <class T>
int XmlEncoderContext::encodeAttribute(const T& value, std::string_view name, int formattingMode)
{
    constexpr CodecCategory category = codecCategoryOf<T>();
    if constexpr (category == CodecCategory::e_NULLABLE) {
        return value.isNull() ? 0 : encodeAttribute(value.value(), name, formattingMode);
    }
    else if constexpr (category == CodecCategory::e_CUSTOMIZED) {
        return encodeAttribute(value.toBaseValue(), name, formattingMode);
    }
    else {
        d_formatter_p->writeAttribute(name, value, formattingMode);
        return failed() ? -1 : 0;
    }
}

template <class T>
void XmlEncoderContext::encodeSimpleContent(std::ostream& stream, const T& value,
                                            int formattingMode)
{
    constexpr CodecCategory category = codecCategoryOf<T>();
    if constexpr (category == CodecCategory::e_NULLABLE) {
        if (!value.isNull()) {
            encodeSimpleContent(stream, value.value(), formattingMode);
        }
    }
    else if constexpr (category == CodecCategory::e_CUSTOMIZED) {
        encodeSimpleContent(stream, value.toBaseValue(), formattingMode);
    }
    else if constexpr (category == CodecCategory::e_SIMPLE ||
                       category == CodecCategory::e_ARRAY) {
        // Arrays print only with LIST, which the printer checks.
        XmlTextPrinter::print(stream, value, formattingMode, &d_encoder_p->options());
    }
    else {
        // Enumerations, sequences and choices cannot be element text.
        (void)value;
        (void)formattingMode;
        XmlTextPrinter::refuse(stream);
    }
}

template <class T>
int XmlEncoderContext::encodeElement(const T& value, std::string_view name, int formattingMode)
{
    constexpr CodecCategory category = codecCategoryOf<T>();
    const bool tagged = !(formattingMode & FormattingMode::UNTAGGED);
    if constexpr (category == CodecCategory::e_NULLABLE) {
        if (!value.isNull()) {
            return encodeElement(value.value(), name, formattingMode);
        }
        if (!(formattingMode & FormattingMode::NILLABLE)) {
            return 0;
        }
        const EncoderOptions& options = d_encoder_p->options();
        d_formatter_p->openTag(name, 0);
        if (!options.objectNamespace().empty() && options.outputXSIAlias()) {
            d_formatter_p->writeAttribute("xsi:nil", std::string_view("true"),
                                          FormattingMode::TEXT);
        }
        d_formatter_p->closeTag(name);
        return failed() ? -1 : 0;
    }
    else if constexpr (category == CodecCategory::e_ARRAY) {
        if (formattingMode & FormattingMode::LIST) {
            d_formatter_p->openTag(name, 0);
            XmlTextPrinter::print(d_formatter_p->rawOutputStream(), value, formattingMode,
                                  &d_encoder_p->options());
            d_formatter_p->closeTag(name);
            if (failed()) {
                d_encoder_p->logError("Error while encoding list for", name, 0);
                return -1;
            }
            return 0;
        }
        int index = 0;
        for (const auto& element : value) {
            // Through a copy for vector<bool>, whose elements are no objects.
            const typename T::value_type& item = element;
            if (encodeElement(item, name, formattingMode) != 0) {
                d_encoder_p->logError("Error while encoding array element", name, formattingMode,
                                      index);
                return -1;
            }
            ++index;
        }
        return 0;
    }
    else {
        if (tagged) {
            d_formatter_p->openTag(name, 0);
        }
        int rc = 0;
        if constexpr (category == CodecCategory::e_SEQUENCE) {
            rc = encodeSequenceContent(value);
        }
        else if constexpr (category == CodecCategory::e_CHOICE) {
            if (value.selectionId() == T::NO_SELECTION) {
                d_encoder_p->logError("Undefined selection is not allowed ", "???",
                                      formattingMode);
                rc = -1;
            }
            else {
                rc = value.readSelection([this](const auto& selection,
                                                const SelectionInfo& info) {
                    return this->encodeElement(selection,
                                               std::string_view(info.d_name_p, info.d_nameLength),
                                               info.d_formattingMode);
                });
            }
        }
        else {
            // Simple values, enumerations and customized values: the text.
            std::ostream& stream = d_formatter_p->rawOutputStream();
            XmlTextPrinter::print(stream, value, formattingMode, &d_encoder_p->options());
            rc = stream ? 0 : -1;
        }
        if (rc != 0) {
            d_encoder_p->logError("Unable to encode value", name, formattingMode);
            return -1;
        }
        if (tagged) {
            d_formatter_p->closeTag(name);
        }
        if (failed()) {
            d_encoder_p->logError("Formatter was invalidated for", name, formattingMode);
            return -1;
        }
        return 0;
    }
}

}  // namespace qvlink::foundation

#endif
