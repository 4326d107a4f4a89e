#ifndef SRC_SERVICES_ADMINSERVICEHOLDER_H
#define SRC_SERVICES_ADMINSERVICEHOLDER_H

// `AdminServiceHolder`: the admin service "//kvr/admin" and its dictionary,
// built from the definition embedded in the library.
//
// Construction decodes the embedded XML text as a service definition and
// builds its service model with the dictionary utility under the name
// "//kvr/admin" (no default-service-id function: the definition gives id
// 0). The text is fixed, so both steps succeed; a holder that cannot
// decode the text or build the service throws `std::runtime_error` from
// its constructor rather than live without an admin service.
//
// Each session and provider session builds its own holder; `processWide`
// gives the one holder of the whole process, built on first use under a
// once-only guard (concurrent first users wait for that one construction)
// and destroyed at process exit.
//
// The held pointers are written at construction and by `setAdminService`;
// readers on other threads must not race with `setAdminService`. The
// service and dictionary themselves are read-only once built.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "foundation/memory/allocator.h"
#include "groups/api/messages/protocol.h"
#include "src/common/correlationid.h"

namespace qvlink {

class DataDictionaryImpl;
class MessageImpl;
class ServiceImpl;

// The embedded admin service definition: UTF-8 XML, NUL-terminated; the
// length does not count the NUL. Made at build time from
// src/services/adminservicedefinition.xml.
extern const char g_adminServiceDefinitionText[];
extern const std::size_t g_adminServiceDefinitionLength;

class AdminServiceHolder {
  public:
    // The admin service's name.
    static constexpr const char* k_ADMIN_SERVICE_NAME = "//kvr/admin";

    // Builds the admin service from the embedded definition with
    // `allocator` (null: the process default). Throws std::runtime_error
    // when the text does not decode or yields no "//kvr/admin" service.
    explicit AdminServiceHolder(foundation::Allocator* allocator = nullptr);

    // The same from `definitionText`, an XML service definition that must
    // define a "//kvr/admin" service (tests build holders over other texts
    // to see how construction fails).
    AdminServiceHolder(std::string_view definitionText, foundation::Allocator* allocator);

    // Admin message `number` in `*result`, made by `AdminDictionaryUtil`
    // over the held dictionary with the holder's allocator (so its root is
    // read-only to the C functions), without resubscription id or request
    // identifier: plain; in the error-record form (field exceptions into
    // the element named `elementName`, null for none); in the reason form
    // (`subcategory` and `description` may be null).
    virtual void createMessage(std::shared_ptr<MessageImpl>* result, int number,
                               const CorrelationId& correlationId) const;
    virtual void createMessage(std::shared_ptr<MessageImpl>* result, int number,
                               const api::protocol::ResultCode& error,
                               const CorrelationId& correlationId,
                               const char* elementName) const;
    virtual void createMessage(std::shared_ptr<MessageImpl>* result, int number,
                               const char* source, const char* category,
                               const char* subcategory, std::int32_t errorCode,
                               const char* description,
                               const CorrelationId& correlationId) const;

    virtual ~AdminServiceHolder();

    AdminServiceHolder(const AdminServiceHolder&) = delete;
    AdminServiceHolder& operator=(const AdminServiceHolder&) = delete;

    // Replaces the held service and dictionary.
    virtual void setAdminService(const std::shared_ptr<ServiceImpl>& service,
                                 const std::shared_ptr<DataDictionaryImpl>& dictionary);

    foundation::Allocator* allocator() const { return d_allocator_p; }
    const std::shared_ptr<DataDictionaryImpl>& adminDictionary() const { return d_adminDictionary; }
    const std::shared_ptr<ServiceImpl>& adminService() const { return d_adminService; }

    // The holder of the whole process, built on first use; it is not to be
    // changed.
    static const std::shared_ptr<const AdminServiceHolder>& processWide();

  private:
    foundation::Allocator* d_allocator_p;
    std::shared_ptr<DataDictionaryImpl> d_adminDictionary;
    std::shared_ptr<ServiceImpl> d_adminService;
};

}  // namespace qvlink

#endif
