#ifndef SRC_SERVICES_SERVICEIMPL_H
#define SRC_SERVICES_SERVICEIMPL_H

// The in-memory service model, built from a decoded service definition:
//  - `ServiceImpl`: one service (name, service id, version, operations,
//    event definitions, the dictionary of its types, and the attributes the
//    session, routing, request, publishing and registration code consult),
//    always handled through a shared pointer;
//  - `ServiceImplOperation`: one operation with its request definition, its
//    response definition and the selected responses;
//  - `EventDefinitionMap` and `EventDefinitionEntry`: the events a service
//    publishes, by name and by event id, with their properties and ids;
//  - `ServiceList`: the services built from one definition over one shared
//    dictionary.
//
// The schema side of a service (name, version, operations, event
// definitions, types) is built on one thread before the service is handed
// out and only read afterwards. The registration state changes later:
// `registrationOptions`, `registeredIdentity` and `requestedServiceId` are
// read and replaced under the service's lock; `isRegistered` and the event
// allocator are relaxed atomics.
//
// Builders report by `int`: 0 for success and a small negative code for
// each refusal, in a fixed order of checks; failed lookups return null.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"
#include "groups/api/messages/servicedefinition.h"
#include "src/common/name.h"
#include "src/common/versionnumber.h"
#include "src/services/serviceregistrationoptionsimpl.h"

namespace qvlink::foundation {
class SecureLogger;
class SecureLoggerOptions;
}

namespace qvlink {

class AdminServiceHolder;
class DataDictionaryImpl;
class SchemaFieldDefImpl;
class SchemaTypeDefImpl;
class UserHandleImpl;

// One operation of a service.
class ServiceImplOperation {
  public:
    // An operation without request or response definition, pivot or
    // time-out. `dataDictionary` holds the service's types (may be empty for
    // an operation that only routes); a null allocator means the default.
    ServiceImplOperation(std::string_view name, std::string_view description,
                         std::int32_t serviceId, bool isAuthorizationRequest,
                         std::shared_ptr<DataDictionaryImpl> dataDictionary,
                         foundation::Allocator* allocator = nullptr);

    // An operation of that name and service id only, for routing.
    ServiceImplOperation(std::string_view name, int serviceId);

    ~ServiceImplOperation();

    ServiceImplOperation(const ServiceImplOperation&) = delete;
    ServiceImplOperation& operator=(const ServiceImplOperation&) = delete;

    // Makes the request definition from the type named `requestTypeName`:
    // the whole type (a definition named after the type) when `selection`
    // is empty, else the type's element of that name. Returns 0; -1 when a
    // name was never interned; -2 when the type is not in the dictionary;
    // -3 when `selection` is no element of the type.
    int setRequestDefinition(std::string_view requestTypeName, std::string_view selection);

    // Makes the response definition from the type named `responseTypeName`
    // (a definition named after the type). Returns 0; -1 when the name was
    // never interned; -2 when the type is not in the dictionary.
    int setResponseDefinition(std::string_view responseTypeName);

    // Appends `name` to the responses. Returns 0; -1 when the name was never
    // interned; -2 without a response definition; -3 when the name is no
    // element of the response type.
    int addResponseSelection(std::string_view name);

    // Names the array element of the request along which large requests
    // are split, with at most `maxPerRequest` values per request. Returns 0;
    // -1 for a maximum of 0 or less (nothing stored); -2 when the selected request element is not in
    // the request type; -3 when `pivotName` is no array element of the
    // request's type.
    int setPivot(std::string_view pivotName, std::int32_t maxPerRequest);

    void setTimeout(std::int32_t timeout) { d_timeout = timeout; }

    foundation::Allocator* allocator() const { return d_allocator_p; }
    const std::string& name() const { return d_name; }
    const std::string& description() const { return d_description; }
    int serviceId() const { return d_serviceId; }
    bool isAuthorizationRequest() const { return d_isAuthorizationRequest; }

    // The request: the definition over the whole request type, or the
    // selected element of it; null before `setRequestDefinition`.
    SchemaFieldDefImpl* requestDefinition() const { return d_requestDefinition_p; }

    // The definition over the whole request type, or null.
    SchemaFieldDefImpl* requestDefinitionHolder() const { return d_requestDefinitionHolder.get(); }

    // The selected element of the request type, or the null name.
    Name requestSelection() const { return d_requestSelection; }

    // The definition over the whole response type, or null.
    SchemaFieldDefImpl* responseDefinition() const { return d_responseDefinition.get(); }

    std::size_t numResponseSelections() const { return d_responseSelections.size(); }
    const std::vector<Name>& responseSelections() const { return d_responseSelections; }

    // The element of the response type named by the selection at `index`,
    // or null when `index` is not below the number of selections.
    SchemaFieldDefImpl* responseDefinitionAt(std::size_t index) const;

    // The pivot element's name (the null name when unset) and the most
    // pivot values per request (0 when unset).
    Name pivotElementName() const { return d_pivotElementName; }
    std::int32_t maxPivotElementsPerRequest() const { return d_maxPivotElementsPerRequest; }

    std::int32_t timeout() const { return d_timeout; }

    const std::shared_ptr<DataDictionaryImpl>& dataDictionary() const { return d_dataDictionary; }

  private:
    // Destroys a definition and gives its memory back to the allocator it
    // came from.
    struct DefinitionDeleter {
        foundation::Allocator* d_allocator_p;
        void operator()(SchemaFieldDefImpl* definition) const;
    };
    using OwnedDefinition = std::unique_ptr<SchemaFieldDefImpl, DefinitionDeleter>;

    // A definition named after `type`, over the whole type, from the
    // operation's allocator.
    OwnedDefinition makeHolder(SchemaTypeDefImpl* type) const;

    foundation::Allocator* d_allocator_p;
    std::string d_name;
    int d_serviceId;
    std::string d_description;
    std::vector<Name> d_responseSelections;
    OwnedDefinition d_requestDefinitionHolder;
    OwnedDefinition d_responseDefinition;
    Name d_requestSelection;
    std::shared_ptr<DataDictionaryImpl> d_dataDictionary;
    Name d_pivotElementName;
    std::int32_t d_maxPivotElementsPerRequest = 0;
    std::int32_t d_timeout = 0;
    SchemaFieldDefImpl* d_requestDefinition_p = nullptr;
    bool d_isAuthorizationRequest;
};

// One event definition of a service: the event's element definition, its
// properties and its ids.
class EventDefinitionEntry {
  public:
    using Properties = std::map<std::string, std::string, std::less<>>;

    EventDefinitionEntry(std::shared_ptr<SchemaFieldDefImpl> definition,
                         std::vector<std::int64_t> eventIds);

    // The event's element definition: named after the event, of the event's
    // type, with the low 32 bits of the first id (0 without ids) as its id.
    const std::shared_ptr<SchemaFieldDefImpl>& definition() const { return d_definition; }

    // Adds a property: true when added; false when one of that name exists
    // (its first value stays).
    bool addProperty(std::string_view name, std::string_view value);

    // True with the value of the property `name` in `*value`, else false.
    bool findProperty(std::string_view name, std::string* value) const;

    const Properties& properties() const { return d_properties; }

    // The ids in definition order.
    const std::vector<std::int64_t>& eventIds() const { return d_eventIds; }

  private:
    std::shared_ptr<SchemaFieldDefImpl> d_definition;
    Properties d_properties;
    std::vector<std::int64_t> d_eventIds;
};

// The event definitions of a service by name, ordered by the identity of
// the interned name (stable for the life of the process, but neither the
// definition's order nor alphabetical), and by event id (each id names the
// one event that declared it).
class EventDefinitionMap {
  public:
    enum InsertResult {
        e_INSERTED = 0,
        e_NAME_TAKEN = 1,
        e_ID_TAKEN = 2,
    };

    EventDefinitionMap();

    // A new map and id set whose entries share the definitions of `other`
    // and copy its properties and ids.
    EventDefinitionMap(const EventDefinitionMap& other);
    EventDefinitionMap& operator=(const EventDefinitionMap&) = delete;

    // Inserts `entry` under its definition's name with its ids. On
    // `e_NAME_TAKEN` or `e_ID_TAKEN` the map and the id set are unchanged.
    InsertResult insert(EventDefinitionEntry entry);

    std::size_t size() const { return d_entries.size(); }

    // The entry of `name`, or null.
    const EventDefinitionEntry* find(Name name) const;
    EventDefinitionEntry* find(Name name);

    // The entry at `position` of the map's order, or null.
    const EventDefinitionEntry* at(std::size_t position) const;

    // True when some entry has the id.
    bool hasId(std::int64_t id) const { return d_ids.count(id) != 0; }

    // The entry that declared the event id `id`, or null.
    const EventDefinitionEntry* findById(std::int64_t id) const;

  private:
    struct ByIdentity {
        bool operator()(Name lhs, Name rhs) const
        {
            return std::less<const void*>()(lhs.record(), rhs.record());
        }
    };

    std::map<Name, EventDefinitionEntry, ByIdentity> d_entries;
    std::unordered_map<std::int64_t, Name> d_ids;
};

// Owned by shared pointers only: the C interface finds a service's owner
// from its handle (services/servicehandleutil.h).
class ServiceImpl : public std::enable_shared_from_this<ServiceImpl> {
  public:
    // A service named `name` (interned unchanged) with the empty name as
    // authorization service name unless given, no resolution service or
    // ids, no operations or events, not registered, contributor type 0,
    // default registration options, and its allocator (the default when
    // null) as event allocator.
    ServiceImpl(std::string_view name, std::string_view description,
                const VersionNumber& version, std::shared_ptr<DataDictionaryImpl> dataDictionary,
                Name authorizationServiceName, std::int32_t serviceId,
                foundation::Allocator* allocator = nullptr);

    // A service of that name and service id only, version 0.0.0.0, no
    // dictionary, for routing.
    ServiceImpl(std::string_view name, int serviceId);

    // A service that shares the schema of `other` under another name
    // (interned unchanged) and service id: the description, version,
    // authorization and resolution service names, operations (the same
    // objects), dictionary, admin service holder, event definitions (shared
    // definitions, copied properties and ids), secure logger, registered
    // identity, contribution pricing source, recap event names,
    // `isRegistered` and `requestedServiceId` are taken from `other`; the
    // resolution ids, the recap support flag, the contributor type, the
    // service record, the schema, the definition's name and version and
    // the test mark are reset; the event allocator is null (the default)
    // and the registration options are the defaults.
    ServiceImpl(const ServiceImpl& other, std::string_view name, std::int32_t serviceId,
                foundation::Allocator* allocator = nullptr);

    ~ServiceImpl();

    ServiceImpl(const ServiceImpl&) = delete;
    ServiceImpl& operator=(const ServiceImpl&) = delete;

    // --- Identity and schema

    foundation::Allocator* allocator() const { return d_allocator_p; }
    Name name() const { return d_name; }
    const std::string& description() const { return d_description; }
    const VersionNumber& version() const { return d_version; }
    int serviceId() const { return d_serviceId; }
    const std::shared_ptr<DataDictionaryImpl>& dataDictionary() const { return d_dataDictionary; }

    Name authorizationServiceName() const { return d_authorizationServiceName; }
    void setAuthorizationServiceName(Name name) { d_authorizationServiceName = name; }

    // The resolution service, or the null name.
    Name resolutionServiceName() const { return d_resolutionServiceName; }
    void setResolutionServiceName(Name name) { d_resolutionServiceName = name; }

    const std::optional<int>& subscriberResolutionServiceId() const
    {
        return d_subscriberResolutionServiceId;
    }
    void setSubscriberResolutionServiceId(std::optional<int> id)
    {
        d_subscriberResolutionServiceId = id;
    }

    const std::optional<int>& publisherResolutionServiceId() const
    {
        return d_publisherResolutionServiceId;
    }
    void setPublisherResolutionServiceId(std::optional<int> id)
    {
        d_publisherResolutionServiceId = id;
    }

    // --- Operations

    // Adds the operation of the definition's `element` (its name) with
    // `serviceId` (the service's own when 0) and built from the service's
    // allocator; null, with nothing changed, when an operation of that name
    // exists.
    ServiceImplOperation* addOperation(const api::servicedef::Operation& element,
                                       std::int32_t serviceId, bool isAuthorizationRequest,
                                       std::string_view description);

    // The same for an operation known only by its name, for routing.
    ServiceImplOperation* addOperation(std::string_view name, int serviceId);

    // The operations in definition order.
    const std::vector<std::shared_ptr<ServiceImplOperation>>& operations() const
    {
        return d_operations;
    }
    int numOperations() const { return int(d_operations.size()); }

    // The operation at `index`, or null.
    ServiceImplOperation* operationAt(std::size_t index) const;

    // The first operation whose name is exactly `name` (same length, same
    // bytes; case matters), or null.
    ServiceImplOperation* findOperation(std::string_view name) const;
    ServiceImplOperation* findOperation(Name name) const { return findOperation(name.view()); }

    // --- Events

    // Adds the event `eventName` of the type `typeName` with `description`
    // and the `numIds` ids at `ids`. Returns 0; -1 when the type name was
    // never interned; -2 when the type is not in the dictionary; -3 when an
    // event of that name exists or one of the ids is taken (logged at ERROR
    // under "qvlink.ServiceImpl"), the service being unchanged.
    int addEvent(std::string_view eventName, std::string_view typeName,
                 std::string_view description, const std::int64_t* ids, std::size_t numIds);

    const EventDefinitionMap& eventDefinitions() const { return d_eventDefinitions; }
    std::size_t numEventDefinitions() const { return d_eventDefinitions.size(); }

    // The event definition at `index` of the map's order, or null.
    SchemaFieldDefImpl* eventDefinitionAt(std::size_t index) const;

    // The event definition of `name`, or null.
    SchemaFieldDefImpl* eventDefinition(Name name) const;

    // The entry of the event `name`, for the builder's properties, or null.
    EventDefinitionEntry* findEventDefinitionEntry(Name name)
    {
        return d_eventDefinitions.find(name);
    }

    const std::string& solicitedRecapEventName() const { return d_solicitedRecapEventName; }
    void setSolicitedRecapEventName(std::string_view name) { d_solicitedRecapEventName = name; }
    const std::string& unsolicitedRecapEventName() const { return d_unsolicitedRecapEventName; }
    void setUnsolicitedRecapEventName(std::string_view name)
    {
        d_unsolicitedRecapEventName = name;
    }

    // --- Service codes

    // True when `id` is the service id or the subscriber-resolution id.
    bool hasServiceId(int id) const;

    // Appends the distinct service ids of the operations, each once, in the
    // order in which they first occur (the operation codes).
    void collectOperationServiceIds(std::vector<int>& out) const;

    // Appends the subscription codes: nothing for a service registered as a
    // publisher; otherwise the service id, then the subscriber-resolution id
    // when set.
    void appendServiceIds(std::vector<int>& out) const;

    // --- Attributes of the definition

    const std::shared_ptr<const AdminServiceHolder>& adminServiceHolder() const
    {
        return d_adminServiceHolder;
    }
    void setAdminServiceHolder(std::shared_ptr<const AdminServiceHolder> holder)
    {
        d_adminServiceHolder = std::move(holder);
    }

    const std::shared_ptr<foundation::SecureLogger>& secureLogger() const
    {
        return d_secureLogger;
    }
    void setSecureLogger(std::shared_ptr<foundation::SecureLogger> logger)
    {
        d_secureLogger = std::move(logger);
    }

    // Makes the service's secure logger from `options` when they enable
    // the secure log: a `SecureLoggerImpl` from the service's allocator,
    // named after the service (an empty name for a service without one),
    // replacing any logger held before. Options that do not enable it
    // change nothing.
    void createSecureLogger(const foundation::SecureLoggerOptions& options);

    const std::string& contributionPricingSource() const { return d_contributionPricingSource; }
    void setContributionPricingSource(std::string_view source)
    {
        d_contributionPricingSource = source;
    }

    bool publisherSupportsRecap() const { return d_publisherSupportsRecap; }
    void setPublisherSupportsRecap(bool value) { d_publisherSupportsRecap = value; }

    // 0 none; 1 a contribution service with no subtype or the subtype
    // "request-response"; 2 a "pub-sub" contribution service.
    std::int32_t contributorType() const { return d_contributorType; }
    void setContributorType(std::int32_t type) { d_contributorType = type; }

    // A copy of the decoded service element and the definition's schema,
    // kept for serialisation, with the definition's name and version.
    const api::servicedef::Service& serviceRecord() const { return d_serviceRecord; }
    void setServiceRecord(const api::servicedef::Service& record) { d_serviceRecord = record; }
    const std::shared_ptr<api::servicedef::Schema>& schema() const { return d_schema; }
    void setSchema(std::shared_ptr<api::servicedef::Schema> schema) { d_schema = std::move(schema); }
    const std::string& definitionName() const { return d_definitionName; }
    void setDefinitionName(std::string_view name) { d_definitionName = name; }
    const std::string& definitionVersion() const { return d_definitionVersion; }
    void setDefinitionVersion(std::string_view version) { d_definitionVersion = version; }

    // Set only for a service that the test utility deserialised.
    bool isTestService() const { return d_isTestService; }
    void setIsTestService(bool value) { d_isTestService = value; }

    // --- Opening and registration state

    // The catalog id the metadata service reported when the service was
    // opened, or none.
    std::optional<std::int32_t> requestedServiceId() const;
    void setRequestedServiceId(std::optional<std::int32_t> id);

    // Set while this session has the service registered as a publisher.
    bool isRegistered() const { return d_isRegistered.load(std::memory_order_relaxed); }
    void setIsRegistered(bool value) { d_isRegistered.store(value, std::memory_order_relaxed); }

    // The identity under which the service was registered, or empty.
    std::shared_ptr<UserHandleImpl> registeredIdentity() const;
    void setRegisteredIdentity(std::shared_ptr<UserHandleImpl> identity);

    // The options of the last registration (the defaults until then).
    std::shared_ptr<const ServiceRegistrationOptionsImpl> registrationOptions() const;
    void setRegistrationOptions(std::shared_ptr<const ServiceRegistrationOptionsImpl> options);

    // The allocator of events the application builds on this service (null
    // means the default).
    foundation::Allocator* eventAllocator() const
    {
        return d_eventAllocator_p.load(std::memory_order_relaxed);
    }
    void setEventAllocator(foundation::Allocator* allocator)
    {
        d_eventAllocator_p.store(allocator, std::memory_order_relaxed);
    }

  private:
    foundation::Allocator* d_allocator_p;
    Name d_name;
    std::string d_description;
    VersionNumber d_version;
    Name d_authorizationServiceName;
    Name d_resolutionServiceName;
    std::optional<int> d_subscriberResolutionServiceId;
    int d_serviceId;
    std::vector<std::shared_ptr<ServiceImplOperation>> d_operations;
    std::shared_ptr<DataDictionaryImpl> d_dataDictionary;
    std::shared_ptr<const AdminServiceHolder> d_adminServiceHolder;
    EventDefinitionMap d_eventDefinitions;
    std::shared_ptr<foundation::SecureLogger> d_secureLogger;
    std::shared_ptr<UserHandleImpl> d_registeredIdentity;                       // under d_lock
    std::shared_ptr<const ServiceRegistrationOptionsImpl> d_registrationOptions;  // under d_lock
    std::string d_contributionPricingSource;
    std::string d_solicitedRecapEventName;
    std::string d_unsolicitedRecapEventName;
    bool d_publisherSupportsRecap = false;
    std::atomic<bool> d_isRegistered{false};
    mutable foundation::Mutex d_lock;
    std::int32_t d_contributorType = 0;
    std::optional<int> d_publisherResolutionServiceId;
    std::atomic<foundation::Allocator*> d_eventAllocator_p;
    std::optional<std::int32_t> d_requestedServiceId;  // under d_lock
    api::servicedef::Service d_serviceRecord;
    std::shared_ptr<api::servicedef::Schema> d_schema;
    std::string d_definitionName;
    std::string d_definitionVersion;
    bool d_isTestService = false;
};

// The services built from one definition, over the dictionary they share.
class ServiceList {
  public:
    // An empty list over `dataDictionary`; services are made from
    // `allocator` (the default when null).
    explicit ServiceList(std::shared_ptr<DataDictionaryImpl> dataDictionary,
                         foundation::Allocator* allocator = nullptr);

    ~ServiceList();

    ServiceList(const ServiceList&) = delete;
    ServiceList& operator=(const ServiceList&) = delete;

    // Creates the service of the definition's `element`, named after the
    // element's name with its ASCII letters lower-cased, with an empty
    // authorization service name, and appends it; empty, with nothing
    // created, when a service of that name ignoring ASCII case exists.
    std::shared_ptr<ServiceImpl> createService(const api::servicedef::Service& element,
                                               std::string_view description,
                                               const VersionNumber& version,
                                               std::int32_t serviceId);

    // The first service whose name equals `name` ignoring ASCII case, or
    // empty.
    std::shared_ptr<ServiceImpl> findService(std::string_view name) const;

    // Empties the list and puts it over `dataDictionary`; later services
    // are made from `allocator` (the default when null).
    void reset(std::shared_ptr<DataDictionaryImpl> dataDictionary,
               foundation::Allocator* allocator = nullptr);

    // The services in creation order.
    const std::vector<std::shared_ptr<ServiceImpl>>& services() const { return d_services; }
    std::size_t size() const { return d_services.size(); }

    const std::shared_ptr<DataDictionaryImpl>& dataDictionary() const { return d_dataDictionary; }

  private:
    foundation::Allocator* d_allocator_p;
    std::vector<std::shared_ptr<ServiceImpl>> d_services;
    std::shared_ptr<DataDictionaryImpl> d_dataDictionary;
};

}  // namespace qvlink

#endif
