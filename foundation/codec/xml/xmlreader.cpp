/*
 * Resolves an attribute's prefix, local name, namespace id and URI on demand from its qualified
 * name and prefix stack. Each const accessor fills its own mutable field once and returns that
 * answer afterwards, so later changes to the stack don't alter it. The URI is looked up by the id,
 * which is computed first if needed. Texts are kept as pointers, not copied.
 */
#include "foundation/codec/xml/xmlreader.h"

#include <cstring>

namespace qvlink::foundation {

// Elements, end elements and numbers outside the enumeration take the default branch.
bool NodeType::hasValue(int type)
{
    switch (type) {
    case e_TEXT:
    case e_CDATA:
    case e_PROCESSING_INSTRUCTION:
    case e_COMMENT:
    case e_DOCUMENT_TYPE:
    case e_WHITESPACE:
    case e_SIGNIFICANT_WHITESPACE:
    case e_XML_DECLARATION:
        return true;
    default:
        return false;
    }
}

ElementAttribute::ElementAttribute(const PrefixStack* prefixStack, const char* qualifiedName,
                                   const char* value, int flags)
: d_prefixStack_p(prefixStack)
, d_qualifiedName_p(qualifiedName)
, d_value_p(value)
, d_flags(flags)
{
}

// A null text or `k_NOT_COMPUTED` passed here is still computed on first use.
ElementAttribute::ElementAttribute(const PrefixStack* prefixStack, const char* qualifiedName,
                                   const char* value, const char* prefix, const char* localName,
                                   int namespaceId, const char* namespaceUri, int flags)
: d_prefixStack_p(prefixStack)
, d_qualifiedName_p(qualifiedName)
, d_value_p(value)
, d_prefix_p(prefix)
, d_localName_p(localName)
, d_namespaceId(namespaceId)
, d_namespaceUri_p(namespaceUri)
, d_flags(flags)
{
}

std::string_view ElementAttribute::prefixText() const
{
    if (!d_qualifiedName_p) {
        return std::string_view();
    }
    const char* colon = std::strchr(d_qualifiedName_p, ':');
    return colon ? std::string_view(d_qualifiedName_p, static_cast<std::size_t>(colon - d_qualifiedName_p))
                 : std::string_view();
}

const char* ElementAttribute::localName() const
{
    if (!d_localName_p && d_qualifiedName_p) {
        // Only the first colon splits: "a:b:c" gives "b:c".
        const char* colon = std::strchr(d_qualifiedName_p, ':');
        d_localName_p = colon ? colon + 1 : d_qualifiedName_p;
    }
    return d_localName_p;
}

const char* ElementAttribute::prefix() const
{
    if (!d_prefix_p) {
        const std::string_view text = prefixText();
        d_prefix_p = d_prefixStack_p && !text.empty() ? d_prefixStack_p->lookupNamespacePrefix(text)
                                                      : "";
    }
    return d_prefix_p;
}

int ElementAttribute::namespaceId() const
{
    // The marker differs from -1, so "no namespace" is itself a cached answer.
    if (d_namespaceId == k_NOT_COMPUTED) {
        const std::string_view text = prefixText();
        d_namespaceId =
            d_prefixStack_p && !text.empty() ? d_prefixStack_p->lookupNamespaceId(text) : -1;
    }
    return d_namespaceId;
}

const char* ElementAttribute::namespaceUri() const
{
    if (!d_namespaceUri_p) {
        // For an unprefixed name the stack is asked about id -1.
        d_namespaceUri_p =
            d_prefixStack_p ? d_prefixStack_p->lookupNamespaceUri(namespaceId()) : "";
    }
    return d_namespaceUri_p;
}

Reader::~Reader() = default;

}  // namespace qvlink::foundation
