/*
 * Ties an operation name to the elements that an application fills. The constructor only stores
 * its inputs; `init` then looks the operation up in the service, builds the root over its request
 * definition and picks the element to fill. The destructor tears down the root.
 */
#include "src/requests/requestimpl.h"

#include <new>
#include <utility>

#include "src/elements/fieldimpl.h"
#include "src/services/serviceimpl.h"

namespace qvlink {

RequestImpl::RequestImpl(std::shared_ptr<ServiceImpl> service, std::string_view operationName,
                         const std::optional<RequestGuid>& requestId,
                         foundation::Allocator* allocator)
: d_service(std::move(service))
, d_operationName(operationName)
, d_requestId(requestId)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
{
}

RequestImpl::~RequestImpl()
{
    // Placement new built the root in allocator memory, so destroying and deallocating are
    // separate steps. The selected element gets no release of its own.
    if (d_elements_p) {
        d_elements_p->~FieldImpl();
        d_allocator_p->deallocate(d_elements_p);
    }
}

int RequestImpl::init()
{
    const ServiceImplOperation* operation =
        d_service ? d_service->findOperation(std::string_view(d_operationName)) : nullptr;
    if (!operation || !operation->requestDefinitionHolder()) {
        // An operation known only for routing has no request to fill.
        return -1;
    }
    d_operation_p = operation;
    // A repeated call keeps the root already made, so pointers from `elements` stay valid.
    if (!d_elements_p) {
        void* memory = d_allocator_p->allocate(sizeof(FieldImpl));
        try {
            d_elements_p = new (memory)
                FieldImpl(operation->requestDefinitionHolder(), false, d_allocator_p);
        }
        catch (...) {
            // The constructor threw, so `d_elements_p` is still null and the destructor would not
            // free this block.
            d_allocator_p->deallocate(memory);
            throw;
        }
    }
    const Name selection = operation->requestSelection();
    if (!selection) {
        d_requestElement_p = d_elements_p;
        return 0;
    }
    FieldImpl* selected = nullptr;
    if (d_elements_p->getElement(&selected, selection) != 0) {
        return -2;
    }
    d_requestElement_p = selected;
    return 0;
}

const char* RequestImpl::requestId() const
{
    if (!d_requestId || d_requestId->text().empty()) {
        return nullptr;
    }
    return d_requestId->text().data();
}

}  // namespace qvlink
