/*
 * Keeps services in a case-insensitive name map and answers lookups by name or by service code,
 * all under one mutex. Lookups by name use the map's ordering, while lookups by code walk the
 * entries and ask each service, so their cost grows with the number of services. Two tests decide
 * whether a code matches: a broad one that ignores registration, and a narrower one that also
 * wants the service registered and the matching part chosen. Names of the form base#number are
 * parsed here too, and a missing one is built from its base service on demand.
 */
#include "src/services/serviceregistry.h"

#include <cstddef>
#include <utility>

#include "foundation/system/textutil.h"
#include "src/services/serviceimpl.h"
#include "src/services/serviceregistrationoptionsimpl.h"

namespace qvlink {

namespace serviceRegistryDetail {
namespace {

// The value of `c` as a digit, or 99 when it is none.
int digitValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    // Letters run on from 10 to 35, so a caller compares the result with its base: 'g' gives 16
    // and ends a hexadecimal number, just as '8' ends an octal one.
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    return 99;
}

bool operationsServe(int serviceCode, const ServiceImpl& service)
{
    for (const std::shared_ptr<ServiceImplOperation>& operation : service.operations()) {
        if (operation && operation->serviceId() == serviceCode) {
            return true;
        }
    }
    return false;
}

// Narrower than servesServiceId: the service must be registered, and a resolution id counts only
// when the registration options include its part.
bool isRegisteredFor(int serviceCode, const ServiceImpl& service)
{
    if (!service.isRegistered()) {
        return false;
    }
    if (service.serviceId() == serviceCode || operationsServe(serviceCode, service)) {
        return true;
    }
    const std::shared_ptr<const ServiceRegistrationOptionsImpl> options =
        service.registrationOptions();
    // A service without options has no parts, so both resolution tests below fail for it.
    const std::int32_t parts = options ? options->partsToRegister() : 0;
    if ((parts & ServiceRegistrationOptionsImpl::PART_SUBSCRIBER_RESOLUTION) &&
        service.subscriberResolutionServiceId() == serviceCode) {
        return true;
    }
    if ((parts & ServiceRegistrationOptionsImpl::PART_PUBLISHER_RESOLUTION) &&
        service.publisherResolutionServiceId() == serviceCode) {
        return true;
    }
    return false;
}

}  // namespace
}  // namespace serviceRegistryDetail

// Lengths are passed along, so the views need no terminating NUL. Lookups and insertions must
// share this order, or names differing only in case would become separate keys.
bool ServiceRegistry::CaseInsensitiveLess::operator()(std::string_view lhs,
                                                      std::string_view rhs) const
{
    return foundation::lowerCaseCmp(lhs.data(), lhs.size(), rhs.data(), rhs.size()) < 0;
}

// The allocator is kept as a raw pointer and also serves derived instances, so it must outlive the
// registry and any instance still held elsewhere.
ServiceRegistry::ServiceRegistry(foundation::Allocator* allocator)
: d_services(CaseInsensitiveLess(), foundation::AllocatorDefaults::choose(allocator))
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
{
}

ServiceRegistry::~ServiceRegistry() = default;

// Presence is judged by the key alone: a name stored with an empty pointer is taken too.
bool ServiceRegistry::addService(std::string_view name,
                                 const std::shared_ptr<ServiceImpl>& service)
{
    foundation::LockGuard guard(&d_mutex);
    if (d_services.find(name) != d_services.end()) {
        return false;
    }
    d_services.emplace(std::string(name), service);
    return true;
}

void ServiceRegistry::setService(std::string_view name,
                                 const std::shared_ptr<ServiceImpl>& service)
{
    foundation::LockGuard guard(&d_mutex);
    const auto it = d_services.find(name);
    if (it != d_services.end()) {
        // Only the value changes. The key keeps its first spelling, which is what
        // serviceNamesRegisteredBy reports, and holders of the old pointer keep the old service.
        it->second = service;
    }
    else {
        d_services.emplace(std::string(name), service);
    }
}

std::shared_ptr<ServiceImpl> ServiceRegistry::findService(std::string_view name) const
{
    foundation::LockGuard guard(&d_mutex);
    const auto it = d_services.find(name);
    return it != d_services.end() ? it->second : std::shared_ptr<ServiceImpl>();
}

std::shared_ptr<ServiceImpl> ServiceRegistry::findServiceInstance(std::string_view name,
                                                                  bool* created)
{
    if (created) {
        *created = false;
    }
    // findService takes the mutex itself, so it runs before this method locks.
    if (std::shared_ptr<ServiceImpl> present = findService(name)) {
        return present;
    }
    const std::optional<std::int32_t> number = instanceNumber(name);
    if (!number) {
        return {};
    }
    // instanceNumber succeeded, so a '#' exists, and both use the first one: "//a/b#12" gives the
    // base "//a/b" and the number 12.
    const std::string_view baseName = name.substr(0, name.find('#'));

    foundation::LockGuard guard(&d_mutex);
    const auto base = d_services.find(baseName);
    // A base stored as an empty pointer counts as absent, because it is dereferenced below.
    if (base == d_services.end() || !base->second) {
        return {};
    }
    std::shared_ptr<ServiceImpl> instance = std::allocate_shared<ServiceImpl>(
        foundation::StlAllocator<ServiceImpl>(d_allocator_p), *base->second, name, *number,
        d_allocator_p);
    // An emplace never overwrites. If another thread stored the name since the first lookup, the
    // new instance is discarded, the stored one is returned and `*created` stays false.
    const auto inserted = d_services.emplace(std::string(name), std::move(instance));
    if (inserted.second && created) {
        *created = true;
    }
    return inserted.first->second;
}

// The services are questioned while the registry's mutex is held, so their accessors must not wait
// for a thread that needs this registry.
std::shared_ptr<ServiceImpl> ServiceRegistry::findRegisteredServiceById(int serviceCode) const
{
    foundation::LockGuard guard(&d_mutex);
    for (const auto& entry : d_services) {
        if (entry.second && serviceRegistryDetail::isRegisteredFor(serviceCode, *entry.second)) {
            return entry.second;
        }
    }
    return {};
}

std::shared_ptr<ServiceImpl> ServiceRegistry::findServiceById(int serviceCode) const
{
    foundation::LockGuard guard(&d_mutex);
    for (const auto& entry : d_services) {
        if (entry.second && servesServiceId(serviceCode, *entry.second)) {
            return entry.second;
        }
    }
    return {};
}

void ServiceRegistry::findServicesById(int serviceCode,
                                       std::vector<std::shared_ptr<ServiceImpl>>& out) const
{
    foundation::LockGuard guard(&d_mutex);
    for (const auto& entry : d_services) {
        if (entry.second && servesServiceId(serviceCode, *entry.second)) {
            out.push_back(entry.second);
        }
    }
}

void ServiceRegistry::serviceNamesRegisteredBy(const std::shared_ptr<UserHandleImpl>& identity,
                                               std::vector<std::string>& out) const
{
    foundation::LockGuard guard(&d_mutex);
    for (const auto& entry : d_services) {
        // Pointers are compared, not contents, so an empty `identity` matches the services that
        // have no registered identity.
        if (entry.second && entry.second->registeredIdentity().get() == identity.get()) {
            out.push_back(entry.first);
        }
    }
}

bool ServiceRegistry::servesServiceId(int serviceCode, const ServiceImpl& service)
{
    return service.serviceId() == serviceCode ||
           serviceRegistryDetail::operationsServe(serviceCode, service) ||
           service.subscriberResolutionServiceId() == serviceCode ||
           service.publisherResolutionServiceId() == serviceCode;
}

// Parses in three steps: choose sign and base, gather the digits, then insist that only white
// space follows. "a#0x1F" gives 31 and "a#010" gives 8, while "a#08" is refused because 8 is no
// octal digit, and "a#1#2" because of the second '#'.
std::optional<std::int32_t> ServiceRegistry::instanceNumber(std::string_view name)
{
    const std::size_t hash = name.find('#');
    if (hash == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view text = name.substr(hash + 1);
    if (text.empty()) {
        return std::nullopt;
    }

    // Read as `strtol` with base 0 reads: where no digits follow the
    // optional white space, sign and prefix, the end of the number is the
    // start of the text.
    std::size_t pos = 0;
    while (pos < text.size() && foundation::isWhitespace(text[pos])) {
        ++pos;
    }
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    int base = 10;
    if (pos < text.size() && text[pos] == '0') {
        // The prefix counts only when a hexadecimal digit follows. "0xg" is read as octal 0 and
        // then refused at the 'x'.
        if (pos + 2 < text.size() && (text[pos + 1] == 'x' || text[pos + 1] == 'X') &&
            serviceRegistryDetail::digitValue(text[pos + 2]) < 16) {
            base = 16;
            pos += 2;
        }
        else {
            // The zero is not skipped, so a plain "0" still has one digit to read.
            base = 8;
        }
    }
    const std::size_t digitsStart = pos;
    std::uint64_t magnitude = 0;
    bool tooLarge = false;
    while (pos < text.size() && serviceRegistryDetail::digitValue(text[pos]) < base) {
        const int digit = serviceRegistryDetail::digitValue(text[pos]);
        magnitude = magnitude * unsigned(base) + unsigned(digit);
        // Capping at 2^31 keeps the next multiplication far inside 64 bits however many digits
        // follow; the flag remembers that the real value was larger.
        if (magnitude > 0x80000000ULL) {
            tooLarge = true;
            magnitude = 0x80000000ULL;
        }
        ++pos;
    }
    std::size_t end = pos;
    // Going back to the start makes the check below see the sign as well: "-" is refused, while a
    // single space reads as 0.
    if (pos == digitsStart) {
        // No digits: nothing was read.
        end = 0;
        magnitude = 0;
        negative = false;
    }
    for (std::size_t i = end; i < text.size(); ++i) {
        if (!foundation::isWhitespace(text[i])) {
            return std::nullopt;
        }
    }
    // The negative range reaches one further: "-2147483648" is accepted and "2147483648" is not.
    if (tooLarge || magnitude > (negative ? 0x80000000ULL : 0x7fffffffULL)) {
        return std::nullopt;
    }
    const std::int64_t value =
        negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return static_cast<std::int32_t>(value);
}

}  // namespace qvlink
