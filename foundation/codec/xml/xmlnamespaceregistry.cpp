/*
 * Maps namespace URIs to integer ids and back, over a list of registered URIs and a fixed table.
 * Registration goes through the URI lookup first, so a URI gets one id and a predefined one is
 * never stored in the list. The id lookup reverses this, trying list positions before the fixed
 * range.
 */
#include "foundation/codec/xml/xmlnamespaceregistry.h"

namespace qvlink::foundation {

namespace {

// Indexed by id minus `e_XML`, so the order must match `PredefinedId`: 0x40000003 selects entry 3,
// the schema-instance URI.
const char* const k_PREDEFINED[NamespaceRegistry::k_NUM_PREDEFINED] = {
    "http://www.w3.org/XML/1998/namespace",
    "http://www.w3.org/2000/xmlns/",
    "http://www.w3.org/2001/XMLSchema",
    "http://www.w3.org/2001/XMLSchema-instance",
    "http://schemas.xmlsoap.org/wsdl/",
    "http://schemas.xmlsoap.org/wsdl/soap/",
    "urn:x-qvlink:selfdescribing",
};

}  // namespace

NamespaceRegistry::NamespaceRegistry(Allocator* allocator)
: d_uris(AllocatorDefaults::choose(allocator))
{
}

const char* NamespaceRegistry::predefinedUri(int id)
{
    if (id >= e_XML && id < e_XML + k_NUM_PREDEFINED) {
        return k_PREDEFINED[id - e_XML];
    }
    return nullptr;
}

int NamespaceRegistry::lookup(std::string_view uri) const
{
    if (uri.empty()) {
        return -1;
    }
    for (std::size_t i = 0; i < d_uris.size(); ++i) {
        if (std::string_view(d_uris[i].data(), d_uris[i].size()) == uri) {
            return static_cast<int>(i);
        }
    }
    for (int i = 0; i < k_NUM_PREDEFINED; ++i) {
        if (uri == k_PREDEFINED[i]) {
            return e_XML + i;
        }
    }
    return -1;
}

int NamespaceRegistry::findOrAddNamespace(std::string_view uri)
{
    if (uri.empty()) {
        return -1;
    }
    const int id = lookup(uri);
    if (id >= 0) {
        return id;
    }
    // Growth can move the stored strings, so a pointer from `lookup(int)` must not be kept across
    // a registration.
    d_uris.emplace_back(uri.data(), uri.size(), d_uris.get_allocator());
    return static_cast<int>(d_uris.size()) - 1;
}

const char* NamespaceRegistry::lookup(int id) const
{
    if (id >= 0 && static_cast<std::size_t>(id) < d_uris.size()) {
        return d_uris[static_cast<std::size_t>(id)].c_str();
    }
    // Unknown ids, -1 included, give "" rather than null.
    const char* predefined = predefinedUri(id);
    return predefined ? predefined : "";
}

}  // namespace qvlink::foundation
