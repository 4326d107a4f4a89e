/*
 * Resolves prefixes to registry ids with a stack whose live part is the first `d_numPrefixes`
 * entries. A push writes at that count, a pop only lowers it, and searches run down from it, so
 * inner declarations hide outer ones. The id of the empty prefix is cached, so each change to the
 * live part must refresh it.
 */
#include "foundation/codec/xml/xmlprefixstack.h"

namespace qvlink::foundation {

namespace {

struct Predefined {
    std::string_view d_prefix;
    int d_id;
};

const Predefined k_PREDEFINED_PREFIXES[] = {
    {"xml", NamespaceRegistry::e_XML},
    {"xmlns", NamespaceRegistry::e_XMLNS},
    {"xsi", NamespaceRegistry::e_XMLSCHEMA_INSTANCE},
};

const Predefined* findPredefined(std::string_view prefix)
{
    for (const Predefined& entry : k_PREDEFINED_PREFIXES) {
        if (prefix == entry.d_prefix) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace

PrefixStack::PrefixStack(NamespaceRegistry* registry, Allocator* allocator)
: d_registry_p(registry)
, d_entries(AllocatorDefaults::choose(allocator))
{
}

int PrefixStack::pushPrefix(std::string_view prefix, std::string_view uri)
{
    const int id = d_registry_p->findOrAddNamespace(uri);
    // An empty URI yields -1, so declaring the empty prefix with it cancels an outer default
    // namespace.
    if (prefix.empty()) {
        d_defaultNamespaceId = id;
    }
    // After three pushes and a pop of two, this overwrites entry 1 in place, changing any text
    // pointer still held from the popped declaration.
    if (static_cast<std::size_t>(d_numPrefixes) < d_entries.size()) {
        Entry& entry = d_entries[static_cast<std::size_t>(d_numPrefixes)];
        entry.d_prefix.assign(prefix.data(), prefix.size());
        entry.d_namespaceId = id;
    }
    else {
        d_entries.push_back(Entry{String(prefix.data(), prefix.size(), d_entries.get_allocator()), id});
    }
    ++d_numPrefixes;
    return id;
}

void PrefixStack::popPrefixes(int count)
{
    // Clamps both ways: with 3 live entries, a count of 5 leaves 0 and a count of -1 leaves 3.
    d_numPrefixes = count >= d_numPrefixes ? 0 : d_numPrefixes - (count > 0 ? count : 0);
    if (count > 0) {
        // A dropped entry may have been the default declaration, so the nearest one still live
        // takes over.
        const int index = find(std::string_view());
        d_defaultNamespaceId =
            index >= 0 ? d_entries[static_cast<std::size_t>(index)].d_namespaceId : -1;
    }
}

int PrefixStack::find(std::string_view prefix) const
{
    for (int i = d_numPrefixes - 1; i >= 0; --i) {
        const String& stored = d_entries[static_cast<std::size_t>(i)].d_prefix;
        if (std::string_view(stored.data(), stored.size()) == prefix) {
            return i;
        }
    }
    return -1;
}

int PrefixStack::lookupNamespaceId(std::string_view prefix) const
{
    if (prefix.empty()) {
        return d_defaultNamespaceId;
    }
    const int index = find(prefix);
    // A live entry decides even when its id is -1; the predefined prefixes are not consulted then.
    if (index >= 0) {
        return d_entries[static_cast<std::size_t>(index)].d_namespaceId;
    }
    const Predefined* predefined = findPredefined(prefix);
    return predefined ? predefined->d_id : -1;
}

const char* PrefixStack::lookupNamespacePrefix(std::string_view prefix) const
{
    const int index = find(prefix);
    if (index >= 0) {
        return d_entries[static_cast<std::size_t>(index)].d_prefix.c_str();
    }
    const Predefined* predefined = findPredefined(prefix);
    // `data()` is zero-terminated here because the table's views cover whole string literals.
    return predefined ? predefined->d_prefix.data() : "";
}

void PrefixStack::reset()
{
    // The registry is left alone, so ids already handed out keep their meaning.
    d_entries.clear();
    d_numPrefixes = 0;
    d_defaultNamespaceId = -1;
}

}  // namespace qvlink::foundation
