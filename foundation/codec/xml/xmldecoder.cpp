/*
 * Drives a reader through one XML document and hands what it finds to element contexts, collecting
 * messages on the way. Opening an input clears the state of the previous document and advances the
 * reader to the root element; parseElement then runs one loop per element and is entered again
 * when a context's parseChildElement starts another context. The two contexts defined here discard
 * an unknown subtree and hold back an inner context until content arrives. The loops share the
 * fatal flag, which ends them, and the depth budget, which a loop takes from and gives back.
 * Messages reach logError, which raises that flag on an error.
 */
#include "foundation/codec/xml/xmldecoder.h"

#include "foundation/system/assert.h"

namespace qvlink::foundation {

// ---- Decoder_ElementContext ----

Decoder_ElementContext::~Decoder_ElementContext() = default;

int Decoder_ElementContext::startDocument(Decoder* decoder)
{
    return decoder->parseElement(this);
}

// ---- Decoder_ErrorCollector ----

Decoder_ErrorCollector::Decoder_ErrorCollector(Decoder* decoder, int severity)
: d_stream(decoder->allocator())
, d_severity(severity)
, d_decoder_p(decoder)
{
}

Decoder_ErrorCollector::~Decoder_ErrorCollector()
{
    // The position in the message is the reader's at this moment, so a collector has to go out of
    // scope before the reader advances.
    d_decoder_p->noteDecoderError(d_severity, d_stream.text());
}

// ---- Decoder_ParseUtil ----

int Decoder_ParseUtil::skipUnknownElement(Decoder* decoder)
{
    decoder->incrementSkippedElementCount();
    Decoder_UnknownElementContext unknown;
    return unknown.startDocument(decoder);
}

// ---- Decoder_UnknownElementContext ----

int Decoder_UnknownElementContext::parseChildElement(const char*, Decoder* decoder)
{
    // Descending through the element loop, rather than just reading ahead, matches end tags to
    // their elements and charges skipped levels to the depth budget.
    return startDocument(decoder);
}

// ---- Decoder_NillableContext ----

int Decoder_NillableContext::startInner(Decoder* decoder)
{
    if (!d_pending) {
        return 0;
    }
    // Cleared before the call, so the inner context is started at most once per element, even when
    // its start fails.
    d_pending = false;
    return d_inner_p->startElement(decoder);
}

int Decoder_NillableContext::startElement(Decoder*)
{
    d_pending = true;
    return 0;
}

int Decoder_NillableContext::endElement(Decoder* decoder)
{
    // An inner context that was never started must not be ended. An element without attributes or
    // content also ends here still pending, and parseValue then resets the member to null.
    return d_pending ? 0 : d_inner_p->endElement(decoder);
}

int Decoder_NillableContext::appendText(const char* text, std::size_t length, Decoder* decoder)
{
    // Any chunk starts the inner context, white space included, so a nil element written with a
    // blank between its tags no longer counts as pending.
    if (startInner(decoder) != 0) {
        return -1;
    }
    return d_inner_p->appendText(text, length, decoder);
}

int Decoder_NillableContext::parseAttribute(const char* name, const char* value,
                                            std::size_t length, Decoder* decoder)
{
    // Only the exact four bytes "true" are taken here; nil="1" or nil="false" goes on to the inner
    // context and starts it.
    if (std::strcmp(name, "nil") == 0 && length == 4 && std::memcmp(value, "true", 4) == 0) {
        return 0;
    }
    if (startInner(decoder) != 0) {
        return -1;
    }
    return d_inner_p->parseAttribute(name, value, length, decoder);
}

int Decoder_NillableContext::parseChildElement(const char* name, Decoder* decoder)
{
    if (startInner(decoder) != 0) {
        return -1;
    }
    return d_inner_p->parseChildElement(name, decoder);
}

// ---- Decoder ----

Decoder::Decoder(const DecoderOptions* options, Reader* reader, XmlErrorInfo* errorInfo,
                 std::ostream* errorStream, std::ostream* warningStream, Allocator* allocator)
: d_options_p(options)
, d_reader_p(reader)
, d_errorInfo_p(errorInfo)
, d_allocator_p(AllocatorDefaults::choose(allocator))
, d_log(d_allocator_p)
, d_errorStream_p(errorStream)
, d_warningStream_p(warningStream)
, d_documentName(d_allocator_p)
, d_childNames(d_allocator_p)
{
    QV_ASSERT_OPT(options);
    QV_ASSERT_OPT(reader);
}

Decoder::~Decoder()
{
    // The reader is still used here, which is why it has to outlive the decoder.
    d_reader_p->close();
}

void Decoder::reset()
{
    d_errorCount = 0;
    d_warningCount = 0;
    d_skippedElementCount = 0;
    d_childNameLevel = 0;
    d_fatalError = false;
    d_log.clear();
    // Read from the options for each document, so a changed maximum takes effect at the next open.
    d_depthBudget = d_options_p->maxDepth();
    if (d_errorInfo_p) {
        d_errorInfo_p->reset();
    }
    d_reader_p->close();
}

int Decoder::openStream(std::streambuf* streamBuf, const char* documentName)
{
    reset();
    d_documentName = documentName ? documentName : "STREAM.xml";
    if (d_reader_p->open(streamBuf, d_documentName.c_str(), nullptr) != 0) {
        noteDecoderError(XmlErrorInfo::e_ERROR, "Unable to open reader for input stream.");
        return -1;
    }
    return findRootElement();
}

int Decoder::openBuffer(const char* buffer, std::size_t length, const char* documentName)
{
    reset();
    d_documentName = documentName ? documentName : "STREAM.xml";
    if (d_reader_p->open(buffer, length, d_documentName.c_str(), nullptr) != 0) {
        noteDecoderError(XmlErrorInfo::e_ERROR, "Unable to open reader for input string.");
        return -1;
    }
    return findRootElement();
}

void Decoder::close()
{
    d_reader_p->close();
}

int Decoder::worstSeverity() const
{
    if (d_fatalError) {
        return XmlErrorInfo::e_FATAL_ERROR;
    }
    if (d_errorCount > 0) {
        return XmlErrorInfo::e_ERROR;
    }
    return d_warningCount > 0 ? XmlErrorInfo::e_WARNING : XmlErrorInfo::e_NO_ERROR;
}

std::string_view Decoder::loggedMessages() const
{
    return d_log.text();
}

int Decoder::logError(const XmlErrorInfo& info)
{
    if (info.severity() == XmlErrorInfo::e_NO_ERROR) {
        // Having nothing to record does not mean success: the result stays -1 once an earlier
        // error was logged, and the same holds after a warning.
        return d_fatalError ? -1 : 0;
    }
    if (info.severity() == XmlErrorInfo::e_WARNING) {
        ++d_warningCount;
    }
    else {
        ++d_errorCount;
        // Any severity other than a warning lands here, so worstSeverity reports even a plain
        // error as fatal.
        d_fatalError = true;
    }
    MemOutStream& stream = d_log.stream();
    info.print(stream);
    stream << '\n';
    if (d_errorInfo_p) {
        d_errorInfo_p->keepMostSevere(info);
    }
    return d_fatalError ? -1 : 0;
}

void Decoder::noteDecoderError(int severity, std::string_view text)
{
    XmlErrorInfo info(d_allocator_p);
    info.setSeverity(severity);
    info.setLineNumber(d_reader_p->lineNumber());
    info.setColumnNumber(d_reader_p->columnNumber());
    info.setSource(std::string_view(d_documentName.data(), d_documentName.size()));
    info.setMessage(text);
    logError(info);
}

int Decoder::findRootElement()
{
    for (;;) {
        const int rc = d_reader_p->advanceToNextNode();
        // checkReader stands first so that the reader's own report is logged before the general
        // line below. A nonzero rc without a report, such as input that ends before an element,
        // fails too.
        if (checkReader() != 0 || rc != 0) {
            d_fatalError = true;
            noteDecoderError(XmlErrorInfo::e_ERROR,
                             "Fatal error while looking for root-level element.");
            return -1;
        }
        if (d_reader_p->nodeType() == NodeType::e_ELEMENT) {
            return 0;
        }
    }
}

int Decoder::parseElement(Decoder_ElementContext* context)
{
    // An empty element (`<x/>`) runs the same steps as one without content
    // (`<x></x>`): its context starts and ends, so a list or a text becomes
    // empty rather than keeping what it held.
    Reader& reader = *d_reader_p;
    const int numAttributes = reader.numAttributes();
    bool failed = false;
    // The decrement comes before the test, so a maximum of 3 admits two nested elements: the
    // budget goes 3, 2, 1, and the third element brings it to 0 and fails.
    if (--d_depthBudget <= 0) {
        noteDecoderError(XmlErrorInfo::e_ERROR, "Reached maximum depth allowed.");
        ++d_depthBudget;
        return -1;
    }
    // Taken now because the reader will have moved on to other nodes by the time the element ends.
    const bool empty = reader.isEmptyElement();
    // A failed start does not return: attributes are still offered and endElement still runs, but
    // the logged error keeps the content loop from reading.
    if (context->startElement(this) != 0) {
        noteDecoderError(XmlErrorInfo::e_ERROR, "Unable to start element.");
        failed = true;
    }
    for (int i = 0; i < numAttributes; ++i) {
        ElementAttribute attribute;
        if (reader.lookupAttribute(&attribute, i) != 0 || attribute.isNamespaceDeclaration()) {
            continue;
        }
        const char* value = attribute.value();
        if (context->parseAttribute(attribute.localName(), value, std::strlen(value), this) !=
            0) {
            decoderReport(this, XmlErrorInfo::e_ERROR, "Unable to parse attribute '",
                          attribute.localName(), "'.");
            failed = true;
        }
    }
    if (!empty) {
        // Each nesting level has its own slot, so a child's loop cannot overwrite the name its
        // parent still needs for a message.
        const std::size_t level = d_childNameLevel++;
        if (level == d_childNames.size()) {
            d_childNames.emplace_back(d_allocator_p);
        }
        // This reference survives nested loops that append further slots, because growing a deque
        // at its end leaves references to its elements valid.
        String& childName = d_childNames[level];
        while (!d_fatalError) {
            const int rc = reader.advanceToNextNode();
            if (checkReader() != 0 || rc != 0) {
                d_fatalError = true;
                noteDecoderError(XmlErrorInfo::e_ERROR,
                                 "End of stream reached before element was done.");
                failed = true;
                break;
            }
            const int type = reader.nodeType();
            // This end tag belongs to the current element, since a child's loop has already
            // consumed the child's own.
            if (type == NodeType::e_END_ELEMENT) {
                break;
            }
            if (type == NodeType::e_ELEMENT) {
                // Copied because the reader's current node changes while the child is read, yet
                // the name is used by the context and by the message afterwards.
                childName = reader.nodeLocalName();
                if (context->parseChildElement(childName.c_str(), this) != 0) {
                    decoderReport(this, XmlErrorInfo::e_ERROR, "Unable to decode sub-element '",
                                  childName, "'.");
                    d_fatalError = true;
                    failed = true;
                }
            }
            else if (type == NodeType::e_TEXT || type == NodeType::e_CDATA ||
                     type == NodeType::e_WHITESPACE ||
                     type == NodeType::e_SIGNIFICANT_WHITESPACE) {
                // Chunks are passed on one by one, not joined, so a context may see several for
                // one element. A null value becomes an empty chunk.
                const char* value = reader.nodeValue();
                const std::size_t length = value ? std::strlen(value) : 0;
                if (context->appendText(value ? value : "", length, this) != 0) {
                    decoderReport(this, XmlErrorInfo::e_ERROR, "Unable to add \"",
                                  std::string_view(value ? value : "", length), "\".");
                    failed = true;
                }
            }
        }
        --d_childNameLevel;
    }
    // Set only after the content loop, since a child's parseElement sets and clears the same flag.
    d_endingEmptyElementTag = empty;
    const int endRc = context->endElement(this);
    d_endingEmptyElementTag = false;
    if (endRc != 0) {
        noteDecoderError(XmlErrorInfo::e_ERROR, "Unable to end element.");
        failed = true;
    }
    // Given back so that siblings start with the same budget; only nesting uses it up.
    ++d_depthBudget;
    return failed ? -1 : 0;
}

}  // namespace qvlink::foundation
