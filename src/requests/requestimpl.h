#ifndef SRC_REQUESTS_REQUESTIMPL_H
#define SRC_REQUESTS_REQUESTIMPL_H

// `RequestImpl`: a request that an application fills before it sends it:
// the service, the operation (found by name in `init`), the root element
// over the operation's whole request type and the element the application
// fills (the root, or the alternative the operation's request selection
// names), the preferred route and the optional request id.
//
// `init` returns 0; -1 when the service has no operation of that name (or
// only one without a request definition, known for routing); -2 when the
// root refuses the request selection (the root stays made). It logs
// nothing: callers turn the results into their own errors.
//
// A request is owned by whoever made it and used by one thread at a time.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/memory/allocator.h"
#include "src/common/correlationid.h"
#include "src/common/requestguid.h"

namespace qvlink {

class FieldImpl;
class ServiceImpl;
class ServiceImplOperation;

class RequestImpl {
  public:
    // No element exists until `init`; the preferred route is unset; a null
    // allocator means the default.
    RequestImpl(std::shared_ptr<ServiceImpl> service, std::string_view operationName,
                const std::optional<RequestGuid>& requestId = std::nullopt,
                foundation::Allocator* allocator = nullptr);

    // Deletes the root element through the request's allocator.
    ~RequestImpl();

    RequestImpl(const RequestImpl&) = delete;
    RequestImpl& operator=(const RequestImpl&) = delete;

    // 0, -1 (no such operation) or -2 (selection refused).
    int init();

    // The element the application fills; null before a successful `init`.
    FieldImpl* requestElement() const { return d_requestElement_p; }

    // The root element; null until `init` found the operation.
    FieldImpl* elements() const { return d_elements_p; }

    const ServiceImplOperation* operation() const { return d_operation_p; }
    const std::shared_ptr<ServiceImpl>& service() const { return d_service; }
    const std::string& operationName() const { return d_operationName; }

    const CorrelationId& preferredRoute() const { return d_preferredRoute; }
    void setPreferredRoute(const CorrelationId& route) { d_preferredRoute = route; }

    const std::optional<RequestGuid>& requestGuid() const { return d_requestId; }

    // The request id's text; null when the request id is absent or its text
    // is empty.
    const char* requestId() const;

    foundation::Allocator* allocator() const { return d_allocator_p; }

  private:
    std::shared_ptr<ServiceImpl> d_service;
    std::string d_operationName;
    FieldImpl* d_elements_p = nullptr;
    FieldImpl* d_requestElement_p = nullptr;
    const ServiceImplOperation* d_operation_p = nullptr;
    CorrelationId d_preferredRoute;
    std::optional<RequestGuid> d_requestId;
    foundation::Allocator* d_allocator_p;
};

}  // namespace qvlink

#endif
