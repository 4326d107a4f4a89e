#ifndef FOUNDATION_CODEC_XML_XMLPREFIXSTACK_H
#define FOUNDATION_CODEC_XML_XMLPREFIXSTACK_H

// `PrefixStack` maps the namespace prefixes in scope to namespace ids of a
// `NamespaceRegistry`. Declarations are pushed as they are read and popped
// by count when their element ends; the most recent live declaration of a
// prefix wins. When no live entry matches, the predefined prefixes apply:
// "xml", "xmlns" and "xsi". The empty prefix stands for the default
// namespace. Entries beyond the live count stay allocated for reuse.

#include <string>
#include <string_view>
#include <vector>

#include "foundation/codec/xml/xmlnamespaceregistry.h"
#include "foundation/memory/allocator.h"

namespace qvlink::foundation {

class PrefixStack {
  public:
    // Uses `registry`, which must outlive the stack.
    explicit PrefixStack(NamespaceRegistry* registry, Allocator* allocator = nullptr);
    PrefixStack(const PrefixStack&) = delete;
    PrefixStack& operator=(const PrefixStack&) = delete;

    // Registers the URI and makes `prefix` stand for it; returns its id (-1
    // for the empty URI).
    int pushPrefix(std::string_view prefix, std::string_view uri);

    // Drops the `count` most recent declarations (never below none).
    void popPrefixes(int count);

    // The id of the most recent live declaration of `prefix`, else of a
    // predefined prefix, else -1.
    int lookupNamespaceId(std::string_view prefix) const;

    // The stored prefix text of that same declaration, the predefined
    // prefix, or the empty string.
    const char* lookupNamespacePrefix(std::string_view prefix) const;

    // The registry's URI of `id`.
    const char* lookupNamespaceUri(int id) const { return d_registry_p->lookup(id); }

    NamespaceRegistry* registry() const { return d_registry_p; }
    int numPrefixes() const { return d_numPrefixes; }

    // No entries at all.
    void reset();

  private:
    using String = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;
    struct Entry {
        String d_prefix;
        int d_namespaceId;
    };

    // The index of the live entry for `prefix`, or -1.
    int find(std::string_view prefix) const;

    NamespaceRegistry* d_registry_p;
    std::vector<Entry, StlAllocator<Entry>> d_entries;
    int d_numPrefixes = 0;
    // The id of the empty prefix (which every unprefixed element name asks
    // for), kept current by every push and pop; no predefined prefix is
    // empty.
    int d_defaultNamespaceId = -1;
};

}  // namespace qvlink::foundation

#endif
