/*
 * Produces lists of IPv4 addresses with port 0, either for a host name or for the machine's own
 * interfaces. The public calls go through two constant function pointers, set here to the default
 * implementations. Each default clears the result, walks a linked list allocated by the system
 * library until the caller's limit is reached, then frees that list.
 */
#include "foundation/socket/resolveutil.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace qvlink::foundation {

namespace {

// The resolver hooks, fixed for the life of the process.
const ResolveUtil::ResolveByNameCallback s_resolveByName = &ResolveUtil::defaultResolveByName;
const ResolveUtil::LocalAddressesCallback s_localAddresses = &ResolveUtil::defaultLocalAddresses;

constexpr int k_ALL_ADDRESSES = 0x7fffffff;

}  // namespace

// Success with an empty list, as for a host with only IPv6 addresses, also returns -1, but the
// default resolver then leaves errorCode unwritten.
int ResolveUtil::getAddress(IPv4Address* result, const char* hostName, int* errorCode)
{
    AddressList addresses;
    const int rc = s_resolveByName(&addresses, hostName, 1, errorCode);
    if (rc != 0 || addresses.empty()) {
        return -1;
    }
    result->setIpAddress(addresses.front().ipAddress());
    return 0;
}

int ResolveUtil::getAddresses(AddressList* result, const char* hostName, int* errorCode)
{
    return s_resolveByName(result, hostName, k_ALL_ADDRESSES, errorCode);
}

int ResolveUtil::getLocalAddresses(AddressList* result, int maxNumAddresses, int* errorCode)
{
    return s_localAddresses(result, maxNumAddresses, errorCode);
}

int ResolveUtil::defaultResolveByName(AddressList* result, const char* hostName,
                                      int maxNumAddresses, int* errorCode)
{
    result->clear();
    addrinfo* entries = nullptr;
    errno = 0;
    const int rc = ::getaddrinfo(hostName, nullptr, nullptr, &entries);
    if (rc != 0) {
        // EAI_SYSTEM means the cause is in errno; other failures store the getaddrinfo code
        // itself, so the caller may receive either kind.
        if (errorCode) {
            *errorCode = rc == EAI_SYSTEM ? errno : rc;
        }
        return -1;
    }
    for (const addrinfo* entry = entries;
         entry && static_cast<int>(result->size()) < maxNumAddresses; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || !entry->ai_addr) {
            continue;
        }
        const auto* native = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        const IPv4Address address(native->sin_addr.s_addr, 0);
        // Without hints, getaddrinfo may list one address once per socket type; three such entries
        // add one address and use up one place of the limit.
        if (std::find(result->begin(), result->end(), address) == result->end()) {
            result->push_back(address);
        }
    }
    ::freeaddrinfo(entries);
    return 0;
}

int ResolveUtil::defaultLocalAddresses(AddressList* result, int maxNumAddresses, int* errorCode)
{
    result->clear();
    ifaddrs* interfaces = nullptr;
    errno = 0;
    if (::getifaddrs(&interfaces) != 0) {
        if (errorCode) {
            *errorCode = errno;
        }
        return -1;
    }
    for (const ifaddrs* entry = interfaces;
         entry && static_cast<int>(result->size()) < maxNumAddresses; entry = entry->ifa_next) {
        // An interface may have no address, so the null test must precede the family test.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET ||
            !(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) {
            continue;
        }
        const auto* native = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        result->push_back(IPv4Address(native->sin_addr.s_addr, 0));
    }
    ::freeifaddrs(interfaces);
    return 0;
}

}  // namespace qvlink::foundation
