#include "src/schema/schematypedefimpl.h"

#include <algorithm>

#include "foundation/selfdesc/containerallocator.h"
#include "src/schema/constantlistimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"

namespace qvlink {
namespace {

bool isComplexDatatype(int datatype)
{
    return datatype == DataType::SEQUENCE || datatype == DataType::CHOICE;
}

void setCollisionText(std::string* errorText, const char* text)
{
    if (errorText) {
        *errorText = text;
    }
}

}  // namespace

SchemaTypeDefImpl::SchemaTypeDefImpl(int datatype, Name name, std::string_view description,
                                     int status, foundation::Allocator* allocator)
: SchemaTypeDefImpl(datatype, name, description, status, DataType::INT32, allocator)
{
}

SchemaTypeDefImpl::SchemaTypeDefImpl(int datatype, Name name, std::string_view description,
                                     int status, int enumerationDatatype,
                                     foundation::Allocator* allocator)
: d_name(name)
, d_datatype(datatype)
, d_description(description)
, d_status(status)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
{
    try {
        if (isComplexDatatype(datatype)) {
            // The indexes start empty: a builder that knows how many
            // elements come sizes them once (`reserveElements`), and adding
            // elements one by one grows them by doubling.
            d_nameIndex_p =
                foundation::selfdesc::createObject<NameIndex>(d_allocator_p, d_allocator_p);
            d_idIndex_p =
                foundation::selfdesc::createObject<IdIndex>(d_allocator_p, d_allocator_p);
        } else if (datatype == DataType::ENUMERATION) {
            d_enumeration_p = foundation::selfdesc::createObject<ConstantListImpl>(d_allocator_p, name, description,
                                                          enumerationDatatype, status);
        }
    } catch (...) {
        foundation::selfdesc::deleteObject(d_allocator_p, d_nameIndex_p);
        foundation::selfdesc::deleteObject(d_allocator_p, d_idIndex_p);
        throw;
    }
}

SchemaTypeDefImpl::~SchemaTypeDefImpl()
{
    foundation::selfdesc::deleteObject(d_allocator_p, d_nameIndex_p);
    foundation::selfdesc::deleteObject(d_allocator_p, d_enumeration_p);
    foundation::selfdesc::deleteObject(d_allocator_p, d_idIndex_p);
}

namespace {

// Makes room in `index` for `more` entries, doubling the entries it is
// sized for when it has to grow.
template <class INDEX>
void reserveIndex(INDEX* index, std::size_t more)
{
    const std::size_t needed = index->size() + more;
    if (needed > index->room()) {
        index->reserve(std::max(needed, 2 * index->size()));
    }
}

// Indexes `key` unless this element's earlier names or ids already did
// (an element's alternates may repeat its own name or id, which then keeps
// its first entry: the same element at the same position).
template <class INDEX, class KEY>
void insertUnlessPresent(INDEX* index, KEY key, const SchemaTypeDefImpl::IndexEntry& entry)
{
    if (index->find(key) == index->end()) {
        index->insert(key, entry);
    }
}

}  // namespace

void SchemaTypeDefImpl::reserveElements(std::size_t count)
{
    if (!isComplex()) {
        return;
    }
    d_elements.reserve(d_elements.size() + count);
    reserveIndex(d_nameIndex_p, count);
    reserveIndex(d_idIndex_p, count);
}

int SchemaTypeDefImpl::addElementDefinition(const std::shared_ptr<SchemaFieldDefImpl>& element,
                                            std::string* errorText)
{
    if (!isComplex()) {
        setCollisionText(errorText, "Not a complex type");
        return -1;
    }
    if (d_nameIndex_p->count(element->name())) {
        setCollisionText(errorText, "Name collision");
        return -2;
    }
    for (Name alternate : element->alternateNames()) {
        if (d_nameIndex_p->count(alternate)) {
            setCollisionText(errorText, "Alternate name collision");
            return -3;
        }
    }
    for (int alternate : element->alternateIds()) {
        if (d_idIndex_p->count(alternate)) {
            setCollisionText(errorText, "Alternate ID collision");
            return -4;
        }
    }
    if (d_idIndex_p->count(element->id())) {
        setCollisionText(errorText, "ID collision");
        return -5;
    }

    // Room first, so that a failed allocation leaves the type unchanged.
    const std::size_t names = 1 + element->alternateNames().size();
    const std::size_t ids = 1 + element->alternateIds().size();
    // Growth doubles, so that adding n elements reallocates and rehashes
    // O(log n) times, not once per element.
    if (d_elements.size() + 1 > d_elements.capacity()) {
        d_elements.reserve(std::max<std::size_t>(d_elements.size() + 1, 2 * d_elements.capacity()));
    }
    reserveIndex(d_nameIndex_p, names);
    reserveIndex(d_idIndex_p, ids);

    // Nothing below allocates: the list and the indexes have their room.
    d_elements.push_back(element);
    const IndexEntry entry{element.get(), d_numElements};
    insertUnlessPresent(d_nameIndex_p, element->name(), entry);
    for (Name alternate : element->alternateNames()) {
        insertUnlessPresent(d_nameIndex_p, alternate, entry);
    }
    insertUnlessPresent(d_idIndex_p, element->id(), entry);
    for (int alternate : element->alternateIds()) {
        insertUnlessPresent(d_idIndex_p, alternate, entry);
    }
    ++d_numElements;
    return 0;
}

SchemaFieldDefImpl* SchemaTypeDefImpl::findElementDefinition(Name name) const
{
    if (!d_nameIndex_p) {
        return nullptr;
    }
    const auto found = d_nameIndex_p->find(name);
    return found == d_nameIndex_p->end() ? nullptr : found->second.definition;
}

SchemaFieldDefImpl* SchemaTypeDefImpl::elementDefinitionAt(std::size_t index) const
{
    return index < d_elements.size() ? d_elements[index].get() : nullptr;
}

bool SchemaTypeDefImpl::isComplex() const
{
    return isComplexDatatype(d_datatype);
}

bool SchemaTypeDefImpl::isEnumeration() const
{
    return d_datatype == DataType::ENUMERATION;
}

}  // namespace qvlink
