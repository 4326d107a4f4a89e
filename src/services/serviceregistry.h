#ifndef SRC_SERVICES_SERVICEREGISTRY_H
#define SRC_SERVICES_SERVICEREGISTRY_H

// `ServiceRegistry`: the services a session knows (opened, loaded or
// registered) by name. Names that differ only in ASCII letter case are one
// key; iteration follows the names lower-cased and compared as unsigned
// bytes. Entries are added or replaced, never removed.
//
// Besides lookups by name, the registry answers which service serves a
// service code (its service id, an operation's service id, or its
// subscriber- or publisher-resolution id) and derives numbered instances:
// an absent name "<base>#<number>" whose base is present becomes a new
// service sharing the base's schema, with the number as its service id.
//
// Every operation holds the registry's mutex for its whole duration,
// except `findServiceInstance`, which looks the name up and derives the
// instance under two separate holds (an entry another thread inserts in
// between wins). Lookups hand out copies of the stored shared pointers,
// empty when nothing matches.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"

namespace qvlink {

class ServiceImpl;
class UserHandleImpl;

class ServiceRegistry {
  public:
    // An empty registry; its map and the instances it derives come from
    // `allocator` (the default when null).
    explicit ServiceRegistry(foundation::Allocator* allocator = nullptr);

    ~ServiceRegistry();

    ServiceRegistry(const ServiceRegistry&) = delete;
    ServiceRegistry& operator=(const ServiceRegistry&) = delete;

    // Inserts `service` under `name` and returns true; false, with nothing
    // changed, when the name is present.
    bool addService(std::string_view name, const std::shared_ptr<ServiceImpl>& service);

    // Inserts `service` under `name`, or replaces the service stored there.
    void setService(std::string_view name, const std::shared_ptr<ServiceImpl>& service);

    // The service stored under `name`, or empty.
    std::shared_ptr<ServiceImpl> findService(std::string_view name) const;

    // The service stored under `name`; else, for a name "<base>#<number>"
    // whose base is present, a new instance of the base service named
    // `name` with the number as its service id, stored under `name`.
    // `*created` (when not null) tells whether this call stored it. Empty,
    // with nothing stored, when the name has no such form or the base is
    // absent.
    std::shared_ptr<ServiceImpl> findServiceInstance(std::string_view name, bool* created);

    // The first service, in name order, that is registered and registered
    // for `serviceCode`: its service id, an operation's service id, or a
    // resolution id whose part its registration options include.
    std::shared_ptr<ServiceImpl> findRegisteredServiceById(int serviceCode) const;

    // The first service, in name order, that serves `serviceCode`,
    // registered or not.
    std::shared_ptr<ServiceImpl> findServiceById(int serviceCode) const;

    // Appends every service that serves `serviceCode` to `out`, in name
    // order.
    void findServicesById(int serviceCode, std::vector<std::shared_ptr<ServiceImpl>>& out) const;

    // Appends to `out`, in name order, the name of every service whose
    // registered identity is `identity` (the same object).
    void serviceNamesRegisteredBy(const std::shared_ptr<UserHandleImpl>& identity,
                                  std::vector<std::string>& out) const;

    // True when `serviceCode` is the service id of `service`, the service id
    // of one of its operations, or its subscriber- or publisher-resolution
    // id when it has one.
    static bool servesServiceId(int serviceCode, const ServiceImpl& service);

    // The number of a "<base>#<number>" name: the text after the first '#'
    // read as a 32-bit integer like the C library's `strtol` with base 0
    // (leading white space, a sign, 0x for hexadecimal, a leading 0 for
    // octal; white space only after the number; a text without digits reads
    // as 0 when it holds nothing but white space). Absent when the name has
    // no '#', nothing after it, or anything else after it.
    static std::optional<std::int32_t> instanceNumber(std::string_view name);

  private:
    // Orders names by their bytes with A-Z taken as a-z, compared unsigned.
    struct CaseInsensitiveLess {
        using is_transparent = void;
        bool operator()(std::string_view lhs, std::string_view rhs) const;
    };

    using Entry = std::pair<const std::string, std::shared_ptr<ServiceImpl>>;
    using ServiceMap = std::map<std::string, std::shared_ptr<ServiceImpl>, CaseInsensitiveLess,
                                foundation::StlAllocator<Entry>>;

    mutable foundation::Mutex d_mutex;
    ServiceMap d_services;
    foundation::Allocator* d_allocator_p;
};

}  // namespace qvlink

#endif
