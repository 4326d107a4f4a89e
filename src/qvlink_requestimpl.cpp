/*
 * Keeps a request's service, operation name and optional id, and owns its element tree.
 */
#include "src/qvlink_requestimpl.h"

#include <new>
#include <utility>

#include "src/qvlink_fieldimpl.h"
#include "src/qvlink_serviceimpl.h"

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
    if (d_elements_p) {
        // The tree's memory comes from the allocator, so it is destroyed by hand and then given
        // back there; a plain delete would use the wrong heap.
        d_elements_p->~FieldImpl();
        d_allocator_p->deallocate(d_elements_p);
    }
}

int RequestImpl::init()
{
    // Filled in once the element tree is built.
    return -1;
}

const char* RequestImpl::requestId() const
{
    // A missing id and an empty one both give null.
    if (!d_requestId || d_requestId->text().empty()) {
        return nullptr;
    }
    return d_requestId->text().data();
}

}  // namespace qvlink
