/*
 * Builds the in-memory model of services and answers lookups on it. `ServiceList` creates each
 * `ServiceImpl` over its dictionary; the service hands that dictionary and its allocator to the
 * operations it adds, and an operation's setters resolve type names there. Type and selection
 * names are first sought among the interned names, so unknown text is refused without growing the
 * name table. Definitions refer to the dictionary's types by raw pointer, which is why services
 * and operations hold a share of the dictionary. An operation's request and response definitions
 * must be set before its pivot and response selections, which are checked against them.
 */
#include "src/services/serviceimpl.h"

#include <algorithm>
#include <new>
#include <utility>

#include "foundation/logging/log.h"
#include "foundation/logging/securelogger.h"
#include "foundation/logging/securelogoptions.h"
#include "src/schema/datadictionaryimpl.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"

namespace qvlink {

namespace {

// The name of `text` when it was interned before; the null name otherwise.
Name findInterned(std::string_view text)
{
    // `find` reports a hit apart from the name, so a miss becomes the null name, which callers
    // test as false.
    const std::pair<bool, Name> found = NameTable::instance().find(text);
    return found.first ? found.second : Name();
}

// Finds the type named `typeName` in `dictionary` without interning the
// name: 0 with the type in `*type`; -1 when the name was never interned; -2
// when the dictionary has no such type.
int findTypeByText(std::shared_ptr<SchemaTypeDefImpl>* type,
                   const std::shared_ptr<DataDictionaryImpl>& dictionary,
                   std::string_view typeName)
{
    // The dictionary is searched by `Name`, so text that was never interned cannot match and the
    // search is skipped. `*type` is left alone on -1, but is overwritten with null on -2, also
    // when there is no dictionary.
    const Name name = findInterned(typeName);
    if (!name) {
        return -1;
    }
    *type = dictionary ? dictionary->find(name) : nullptr;
    return *type ? 0 : -2;
}

char lowerAscii(char c)
{
    // Maps 'Q' (81) to 81 - 65 + 97 = 113, 'q'. Bytes outside 'A' to 'Z', including those of
    // multi-byte characters, pass through unchanged, and the result does not depend on the locale.
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool equalsIgnoringAsciiCase(std::string_view lhs, std::string_view rhs)
{
    // Equal lengths are also what makes indexing `rhs` with the positions of `lhs` valid below.
    if (lhs.size() != rhs.size()) {
        return false;
    }
    for (std::size_t i = 0; i < lhs.size(); ++i) {
        if (lowerAscii(lhs[i]) != lowerAscii(rhs[i])) {
            return false;
        }
    }
    return true;
}

// Makes a `T` with its shared-ownership record in one block from
// `allocator` (the default when null).
template <class T, class... Args>
std::shared_ptr<T> makeShared(foundation::Allocator* allocator, Args&&... args)
{
    // The shared-ownership record keeps a copy of the allocator, so the block goes back to where
    // it came from whoever drops the last reference. This covers the object's own block only; a
    // `T` that allocates for itself needs the allocator among `args` too.
    return std::allocate_shared<T>(foundation::StlAllocator<T>(allocator),
                                   std::forward<Args>(args)...);
}

}  // namespace

// ---------------------------------------------------------------------------
// ServiceImplOperation

void ServiceImplOperation::DefinitionDeleter::operator()(SchemaFieldDefImpl* definition) const
{
    // The definition was built by placement new in memory from the allocator, so a plain `delete`
    // would be wrong: the destructor is run by hand and the memory is returned separately.
    if (definition) {
        definition->~SchemaFieldDefImpl();
        d_allocator_p->deallocate(definition);
    }
}

// A null allocator is resolved to the default here because `makeHolder` and the deleters call
// through `d_allocator_p` without a check. The member is declared before the two holders, so it is
// already set when their deleters copy it.
ServiceImplOperation::ServiceImplOperation(std::string_view name, std::string_view description,
                                           std::int32_t serviceId, bool isAuthorizationRequest,
                                           std::shared_ptr<DataDictionaryImpl> dataDictionary,
                                           foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_name(name)
, d_serviceId(serviceId)
, d_description(description)
, d_requestDefinitionHolder(nullptr, DefinitionDeleter{d_allocator_p})
, d_responseDefinition(nullptr, DefinitionDeleter{d_allocator_p})
, d_dataDictionary(std::move(dataDictionary))
, d_isAuthorizationRequest(isAuthorizationRequest)
{
}

ServiceImplOperation::ServiceImplOperation(std::string_view name, int serviceId)
: ServiceImplOperation(name, std::string_view(), serviceId, false, nullptr)
{
}

// Members are destroyed in reverse order of declaration, and `d_dataDictionary` is declared after
// the holders. Left to the implicit order, the operation's share of the dictionary would go before
// the definitions that point into it.
ServiceImplOperation::~ServiceImplOperation()
{
    // The holders refer to types of the dictionary: they go first.
    d_requestDefinitionHolder.reset();
    d_responseDefinition.reset();
}

// Wraps a whole type in a field definition, so that a full type and a selected element can both be
// handed out as `SchemaFieldDefImpl`. The definition gets the raw `type` pointer, so the type must
// outlive it; the operation's share of the dictionary sees to that.
ServiceImplOperation::OwnedDefinition ServiceImplOperation::makeHolder(
    SchemaTypeDefImpl* type) const
{
    void* memory = d_allocator_p->allocate(sizeof(SchemaFieldDefImpl));
    SchemaFieldDefImpl* definition = nullptr;
    try {
        definition = new (memory) SchemaFieldDefImpl(type->name(), 0, 0, type, std::string_view(),
                                                     1, 1, 0, false, nullptr, nullptr,
                                                     d_allocator_p);
    }
    catch (...) {
        // No object exists yet when the constructor throws, so the memory is freed directly;
        // `DefinitionDeleter` would run a destructor on it.
        d_allocator_p->deallocate(memory);
        throw;
    }
    return OwnedDefinition(definition, DefinitionDeleter{d_allocator_p});
}

// Resolves both names into locals first and stores at the end. For a type `T` with an element `a`,
// the selection `a` makes `requestDefinition()` return that element, while an empty selection
// makes it return the holder over `T`.
int ServiceImplOperation::setRequestDefinition(std::string_view requestTypeName,
                                               std::string_view selection)
{
    std::shared_ptr<SchemaTypeDefImpl> type;
    if (const int result = findTypeByText(&type, d_dataDictionary, requestTypeName)) {
        return result;
    }
    SchemaFieldDefImpl* selected = nullptr;
    Name selectionName;
    if (!selection.empty()) {
        selectionName = findInterned(selection);
        if (!selectionName) {
            return -1;
        }
        selected = type->findElementDefinition(selectionName);
        if (!selected) {
            return -3;
        }
    }
    // Every refusal has returned by now, so a failed call leaves the earlier request definition in
    // place. The holder is made even when an element is selected, because `setPivot` starts from
    // the whole type.
    d_requestDefinitionHolder = makeHolder(type.get());
    d_requestSelection = selectionName;
    // This pointer owns nothing: it refers either to an element found through the type or to the
    // holder just stored, and so must be renewed whenever the holder is replaced.
    d_requestDefinition_p = selected ? selected : d_requestDefinitionHolder.get();
    return 0;
}

int ServiceImplOperation::setResponseDefinition(std::string_view responseTypeName)
{
    std::shared_ptr<SchemaTypeDefImpl> type;
    if (const int result = findTypeByText(&type, d_dataDictionary, responseTypeName)) {
        return result;
    }
    d_responseDefinition = makeHolder(type.get());
    return 0;
}

int ServiceImplOperation::addResponseSelection(std::string_view name)
{
    // The name is checked before the response definition, so a never interned name gives -1 even
    // when no definition is set.
    const Name selection = findInterned(name);
    if (!selection) {
        return -1;
    }
    if (!d_responseDefinition) {
        return -2;
    }
    if (!d_responseDefinition->typeDefinition()->findElementDefinition(selection)) {
        return -3;
    }
    // Repeated names are not filtered: adding the same element twice yields two selections, each
    // with its own index.
    d_responseSelections.push_back(selection);
    return 0;
}

// Selections are stored as names and looked up again on each call. They therefore follow a later
// `setResponseDefinition`, and a name that the new type lacks gives null.
SchemaFieldDefImpl* ServiceImplOperation::responseDefinitionAt(std::size_t index) const
{
    if (index >= d_responseSelections.size() || !d_responseDefinition) {
        return nullptr;
    }
    return d_responseDefinition->typeDefinition()->findElementDefinition(
        d_responseSelections[index]);
}

int ServiceImplOperation::setPivot(std::string_view pivotName, std::int32_t maxPerRequest)
{
    // A request split along the pivot needs room for at least one value.
    if (maxPerRequest <= 0) {
        return -1;
    }
    // Unlike the type and selection names, the pivot is interned here, so an unknown pivot name
    // ends as -3 below; -1 stands for the maximum alone.
    const Name pivot(pivotName);
    // Without a request definition there is no type to hold the pivot.
    const SchemaTypeDefImpl* type =
        d_requestDefinitionHolder ? d_requestDefinitionHolder->typeDefinition() : nullptr;
    // With a selection the pivot belongs to the selected element's type, not to the whole request
    // type. If `T` has the selected element `a`, the pivot is sought among the elements of the
    // type of `a`; without a selection it is sought in `T` itself.
    if (type && d_requestSelection && d_requestSelection.length() != 0) {
        const SchemaFieldDefImpl* request = type->findElementDefinition(d_requestSelection);
        if (!request) {
            return -2;
        }
        type = request->typeDefinition();
    }
    const SchemaFieldDefImpl* element = type ? type->findElementDefinition(pivot) : nullptr;
    // A missing request definition, an unknown element and an element that is no array all end
    // here, before either pivot member is changed.
    if (!element || !element->isArray()) {
        return -3;
    }
    d_pivotElementName = pivot;
    d_maxPivotElementsPerRequest = maxPerRequest;
    return 0;
}

// ---------------------------------------------------------------------------
// EventDefinitionEntry

EventDefinitionEntry::EventDefinitionEntry(std::shared_ptr<SchemaFieldDefImpl> definition,
                                           std::vector<std::int64_t> eventIds)
: d_definition(std::move(definition))
, d_eventIds(std::move(eventIds))
{
}

bool EventDefinitionEntry::addProperty(std::string_view name, std::string_view value)
{
    // `emplace` does not overwrite an existing key, and its flag tells whether the pair went in.
    return d_properties.emplace(std::string(name), std::string(value)).second;
}

bool EventDefinitionEntry::findProperty(std::string_view name, std::string* value) const
{
    // The map's transparent comparator lets the view be compared with the stored strings directly,
    // without building a temporary string.
    const auto found = d_properties.find(name);
    if (found == d_properties.end()) {
        return false;
    }
    // `value` may be null when the caller only wants to know whether the property exists.
    if (value) {
        *value = found->second;
    }
    return true;
}

// ---------------------------------------------------------------------------
// EventDefinitionMap

EventDefinitionMap::EventDefinitionMap()
{
    // Makes room for 100 ids up front, so the table does not rehash while up to that many are
    // added.
    d_ids.reserve(100);
}

EventDefinitionMap::EventDefinitionMap(const EventDefinitionMap& other)
: d_entries(other.d_entries)
, d_ids(other.d_ids)
{
}

// Adds the entry first and its ids after, undoing both on a clash. With ids 5, 7, 5 the first two
// go in, the third collides with the entry's own first id, then 5 and 7 are removed along with the
// entry and the result is `e_ID_TAKEN`. An id may thus not repeat within one event either.
EventDefinitionMap::InsertResult EventDefinitionMap::insert(EventDefinitionEntry entry)
{
    // Read before the move below, which empties `entry`.
    const Name name = entry.definition()->name();
    const auto inserted = d_entries.emplace(name, std::move(entry));
    if (!inserted.second) {
        return e_NAME_TAKEN;
    }
    // Refers to the vector inside the stored entry, so on a clash the ids have to be erased from
    // `d_ids` before the entry itself is.
    const std::vector<std::int64_t>& ids = inserted.first->second.eventIds();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!d_ids.emplace(ids[i], name).second) {
            // The ids before `i` are distinct and were added by this entry.
            for (std::size_t added = 0; added < i; ++added) {
                d_ids.erase(ids[added]);
            }
            d_entries.erase(inserted.first);
            return e_ID_TAKEN;
        }
    }
    return e_INSERTED;
}

const EventDefinitionEntry* EventDefinitionMap::find(Name name) const
{
    const auto found = d_entries.find(name);
    return found == d_entries.end() ? nullptr : &found->second;
}

EventDefinitionEntry* EventDefinitionMap::find(Name name)
{
    const auto found = d_entries.find(name);
    return found == d_entries.end() ? nullptr : &found->second;
}

const EventDefinitionEntry* EventDefinitionMap::findById(std::int64_t id) const
{
    const auto found = d_ids.find(id);
    // Ids map to names rather than to entries, so this takes a second lookup, and a copied map
    // resolves ids to its own entries instead of those of its source.
    return found == d_ids.end() ? nullptr : find(found->second);
}

const EventDefinitionEntry* EventDefinitionMap::at(std::size_t position) const
{
    if (position >= d_entries.size()) {
        return nullptr;
    }
    // Map iterators can only step one by one, so the cost grows with `position`; a loop over all
    // positions is quadratic.
    auto it = d_entries.begin();
    std::advance(it, position);
    return &it->second;
}

// ---------------------------------------------------------------------------
// ServiceImpl

ServiceImpl::ServiceImpl(std::string_view name, std::string_view description,
                         const VersionNumber& version,
                         std::shared_ptr<DataDictionaryImpl> dataDictionary,
                         Name authorizationServiceName, std::int32_t serviceId,
                         foundation::Allocator* allocator)
: d_allocator_p(allocator)
, d_name(name)
, d_description(description)
, d_version(version)
, d_authorizationServiceName(authorizationServiceName ? authorizationServiceName : Name(""))
, d_serviceId(serviceId)
, d_dataDictionary(std::move(dataDictionary))
, d_registrationOptions(std::make_shared<const ServiceRegistrationOptionsImpl>())
, d_eventAllocator_p(foundation::AllocatorDefaults::choose(allocator))
{
}

// Passes the null name as authorization service name, which the full constructor replaces with the
// empty name.
ServiceImpl::ServiceImpl(std::string_view name, int serviceId)
: ServiceImpl(name, std::string_view(), VersionNumber(), nullptr, Name(), serviceId)
{
}

// Operations are shared, not copied, so they keep the service ids and dictionary they were built
// with: an operation that took id 10 from `other` still reports 10 when this service has id 20.
// The identity and the requested id are read through getters that each take the lock of `other`,
// so they are separate reads, not one joint snapshot.
ServiceImpl::ServiceImpl(const ServiceImpl& other, std::string_view name, std::int32_t serviceId,
                         foundation::Allocator* allocator)
: d_allocator_p(allocator)
, d_name(name)
, d_description(other.d_description)
, d_version(other.d_version)
, d_authorizationServiceName(other.d_authorizationServiceName)
, d_resolutionServiceName(other.d_resolutionServiceName)
, d_serviceId(serviceId)
, d_operations(other.d_operations)
, d_dataDictionary(other.d_dataDictionary)
, d_adminServiceHolder(other.d_adminServiceHolder)
, d_eventDefinitions(other.d_eventDefinitions)
, d_secureLogger(other.d_secureLogger)
, d_registeredIdentity(other.registeredIdentity())
// The registry reads a registered service's options; a derived service
// starts with the defaults rather than without any.
, d_registrationOptions(std::make_shared<const ServiceRegistrationOptionsImpl>())
, d_contributionPricingSource(other.d_contributionPricingSource)
, d_solicitedRecapEventName(other.d_solicitedRecapEventName)
, d_unsolicitedRecapEventName(other.d_unsolicitedRecapEventName)
, d_isRegistered(other.isRegistered())
, d_eventAllocator_p(nullptr)
, d_requestedServiceId(other.requestedServiceId())
{
}

ServiceImpl::~ServiceImpl() = default;

ServiceImplOperation* ServiceImpl::addOperation(const api::servicedef::Operation& element,
                                                std::int32_t serviceId,
                                                bool isAuthorizationRequest,
                                                std::string_view description)
{
    const std::string_view name(element.name().data(), element.name().size());
    // Names are compared exactly, so operations "Get" and "get" can exist side by side, unlike
    // services in a `ServiceList`.
    if (findOperation(name)) {
        return nullptr;
    }
    // An id of 0 means the service's own: with `d_serviceId` 12, 0 becomes 12 while 40 stays 40.
    // The allocator appears twice, first for the operation's block and last for what the operation
    // allocates itself.
    d_operations.push_back(makeShared<ServiceImplOperation>(
        d_allocator_p, name, description, serviceId == 0 ? d_serviceId : serviceId,
        isAuthorizationRequest, d_dataDictionary, d_allocator_p));
    return d_operations.back().get();
}

ServiceImplOperation* ServiceImpl::addOperation(std::string_view name, int serviceId)
{
    if (findOperation(name)) {
        return nullptr;
    }
    d_operations.push_back(makeShared<ServiceImplOperation>(
        d_allocator_p, name, std::string_view(), serviceId == 0 ? d_serviceId : serviceId, false,
        d_dataDictionary, d_allocator_p));
    // The vector holds shared pointers, so this address stays valid when later additions make the
    // vector grow.
    return d_operations.back().get();
}

ServiceImplOperation* ServiceImpl::operationAt(std::size_t index) const
{
    return index < d_operations.size() ? d_operations[index].get() : nullptr;
}

ServiceImplOperation* ServiceImpl::findOperation(std::string_view name) const
{
    for (const std::shared_ptr<ServiceImplOperation>& operation : d_operations) {
        const std::string& candidate = operation->name();
        if (candidate.size() == name.size() && candidate == name) {
            return operation.get();
        }
    }
    return nullptr;
}

// Builds a complete entry from the resolved type and leaves the checks for taken names and ids to
// `EventDefinitionMap::insert`, which undoes a partial insertion. The type is resolved first, so a
// bad type name is reported ahead of a duplicate event.
int ServiceImpl::addEvent(std::string_view eventName, std::string_view typeName,
                          std::string_view description, const std::int64_t* ids,
                          std::size_t numIds)
{
    QV_LOG_SET_CATEGORY("qvlink.ServiceImpl");

    std::shared_ptr<SchemaTypeDefImpl> typeDefinition;
    if (const int result = findTypeByText(&typeDefinition, d_dataDictionary, typeName)) {
        return result;
    }
    // Keeps the low 32 bits of the first id: 0x100000005 gives 5. The full 64-bit ids go into the
    // entry, so lookups by id are not affected by the cut.
    const int id = numIds != 0 && ids ? int(std::uint32_t(std::uint64_t(ids[0]))) : 0;
    std::shared_ptr<SchemaFieldDefImpl> definition = makeShared<SchemaFieldDefImpl>(
        d_allocator_p, Name(eventName), id, 0, typeDefinition.get(), description, 1, 1, 0, false,
        nullptr, nullptr, d_allocator_p);
    std::vector<std::int64_t> eventIds;
    // With a null `ids` the event gets no ids, whatever `numIds` says.
    if (ids) {
        eventIds.assign(ids, ids + numIds);
    }
    const int result =
        d_eventDefinitions.insert(EventDefinitionEntry(std::move(definition), std::move(eventIds)));
    if (result != EventDefinitionMap::e_INSERTED) {
        // The logged number tells the two causes apart, 1 for a taken name and 2 for a taken id,
        // while the caller sees -3 for both.
        QV_LOG_ERROR << "fail to add event " << eventName << " : " << result;
        return -3;
    }
    return 0;
}

SchemaFieldDefImpl* ServiceImpl::eventDefinitionAt(std::size_t index) const
{
    const EventDefinitionEntry* entry = d_eventDefinitions.at(index);
    return entry ? entry->definition().get() : nullptr;
}

SchemaFieldDefImpl* ServiceImpl::eventDefinition(Name name) const
{
    const EventDefinitionEntry* entry = d_eventDefinitions.find(name);
    return entry ? entry->definition().get() : nullptr;
}

bool ServiceImpl::hasServiceId(int id) const
{
    // The publisher-resolution id is not considered. Registration plays no part either, so this
    // can be true for an id that `appendServiceIds` leaves out.
    return id == d_serviceId ||
           (d_subscriberResolutionServiceId && *d_subscriberResolutionServiceId == id);
}

void ServiceImpl::collectOperationServiceIds(std::vector<int>& out) const
{
    // Duplicates are judged among this service's operations, not against what `out` already holds.
    // Operations with ids 10, 20, 10 append 10, 20, even if `out` came in with a 10.
    std::vector<int> seen;
    for (const auto& operation : d_operations) {
        const int id = operation->serviceId();
        if (std::find(seen.begin(), seen.end(), id) == seen.end()) {
            seen.push_back(id);
            out.push_back(id);
        }
    }
}

void ServiceImpl::appendServiceIds(std::vector<int>& out) const
{
    if (isRegistered()) {
        return;
    }
    out.push_back(d_serviceId);
    if (d_subscriberResolutionServiceId) {
        out.push_back(*d_subscriberResolutionServiceId);
    }
}

std::optional<std::int32_t> ServiceImpl::requestedServiceId() const
{
    foundation::LockGuard guard(&d_lock);
    return d_requestedServiceId;
}

void ServiceImpl::setRequestedServiceId(std::optional<std::int32_t> id)
{
    foundation::LockGuard guard(&d_lock);
    d_requestedServiceId = id;
}

std::shared_ptr<UserHandleImpl> ServiceImpl::registeredIdentity() const
{
    // The returned copy is made under the lock and shares ownership, so the identity stays alive
    // for the caller even if it is replaced right after.
    foundation::LockGuard guard(&d_lock);
    return d_registeredIdentity;
}

void ServiceImpl::setRegisteredIdentity(std::shared_ptr<UserHandleImpl> identity)
{
    foundation::LockGuard guard(&d_lock);
    d_registeredIdentity = std::move(identity);
}

std::shared_ptr<const ServiceRegistrationOptionsImpl> ServiceImpl::registrationOptions() const
{
    // The options are const and are replaced as a whole, so a caller goes on reading one
    // consistent set after a later `setRegistrationOptions`.
    foundation::LockGuard guard(&d_lock);
    return d_registrationOptions;
}

void ServiceImpl::setRegistrationOptions(
    std::shared_ptr<const ServiceRegistrationOptionsImpl> options)
{
    foundation::LockGuard guard(&d_lock);
    d_registrationOptions = std::move(options);
}

void ServiceImpl::createSecureLogger(const foundation::SecureLoggerOptions& options)
{
    if (!options.enabled()) {
        return;
    }
    // A service without a name logs under the empty name.
    d_secureLogger = makeShared<foundation::SecureLoggerImpl>(
        d_allocator_p, std::string(d_name.view()), options, d_allocator_p);
}

// ---------------------------------------------------------------------------
// ServiceList

ServiceList::ServiceList(std::shared_ptr<DataDictionaryImpl> dataDictionary,
                         foundation::Allocator* allocator)
: d_allocator_p(allocator)
, d_dataDictionary(std::move(dataDictionary))
{
}

ServiceList::~ServiceList() = default;

// Drops only the list's own shares. Services still held elsewhere live on with their own share of
// the former dictionary, and are not found by `findService` any more.
void ServiceList::reset(std::shared_ptr<DataDictionaryImpl> dataDictionary,
                        foundation::Allocator* allocator)
{
    d_services.clear();
    d_dataDictionary = std::move(dataDictionary);
    d_allocator_p = allocator;
}

std::shared_ptr<ServiceImpl> ServiceList::createService(const api::servicedef::Service& element,
                                                        std::string_view description,
                                                        const VersionNumber& version,
                                                        std::int32_t serviceId)
{
    const std::string_view name(element.name().data(), element.name().size());
    // The check ignores ASCII case, matching the lower-casing below: after "Abc" is stored as
    // "abc", creating "ABC" is refused.
    if (findService(name)) {
        return nullptr;
    }
    std::string lowered(name);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), lowerAscii);
    // The service interns the name and copies the description, so neither the local string nor the
    // caller's views need to outlive this call.
    d_services.push_back(makeShared<ServiceImpl>(d_allocator_p, lowered, description, version,
                                                 d_dataDictionary, Name(""), serviceId,
                                                 d_allocator_p));
    return d_services.back();
}

std::shared_ptr<ServiceImpl> ServiceList::findService(std::string_view name) const
{
    for (const std::shared_ptr<ServiceImpl>& service : d_services) {
        // Both sides are folded, since a caller may pass any casing. The scan is linear over the
        // services in creation order.
        if (equalsIgnoringAsciiCase(service->name().view(), name)) {
            return service;
        }
    }
    return nullptr;
}

}  // namespace qvlink
