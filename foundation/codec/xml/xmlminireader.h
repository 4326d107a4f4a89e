#ifndef FOUNDATION_CODEC_XML_XMLMINIREADER_H
#define FOUNDATION_CODEC_XML_XMLMINIREADER_H

// `MiniReader`: a small non-validating pull parser over bytes, the `Reader`
// the XML decoder uses. It reads its input in chunks (at least 1024 bytes)
// into one growing buffer that holds the data from the start of the
// current token on, finds each markup construct by scanning for its
// delimiters, terminates names and values in place with zero bytes,
// replaces character references (as UTF-8) and the five predefined entity
// references in text and attribute values, and tracks namespace
// declarations with a prefix stack. Input is bytes: no character-set
// conversion is done and the encoding name is only stored.
//
// Malformed input makes `advanceToNextNode` return -1 with the message,
// line and column in `errorInfo`; the reader then stays failed until
// `close`. Undefined prefixes are warnings with the reader's own prefix
// stack and errors with one set by `setPrefixStack`. Every text handed out
// stays valid until the next `advanceToNextNode`. A reader is used by one
// thread at a time.

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/codec/xml/xmlerrorinfo.h"
#include "foundation/codec/xml/xmlnamespaceregistry.h"
#include "foundation/codec/xml/xmlprefixstack.h"
#include "foundation/codec/xml/xmlreader.h"
#include "foundation/memory/allocator.h"

namespace qvlink::foundation {

struct MiniReaderStopSet;

class MiniReader : public Reader {
  public:
    enum State {
        e_START = 0,          // nothing read yet
        e_AFTER_LT = 1,       // a '<' was consumed; a tag comes next
        e_BETWEEN_NODES = 2,  // a construct was read; content comes next
        e_END_OF_INPUT = 3,
        e_FAILED = 4,
        e_CLOSED = 5,
    };

    static constexpr int k_BUFFER_SIZE = 8192;
    static constexpr int k_MIN_READ = 1024;

    explicit MiniReader(Allocator* allocator = nullptr);
    ~MiniReader() override;
    MiniReader(const MiniReader&) = delete;
    MiniReader& operator=(const MiniReader&) = delete;

    void setPrefixStack(PrefixStack* prefixStack) override;
    void setResolver(XmlResolverFunctor resolver) override;

    // Need the closed state and an input (a non-empty memory range); -1
    // also when the first read brings no data (then `close` is needed
    // before the next `open`).
    int open(std::streambuf* streamBuf, const char* url, const char* encoding) override;
    int open(const char* buffer, std::size_t size, const char* url, const char* encoding) override;
    int open(const char* filename, const char* encoding) override;
    int close() override;

    int advanceToNextNode() override;

    int lookupAttribute(ElementAttribute* attribute, const char* localName,
                        int namespaceId) const override;
    int lookupAttribute(ElementAttribute* attribute, const char* localName,
                        const char* namespaceUri) const override;
    int lookupAttribute(ElementAttribute* attribute, const char* qualifiedName) const override;
    int lookupAttribute(ElementAttribute* attribute, int index) const override;

    void setOptions(unsigned int options) override { d_options = options; }
    const char* documentEncoding() const override { return d_encoding.c_str(); }
    XmlResolverFunctor resolver() const override { return d_resolver; }
    bool isOpen() const override { return d_state != e_CLOSED; }
    const XmlErrorInfo& errorInfo() const override { return d_errorInfo; }
    int lineNumber() const override;
    int columnNumber() const override;
    PrefixStack* prefixStack() const override;
    int nodeType() const override { return d_nodeType; }
    const char* nodeName() const override { return at(d_name); }
    const char* nodeLocalName() const override { return at(d_localName); }
    const char* nodePrefix() const override { return d_prefix_p; }
    int nodeNamespaceId() const override { return d_namespaceId; }
    const char* nodeNamespaceUri() const override { return d_namespaceUri_p; }
    const char* nodeBaseUri() const override { return d_url.c_str(); }
    bool nodeHasValue() const override { return NodeType::hasValue(d_nodeType); }
    const char* nodeValue() const override { return at(d_value); }
    int nodeDepth() const override;
    int numAttributes() const override { return d_numAttributes; }
    bool isEmptyElement() const override
    {
        return d_nodeType == NodeType::e_ELEMENT && (d_nodeFlags & k_EMPTY_ELEMENT) != 0;
    }
    unsigned int options() const override { return d_options; }

    // Reads on to the END_ELEMENT node that closes the current element
    // (nested elements of the same name counted): 0, or the result of the
    // advance that ended or failed first. 0 at once for an empty element;
    // -1 at the end of input, after a failure or when closed.
    int skipToEndElement();

    // The same without building the nodes in between: scans the raw text
    // for the closing tag (skipping comments and CDATA sections, which
    // must be closed), makes it the current END_ELEMENT node and returns 0;
    // -2 when the input ends first.
    int scanToEndElement();

    // `scanToEndElement` without the special handling of comments and
    // CDATA sections.
    int scanToEndElementPlain();

    int state() const { return d_state; }

  private:
    using String = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;
    using Offset = std::ptrdiff_t;  // from the start of the current token
    static constexpr Offset k_NULL = -1;

    enum { k_INPUT_EXHAUSTED = 1, k_ROOT_CLOSED = 2 };
    enum { k_EMPTY_ELEMENT = 1 };
    enum ReadResult { e_NODE = 0, e_NO_NODE = 1, e_END = 2, e_ERROR = -1 };

    struct Attribute {
        Offset d_qualifiedName;
        Offset d_value;
        Offset d_localName;
        const char* d_prefix_p;
        int d_namespaceId;
        const char* d_namespaceUri_p;
        int d_flags;
    };

    struct OpenElement {
        String d_name;
        int d_numDeclarations;
    };

    // Input.
    int openInput();
    std::size_t readInput();
    bool ensureAvailable(std::size_t count);
    char* base() { return d_buffer.data() + d_tokenStart; }
    const char* base() const { return d_buffer.data() + d_tokenStart; }
    const char* at(Offset offset) const { return offset == k_NULL ? nullptr : base() + offset; }
    // Bytes the buffer holds after the last input byte's terminating zero,
    // so that a scan may read a whole 16-byte block at any position up to
    // that zero.
    static constexpr std::size_t k_PADDING = 16;
    std::size_t capacity() const { return d_buffer.size() - k_PADDING; }

    // Lines are counted lazily: `d_line` and `d_lineStart` describe the
    // input before `d_linesCounted`; the newlines between it and
    // `d_position` are counted when a line number is asked for, and before
    // any of those bytes is overwritten or dropped from the buffer.
    struct LinePosition {
        int d_line;
        Offset d_lineStart;
    };
    LinePosition linePosition() const;
    void countLines();
    char peek()
    {
        return d_position < d_dataEnd ? base()[d_position] : peekAfterRead();
    }
    char peekAfterRead();
    char consume() { return base()[d_position++]; }
    char scanTo(const MiniReaderStopSet& stops);
    bool scanToSequence(const char* sequence, std::size_t length);
    void skipWhitespace();
    void terminateAndConsume()
    {
        if (consume() == '\n') {
            // Counted before the zero byte replaces it.
            countLines();
        }
        base()[d_position - 1] = '\0';
    }
    bool matches(const char* text);

    // Nodes.
    void finishNode();
    void markToken()
    {
        d_tokenStart += static_cast<std::size_t>(d_position);
        d_dataEnd -= d_position;
        d_lineStart -= d_position;
        d_linesCounted -= d_position;
        d_position = 0;
    }
    void clearNode()
    {
        d_nodeType = NodeType::e_NONE;
        d_name = k_NULL;
        d_localName = k_NULL;
        d_value = k_NULL;
        d_prefix_p = nullptr;
        d_namespaceId = -1;
        d_namespaceUri_p = nullptr;
        d_nodeFlags = 0;
        d_numAttributes = 0;
        d_numDeclarations = 0;
    }
    int readNode();
    int readContent();
    int readTag();
    int readStartTag();
    int readAttributes();
    int resolveAttributes();
    int resolveName();
    int readEndTag();
    int readDeclaration();
    int readProcessingInstruction();
    int readText();
    void replaceReferences(Offset value);
    Attribute& appendAttribute();
    int scanToEnd(bool plain);
    bool innermostIs(const char* name, std::size_t length) const;

    // Failures.
    int fail(const char* message, const char* text = nullptr, std::size_t length = 0,
             bool hasText = false);
    int failWithText(const char* message, const char* text);
    int failWithText(const char* message, const char* text, std::size_t length);
    void warnWithText(const char* message, const char* text);
    bool ownPrefixStack() const { return d_prefixStack_p == &d_ownPrefixStack; }

    Allocator* d_allocator_p;
    int d_state = e_CLOSED;
    int d_flags = 0;
    std::size_t d_bufferSize = k_BUFFER_SIZE;
    std::vector<char, StlAllocator<char>> d_buffer;
    std::filebuf d_file;
    std::streambuf* d_streamBuf_p = nullptr;
    const char* d_memory_p = nullptr;
    std::size_t d_memoryLeft = 0;
    std::size_t d_tokenStart = 0;  // absolute; every Offset counts from here
    Offset d_dataEnd = 0;
    Offset d_position = 0;
    Offset d_lineStart = 0;
    Offset d_linesCounted = 0;
    int d_line = 0;
    XmlErrorInfo d_errorInfo;
    XmlResolverFunctor d_resolver;
    NamespaceRegistry d_ownRegistry;
    PrefixStack d_ownPrefixStack;
    PrefixStack* d_prefixStack_p;

    int d_nodeType = NodeType::e_NONE;
    Offset d_name = k_NULL;
    std::size_t d_nameLength = 0;  // of the element and end-element names
    Offset d_localName = k_NULL;
    Offset d_value = k_NULL;
    const char* d_prefix_p = nullptr;
    int d_namespaceId = -1;
    const char* d_namespaceUri_p = nullptr;
    int d_nodeFlags = 0;
    std::vector<Attribute, StlAllocator<Attribute>> d_attributes;
    int d_numAttributes = 0;
    int d_numDeclarations = 0;

    std::vector<OpenElement, StlAllocator<OpenElement>> d_elements;
    int d_numElements = 0;

    String d_url;
    String d_encoding;
    unsigned int d_options = 0;
};

}  // namespace qvlink::foundation

#endif
