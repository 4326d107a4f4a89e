/*
 * Answers questions about a remote display, the local network and the current user by calling the
 * platform queries and turning their outcomes into status codes. A display request runs through
 * getDisplayIP, which picks one of two detectors; the detector fills a shared four-byte buffer,
 * and its text form is stored only on success. The other operations follow the same pattern: query
 * into locals first, then hand the values to the caller. No state is kept between calls.
 */
#include "foundation/logging/systemutilimpl.h"

#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/platform/identity.h"
#include "foundation/platform/remotedisplay.h"
#include "foundation/socket/resolveutil.h"
#include "foundation/system/assert.h"

namespace qvlink::foundation {

namespace {

QV_LOG_SET_CATEGORY("qvlink.SystemUtilImpl");

constexpr int k_IPV4_FAMILY = 2;
constexpr int k_ADDRESS_QUERY_TRIES = 3;

std::string dottedDecimal(const unsigned char* bytes)
{
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
           std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
}

// Asks for the protocol type before the address, because type 0 means there is no remote display
// whose address could be asked for. The bytes in `address` count only when the result is
// e_SUCCESS: the family is checked after the address query has had its chance to write them.
unsigned terminalServicesDisplay(const platform::RemoteDisplayQueries& queries,
                                 unsigned char* address)
{
    int protocolType = 0;
    int rc = queries.sessionProtocolType(&protocolType);
    if (rc != 0) {
        QV_LOG_WARN << "WTSQuerySessionInformation failed for WTSClientProtocolType (code " << rc
                    << ")";
        QV_LOG_DEBUG << "Could not detect display type using WTS API.";
        return SystemUtilImpl::e_SYSTEM_FAILURE_2;
    }
    if (protocolType == 0) {
        QV_LOG_DEBUG << "WTS API did not detect a remote display.";
        return SystemUtilImpl::e_NOT_A_REMOTE_SESSION;
    }
    int family = 0;
    rc = queries.sessionClientAddress(&family, address);
    if (rc != 0) {
        QV_LOG_WARN << "WTSQuerySessionInformation failed for WTSClientAddress (code " << rc
                    << ")";
        QV_LOG_DEBUG << "Could not determine the display IP using WTS API.";
        return SystemUtilImpl::e_SYSTEM_FAILURE_2;
    }
    // The buffer is later printed as four decimal bytes, so an address of another family has to be
    // turned away here even though the query itself succeeded.
    if (family != k_IPV4_FAMILY) {
        QV_LOG_DEBUG << "WTS API detected a non-IPv4 display address.";
        QV_LOG_DEBUG << "Could not determine the display IP using WTS API.";
        return SystemUtilImpl::e_UNSUPPORTED;
    }
    QV_LOG_DEBUG << "Detected remote display using WTS API";
    return SystemUtilImpl::e_SUCCESS;
}

// The library state is settled first, so the client address is queried only when the library is
// ready. Each state has its own status, which lets a caller tell a missing library from one that
// lacks functions; a failed address query means the session is not a Citrix one and gives
// e_UNSUPPORTED.
unsigned citrixDisplayQuery(const platform::RemoteDisplayQueries& queries,
                            unsigned char* address)
{
    switch (queries.citrixLibrary()) {
      case platform::e_CITRIX_READY: break;
      case platform::e_CITRIX_NOT_LOADED:
        QV_LOG_DEBUG << "WFAPI DLL not loaded.";
        return SystemUtilImpl::e_SYSTEM_FAILURE_2;
      case platform::e_CITRIX_MISSING_FUNCTIONS:
        QV_LOG_DEBUG << "WFAPI DLL loaded but did not provide the required functions, cannot "
                        "determine Citrix display IP.";
        return SystemUtilImpl::e_CITRIX_FUNCTIONS_MISSING;
      // Any state not named above is reported as a library that was not found.
      default:
        QV_LOG_DEBUG << "WFAPI DLL not found.";
        return SystemUtilImpl::e_CITRIX_LIBRARY_NOT_FOUND;
    }
    if (queries.citrixClientAddress(address) != 0) {
        QV_LOG_DEBUG << "Error querying WFAPI, not a Citrix display.";
        return SystemUtilImpl::e_UNSUPPORTED;
    }
    return SystemUtilImpl::e_SUCCESS;
}

// Wraps the query so that its several failure exits share one closing log message; the status
// passes through unchanged.
unsigned citrixDisplay(const platform::RemoteDisplayQueries& queries, unsigned char* address)
{
    const unsigned status = citrixDisplayQuery(queries, address);
    if (status != SystemUtilImpl::e_SUCCESS) {
        QV_LOG_DEBUG << "Could not determine the display IP using WFAPI.";
    }
    else {
        QV_LOG_DEBUG << "Detected remote display using WFAPI.";
    }
    return status;
}

}  // namespace

// Both pointers must be non-null. `*result` is assigned only after a detector succeeds, so on each
// error status the caller's string keeps its old value.
unsigned getDisplayIP(const int* requestType, std::string* result)
{
    QV_ASSERT_OPT(requestType);
    QV_ASSERT_OPT(result);
    const platform::RemoteDisplayQueries& queries = platform::remoteDisplayQueries();
    unsigned char address[4] = {};
    unsigned status;
    switch (*requestType) {
      case SystemUtilImpl::e_DISPLAY_THROUGH_TERMINAL_SERVICES:
        status = terminalServicesDisplay(queries, address);
        break;
      case SystemUtilImpl::e_DISPLAY_THROUGH_CITRIX:
        status = citrixDisplay(queries, address);
        break;
      // Returns at once, so `status` is set on every path that reaches the check below.
      default:
        QV_LOG_DEBUG << "Unsupported request type to getDisplayIP.";
        return SystemUtilImpl::e_UNSUPPORTED;
    }
    if (status != SystemUtilImpl::e_SUCCESS) {
        return status;
    }
    *result = dottedDecimal(address);
    QV_LOG_DEBUG << "Detected remote display at " << "'" << *result << "'";
    return SystemUtilImpl::e_SUCCESS;
}

// `errorCode` may be null, unlike the other two pointers. A failed lookup leaves `*result` as it
// was.
unsigned SystemUtilImpl::getDirectoryAttribute(std::string* result, const char* name,
                                               int* errorCode)
{
    QV_ASSERT_OPT(result);
    QV_ASSERT_OPT(name);
    std::string value;
    switch (platform::lookupDirectoryAttribute(&value, name)) {
      case platform::e_DIRECTORY_ATTRIBUTE_FOUND:
        *result = value;
        return e_SUCCESS;
      case platform::e_DIRECTORY_NOT_A_STRING:
        if (errorCode) {
            *errorCode = 0;
        }
        return e_NOT_A_CASE_IGNORE_STRING;
      // Every outcome other than a found or a non-string attribute counts as a missing one.
      default:
        if (errorCode) {
            *errorCode = 0;
        }
        return e_NO_SUCH_ATTRIBUTE;
    }
}

// Entries already in `addresses` stay in front, and the returned count covers only those added by
// this call. A failed query returns before anything is appended.
int SystemUtilImpl::getLocalIPv4Addresses(std::vector<std::string>* addresses)
{
    QV_ASSERT_OPT(addresses);
    ResolveUtil::AddressList found;
    int error = 0;
    if (ResolveUtil::getLocalAddresses(&found, 0x7fffffff, &error) != 0) {
        QV_LOG_INFO << "Call to GetAdaptersAddress failed (try 1/" << k_ADDRESS_QUERY_TRIES
                    << ") with error code: " << error;
        return -2;
    }
    int count = 0;
    for (const IPv4Address& address : found) {
        char text[IPv4Address::k_MAX_IP_TEXT];
        address.formatIpAddress(text);
        QV_LOG_DEBUG << "Got local IP Address '" << text << "'.";
        addresses->push_back(text);
        ++count;
    }
    return count;
}

// The account name decides the status: when its lookup fails, the function returns before either
// output is assigned, so a caller never sees a name without its domain. An empty host domain is
// passed on as an empty string and still counts as success. `errorCode` may be null.
unsigned SystemUtilImpl::getUserAndDomain(std::string* user, std::string* domain, int* errorCode)
{
    QV_ASSERT_OPT(user);
    QV_ASSERT_OPT(domain);
    std::string name;
    const int rc = platform::effectiveUserName(&name);
    if (rc != 0) {
        if (errorCode) {
            *errorCode = rc;
        }
        return e_SYSTEM_FAILURE_5;
    }
    std::string host;
    platform::hostDomainName(&host);
    *user = name;
    *domain = host;
    if (errorCode) {
        *errorCode = 0;
    }
    return e_SUCCESS;
}

}  // namespace qvlink::foundation
