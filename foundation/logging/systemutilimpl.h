#ifndef FOUNDATION_LOGGING_SYSTEMUTILIMPL_H
#define FOUNDATION_LOGGING_SYSTEMUTILIMPL_H

// What a token request says about the machine and its user: the local IPv4
// addresses, the address of a remote display, the user's account name and
// domain, and an attribute of the user's directory entry. Each operation is
// stateless, returns a status code of one scheme (below) and, where a
// system query failed, the system's error code through an out-parameter,
// and logs what it found under "qvlink.SystemUtilImpl".
//
// On Linux: the user is the effective user, the domain the host's DNS
// domain (empty when it has none); there is no directory service, so an
// attribute is not found; no remote display is detected (the session is the
// console and there is no Citrix session library); the local addresses are
// those of the interfaces that are up, loopback excluded.

#include <string>
#include <vector>

namespace qvlink::foundation {

struct SystemUtilImpl {
    // Status codes; the class is in the high bits.
    enum : unsigned {
        e_SUCCESS = 0,
        // Not available.
        e_CITRIX_LIBRARY_NOT_FOUND = 0x1000001,
        e_CITRIX_FUNCTIONS_MISSING = 0x1000002,
        e_NOT_A_REMOTE_SESSION = 0x1000003,
        e_NO_SUCH_ATTRIBUTE = 0x1000006,
        e_NOT_A_CASE_IGNORE_STRING = 0x1000008,
        // System failures: 0x2000001 to 0x200000a and 0x2000080 number the
        // step that failed.
        e_SYSTEM_FAILURE_1 = 0x2000001,
        e_SYSTEM_FAILURE_2 = 0x2000002,
        e_SYSTEM_FAILURE_5 = 0x2000005,
        // Unsupported.
        e_UNSUPPORTED = 0x4000001
    };

    // Remote-display request types.
    enum { e_DISPLAY_THROUGH_TERMINAL_SERVICES = 2, e_DISPLAY_THROUGH_CITRIX = 3 };

    // Stores the first value of the attribute `name` (UTF-8) of the user's
    // directory entry ("" when it has no value): 0; e_NO_SUCH_ATTRIBUTE or
    // e_NOT_A_CASE_IGNORE_STRING with `*errorCode` 0.
    static unsigned getDirectoryAttribute(std::string* result, const char* name, int* errorCode);

    // Appends the machine's usable IPv4 addresses in dotted decimal: the
    // number appended (0 or more), or -2 when the address query failed.
    static int getLocalIPv4Addresses(std::vector<std::string>* addresses);

    // Stores the user's account name and domain with `*errorCode` 0 and
    // returns 0; e_SYSTEM_FAILURE_5 with the system's error code when the
    // user database has no entry for the user.
    static unsigned getUserAndDomain(std::string* user, std::string* domain, int* errorCode);
};

// Looks for a remote display by the request type `*requestType` (2 terminal
// services, 3 Citrix) and stores its IPv4 address in dotted decimal: 0, or
// the status that says why there is none.
unsigned getDisplayIP(const int* requestType, std::string* result);

}  // namespace qvlink::foundation

#endif
