#ifndef FOUNDATION_SOCKET_RESOLVEUTIL_H
#define FOUNDATION_SOCKET_RESOLVEUTIL_H

// Host names to IPv4 addresses, and the machine's own IPv4 addresses.
//
// Both go through process-wide hooks that hold the default implementations
// below; the hooks are fixed at start-up and read on every call.

#include <string>
#include <vector>

#include "foundation/memory/allocator.h"
#include "foundation/socket/ipv4address.h"

namespace qvlink::foundation {

struct ResolveUtil {
    using AddressList = std::vector<IPv4Address, StlAllocator<IPv4Address>>;

    // (result, host name, maximum number of addresses, errorCode) -> status.
    using ResolveByNameCallback = int (*)(AddressList* result, const char* hostName,
                                          int maxNumAddresses, int* errorCode);

    // (result, maximum number of addresses, errorCode) -> status.
    using LocalAddressesCallback = int (*)(AddressList* result, int maxNumAddresses,
                                           int* errorCode);

    // Resolves `hostName` to at most one address; on success stores its
    // 32-bit address in `*result`, leaving the result's port unchanged, and
    // returns 0. Returns -1 when the name cannot be resolved or has no IPv4
    // address.
    static int getAddress(IPv4Address* result, const char* hostName, int* errorCode = nullptr);

    // Every distinct IPv4 address of `hostName`, with port 0, in the
    // resolver's order: 0 (also when none was found), or -1 with the
    // resolver's error stored.
    static int getAddresses(AddressList* result, const char* hostName, int* errorCode = nullptr);

    // At most `maxNumAddresses` IPv4 addresses of this machine's interfaces
    // that are up, loopback excluded, with port 0: 0, or -1 with the
    // native error stored.
    static int getLocalAddresses(AddressList* result, int maxNumAddresses,
                                 int* errorCode = nullptr);

    // The default name resolver: empties the list, then takes the IPv4
    // entries of the system's resolver in order, dropping an address seen
    // before in this call, until `maxNumAddresses` are taken. -1 with the
    // resolver's error stored when the system resolver fails, else 0.
    static int defaultResolveByName(AddressList* result, const char* hostName,
                                    int maxNumAddresses, int* errorCode);

    // The default local-address lister: empties the list, then appends the
    // IPv4 address of every interface entry that is up and not loopback, in
    // the system's order, until `maxNumAddresses` are taken.
    static int defaultLocalAddresses(AddressList* result, int maxNumAddresses, int* errorCode);
};

}  // namespace qvlink::foundation

#endif
