/*
 * Turns authentication option text into an `AuthOptionsImpl`, and such a record into the user,
 * application and address parts of a token request. Parsing has two stages: the text is read into
 * a plain `ParsedOptions`, then, once the manual user id and address fit the user type,
 * `buildOptions` assembles the record through its setters. Filling a request works on a copy,
 * which takes user data from the caller's lookup functions and addresses from the system query
 * table, and which replaces the caller's request at the end. Calls share one atomic pointer to the
 * installed query table.
 */
#include "src/auth/tokenutil.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <sstream>
#include <string_view>
#include <utility>

#include "foundation/logging/log.h"
#include "foundation/logging/systemutilimpl.h"
#include "foundation/socket/ipv4address.h"
#include "foundation/socket/resolveutil.h"
#include "foundation/socket/socketimputil.h"
#include "src/common/errorutil.h"

namespace qvlink {

namespace tokenUtilDetail {
namespace {

constexpr const char* k_LOG_CATEGORY = "qvlink.tokenutil";

// Result of both address steps. From `getResolverAddresses` it is not final: `addIpAddresses`
// notes the failure and goes on, and returns this code itself only when no source gave an address.
constexpr int k_NO_LOCAL_ADDRESS = QVLINK_ERROR_INTERNAL_ERROR;  // 6
// Bits that `fillUser` tests in the status of a failed lookup to choose the error code it reports.
// The full status still appears in the error text.
constexpr unsigned k_BIT_24 = 1u << 24;
constexpr unsigned k_BIT_26 = 1u << 26;
// Request types handed to the display query. They are kept apart from the `AddressKind` values,
// which are what is written into the request's address entries.
constexpr int k_TERMINAL_SERVICES_DISPLAY = foundation::SystemUtilImpl::e_DISPLAY_THROUGH_TERMINAL_SERVICES;
constexpr int k_CITRIX_DISPLAY = foundation::SystemUtilImpl::e_DISPLAY_THROUGH_CITRIX;

// Address types of a token request's address list.
enum AddressKind { e_LOCAL = 1, e_TERMINAL_SERVICES = 2, e_CITRIX = 3 };

// Not owned; null means the default table. The exchange in `setSystemQueries` releases and the
// load in `systemQueries` acquires, so a thread that sees a new pointer also sees the table
// contents written before it was installed.
std::atomic<const TokenUtil::SystemQueries*> s_installedQueries{nullptr};

// Returns a view into the storage of `text`, so the result must not outlive it. For " USER_ONLY "
// the first kept index is 1 and the last is 9, which gives substr(1, 9).
std::string_view trimmed(std::string_view text)
{
    static constexpr std::string_view k_SPACE = " \t\n\v\f\r";
    const std::size_t first = text.find_first_not_of(k_SPACE);
    // Text made up of white space alone has no first kept character; without this return the
    // length computed below would be meaningless.
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(k_SPACE);
    return text.substr(first, last - first + 1);
}

// Folds the letters A to Z only and does not depend on the locale. The four-iterator form of
// std::equal also compares the lengths, so a mere prefix such as "USER" does not match
// "USER_ONLY".
bool equalsIgnoringCase(std::string_view lhs, std::string_view rhs)
{
    return std::equal(lhs.begin(), lhs.end(), rhs.begin(), rhs.end(), [](char a, char b) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        return lower(a) == lower(b);
    });
}

// The position of `value` among `accepted` (case ignored), or -1.
template <std::size_t N>
int indexOf(std::string_view value, const char* const (&accepted)[N])
{
    for (std::size_t i = 0; i < N; ++i) {
        if (equalsIgnoringCase(value, accepted[i])) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Quotes the whole options text after the message, not just the piece that was refused, and
// returns what `setError` returns so that the parser can pass it straight on.
int refuseOption(const char* message, const std::string& options)
{
    const std::string text = std::string(message) + options + "\n";
    return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, text.c_str());
}

// What the options text says, before the parts are built.
struct ParsedOptions {
    // The defaults stand for names that the text leaves out: an empty text means user mode with
    // the logon name.
    int d_mode = AuthOptionsImpl::USER;
    int d_userType = UserImpl::LOGON_NAME;
    std::string d_propertyName;
    std::string d_applicationName;
};

// Writes each accepted piece into `*parsed` at once, so a refusal can leave it half filled; the
// caller drops it in that case. A name given twice keeps its last value, but every occurrence is
// checked.
int parseOptionsText(ParsedOptions* parsed, const std::string& options)
{
    static const char* const k_MODES[] = {"USER_ONLY", "APPLICATION_ONLY",
                                          "USER_AND_APPLICATION"};
    // Parallel to `k_MODES`: the index found in one array selects from the other, so entries must
    // be added or moved in both. "application_only" is found at index 1 and gives `APP`.
    static const int k_MODE_VALUES[] = {AuthOptionsImpl::USER, AuthOptionsImpl::APP,
                                        AuthOptionsImpl::USERAPP};
    static const char* const k_USER_TYPES[] = {"OS_LOGON", "DIRECTORY_SERVICE", "MANUAL"};
    // Parallel to `k_USER_TYPES` in the same way: "DIRECTORY_SERVICE" at index 1 gives
    // `ACTIVE_DIRECTORY`.
    static const int k_USER_TYPE_VALUES[] = {UserImpl::LOGON_NAME, UserImpl::ACTIVE_DIRECTORY,
                                             UserImpl::MANUAL};
    static const char* const k_APPLICATION_TYPES[] = {"APPNAME_AND_KEY", "DIGITAL_SIGNATURE"};

    const std::string_view text(options);
    std::size_t start = 0;
    // The comparison includes the size itself: after a trailing ";" `start` equals the size, and
    // substr still accepts that position and gives an empty piece. The last piece sets `end` to
    // the size, so `start` becomes size + 1 and the loop ends.
    while (start <= text.size()) {
        std::size_t end = text.find(';', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        // The first "=" splits the piece, so a value may itself contain "=": "ApplicationName=a=b"
        // yields the value "a=b".
        const std::size_t equals = piece.find('=');
        // Empty pieces, as in "a=b;;c=d", and pieces without "=" are passed over without an error.
        // A piece with "=" but an unknown name is refused further down.
        if (piece.empty() || equals == std::string_view::npos) {
            continue;
        }
        const std::string_view name = trimmed(piece.substr(0, equals));
        const std::string_view value = trimmed(piece.substr(equals + 1));
        if (equalsIgnoringCase(name, "AuthenticationMode")) {
            const int index = indexOf(value, k_MODES);
            if (index < 0) {
                return refuseOption("Invalid authorization option: invalid "
                                    "AuthenticationMode. Authorization option: ",
                                    options);
            }
            parsed->d_mode = k_MODE_VALUES[index];
        }
        else if (equalsIgnoringCase(name, "AuthenticationType")) {
            const int index = indexOf(value, k_USER_TYPES);
            if (index < 0) {
                return refuseOption("Invalid authorization option: invalid "
                                    "AuthenticationType. Authorization option: ",
                                    options);
            }
            parsed->d_userType = k_USER_TYPE_VALUES[index];
        }
        else if (equalsIgnoringCase(name, "DirSvcPropertyName")) {
            parsed->d_propertyName.assign(value);
        }
        else if (equalsIgnoringCase(name, "ApplicationAuthenticationType")) {
            // Checked, not kept: the request always names the application.
            if (indexOf(value, k_APPLICATION_TYPES) < 0) {
                return refuseOption("Invalid authorization option: invalid "
                                    "ApplicationAuthenticationType. "
                                    "Authorization option: ",
                                    options);
            }
        }
        else if (equalsIgnoringCase(name, "ApplicationName")) {
            // Taken as it stands, like the property name: no check is made here, and
            // `buildOptions` hands it to the record's setter only if the mode involves an
            // application.
            parsed->d_applicationName.assign(value);
        }
        else {
            return refuseOption("Invalid authorization option. Authorization option: ", options);
        }
    }
    return 0;
}

// Builds the record of `parsed` with the part builders into `*result`.
int buildOptions(AuthOptionsImpl* result, const ParsedOptions& parsed, const char* userId,
                 const char* ipAddress)
{
    // The mode decides which parts are built. In application mode the user type and property name
    // are ignored here, and in user mode the application name is.
    const bool userInvolved =
        parsed.d_mode == AuthOptionsImpl::USER || parsed.d_mode == AuthOptionsImpl::USERAPP;
    const bool applicationInvolved =
        parsed.d_mode == AuthOptionsImpl::APP || parsed.d_mode == AuthOptionsImpl::USERAPP;
    UserImpl user;
    if (userInvolved) {
        int rc = 0;
        switch (parsed.d_userType) {
          case UserImpl::LOGON_NAME:
            rc = user.setLogonName();
            break;
          case UserImpl::ACTIVE_DIRECTORY:
            rc = user.setActiveDirectoryProperty(parsed.d_propertyName);
            break;
          // Reached for `MANUAL`, the one remaining type the parser can store.
          // `parseAuthenticationOptions` has already made sure that both pointers are non-null.
          default:
            rc = user.setManualOptions(userId, ipAddress);
            break;
        }
        if (rc != 0) {
            return rc;
        }
    }
    ApplicationImpl application;
    if (applicationInvolved) {
        if (const int rc = application.setName(parsed.d_applicationName); rc != 0) {
            return rc;
        }
    }
    AuthOptionsImpl options;
    int rc = 0;
    switch (parsed.d_mode) {
      case AuthOptionsImpl::USER:
        rc = options.setUserMode(user);
        break;
      case AuthOptionsImpl::APP:
        rc = options.setAppMode(application);
        break;
      // `USERAPP` is the only other mode the parser can store, and both parts have been built by
      // then.
      default:
        rc = options.setUserAndAppMode(user, application);
        break;
    }
    // The record is put together in a local and moved out on success only, so a refusal by any
    // setter leaves `*result` as it was.
    if (rc == 0) {
        *result = std::move(options);
    }
    return rc;
}

// Selects one of three alternatives of the request's user information. On failure the chosen
// alternative may already exist without its values, which is why `createTokenRequest` passes its
// working copy.
int fillUser(api::token::GenerateTokenRequest* request, const UserImpl& user,
             const TokenUtil::LogonInfoFunction& logonInfo,
             const TokenUtil::DirectoryPropertyFunction& directoryProperty)
{
    switch (user.userType()) {
      case UserImpl::LOGON_NAME: {
        api::token::LogonInfo& logon = request->userInfo().makeDefaultValue().makeLogonInfo();
        // The domain is an optional field: it has to be given a value here before `value()` is
        // used on it below.
        logon.domainName().makeDefaultValue();
        std::string name;
        std::string domain;
        int errorCode = 0;
        const int rc = logonInfo(&name, &domain, &errorCode);
        if (rc != 0) {
            std::ostringstream text;
            text << "getLogonInfo failed, rcode " << rc << " errorCode " << errorCode << "\n";
            // The status is tested as unsigned bits, so its sign does not matter. Bit 26 selects
            // the unsupported-operation code; any other failure becomes a failed logon lookup.
            return ErrorUtil::setError((static_cast<unsigned>(rc) & k_BIT_26)
                                           ? QVLINK_ERROR_UNSUPPORTED_OPERATION
                                           : QVLINK_ERROR_LOGON_LOOKUP_FAILED,
                                       text.str().c_str());
        }
        logon.userName().assign(name.data(), name.size());
        logon.domainName().value().assign(domain.data(), domain.size());
        return 0;
      }
      case UserImpl::ACTIVE_DIRECTORY: {
        api::token::DirectoryServiceInfo& directory =
            request->userInfo().makeDefaultValue().makeDirectoryServiceInfo();
        directory.propertyName().assign(user.propertyName().data(), user.propertyName().size());
        std::string value;
        int errorCode = 0;
        const int rc = directoryProperty(&value, user.propertyName(), &errorCode);
        if (rc != 0) {
            std::ostringstream text;
            text << "getDirectoryServiceProperty for " << user.propertyName()
                 << " failed with rcode " << rc << " errorCode " << errorCode << "\n";
            const unsigned bits = static_cast<unsigned>(rc);
            // Bit 24 is tested before bit 26, so a status with both set, 0x05000000, reports the
            // property as not found.
            return ErrorUtil::setError((bits & k_BIT_24)   ? QVLINK_ERROR_DS_PROPERTY_NOT_FOUND
                                       : (bits & k_BIT_26) ? QVLINK_ERROR_UNSUPPORTED_OPERATION
                                                           : QVLINK_ERROR_DS_LOOKUP_FAILED,
                                       text.str().c_str());
        }
        directory.userId().assign(value.data(), value.size());
        return 0;
      }
      case UserImpl::MANUAL: {
        // The manual user id goes into the same `LogonInfo` type as the logon name, but under
        // another alternative of the user information. The address given with it is stored beside
        // it in the request, not in the address list.
        api::token::LogonInfo& manual =
            request->userInfo().makeDefaultValue().makeUserSpecified();
        manual.userName().assign(user.userId().data(), user.userId().size());
        request->userSpecifiedAddress().makeValue(
            api::String(user.ipAddress().data(), user.ipAddress().size()));
        return 0;
      }
      default:
        return QVLINK_ERROR_ILLEGAL_ARG;
    }
}

// Adds to the end without clearing the list or checking the address; validation and the removal of
// duplicates are up to the caller.
void appendAddress(api::token::GenerateTokenRequest* request, const std::string& address,
                   int kind)
{
    api::token::AddressInfo& entry = request->addressInfo().emplace_back();
    entry.deviceAddress().assign(address.data(), address.size());
    entry.addressType().fromBaseValue(kind);
}

// Appends the remote display found by `requestType`, if any: 1 when one
// was appended.
int appendDisplay(api::token::GenerateTokenRequest* request,
                  const TokenUtil::SystemQueries& queries, int requestType, int kind,
                  const char* label)
{
    QV_LOG_SET_CATEGORY(k_LOG_CATEGORY);
    std::string address;
    // An unset query and a non-zero status both mean that there is no such display. This is a
    // normal outcome, so it adds no entry and reports no error.
    if (!queries.d_displayAddress || queries.d_displayAddress(requestType, &address) != 0) {
        return 0;
    }
    appendAddress(request, address, kind);
    QV_LOG_INFO << "Adding " << address << " as a " << label << " IP to TokenRequest";
    return 1;
}

int defaultLogonInfo(std::string* userName, std::string* domainName, int* errorCode)
{
    return static_cast<int>(
        foundation::SystemUtilImpl::getUserAndDomain(userName, domainName, errorCode));
}

int defaultDirectoryProperty(std::string* value, const std::string& name, int* errorCode)
{
    return static_cast<int>(
        foundation::SystemUtilImpl::getDirectoryAttribute(value, name.c_str(), errorCode));
}

// Appends to `*addresses` only after the lookup succeeded, so a failure leaves the vector
// untouched. The values are passed on as 32-bit numbers in the order in which they were found.
int defaultResolveAddresses(std::vector<std::uint32_t>* addresses, const std::string& hostName,
                            int* errorCode)
{
    foundation::ResolveUtil::AddressList found;
    const int rc = foundation::ResolveUtil::getAddresses(&found, hostName.c_str(), errorCode);
    if (rc != 0) {
        return rc;
    }
    for (const foundation::IPv4Address& address : found) {
        addresses->push_back(address.ipAddress());
    }
    return 0;
}

unsigned defaultDisplayAddress(int requestType, std::string* address)
{
    // The callee gets a pointer to this function's own copy of the request type, so anything
    // written through it does not reach the caller.
    return foundation::getDisplayIP(&requestType, address);
}

}  // namespace
}  // namespace tokenUtilDetail

const TokenUtil::SystemQueries& TokenUtil::defaultSystemQueries()
{
    // Filled by position, so the entries must follow the order of the members of `SystemQueries`.
    // The table is built once, on first use, and stays constant afterwards.
    static const SystemQueries k_QUERIES = {
        &tokenUtilDetail::defaultLogonInfo,
        &tokenUtilDetail::defaultDirectoryProperty,
        &foundation::SocketImpUtil::getHostName,
        &tokenUtilDetail::defaultResolveAddresses,
        &foundation::SystemUtilImpl::getLocalIPv4Addresses,
        &tokenUtilDetail::defaultDisplayAddress,
    };
    return k_QUERIES;
}

const TokenUtil::SystemQueries& TokenUtil::systemQueries()
{
    const SystemQueries* installed =
        tokenUtilDetail::s_installedQueries.load(std::memory_order_acquire);
    // The result refers to the installed table itself, not to a copy, so that table has to stay
    // alive while any call is still using it.
    return installed ? *installed : defaultSystemQueries();
}

const TokenUtil::SystemQueries* TokenUtil::setSystemQueries(const SystemQueries* queries)
{
    // Swaps in one step, so each of two concurrent installers gets back exactly the table it
    // replaced. Passing the returned pointer in again restores the earlier state, null included.
    return tokenUtilDetail::s_installedQueries.exchange(queries, std::memory_order_acq_rel);
}

int TokenUtil::parseAuthenticationOptions(AuthOptionsImpl* result, const std::string& options,
                                          const char* userId, const char* ipAddress)
{
    tokenUtilDetail::ParsedOptions parsed;
    if (const int rc = tokenUtilDetail::parseOptionsText(&parsed, options); rc != 0) {
        return rc;
    }
    // With one pointer given and the other null, both flags are false, so such a call is refused
    // for every user type.
    const bool bothGiven = userId && ipAddress;
    const bool noneGiven = !userId && !ipAddress;
    // Depends on the user type alone, not on the mode:
    // "AuthenticationMode=APPLICATION_ONLY;AuthenticationType=MANUAL" still requires both values.
    if (parsed.d_userType == UserImpl::MANUAL) {
        if (!bothGiven) {
            return ErrorUtil::setError(
                QVLINK_ERROR_ILLEGAL_ARG,
                "User id and ip address are required for MANUAL authentication");
        }
    }
    else if (!noneGiven) {
        return ErrorUtil::setError(
            QVLINK_ERROR_ILLEGAL_ARG,
            "User id and ip address are only required for MANUAL authentication");
    }
    return tokenUtilDetail::buildOptions(result, parsed, userId, ipAddress);
}

// The two lookup functions come from the caller, while `addIpAddresses` takes its queries from the
// table in force. Replacing the table therefore does not change which logon or directory lookup
// runs here.
int TokenUtil::createTokenRequest(api::token::GenerateTokenRequest* request,
                                  const AuthOptionsImpl& options, const std::string& addressHint,
                                  const LogonInfoFunction& logonInfo,
                                  const DirectoryPropertyFunction& directoryProperty)
{
    const int mode = options.authType();
    if (mode != AuthOptionsImpl::USER && mode != AuthOptionsImpl::APP &&
        mode != AuthOptionsImpl::USERAPP) {
        return ErrorUtil::setError(
            QVLINK_ERROR_ILLEGAL_ARG,
            "Auth type can't be NONE or TOKEN for token generation request");
    }
    // Built on a copy: a step that fails leaves the caller's request as it
    // was.
    api::token::GenerateTokenRequest built(*request);
    if (mode == AuthOptionsImpl::USER || mode == AuthOptionsImpl::USERAPP) {
        if (!options.user()) {
            return QVLINK_ERROR_ILLEGAL_ARG;
        }
        const int rc =
            tokenUtilDetail::fillUser(&built, *options.user(), logonInfo, directoryProperty);
        if (rc != 0) {
            return rc;
        }
    }
    if (mode == AuthOptionsImpl::APP || mode == AuthOptionsImpl::USERAPP) {
        // Without an application part the name is empty and the request is still filled.
        const std::string name = options.app() ? options.app()->name() : std::string();
        built.appInfo().makeDefaultValue().makeAppNameAndKey().appName().assign(name.data(),
                                                                                name.size());
    }
    // Runs last, after the lookups have succeeded, so a failed logon or directory lookup costs no
    // resolver or adapter query.
    if (const int rc = addIpAddresses(&built, addressHint); rc != 0) {
        return rc;
    }
    *request = std::move(built);
    return 0;
}

// Collects candidates in order of preference: the hint, then the resolver, then the adapters. A
// source that fails is only noted in `errors`, and the notes are used if no source yields an
// address. Nothing is written to `*request` before that is settled.
int TokenUtil::addIpAddresses(api::token::GenerateTokenRequest* request,
                              const std::string& addressHint)
{
    using namespace tokenUtilDetail;
    QV_LOG_SET_CATEGORY(k_LOG_CATEGORY);
    const SystemQueries& queries = systemQueries();
    std::ostringstream errors;
    std::vector<std::string> addresses;
    // A hint that is not valid is skipped without a note, and the other sources decide.
    if (isValidIpAddress(addressHint)) {
        addresses.push_back(addressHint);
    }
    if (getResolverAddresses(&addresses, errors) != 0) {
        errors << "Resolver based IP address detection failed.\n";
    }
    // Only a negative count is a failure; zero means the query worked but found no address.
    if (!queries.d_adapterAddresses || queries.d_adapterAddresses(&addresses) < 0) {
        errors << "Interface based IP address detection failed.\n";
    }
    if (addresses.empty()) {
        errors << "Unable to detect any local IP address\n";
        return ErrorUtil::setError(k_NO_LOCAL_ADDRESS, errors.str().c_str());
    }

    // The reference stays valid because `addresses` is not changed any more. A valid hint is at
    // the front and so becomes the legacy address.
    const std::string& legacy = addresses.front();
    request->ipAddress().assign(legacy.data(), legacy.size());
    QV_LOG_INFO << "Using " << legacy << " as legacy source IP in TokenRequest";

    int added = 0;
    std::vector<std::string> seen;
    for (const std::string& address : addresses) {
        if (std::find(seen.begin(), seen.end(), address) != seen.end()) {
            continue;
        }
        seen.push_back(address);
        if (isValidIpAddress(address)) {
            appendAddress(request, address, e_LOCAL);
            ++added;
            QV_LOG_INFO << "Adding '" << address << "' as a Local IP to TokenRequest";
        }
        else {
            QV_LOG_INFO << "Not adding invalid address '" << address
                        << "' as a Local IP to TokenRequest";
        }
    }
    // Display addresses are appended after the local ones and are not compared with them, so an
    // address may appear once more under another kind. They do not count towards having a local
    // address, which was decided above.
    added += appendDisplay(request, queries, k_CITRIX_DISPLAY, e_CITRIX, "WFAPI");
    added += appendDisplay(request, queries, k_TERMINAL_SERVICES_DISPLAY, e_TERMINAL_SERVICES,
                           "WTSAPI");
    QV_LOG_DEBUG << added << " IP addresses added to token request";
    return 0;
}

// Works in two steps, the host name and then its addresses, and stops at the first that fails.
// Success does not promise an address: if all of them are filtered out, it returns 0 and appends
// nothing.
int TokenUtil::getResolverAddresses(std::vector<std::string>* addresses, std::ostream& errors)
{
    const SystemQueries& queries = systemQueries();
    std::string hostName;
    // An unset query is treated like a failed one, with -1 as its result in the error line.
    const int hostResult = queries.d_localHostName ? queries.d_localHostName(&hostName) : -1;
    if (hostResult != 0) {
        errors << "getLocalHostname failed with rc " << hostResult << "\n";
        return tokenUtilDetail::k_NO_LOCAL_ADDRESS;
    }
    std::vector<std::uint32_t> found;
    int errorCode = 0;
    const int rc = queries.d_resolveAddresses
                       ? queries.d_resolveAddresses(&found, hostName, &errorCode)
                       : -1;
    if (rc != 0) {
        errors << "getAddresses failed with rc " << rc << ", errorCode " << errorCode << "\n";
        return tokenUtilDetail::k_NO_LOCAL_ADDRESS;
    }
    std::uint32_t loopback = 0;
    foundation::IPv4Address::parseIpAddress(&loopback, "127.0.0.1");
    for (const std::uint32_t address : found) {
        if (address == 0 || address == loopback) {
            continue;
        }
        char text[foundation::IPv4Address::k_MAX_IP_TEXT];
        foundation::IPv4Address(address, 0).formatIpAddress(text);
        addresses->push_back(text);
    }
    return 0;
}

bool TokenUtil::isValidIpAddress(const std::string& text)
{
    // Built once per process, on first use.
    static const std::uint32_t k_LOOPBACK = [] {
        std::uint32_t address = 0;
        foundation::IPv4Address::parseIpAddress(&address, "127.0.0.1");
        return address;
    }();
    // The reader takes a C string: a text with an embedded zero byte would
    // be read only up to that byte.
    if (text.find('\0') != std::string::npos) {
        return false;
    }
    std::uint32_t address = 0;
    if (foundation::IPv4Address::parseIpAddress(&address, text.c_str()) != 0) {
        return false;
    }
    return address != 0 && address != k_LOOPBACK;
}

}  // namespace qvlink
