/*
 * Holds the settings a session starts from: built-in defaults, setters that vet new values,
 * copying, and printing. A setter that can refuse checks its argument before it stores anything,
 * so a failed call leaves the old value in place and returns the code from ErrorUtil. The server
 * list starts with one address and its first entry can be replaced but not removed, which the port
 * setter relies on. Plain copies share one correlation id object for the session identity, while
 * sessionCopy gives its result an id of its own.
 */
#include "src/session/sessionparametersimpl.h"

#include "foundation/system/assert.h"
#include "foundation/system/printer.h"
#include "foundation/system/regex.h"
#include "src/common/errorutil.h"

#include <pcre2.h>

#include <cstring>
#include <sstream>

namespace qvlink {

// Names here are specific to this file: sources may be compiled together.
namespace {

constexpr const char* k_SESSION_DEFAULT_SERVICES = "//kvr/mktdata;//kvr/refdata";
constexpr const char* k_SESSION_DEFAULT_SUBSCRIPTION_SERVICE = "//kvr/mktdata";
// The constructor stores these defaults directly, without the setters' checks, so a changed value
// must already have the form a setter would leave. This prefix, for instance, needs its slash at
// both ends.
constexpr const char* k_SESSION_DEFAULT_TOPIC_PREFIX = "/ticker/";
constexpr const char* k_SESSION_DEFAULT_SERVER_HOST = "127.0.0.1";
constexpr unsigned short k_SESSION_DEFAULT_SERVER_PORT = 8194;
// Carried inside the client mode that callers pass; setClientMode splits it off into a flag of its
// own.
constexpr int k_COMPAT33X_BIT = 0x10;

// The server list as one nested structure of address structures.
struct ServerAddressListPrint {
    // Held by reference, so this object must not outlive the vector. The print method below uses
    // it only as a temporary within one statement.
    const std::vector<ServerAddress>& d_addresses;

    std::ostream& print(std::ostream& stream, int level, int spacesPerLevel) const
    {
        const foundation::Printer printer(&stream, level, spacesPerLevel);
        printer.start();
        for (const ServerAddress& address : d_addresses) {
            printer.indentAttribute();
            // Each address gets the printer's nested level, so that it is laid out one level
            // inside the list rather than beside it.
            address.print(stream, printer.nestedLevel(), spacesPerLevel);
        }
        printer.end();
        return stream;
    }
};

}  // namespace

// Times are in milliseconds, as in the setters. The identity's correlation id is allocated here
// and not left null, because setting, printing and sessionCopy all dereference it without a check.
// Authentication, TLS and identity options are not listed and start as their own types' defaults.
SessionParametersImpl::SessionParametersImpl()
: d_defaultServices(k_SESSION_DEFAULT_SERVICES)
, d_defaultSubscriptionService(k_SESSION_DEFAULT_SUBSCRIPTION_SERVICE)
, d_defaultTopicPrefix(k_SESSION_DEFAULT_TOPIC_PREFIX)
, d_serverAddresses{ServerAddress(k_SESSION_DEFAULT_SERVER_HOST, k_SESSION_DEFAULT_SERVER_PORT)}
, d_allowMultipleCorrelatorsPerMsg(false)
, d_connectTimeout(5000)
, d_clientMode(0)
, d_maxPendingRequests(1024)
, d_maxPendingEvents(10000)
, d_slowConsumerWarningHiWaterMark(0.75f)
, d_slowConsumerWarningLoWaterMark(0.5f)
, d_autoRestartOnDisconnection(true)
, d_numStartAttempts(3)
, d_reconnectionInterval(3000)
, d_compat33x(false)
, d_defaultKeepAliveInactivityTime(20000)
, d_defaultKeepAliveResponseTimeout(5000)
, d_serviceCheckTimeout(60000)
, d_serviceDownloadTimeout(120000)
, d_keepAliveEnabled(true)
, d_recordSubscriptionDataReceiveTimes(false)
, d_bandwidthSaveModeDisabled(false)
, d_sessionIdentityCid(std::make_shared<CorrelationId>())
, d_flushPublishedEventsTimeout(2000)
{
}

// Builds a complete default object first and then assigns over it, so the list of copied members
// lives only in the assignment operator. The correlation id allocated by the default constructor
// is dropped when the assignment takes over the original's pointer.
SessionParametersImpl::SessionParametersImpl(const SessionParametersImpl& original)
: SessionParametersImpl()
{
    *this = original;
}

// Members are copied by hand. A new member has to be added here too, or copies will silently keep
// the default (after copy construction) or their previous value (after assignment).
SessionParametersImpl& SessionParametersImpl::operator=(const SessionParametersImpl& rhs)
{
    if (this == &rhs) {
        return *this;
    }
    d_defaultServices = rhs.d_defaultServices;
    d_defaultSubscriptionService = rhs.d_defaultSubscriptionService;
    d_defaultTopicPrefix = rhs.d_defaultTopicPrefix;
    d_serverAddresses = rhs.d_serverAddresses;
    d_allowMultipleCorrelatorsPerMsg = rhs.d_allowMultipleCorrelatorsPerMsg;
    d_connectTimeout = rhs.d_connectTimeout;
    d_clientMode = rhs.d_clientMode;
    d_maxPendingRequests = rhs.d_maxPendingRequests;
    d_maxPendingEvents = rhs.d_maxPendingEvents;
    d_slowConsumerWarningHiWaterMark = rhs.d_slowConsumerWarningHiWaterMark;
    d_slowConsumerWarningLoWaterMark = rhs.d_slowConsumerWarningLoWaterMark;
    d_autoRestartOnDisconnection = rhs.d_autoRestartOnDisconnection;
    d_authenticationOptions = rhs.d_authenticationOptions;
    d_numStartAttempts = rhs.d_numStartAttempts;
    d_reconnectionInterval = rhs.d_reconnectionInterval;
    d_compat33x = rhs.d_compat33x;
    d_defaultKeepAliveInactivityTime = rhs.d_defaultKeepAliveInactivityTime;
    d_defaultKeepAliveResponseTimeout = rhs.d_defaultKeepAliveResponseTimeout;
    d_serviceCheckTimeout = rhs.d_serviceCheckTimeout;
    d_serviceDownloadTimeout = rhs.d_serviceDownloadTimeout;
    d_keepAliveEnabled = rhs.d_keepAliveEnabled;
    d_recordSubscriptionDataReceiveTimes = rhs.d_recordSubscriptionDataReceiveTimes;
    d_bandwidthSaveModeDisabled = rhs.d_bandwidthSaveModeDisabled;
    d_tlsOptions = rhs.d_tlsOptions;
    d_sessionIdentityOptions = rhs.d_sessionIdentityOptions;
    // Copies the pointer, not the id: both objects now refer to the same CorrelationId, and an id
    // set later through either one is seen by both. The identity options above are separate after
    // the copy.
    d_sessionIdentityCid = rhs.d_sessionIdentityCid;
    d_flushPublishedEventsTimeout = rhs.d_flushPublishedEventsTimeout;
    return *this;
}

SessionParametersImpl::~SessionParametersImpl() = default;

// Detaches the result from the object it was copied from. The ordinary copy still shares the
// correlation id, so the pointer is then replaced with a new object holding the same value; later
// calls to setSessionIdentityOptions on the source no longer reach the copy.
SessionParametersImpl SessionParametersImpl::sessionCopy(const SessionParametersImpl& options)
{
    SessionParametersImpl copy(options);
    copy.d_sessionIdentityCid = std::make_shared<CorrelationId>(*options.d_sessionIdentityCid);
    return copy;
}

int SessionParametersImpl::setDefaultServices(const char* services)
{
    // A std::string cannot be assigned from a null pointer, hence the check. The text itself is
    // not examined, and an empty string is accepted.
    if (!services) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Null DefaultServices");
    }
    d_defaultServices = services;
    return 0;
}

int SessionParametersImpl::setDefaultSubscriptionService(const char* service)
{
    if (!service) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Null DefaultSubscriptionService");
    }
    // '$' alone would also accept a newline at the end; the name must be
    // the service and nothing else.
    foundation::RegEx regex;
    // The pattern is compiled anew on each call, so no compiled state is kept between calls or
    // shared by threads.
    const int prepared =
        regex.prepare(nullptr, nullptr, k_SERVICE_NAME_PATTERN, PCRE2_DOLLAR_ENDONLY);
    if (prepared != 0) {
        // A failure here comes from the constant pattern, not from the caller's argument, so it is
        // raised as an assertion. If the assertion handler returns, the caller gets the same error
        // as for a badly formed name.
        QV_ASSERT_INVOKE("the service-name pattern does not compile");
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Ill formed SubscriptionService");
    }
    // Zero means the name matched; any other result is treated as a refusal.
    if (regex.match(service, std::strlen(service), 0) != 0) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Ill formed SubscriptionService");
    }
    d_defaultSubscriptionService = service;
    return 0;
}

int SessionParametersImpl::setConnectTimeout(int milliseconds)
{
    // Both ends are accepted: 1 and k_MAX_CONNECT_TIMEOUT pass, 0 does not. The message prints the
    // same constant, so it follows a change of the limit.
    if (milliseconds < 1 || milliseconds > k_MAX_CONNECT_TIMEOUT) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG,
                                         "Timeout is out of range of [1, %d]",
                                         k_MAX_CONNECT_TIMEOUT);
    }
    d_connectTimeout = milliseconds;
    return 0;
}

int SessionParametersImpl::setDefaultKeepAliveInactivityTime(int milliseconds)
{
    // Only a lower bound applies; the minimum itself is accepted.
    if (milliseconds < k_MIN_KEEP_ALIVE_INACTIVITY_TIME) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG,
                                         "KeepAliveInactivityTime must be >= %d",
                                         k_MIN_KEEP_ALIVE_INACTIVITY_TIME);
    }
    d_defaultKeepAliveInactivityTime = milliseconds;
    return 0;
}

int SessionParametersImpl::setDefaultKeepAliveResponseTimeout(int milliseconds)
{
    if (milliseconds <= 0) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG,
                                   "KeepAliveResponseTimeout must be > 0");
    }
    d_defaultKeepAliveResponseTimeout = milliseconds;
    return 0;
}

int SessionParametersImpl::setServiceCheckTimeout(int milliseconds)
{
    if (milliseconds <= 0) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "ServiceCheckTimeout must be > 0");
    }
    d_serviceCheckTimeout = milliseconds;
    return 0;
}

int SessionParametersImpl::setServiceDownloadTimeout(int milliseconds)
{
    if (milliseconds <= 0) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "ServiceDownloadTimeout must be > 0");
    }
    d_serviceDownloadTimeout = milliseconds;
    return 0;
}

int SessionParametersImpl::setFlushPublishedEventsTimeout(int milliseconds)
{
    // Zero is accepted here, unlike in the keep-alive response and service timeouts, where the
    // smallest value is 1.
    if (milliseconds < 0) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG,
                                   "FlushPublishedEventsTimeout must be >= 0");
    }
    d_flushPublishedEventsTimeout = milliseconds;
    return 0;
}

// The range checks are written as what is accepted, so that a NaN, which
// lies in no range, is refused rather than handed to the event manager.
int SessionParametersImpl::setSlowConsumerWarningHiWaterMark(float fraction)
{
    // The accepted range is above 0 and up to 1 inclusive: 1.0 passes both checks and 0.0 stops
    // here. A NaN also stops here, since its comparison is false, and so gets the "greater than 0"
    // message.
    if (!(fraction > 0.0f)) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG,
                                   "hiWaterMark should be greater than 0.");
    }
    if (!(fraction <= 1.0f)) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG,
                                   "hiWaterMark cannot be greater than 1.");
    }
    d_slowConsumerWarningHiWaterMark = fraction;
    return 0;
}

// The range mirrors that of the high mark, with 0 included and 1 excluded. Neither setter compares
// its value with the other mark, so the two can be set in either order.
int SessionParametersImpl::setSlowConsumerWarningLoWaterMark(float fraction)
{
    if (!(fraction >= 0.0f)) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "loWaterMark cannot be less than 0.");
    }
    if (!(fraction < 1.0f)) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "loWaterMark should be less than 1.");
    }
    d_slowConsumerWarningLoWaterMark = fraction;
    return 0;
}

// Brings the prefix into the form with a slash at each end: "ticker" becomes "/ticker/", and
// "/ticker" gains only the last one. Null and empty both give "/". Nothing is refused, so there is
// no return code.
void SessionParametersImpl::setDefaultTopicPrefix(const char* prefix)
{
    if (!prefix || !*prefix) {
        d_defaultTopicPrefix = "/";
        return;
    }
    std::string normalised;
    if (*prefix != '/') {
        normalised = '/';
    }
    normalised += prefix;
    // The string cannot be empty here, because an empty prefix has already returned, so back() is
    // valid. A prefix of "/" meets both conditions with its single character and stays "/".
    if (normalised.back() != '/') {
        normalised += '/';
    }
    d_defaultTopicPrefix = std::move(normalised);
}

void SessionParametersImpl::setAuthenticationOptions(const char* options)
{
    // Null stands for no options and is stored as an empty string.
    d_authenticationOptions = options ? options : "";
}

// Splits one number into two settings. A mode of 0x11 sets d_compat33x and stores 1 as the client
// mode; a mode of 1 stores the same client mode and clears the flag. Each call replaces both, so
// the flag does not carry over from an earlier call.
void SessionParametersImpl::setClientMode(int mode)
{
    d_compat33x = (mode & k_COMPAT33X_BIT) != 0;
    d_clientMode = mode & ~k_COMPAT33X_BIT;
}

void SessionParametersImpl::setNumStartAttempts(int attempts)
{
    // Zero and all negative counts are stored as 0, so readers of the field have one value to test
    // for instead of a range.
    d_numStartAttempts = attempts >= 1 ? attempts : 0;
}

void SessionParametersImpl::setTlsOptions(const TlsOptionsImpl& options)
{
    d_tlsOptions = options;
}

int SessionParametersImpl::setSessionIdentityOptions(const AuthOptionsImpl& options,
                                                     const CorrelationId& cid)
{
    // The options are replaced in this object alone, but the id is written through the shared
    // pointer, so plain copies of this object see the new id as well.
    d_sessionIdentityOptions = options;
    *d_sessionIdentityCid = cid;
    return 0;
}

// On failure neither output is written. On success the host is a borrowed C string, not a copy:
// the caller must not free it, and should copy it before changing the server list, since
// replacing, adding or removing addresses can end its life.
int SessionParametersImpl::getServerAddress(const char** host, unsigned short* port,
                                            std::size_t index) const
{
    if (!host) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Null ServerHostPtr");
    }
    if (!port) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Null ServerPortPtr");
    }
    if (index >= d_serverAddresses.size()) {
        return ErrorUtil::setError(QVLINK_ERROR_INDEX_OUT_OF_RANGE, "Server index out of range");
    }
    *host = d_serverAddresses[index].host().c_str();
    *port = d_serverAddresses[index].port();
    return 0;
}

// Replaces an existing entry or appends one, depending on the index. With the single default
// address, index 0 replaces it, index 1 appends a second and index 2 is refused, so the list never
// has gaps. The index is checked before the host, so its error wins when both are wrong.
int SessionParametersImpl::setServerAddress(const char* host, int port, std::size_t index)
{
    if (index > d_serverAddresses.size()) {
        return ErrorUtil::setError(QVLINK_ERROR_INDEX_OUT_OF_RANGE, "Server index out of range");
    }
    if (!host) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Null ServerHost");
    }
    if (!*host) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Empty ServerHost");
    }
    ServerAddress address(host, static_cast<std::uint16_t>(port));
    if (index == d_serverAddresses.size()) {
        d_serverAddresses.push_back(std::move(address));
    }
    else {
        d_serverAddresses[index] = std::move(address);
    }
    return 0;
}

int SessionParametersImpl::setServerHost(const char* host)
{
    // A null or empty host is refused by setServerAddress, and the first entry then keeps its old
    // host.
    return setServerAddress(host, serverPort(), 0);
}

void SessionParametersImpl::setServerPort(int port)
{
    // front() needs a list that is not empty; the constructor's initial entry and the refusal to
    // remove index 0 provide that.
    d_serverAddresses.front().setPort(static_cast<std::uint16_t>(port));
}

int SessionParametersImpl::removeServerAddress(std::size_t index)
{
    // Index 0 is refused even when other addresses follow it, which keeps at least one entry in
    // the list. Use setServerAddress to change the first one.
    if (index == 0 || index >= d_serverAddresses.size()) {
        return ErrorUtil::setError(QVLINK_ERROR_INDEX_OUT_OF_RANGE, "Server index out of range");
    }
    // Later entries move down by one: removing index 1 of three puts the former index 2 at index
    // 1. Callers that remove several should go from the highest index down.
    d_serverAddresses.erase(d_serverAddresses.begin() + static_cast<std::ptrdiff_t>(index));
    return 0;
}

std::ostream& SessionParametersImpl::print(std::ostream& stream, int level,
                                           int spacesPerLevel) const
{
    // The correlation id is written by a free function that takes a stream, so its text is
    // collected here first and handed to the printer as a plain string.
    std::ostringstream cid;
    printCorrelationId(cid, *d_sessionIdentityCid);

    const foundation::Printer printer(&stream, level, spacesPerLevel);
    printer.start();
    printer.printAttribute("defaultServices", d_defaultServices);
    printer.printAttribute("defaultSubscriptionService", d_defaultSubscriptionService);
    printer.printAttribute("defaultTopicPrefix", d_defaultTopicPrefix);
    printer.printAttribute("allowMultiCorrelatorsPerMsg", d_allowMultipleCorrelatorsPerMsg);
    printer.printAttribute("connectTimeout", d_connectTimeout);
    printer.printAttribute("clientMode", d_clientMode);
    printer.printAttribute("maxPendingRequests", d_maxPendingRequests);
    printer.printAttribute("autoRestartOnDisconnection", d_autoRestartOnDisconnection);
    printer.printAttribute("authenticationOptions", d_authenticationOptions);
    printer.printAttribute("numStartAttempts", d_numStartAttempts);
    printer.printAttribute("reconnectionInterval", d_reconnectionInterval);
    printer.printAttribute("defaultKeepAliveInactivityTime", d_defaultKeepAliveInactivityTime);
    printer.printAttribute("defaultKeepAliveResponseTimeout", d_defaultKeepAliveResponseTimeout);
    printer.printAttribute("serviceCheckTimeout", d_serviceCheckTimeout);
    printer.printAttribute("serviceDownloadTimeout", d_serviceDownloadTimeout);
    printer.printAttribute("maxPendingEvents", d_maxPendingEvents);
    printer.printAttribute("slowConsumerWarningHiWaterMark", d_slowConsumerWarningHiWaterMark);
    printer.printAttribute("slowConsumerWarningLoWaterMark", d_slowConsumerWarningLoWaterMark);
    printer.printAttribute("compat33x", d_compat33x);
    printer.printAttribute("keepAliveEnabled", d_keepAliveEnabled);
    printer.printAttribute("serverAddress", ServerAddressListPrint{d_serverAddresses});
    // The same flag as the second name printed earlier, allowMultiCorrelatorsPerMsg; both always
    // show one value.
    printer.printAttribute("allowMultipleCorrelatorsPerMsg", d_allowMultipleCorrelatorsPerMsg);
    printer.printAttribute("recordSubscriptionDataReceiveTimes",
                           d_recordSubscriptionDataReceiveTimes);
    printer.printAttribute("flushPublishedEventsTimeout", d_flushPublishedEventsTimeout);
    printer.printAttribute("bandwidthSaveModeDisabled", d_bandwidthSaveModeDisabled);
    // Printed only once TLS options have been set, so a missing attribute means none were given.
    if (d_tlsOptions) {
        printer.printAttribute("tlsOptionsImpl", *d_tlsOptions);
    }
    printer.printAttribute("sessionIdentityOptions", d_sessionIdentityOptions);
    printer.printAttribute("sessionIdentityCid", cid.str());
    printer.end();
    return stream;
}

std::ostream& operator<<(std::ostream& stream, const SessionParametersImpl& parameters)
{
    // The label goes out before the structure, and only through this operator; calling print
    // directly gives the structure alone.
    stream << "SessionParameters: ";
    return parameters.print(stream, 0, -1);
}

}  // namespace qvlink
