#ifndef FOUNDATION_CODEC_XML_XMLNAMESPACEREGISTRY_H
#define FOUNDATION_CODEC_XML_XMLNAMESPACEREGISTRY_H

// `NamespaceRegistry` numbers the namespace URIs met in a document: a
// registered URI's id is its position, in order of first registration.
// Seven well-known namespaces have fixed ids from 0x40000000, found when no
// registered URI matches. The empty URI has the id -1.

#include <string>
#include <string_view>
#include <vector>

#include "foundation/memory/allocator.h"

namespace qvlink::foundation {

class NamespaceRegistry {
  public:
    enum PredefinedId {
        e_XML = 0x40000000,             // bound to the prefix "xml"
        e_XMLNS = 0x40000001,           // namespace declarations ("xmlns")
        e_XMLSCHEMA = 0x40000002,
        e_XMLSCHEMA_INSTANCE = 0x40000003,
        e_WSDL = 0x40000004,
        e_WSDL_SOAP = 0x40000005,
        e_SELFDESC = 0x40000006,        // self-describing data
    };
    static constexpr int k_NUM_PREDEFINED = 7;

    explicit NamespaceRegistry(Allocator* allocator = nullptr);

    // -1 for the empty URI; the position of an equal registered URI; else
    // the fixed id of an equal predefined URI; else -1.
    int lookup(std::string_view uri) const;

    // The id from `lookup` when there is one; else registers the URI and
    // returns its position (-1 for the empty URI).
    int findOrAddNamespace(std::string_view uri);

    // The URI of an id: registered, predefined, or the empty string.
    const char* lookup(int id) const;

    int numNamespaces() const { return static_cast<int>(d_uris.size()); }

    // Forgets every registered URI.
    void reset() { d_uris.clear(); }

    // The predefined URI of a fixed id (null for any other id).
    static const char* predefinedUri(int id);

  private:
    using String = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;
    std::vector<String, StlAllocator<String>> d_uris;
};

}  // namespace qvlink::foundation

#endif
