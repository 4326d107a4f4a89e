#ifndef FOUNDATION_CODEC_XML_XMLREADER_H
#define FOUNDATION_CODEC_XML_XMLREADER_H

// The pull-reader interface through which the XML decoder reads documents
// (`Reader`), the node types it produces (`NodeType`), and the attribute
// record it hands out (`ElementAttribute`). The caller asks for one node
// at a time and inspects its type, names, value and attributes; every text
// handed out belongs to the reader and stays valid only until the next
// `advanceToNextNode`.

#include <cstddef>
#include <functional>
#include <streambuf>

#include "foundation/codec/xml/xmlerrorinfo.h"
#include "foundation/codec/xml/xmlprefixstack.h"

namespace qvlink::foundation {

struct NodeType {
    enum Value {
        e_NONE = 0,
        e_ELEMENT = 1,
        e_TEXT = 2,
        e_CDATA = 3,
        e_PROCESSING_INSTRUCTION = 6,
        e_COMMENT = 7,
        e_DOCUMENT_TYPE = 9,
        e_WHITESPACE = 12,
        e_SIGNIFICANT_WHITESPACE = 13,
        e_END_ELEMENT = 14,
        e_XML_DECLARATION = 16,
    };

    // True for the types that carry a value: 2, 3, 6, 7, 9, 12, 13 and 16.
    static bool hasValue(int type);
};

// One attribute of the current element. The prefix, local name, namespace
// id and URI are computed from the qualified name and the prefix stack on
// first use unless they were given.
class ElementAttribute {
  public:
    enum Flags { k_ATTR_IS_NSDECL = 2, k_ATTR_IS_XSIDECL = 4 };
    static constexpr int k_NOT_COMPUTED = -2147483647 - 1;

    // Null texts, namespace id not computed, flags 0.
    ElementAttribute() = default;

    // An attribute of `qualifiedName` and `value`, resolved lazily through
    // `prefixStack` (may be null).
    ElementAttribute(const PrefixStack* prefixStack, const char* qualifiedName, const char* value,
                     int flags = 0);

    // Every field given.
    ElementAttribute(const PrefixStack* prefixStack, const char* qualifiedName, const char* value,
                     const char* prefix, const char* localName, int namespaceId,
                     const char* namespaceUri, int flags);

    void reset() { *this = ElementAttribute(); }

    const PrefixStack* prefixStack() const { return d_prefixStack_p; }
    const char* qualifiedName() const { return d_qualifiedName_p; }
    const char* value() const { return d_value_p; }
    const char* prefix() const;
    const char* localName() const;
    int namespaceId() const;
    const char* namespaceUri() const;
    int flags() const { return d_flags; }

    bool isNull() const { return d_qualifiedName_p == nullptr; }
    bool isNamespaceDeclaration() const { return (d_flags & k_ATTR_IS_NSDECL) != 0; }
    bool isXsiAttribute() const { return (d_flags & k_ATTR_IS_XSIDECL) != 0; }

  private:
    // The bytes of the qualified name before its first ':' (empty when it
    // has none).
    std::string_view prefixText() const;

    const PrefixStack* d_prefixStack_p = nullptr;
    const char* d_qualifiedName_p = nullptr;
    const char* d_value_p = nullptr;
    mutable const char* d_prefix_p = nullptr;
    mutable const char* d_localName_p = nullptr;
    mutable int d_namespaceId = k_NOT_COMPUTED;
    mutable const char* d_namespaceUri_p = nullptr;
    int d_flags = 0;
};

class Reader {
  public:
    // The entity resolution hook: stored and handed back, not used by the
    // readers of this library.
    using XmlResolverFunctor = std::function<std::streambuf*(const char* location,
                                                             const char* namespaceUri)>;

    virtual ~Reader();

    // A prefix stack to use instead of the reader's own; null returns to
    // the own one.
    virtual void setPrefixStack(PrefixStack* prefixStack) = 0;
    virtual void setResolver(XmlResolverFunctor resolver) = 0;

    // Open over a stream buffer, over memory, or over a named file; 0 or
    // -1. The URL (document name) and the encoding name may be null.
    virtual int open(std::streambuf* streamBuf, const char* url, const char* encoding) = 0;
    virtual int open(const char* buffer, std::size_t size, const char* url,
                     const char* encoding) = 0;
    virtual int open(const char* filename, const char* encoding) = 0;
    virtual int close() = 0;

    // 0 when a node was read, 1 at the end of the document, negative on
    // an error.
    virtual int advanceToNextNode() = 0;

    // Copy the matching attribute of the current element into `*attribute`:
    // 0 when found, 1 otherwise.
    virtual int lookupAttribute(ElementAttribute* attribute, const char* localName,
                                int namespaceId) const = 0;
    virtual int lookupAttribute(ElementAttribute* attribute, const char* localName,
                                const char* namespaceUri) const = 0;
    virtual int lookupAttribute(ElementAttribute* attribute, const char* qualifiedName) const = 0;
    virtual int lookupAttribute(ElementAttribute* attribute, int index) const = 0;

    virtual void setOptions(unsigned int options) = 0;
    virtual const char* documentEncoding() const = 0;
    virtual XmlResolverFunctor resolver() const = 0;
    virtual bool isOpen() const = 0;
    virtual const XmlErrorInfo& errorInfo() const = 0;
    virtual int lineNumber() const = 0;
    virtual int columnNumber() const = 0;
    virtual PrefixStack* prefixStack() const = 0;
    virtual int nodeType() const = 0;
    virtual const char* nodeName() const = 0;
    virtual const char* nodeLocalName() const = 0;
    virtual const char* nodePrefix() const = 0;
    virtual int nodeNamespaceId() const = 0;
    virtual const char* nodeNamespaceUri() const = 0;
    virtual const char* nodeBaseUri() const = 0;
    virtual bool nodeHasValue() const = 0;
    virtual const char* nodeValue() const = 0;
    virtual int nodeDepth() const = 0;
    virtual int numAttributes() const = 0;
    virtual bool isEmptyElement() const = 0;
    virtual unsigned int options() const = 0;
};

}  // namespace qvlink::foundation

#endif
