#ifndef SRC_MESSAGEBUILDING_WRITABLEEVENTROOT_H
#define SRC_MESSAGEBUILDING_WRITABLEEVENTROOT_H

// `WritableEventRoot::make`: the writable root element of a message that a
// writable event builds, made with its shared record in one block from a
// given allocator, its contents from another. The block also holds a
// shared reference to the owner of the element's definition (a service, an
// admin service holder), so the element and every message over it stay
// readable for as long as anyone keeps them, whoever releases the event or
// the service.

#include <memory>

#include "foundation/memory/allocator.h"
#include "src/elements/fieldimpl.h"

namespace qvlink {

class SchemaFieldDefImpl;

struct WritableEventRoot {
    // A writable `FieldImpl` over `definition`; `blockAllocator` gives the
    // block, `contentsAllocator` the element's contents (null: the
    // default for either).
    static std::shared_ptr<FieldImpl> make(const SchemaFieldDefImpl* definition,
                                           std::shared_ptr<const void> definitionOwner,
                                           foundation::Allocator* blockAllocator,
                                           foundation::Allocator* contentsAllocator)
    {
        struct Block {
            std::shared_ptr<const void> d_owner;
            FieldImpl d_root;

            Block(std::shared_ptr<const void> owner, const SchemaFieldDefImpl* definition,
                  foundation::Allocator* allocator)
            : d_owner(std::move(owner))
            , d_root(definition, false, allocator)
            {
            }
        };
        auto block = std::allocate_shared<Block>(foundation::StlAllocator<Block>(blockAllocator),
                                                 std::move(definitionOwner), definition,
                                                 contentsAllocator);
        return std::shared_ptr<FieldImpl>(block, &block->d_root);
    }
};

}  // namespace qvlink

#endif
