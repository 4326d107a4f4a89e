#ifndef SRC_SERVICES_SERVICEHANDLEUTIL_H
#define SRC_SERVICES_SERVICEHANDLEUTIL_H

// The C handles of services. A handle is the address of the `ServiceImpl`
// it stands for. A handle given out without a reference (a session's
// service lookup, a message's service) is valid while its source keeps the
// service. A reference that the application holds through the C interface
// (`qvlink_Service_addRef`, or a function that hands a service out with one
// reference) is kept in a process-wide table of shared owners, one entry
// per service with its number of references, and dropped by the matching
// `qvlink_Service_release`; the last release lets the service go.
//
// Any thread may add and release references; the table has its own lock,
// and a service is destroyed outside it.

#include <memory>

#include "include/qvlink/qvlink.h"

namespace qvlink {

class ServiceImpl;

struct ServiceHandleUtil {
    static qvlink_Service* handleOf(const ServiceImpl* service)
    {
        return reinterpret_cast<qvlink_Service*>(const_cast<ServiceImpl*>(service));
    }

    static ServiceImpl* serviceOf(const qvlink_Service* handle)
    {
        return reinterpret_cast<ServiceImpl*>(const_cast<qvlink_Service*>(handle));
    }

    // Adds one reference to `service` (which must be set) for the
    // application; returns its handle.
    static qvlink_Service* addReference(const std::shared_ptr<ServiceImpl>& service);

    // Adds one reference to the service of `handle` (which must be owned by
    // a shared pointer); 0, or 0x20002 "Null service handle" for a null
    // handle.
    static int addRef(const qvlink_Service* handle);

    // Drops one reference the application holds; nothing for a null handle
    // or one without references held through the C interface.
    static void release(const qvlink_Service* handle);

    // The number of references held through the C interface.
    static int numReferences(const qvlink_Service* handle);
};

}  // namespace qvlink

#endif
