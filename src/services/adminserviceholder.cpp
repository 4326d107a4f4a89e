/*
 * Loads the admin service from its XML definition and makes admin messages over that service's
 * dictionary. Construction decodes the text, loads the services it describes and keeps the admin
 * one with its dictionary, or throws. The `createMessage` overloads then add the dictionary and an
 * allocator to the caller's arguments and leave the work to `AdminDictionaryUtil`.
 */
#include "src/services/adminserviceholder.h"

#include <stdexcept>
#include <string>

#include "foundation/codec/xml/xmldecoder.h"
#include "foundation/codec/xml/xmldecoderoptions.h"
#include "foundation/codec/xml/xmlminireader.h"
#include "groups/api/messages/servicedefinition.h"
#include "src/services/admindictionaryutil.h"
#include "src/services/dictionaryutil.h"
#include "src/services/serviceimpl.h"

namespace qvlink {
namespace {

// Decodes `text` into `definition` under the default decoder options;
// false when the decoder reports errors.
bool decodeDefinition(std::string_view text, api::servicedef::ServiceDefinition* definition,
                      foundation::Allocator* allocator)
{
    const foundation::DecoderOptions options;
    foundation::MiniReader reader;
    foundation::Decoder decoder(&options, &reader, nullptr, nullptr, nullptr, allocator);
    return decoder.decode(text.data(), text.size(), definition) == 0;
}

}  // namespace

// The text is passed with its explicit length, so it need not end in a null character.
AdminServiceHolder::AdminServiceHolder(foundation::Allocator* allocator)
: AdminServiceHolder(std::string_view(g_adminServiceDefinitionText, g_adminServiceDefinitionLength),
                     allocator)
{
}

AdminServiceHolder::AdminServiceHolder(std::string_view definitionText,
                                       foundation::Allocator* allocator)
: d_allocator_p(allocator)
{
    api::servicedef::ServiceDefinition definition(allocator);
    if (!decodeDefinition(definitionText, &definition, allocator)) {
        throw std::runtime_error("The admin service definition does not decode");
    }

    ServiceList services(nullptr, allocator);
    const int rc = DictionaryUtil::loadServices(
        &services, definition, DictionaryUtil::DefaultServiceIdFunction(), allocator);
    std::shared_ptr<ServiceImpl> service =
        rc == 0 ? services.findService(k_ADMIN_SERVICE_NAME) : std::shared_ptr<ServiceImpl>();
    // Two failures meet here, told apart by the result in the text: a non-zero one means that
    // loading failed, and 0 means that it worked but gave no service of that name.
    if (!service) {
        throw std::runtime_error("The admin service definition yields no " +
                                 std::string(k_ADMIN_SERVICE_NAME) + " service (result " +
                                 std::to_string(rc) + ")");
    }
    // Must come before the move below, which leaves `service` null. The service list is local, so
    // these members are what keeps the service and its dictionary after construction.
    d_adminDictionary = service->dataDictionary();
    d_adminService = std::move(service);
}

// `choose` turns a null allocator into the process default, so the utility receives a real one and
// makes the root read-only.
void AdminServiceHolder::createMessage(std::shared_ptr<MessageImpl>* result, int number,
                                       const CorrelationId& correlationId) const
{
    *result = AdminDictionaryUtil::createMessage(
        d_adminDictionary, foundation::AllocatorDefaults::choose(d_allocator_p), number,
        correlationId);
}

void AdminServiceHolder::createMessage(std::shared_ptr<MessageImpl>* result, int number,
                                       const api::protocol::ResultCode& error,
                                       const CorrelationId& correlationId,
                                       const char* elementName) const
{
    *result = AdminDictionaryUtil::createMessageFromError(
        d_adminDictionary, foundation::AllocatorDefaults::choose(d_allocator_p), number, error,
        correlationId, elementName);
}

void AdminServiceHolder::createMessage(std::shared_ptr<MessageImpl>* result, int number,
                                       const char* source, const char* category,
                                       const char* subcategory, std::int32_t errorCode,
                                       const char* description,
                                       const CorrelationId& correlationId) const
{
    *result = AdminDictionaryUtil::createMessageWithReason(
        d_adminDictionary, foundation::AllocatorDefaults::choose(d_allocator_p), number, source,
        category, subcategory, errorCode, description, correlationId);
}

AdminServiceHolder::~AdminServiceHolder() = default;

// Messages are built from the dictionary alone, so it has to be replaced together with the
// service. Messages made earlier keep the old dictionary alive through their roots.
void AdminServiceHolder::setAdminService(const std::shared_ptr<ServiceImpl>& service,
                                         const std::shared_ptr<DataDictionaryImpl>& dictionary)
{
    d_adminService = service;
    d_adminDictionary = dictionary;
}

// If the constructor throws, the exception reaches the caller and the next call tries again. The
// holder is const, so `setAdminService` cannot be called on it.
const std::shared_ptr<const AdminServiceHolder>& AdminServiceHolder::processWide()
{
    // Built by the first caller; concurrent first callers wait for it.
    static const std::shared_ptr<const AdminServiceHolder> holder =
        std::make_shared<const AdminServiceHolder>();
    return holder;
}

}  // namespace qvlink
