#ifndef SRC_AUTH_TOKENUTIL_H
#define SRC_AUTH_TOKENUTIL_H

// `TokenUtil`: a stateless utility (log category "qvlink.tokenutil") with
// three jobs:
//  - it parses a session's authentication options text, a list of
//    "name=value" pieces separated by ";", into an `AuthOptionsImpl`;
//  - it fills the user, application and address parts of a token
//    generation request from such a record;
//  - it collects the machine's addresses for that request: the session's
//    address hint, the addresses of the local host name, those of the
//    network adapters, and the address of a remote display.
//
// Failures are result codes with the calling thread's last-error text set,
// never exceptions (except that calling an empty function object raises
// std::bad_function_call). Nothing is logged on failure: the caller decides.
//
// The system queries go through a replaceable table (`SystemQueries`) so
// that tests can stand in for the machine; the default table asks the
// system utility (logon name and domain, directory attribute, adapter
// addresses, remote display) and the socket layer (host name, resolver).

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "groups/api/messages/token.h"
#include "src/auth/authoptionsimpl.h"

namespace qvlink {

struct TokenUtil {
    // (out user name, out domain name, out system error code) -> status:
    // the logon information of the user.
    using LogonInfoFunction =
        std::function<int(std::string* userName, std::string* domainName, int* errorCode)>;

    // (out value, property name, out system error code) -> status: a
    // property of the user's directory-service entry.
    using DirectoryPropertyFunction =
        std::function<int(std::string* value, const std::string& propertyName, int* errorCode)>;

    // The system queries behind the token requests.
    struct SystemQueries {
        LogonInfoFunction d_logonInfo;
        DirectoryPropertyFunction d_directoryProperty;

        // (out host name) -> 0 or the system's result.
        std::function<int(std::string* hostName)> d_localHostName;

        // (out addresses in network byte order, host name, out error code)
        // -> 0 or non-zero: every IPv4 address of the host name.
        std::function<int(std::vector<std::uint32_t>* addresses, const std::string& hostName,
                          int* errorCode)>
            d_resolveAddresses;

        // (addresses appended in dotted decimal) -> the number appended, or
        // a negative number when the query failed.
        std::function<int(std::vector<std::string>* addresses)> d_adapterAddresses;

        // (request type: 2 terminal services, 3 Citrix; out address) -> 0
        // with the display's dotted-decimal address, or why there is none.
        std::function<unsigned(int requestType, std::string* address)> d_displayAddress;
    };

    // The system's own queries.
    static const SystemQueries& defaultSystemQueries();

    // The table in force: the default one unless another was installed.
    static const SystemQueries& systemQueries();

    // Installs `queries` (null restores the default; the table must outlive
    // its use) and returns the one installed before. Meant for tests.
    static const SystemQueries* setSystemQueries(const SystemQueries* queries);

    // Parses `options` with the optional manual `userId` and `ipAddress`
    // (both given for the MANUAL user type, both null otherwise) into
    // `*result`: 0, or 0x20002 with the last-error text set and `*result`
    // unchanged.
    static int parseAuthenticationOptions(AuthOptionsImpl* result, const std::string& options,
                                          const char* userId, const char* ipAddress);

    // Fills the user, application and address parts of `*request` from
    // `options`, with `addressHint` as the preferred local address: 0, or
    // 0x20002 (mode NONE or TOKEN, or an unknown user type), 17 or 0x80013
    // (the logon information failed), 18, 0x60014 or 0x80013 (the directory
    // property failed), or 6 (no local address), with the last-error text
    // set. `logonInfo` and `directoryProperty` are called for the user types
    // that need them.
    static int createTokenRequest(api::token::GenerateTokenRequest* request,
                                  const AuthOptionsImpl& options, const std::string& addressHint,
                                  const LogonInfoFunction& logonInfo,
                                  const DirectoryPropertyFunction& directoryProperty);

    // Sets `IpAddress` and appends the `AddressInfo` entries of `*request`
    // from the hint, the resolver, the adapters and any remote display: 0,
    // or 6 with the last-error text set and `*request` unchanged when no
    // local address was found.
    static int addIpAddresses(api::token::GenerateTokenRequest* request,
                              const std::string& addressHint);

    // Appends the usable addresses of the local host name in dotted
    // decimal: 0, or 6 after writing a line that says why to `errors`.
    static int getResolverAddresses(std::vector<std::string>* addresses, std::ostream& errors);

    // True when `text` reads as an IPv4 address the way the system's
    // `inet_addr` reads it (the all-ones address included) and is neither
    // 0.0.0.0 nor 127.0.0.1.
    static bool isValidIpAddress(const std::string& text);
};

}  // namespace qvlink

#endif
