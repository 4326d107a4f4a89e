// The SessionOptions functions of the C interface: the C view of the session
// options record `SessionParametersImpl`.
//
// A handle is a plain pointer to one record made with the global `new`
// (no reference count). Each function refuses a null handle and the null
// pointers it needs, each text naming the function (`setSessionIdentityOptions`
// and the texts the record's setters give a null, in their words, before it
// prepares its correlation id); the record's setters decide every other
// refusal and store its text.

#include <cstddef>
#include <sstream>
#include <string>

#include "src/auth/authoptionsimpl.h"
#include "src/capi/capi.h"
#include "src/common/correlationid.h"
#include "src/common/correlationidutil.h"
#include "src/common/errorutil.h"
#include "src/platform/tlsoptionsimpl.h"
#include "src/session/sessionparametersimpl.h"

namespace qvlink {
namespace sessionOptionsFunctionsDetail {
namespace {

// Undoes the cast made by `sessionOptionsHandleOf`. The handle type is opaque to C callers, so the
// cast is valid only for a handle made by create or duplicate and not yet destroyed. It
// dereferences at once with no null test, so callers check the handle first.
SessionParametersImpl& sessionParametersOf(qvlink_SessionOptions* handle)
{
    return *reinterpret_cast<SessionParametersImpl*>(handle);
}

// Chosen by overload resolution when the handle is const: the source of a duplicate and the right
// side of a copy go through here, so neither can be changed through the reference.
const SessionParametersImpl& sessionParametersOf(const qvlink_SessionOptions* handle)
{
    return *reinterpret_cast<const SessionParametersImpl*>(handle);
}

// The only place a record becomes a handle, so create and duplicate hand out the same pointer form
// that destroy casts back. Ownership goes with the pointer; nothing here keeps track of it.
qvlink_SessionOptions* sessionOptionsHandleOf(SessionParametersImpl* record)
{
    return reinterpret_cast<qvlink_SessionOptions*>(record);
}

}  // namespace
}  // namespace sessionOptionsFunctionsDetail
}  // namespace qvlink

using qvlink::sessionOptionsFunctionsDetail::sessionOptionsHandleOf;
using qvlink::sessionOptionsFunctionsDetail::sessionParametersOf;

extern "C" {

// Lifecycle and printing.

qvlink_SessionOptions* qvlink_SessionOptions_create(void)
{
    // The caller owns the new record and ends it with `qvlink_SessionOptions_destroy`. Options not
    // set afterwards keep the values the record's default constructor gave them.
    return sessionOptionsHandleOf(new qvlink::SessionParametersImpl());
}

// Makes a second record with the copy constructor, owned by the caller and destroyed separately
// from the source. A null source yields a null handle.
qvlink_SessionOptions* qvlink_SessionOptions_duplicate(const qvlink_SessionOptions* parameters)
{
    QVLINK_REQUIRE_ARGUMENT(parameters, {});
    return sessionOptionsHandleOf(new qvlink::SessionParametersImpl(sessionParametersOf(parameters)));
}

// Overwrites an existing record in place, so `lhs` stays the same handle and no new one has to be
// destroyed. Being void, it gives a refusal no return code.
void qvlink_SessionOptions_copy(qvlink_SessionOptions* lhs, const qvlink_SessionOptions* rhs)
{
    QVLINK_REQUIRE_ARGUMENT(lhs, );
    QVLINK_REQUIRE_ARGUMENT(rhs, );
    // Copying a record onto itself changes nothing, so the assignment is skipped when both handles
    // are the same pointer.
    if (lhs != rhs) {
        sessionParametersOf(lhs) = sessionParametersOf(rhs);
    }
}

void qvlink_SessionOptions_destroy(qvlink_SessionOptions* parameters)
{
    // The cast back to the real type is needed for `delete` to run the record's destructor and to
    // match the `new` in create and duplicate. A null handle is accepted without a refusal, since
    // deleting a null pointer does nothing.
    delete reinterpret_cast<qvlink::SessionParametersImpl*>(parameters);
}

// The whole text in one writer call: "SessionParameters: " and the record's
// structured print at the caller's level and spaces per level.
int qvlink_SessionOptions_print(qvlink_SessionOptions* options, qvlink_StreamWriter writer,
                                void* stream, int level, int spacesPerLevel)
{
    QVLINK_REQUIRE_ARGUMENT(options, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(writer, QVLINK_ERROR_ILLEGAL_ARG);
    // The record prints to a C++ stream while the caller supplies a C callback, so the text is
    // gathered in memory first and then passed on whole.
    std::ostringstream text;
    text << "SessionParameters: ";
    sessionParametersOf(options).print(text, level, spacesPerLevel);
    const std::string whole = text.str();
    // The bytes belong to the local string and are gone when this function returns, so a writer
    // that needs them later must copy them. The length is passed explicitly; `stream` goes back to
    // the writer untouched.
    writer(whole.data(), static_cast<int>(whole.size()), stream);
    return 0;
}

// Server addresses: entry 0 always exists.

int qvlink_SessionOptions_setServerHost(qvlink_SessionOptions* parameters, const char* serverHost)
{
    QVLINK_REQUIRE_ARGUMENT(parameters, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT_TEXT(serverHost, "Null ServerHost");
    return sessionParametersOf(parameters).setServerHost(serverHost);
}

// Returns 0 for every non-null handle, as the record's setter gives no result to pass on. The port
// is an int here, though `qvlink_SessionOptions_getServerAddress` delivers it as an unsigned
// short, and no range is tested at this level.
int qvlink_SessionOptions_setServerPort(qvlink_SessionOptions* parameters, int serverPort)
{
    QVLINK_REQUIRE_ARGUMENT(parameters, QVLINK_ERROR_ILLEGAL_ARG);
    sessionParametersOf(parameters).setServerPort(serverPort);
    return 0;
}

int qvlink_SessionOptions_setServerAddress(qvlink_SessionOptions* parameters,
                                           const char* serverHost, int serverPort,
                                           std::size_t index)
{
    QVLINK_REQUIRE_ARGUMENT(parameters, QVLINK_ERROR_ILLEGAL_ARG);
    // An index past the end is refused first, by the record.
    if (!serverHost && index <= sessionParametersOf(parameters).numServerAddresses()) {
        return qvlink::ErrorUtil::setNullArgumentText(__func__, "Null ServerHost");
    }
    // The host can still be null here, but only with an index above the count, so the record has
    // to look at the index before it reads the host.
    return sessionParametersOf(parameters).setServerAddress(serverHost, serverPort, index);
}

// The index is not tested here; whether an entry may be removed, including the last one left, is
// the record's decision and comes back as the return code.
int qvlink_SessionOptions_removeServerAddress(qvlink_SessionOptions* parameters,
                                              std::size_t index)
{
    QVLINK_REQUIRE_ARGUMENT(parameters, QVLINK_ERROR_ILLEGAL_ARG);
    return sessionParametersOf(parameters).removeServerAddress(index);
}

// Both outputs are required, even from a caller that wants only one of them. The handle is checked
// first, then the host pointer, then the port pointer, so the first null in that order decides the
// text.
int qvlink_SessionOptions_getServerAddress(qvlink_SessionOptions* parameters,
                                           const char** serverHost, unsigned short* serverPort,
                                           std::size_t index)
{
    QVLINK_REQUIRE_ARGUMENT(parameters, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT_TEXT(serverHost, "Null ServerHostPtr");
    QVLINK_REQUIRE_ARGUMENT_TEXT(serverPort, "Null ServerPortPtr");
    return sessionParametersOf(parameters).getServerAddress(serverHost, serverPort, index);
}

// Narrows the record's count to int for C. As a record always holds entry 0, a result of 0 can
// come only from a null handle.
int qvlink_SessionOptions_numServerAddresses(qvlink_SessionOptions* parameters)
{
    QVLINK_REQUIRE_ARGUMENT(parameters, {});
    return static_cast<int>(sessionParametersOf(parameters).numServerAddresses());
}

// The text is the record's own pointer, passed on without a copy made here. A null handle gives a
// null pointer.
const char* qvlink_SessionOptions_serverHost(qvlink_SessionOptions* parameters)
{
    QVLINK_REQUIRE_ARGUMENT(parameters, {});
    return sessionParametersOf(parameters).serverHost();
}

// A null handle gives 0, so the return value alone does not show a refusal.
int qvlink_SessionOptions_serverPort(qvlink_SessionOptions* parameters)
{
    QVLINK_REQUIRE_ARGUMENT(parameters, {});
    return sessionParametersOf(parameters).serverPort();
}

// Options the record checks: their refusals come back unchanged.

int qvlink_SessionOptions_setConnectTimeout(qvlink_SessionOptions* parameters,
                                            int timeoutInMilliseconds)
{
    QVLINK_REQUIRE_ARGUMENT(parameters, QVLINK_ERROR_ILLEGAL_ARG);
    // No range is tested here: zero and negative values get as far as the record, whose return
    // code tells the caller whether the value was taken.
    return sessionParametersOf(parameters).setConnectTimeout(timeoutInMilliseconds);
}

// Sets the inactivity time alone. The response timeout has its own call, and neither call compares
// the two values here.
int qvlink_SessionOptions_setDefaultKeepAliveInactivityTime(qvlink_SessionOptions* options,
                                                            int inactivityMsecs)
{
    QVLINK_REQUIRE_ARGUMENT(options, QVLINK_ERROR_ILLEGAL_ARG);
    return sessionParametersOf(options).setDefaultKeepAliveInactivityTime(inactivityMsecs);
}

int qvlink_SessionOptions_setDefaultKeepAliveResponseTimeout(qvlink_SessionOptions* options,
                                                             int timeoutMsecs)
{
    QVLINK_REQUIRE_ARGUMENT(options, QVLINK_ERROR_ILLEGAL_ARG);
    return sessionParametersOf(options).setDefaultKeepAliveResponseTimeout(timeoutMsecs);
}

int qvlink_SessionOptions_setServiceCheckTimeout(qvlink_SessionOptions* options,
                                                 int timeoutMsecs)
{
    QVLINK_REQUIRE_ARGUMENT(options, QVLINK_ERROR_ILLEGAL_ARG);
    return sessionParametersOf(options).setServiceCheckTimeout(timeoutMsecs);
}

int qvlink_SessionOptions_setServiceDownloadTimeout(qvlink_SessionOptions* options,
                                                    int timeoutMsecs)
{
    QVLINK_REQUIRE_ARGUMENT(options, QVLINK_ERROR_ILLEGAL_ARG);
    return sessionParametersOf(options).setServiceDownloadTimeout(timeoutMsecs);
}

int qvlink_SessionOptions_setFlushPublishedEventsTimeout(qvlink_SessionOptions* options,
                                                         int timeoutMsecs)
{
    QVLINK_REQUIRE_ARGUMENT(options, QVLINK_ERROR_ILLEGAL_ARG);
    return sessionParametersOf(options).setFlushPublishedEventsTimeout(timeoutMsecs);
}

// The high mark is passed on by itself; this function does not compare it with the low mark, so
// any rule that ties the two together lives in the record.
int qvlink_SessionOptions_setSlowConsumerWarningHiWaterMark(qvlink_SessionOptions* options,
                                                            float hiWaterMark)
{
    QVLINK_REQUIRE_ARGUMENT(options, QVLINK_ERROR_ILLEGAL_ARG);
    return sessionParametersOf(options).setSlowConsumerWarningHiWaterMark(hiWaterMark);
}

int qvlink_SessionOptions_setSlowConsumerWarningLoWaterMark(qvlink_SessionOptions* options,
                                                            float loWaterMark)
{
    QVLINK_REQUIRE_ARGUMENT(options, QVLINK_ERROR_ILLEGAL_ARG);
    return sessionParametersOf(options).setSlowConsumerWarningLoWaterMark(loWaterMark);
}

int qvlink_SessionOptions_setDefaultServices(qvlink_SessionOptions* parameters,
                                             const char* defaultServices)
{
    QVLINK_REQUIRE_ARGUMENT(parameters, QVLINK_ERROR_ILLEGAL_ARG);
    // Only a null pointer is stopped here. An empty text is not null and goes on to the record,
    // which decides whether to take it.
    QVLINK_REQUIRE_ARGUMENT_TEXT(defaultServices, "Null DefaultServices");
    return sessionParametersOf(parameters).setDefaultServices(defaultServices);
}

int qvlink_SessionOptions_setDefaultSubscriptionService(qvlink_SessionOptions* parameters,
                                                        const char* serviceIdentifier)
{
    QVLINK_REQUIRE_ARGUMENT(parameters, QVLINK_ERROR_ILLEGAL_ARG);
    // The null test comes before the record is called and uses a text of its own, so the message
    // names the option rather than a C++ parameter.
    QVLINK_REQUIRE_ARGUMENT_TEXT(serviceIdentifier, "Null DefaultSubscriptionService");
    return sessionParametersOf(parameters).setDefaultSubscriptionService(serviceIdentifier);
}

// Options stored as given (or normalised by the record), without a refusal.
// A null prefix or authentication text is no fault: it stores the default
// ("/", the empty text).

void qvlink_SessionOptions_setDefaultTopicPrefix(qvlink_SessionOptions* parameters,
                                                 const char* prefix)
{
    // The empty second argument makes the refusal a plain return, as the function is void. Only
    // the handle is tested; the prefix goes on even when null.
    QVLINK_REQUIRE_ARGUMENT(parameters, );
    sessionParametersOf(parameters).setDefaultTopicPrefix(prefix);
}

void qvlink_SessionOptions_setAuthenticationOptions(qvlink_SessionOptions* parameters,
                                                    const char* authOptions)
{
    QVLINK_REQUIRE_ARGUMENT(parameters, );
    sessionParametersOf(parameters).setAuthenticationOptions(authOptions);
}

void qvlink_SessionOptions_setAllowMultipleCorrelatorsPerMsg(qvlink_SessionOptions* parameters,
                                                             int allowMultipleCorrelatorsPerMsg)
{
    QVLINK_REQUIRE_ARGUMENT(parameters, );
    // C callers pass an int for a flag: any nonzero value counts as true. Passing 5 stores true,
    // and the matching getter then returns 1, not 5.
    sessionParametersOf(parameters).setAllowMultipleCorrelatorsPerMsg(allowMultipleCorrelatorsPerMsg != 0);
}

void qvlink_SessionOptions_setAutoRestartOnDisconnection(qvlink_SessionOptions* parameters,
                                                         int autoRestart)
{
    QVLINK_REQUIRE_ARGUMENT(parameters, );
    sessionParametersOf(parameters).setAutoRestartOnDisconnection(autoRestart != 0);
}

// A second name for `qvlink_SessionOptions_setAutoRestartOnDisconnection`: both set the same flag,
// so the later call of either one wins.
void qvlink_SessionOptions_setAutoRestart(qvlink_SessionOptions* parameters, int autoRestart)
{
    // Tested here although the function called below tests it again, so that the refusal names
    // this function and not the other.
    QVLINK_REQUIRE_ARGUMENT(parameters, );
    qvlink_SessionOptions_setAutoRestartOnDisconnection(parameters, autoRestart);
}

// Unlike the void flag setters above, this one reports a null handle by its return code. The flag
// is stated in the negative: nonzero turns the saving mode off.
int qvlink_SessionOptions_setBandwidthSaveModeDisabled(qvlink_SessionOptions* options,
                                                       int isDisabled)
{
    QVLINK_REQUIRE_ARGUMENT(options, QVLINK_ERROR_ILLEGAL_ARG);
    sessionParametersOf(options).setBandwidthSaveModeDisabled(isDisabled != 0);
    return 0;
}

int qvlink_SessionOptions_setKeepAliveEnabled(qvlink_SessionOptions* options, int isEnabled)
{
    QVLINK_REQUIRE_ARGUMENT(options, QVLINK_ERROR_ILLEGAL_ARG);
    sessionParametersOf(options).setKeepAliveEnabled(isEnabled != 0);
    return 0;
}

void qvlink_SessionOptions_setRecordSubscriptionDataReceiveTimes(qvlink_SessionOptions* options,
                                                                 int shouldRecord)
{
    QVLINK_REQUIRE_ARGUMENT(options, );
    sessionParametersOf(options).setRecordSubscriptionDataReceiveTimes(shouldRecord != 0);
}

// Bit 4 (16) is the compatibility flag; the rest is the client mode.
void qvlink_SessionOptions_setClientMode(qvlink_SessionOptions* parameters, int clientMode)
{
    QVLINK_REQUIRE_ARGUMENT(parameters, );
    // The value is passed whole and split in the record. For example, 17 is 16 + 1: the flag is
    // set and the mode is 1, while a plain 1 leaves the flag clear.
    sessionParametersOf(parameters).setClientMode(clientMode);
}

// The size is unsigned, so a negative C value converted on the way in arrives as a very large
// number. It is handed on without a limit applied here.
void qvlink_SessionOptions_setMaxEventQueueSize(qvlink_SessionOptions* options,
                                                std::size_t maxEventQueueSize)
{
    QVLINK_REQUIRE_ARGUMENT(options, );
    sessionParametersOf(options).setMaxEventQueueSize(maxEventQueueSize);
}

void qvlink_SessionOptions_setMaxPendingRequests(qvlink_SessionOptions* parameters,
                                                 int maxPendingRequests)
{
    QVLINK_REQUIRE_ARGUMENT(parameters, );
    sessionParametersOf(parameters).setMaxPendingRequests(maxPendingRequests);
}

void qvlink_SessionOptions_setNumStartAttempts(qvlink_SessionOptions* parameters,
                                               int numStartAttempts)
{
    QVLINK_REQUIRE_ARGUMENT(parameters, );
    sessionParametersOf(parameters).setNumStartAttempts(numStartAttempts);
}

void qvlink_SessionOptions_setTlsOptions(qvlink_SessionOptions* options,
                                         const qvlink_TlsOptions* tlsOptions)
{
    QVLINK_REQUIRE_ARGUMENT(options, );
    // The next line dereferences this pointer to pass a reference, so null cannot serve as a way
    // to clear the TLS options. A refusal leaves the record as it was.
    QVLINK_REQUIRE_ARGUMENT(tlsOptions, );
    sessionParametersOf(options).setTlsOptions(*reinterpret_cast<const qvlink::TlsOptionsImpl*>(tlsOptions));
}

// The identity the session authorizes for itself, under the caller's id: an
// UNSET id is filled in place (and stays filled), an AUTOGEN one refused.
int qvlink_SessionOptions_setSessionIdentityOptions(qvlink_SessionOptions* options,
                                                    const qvlink_AuthOptions* authOptions,
                                                    qvlink_CorrelationId* correlationId)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(options, "Null Parameters");
    QVLINK_REQUIRE_ARGUMENT_TEXT(authOptions, "Null AuthOptions");
    // Runs after the null tests, so a call refused for a null handle or null identity leaves the
    // caller's id untouched. The id pointer is not tested in this function: the dereference below
    // relies on a nonzero result here for a null one.
    if (const int rc = qvlink::CorrelationIdUtil::prepareForStart(__func__, correlationId)) {
        return rc;
    }
    // A POINTER id is copied through its manager for the call; the copy is
    // released when the call ends.
    const qvlink::CorrelationId cid(*correlationId);
    // The copy is made after the id was prepared, so the record receives the filled id, the same
    // one the caller now sees. If the record refuses the identity, its code is returned and the
    // caller's id is not put back.
    return sessionParametersOf(options).setSessionIdentityOptions(
        *reinterpret_cast<const qvlink::AuthOptionsImpl*>(authOptions), cid);
}

// Getters.

int qvlink_SessionOptions_connectTimeout(qvlink_SessionOptions* parameters)
{
    // The empty braces make a null handle return the zero value of the return type: 0 for numbers,
    // a null pointer for texts. The getters below follow the same pattern.
    QVLINK_REQUIRE_ARGUMENT(parameters, {});
    return sessionParametersOf(parameters).connectTimeout();
}

const char* qvlink_SessionOptions_defaultServices(qvlink_SessionOptions* parameters)
{
    QVLINK_REQUIRE_ARGUMENT(parameters, {});
    return sessionParametersOf(parameters).defaultServices();
}

const char* qvlink_SessionOptions_defaultSubscriptionService(qvlink_SessionOptions* parameters)
{
    QVLINK_REQUIRE_ARGUMENT(parameters, {});
    return sessionParametersOf(parameters).defaultSubscriptionService();
}

const char* qvlink_SessionOptions_defaultTopicPrefix(qvlink_SessionOptions* parameters)
{
    QVLINK_REQUIRE_ARGUMENT(parameters, {});
    return sessionParametersOf(parameters).defaultTopicPrefix();
}

// Hands out the text as the record returns it, without a copy or any parsing here.
const char* qvlink_SessionOptions_authenticationOptions(qvlink_SessionOptions* parameters)
{
    QVLINK_REQUIRE_ARGUMENT(parameters, {});
    return sessionParametersOf(parameters).authenticationOptions();
}

int qvlink_SessionOptions_allowMultipleCorrelatorsPerMsg(qvlink_SessionOptions* parameters)
{
    QVLINK_REQUIRE_ARGUMENT(parameters, {});
    // The bool is turned into exactly 1 or 0 for C. A null handle also returns 0, so it looks the
    // same as a flag that is off.
    return sessionParametersOf(parameters).allowMultipleCorrelatorsPerMsg() ? 1 : 0;
}

int qvlink_SessionOptions_autoRestartOnDisconnection(qvlink_SessionOptions* parameters)
{
    QVLINK_REQUIRE_ARGUMENT(parameters, {});
    return sessionParametersOf(parameters).autoRestartOnDisconnection() ? 1 : 0;
}

// Reads the same flag as `qvlink_SessionOptions_autoRestartOnDisconnection`, whichever of the two
// setters stored it; the handle is tested here first so that a refusal names this function.
int qvlink_SessionOptions_autoRestart(qvlink_SessionOptions* parameters)
{
    QVLINK_REQUIRE_ARGUMENT(parameters, {});
    return qvlink_SessionOptions_autoRestartOnDisconnection(parameters);
}

// Returns 1 when the mode is off, following the negative sense of its setter. The 0 for a null
// handle therefore reads like a mode left on.
int qvlink_SessionOptions_bandwidthSaveModeDisabled(qvlink_SessionOptions* options)
{
    QVLINK_REQUIRE_ARGUMENT(options, {});
    return sessionParametersOf(options).bandwidthSaveModeDisabled() ? 1 : 0;
}

int qvlink_SessionOptions_keepAliveEnabled(qvlink_SessionOptions* options)
{
    QVLINK_REQUIRE_ARGUMENT(options, {});
    return sessionParametersOf(options).keepAliveEnabled() ? 1 : 0;
}

int qvlink_SessionOptions_recordSubscriptionDataReceiveTimes(qvlink_SessionOptions* options)
{
    QVLINK_REQUIRE_ARGUMENT(options, {});
    return sessionParametersOf(options).recordSubscriptionDataReceiveTimes() ? 1 : 0;
}

int qvlink_SessionOptions_clientMode(qvlink_SessionOptions* parameters)
{
    QVLINK_REQUIRE_ARGUMENT(parameters, {});
    return sessionParametersOf(parameters).clientMode();
}

int qvlink_SessionOptions_maxPendingRequests(qvlink_SessionOptions* parameters)
{
    QVLINK_REQUIRE_ARGUMENT(parameters, {});
    return sessionParametersOf(parameters).maxPendingRequests();
}

int qvlink_SessionOptions_numStartAttempts(qvlink_SessionOptions* parameters)
{
    QVLINK_REQUIRE_ARGUMENT(parameters, {});
    return sessionParametersOf(parameters).numStartAttempts();
}

std::size_t qvlink_SessionOptions_maxEventQueueSize(qvlink_SessionOptions* options)
{
    QVLINK_REQUIRE_ARGUMENT(options, {});
    // The cast fixes the result to the unsigned type of the C signature, the same type the setter
    // takes, whatever integer type the record returns.
    return static_cast<std::size_t>(sessionParametersOf(options).maxEventQueueSize());
}

int qvlink_SessionOptions_defaultKeepAliveInactivityTime(qvlink_SessionOptions* options)
{
    QVLINK_REQUIRE_ARGUMENT(options, {});
    return sessionParametersOf(options).defaultKeepAliveInactivityTime();
}

int qvlink_SessionOptions_defaultKeepAliveResponseTimeout(qvlink_SessionOptions* options)
{
    QVLINK_REQUIRE_ARGUMENT(options, {});
    return sessionParametersOf(options).defaultKeepAliveResponseTimeout();
}

int qvlink_SessionOptions_serviceCheckTimeout(qvlink_SessionOptions* options)
{
    QVLINK_REQUIRE_ARGUMENT(options, {});
    return sessionParametersOf(options).serviceCheckTimeout();
}

int qvlink_SessionOptions_serviceDownloadTimeout(qvlink_SessionOptions* options)
{
    QVLINK_REQUIRE_ARGUMENT(options, {});
    return sessionParametersOf(options).serviceDownloadTimeout();
}

int qvlink_SessionOptions_flushPublishedEventsTimeout(qvlink_SessionOptions* options)
{
    QVLINK_REQUIRE_ARGUMENT(options, {});
    return sessionParametersOf(options).flushPublishedEventsTimeout();
}

// The mark comes back as the float the record holds, with no scaling or rounding here; a null
// handle gives 0.0.
float qvlink_SessionOptions_slowConsumerWarningHiWaterMark(qvlink_SessionOptions* options)
{
    QVLINK_REQUIRE_ARGUMENT(options, {});
    return sessionParametersOf(options).slowConsumerWarningHiWaterMark();
}

float qvlink_SessionOptions_slowConsumerWarningLoWaterMark(qvlink_SessionOptions* options)
{
    QVLINK_REQUIRE_ARGUMENT(options, {});
    return sessionParametersOf(options).slowConsumerWarningLoWaterMark();
}

}  // extern "C"
