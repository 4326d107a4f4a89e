/*
 * Builds one schema element and works out whether its children are all single, non-complex values.
 * An array's constructor makes a second object of the same class for one item, which the
 * destructor gives back. The answer about the children is kept after the first call, so the type
 * needs all its elements by then.
 */
#include "src/schema/schemafielddefimpl.h"

#include "foundation/selfdesc/containerallocator.h"
#include "src/schema/schematypedefimpl.h"

namespace qvlink {

SchemaFieldDefImpl::SchemaFieldDefImpl(Name name, int id, int index,
                                       SchemaTypeDefImpl* typeDefinition,
                                       std::string_view description, std::uint64_t minValues,
                                       std::uint64_t maxValues, int status, bool nillable,
                                       const std::vector<int>* alternateIds,
                                       const std::vector<Name>* alternateNames,
                                       foundation::Allocator* allocator)
: d_name(name)
, d_id(id)
, d_index(index)
, d_description(description)
, d_minValues(minValues)
, d_maxValues(maxValues)
, d_status(status)
, d_nillable(nillable)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_typeDefinition_p(typeDefinition)
{
    if (alternateIds) {
        d_alternateIds = *alternateIds;
    }
    if (alternateNames) {
        d_alternateNames = *alternateNames;
    }
    // The item gets 1 as its maximum, so its own constructor skips this branch: maxValues 5 makes
    // one nested definition, not five.
    if (maxValues > 1) {
        d_arrayItemDefinition_p = foundation::selfdesc::createObject<SchemaFieldDefImpl>(
            d_allocator_p, name, id, index, typeDefinition, description, 1, 1, status, nillable,
            alternateIds, alternateNames, d_allocator_p);
    }
}

SchemaFieldDefImpl::~SchemaFieldDefImpl()
{
    foundation::selfdesc::deleteObject(d_allocator_p, d_arrayItemDefinition_p);
}

bool SchemaFieldDefImpl::hasOnlyScalarChildren() const
{
    if (d_scalarChildrenComputed.load(std::memory_order_acquire)) {
        return d_hasOnlyScalarChildren.load(std::memory_order_relaxed);
    }
    // Stays true for an element without a type or whose type has no elements.
    bool scalar = true;
    if (d_typeDefinition_p) {
        const int count = d_typeDefinition_p->numElements();
        for (int position = 0; position < count; ++position) {
            const SchemaFieldDefImpl* child =
                d_typeDefinition_p->elementDefinitionAt(std::size_t(position));
            const SchemaTypeDefImpl* childType = child->typeDefinition();
            if ((childType && childType->isComplex()) || child->maxValues() > 1) {
                scalar = false;
                break;
            }
        }
    }
    // The answer is stored before the flag, so a thread that reads the flag as set also sees the
    // answer. In the other order it could return the initial true for an element with a complex
    // child.
    d_hasOnlyScalarChildren.store(scalar, std::memory_order_relaxed);
    d_scalarChildrenComputed.store(true, std::memory_order_release);
    return scalar;
}

}  // namespace qvlink
