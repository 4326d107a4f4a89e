#ifndef SRC_SESSION_SESSIONPARAMETERSIMPL_H
#define SRC_SESSION_SESSIONPARAMETERSIMPL_H

// The session options record: every setting an application gives a session
// before it is created, with its default and the checks its setters apply.
// A plain value without a lock; an application that shares one record
// between threads serialises its calls.
//
// A checked setter returns 0 when it stored the value; a refusal leaves the
// record unchanged, stores its code and text in the calling thread's
// last-error record and returns the code.
//
// Copies share the session-identity correlation-id holder: after B = A,
// `setSessionIdentityOptions` on either changes the id both print. A
// session works on `sessionCopy`, which holds its own holder: the session
// registers the id it was created with, and its threads never read a holder
// that the application may still write.

#include "src/auth/authoptionsimpl.h"
#include "src/common/correlationid.h"
#include "src/platform/serveraddress.h"
#include "src/platform/tlsoptionsimpl.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qvlink {

class SessionParametersImpl {
  public:
    static constexpr int k_MAX_CONNECT_TIMEOUT = 120000;
    static constexpr int k_MIN_KEEP_ALIVE_INACTIVITY_TIME = 250;

    // The pattern every default subscription service must match, whole.
    static constexpr const char* k_SERVICE_NAME_PATTERN =
        "^//[-_.a-zA-Z0-9]+/[-_.a-zA-Z0-9]+$";

    // Every option at its default; a new holder with an unset correlation id.
    SessionParametersImpl();

    // Copies every option; the copy shares the source's session-identity
    // holder.
    SessionParametersImpl(const SessionParametersImpl& original);
    SessionParametersImpl& operator=(const SessionParametersImpl& rhs);

    ~SessionParametersImpl();

    // The copy a session keeps: as the copy constructor, except that it
    // holds a holder of its own with a copy of the current correlation id.
    static SessionParametersImpl sessionCopy(const SessionParametersImpl& options);

    // Checked setters: 0, or 0x20002 with the refusal text.
    int setDefaultServices(const char* services);
    int setDefaultSubscriptionService(const char* service);
    int setConnectTimeout(int milliseconds);
    int setDefaultKeepAliveInactivityTime(int milliseconds);
    int setDefaultKeepAliveResponseTimeout(int milliseconds);
    int setServiceCheckTimeout(int milliseconds);
    int setServiceDownloadTimeout(int milliseconds);
    int setFlushPublishedEventsTimeout(int milliseconds);
    int setSlowConsumerWarningHiWaterMark(float fraction);
    int setSlowConsumerWarningLoWaterMark(float fraction);

    // Null or empty stores "/"; otherwise the text with a '/' put in front
    // and at the end unless already there.
    void setDefaultTopicPrefix(const char* prefix);

    // Null stores the empty text.
    void setAuthenticationOptions(const char* options);

    // Bit 0x10 of `mode` becomes `compat33x`; the rest is the client mode.
    void setClientMode(int mode);

    // Values below 1 store 0.
    void setNumStartAttempts(int attempts);

    void setMaxPendingRequests(int count) { d_maxPendingRequests = count; }
    void setMaxEventQueueSize(std::uint64_t count) { d_maxPendingEvents = count; }
    void setAllowMultipleCorrelatorsPerMsg(bool value) { d_allowMultipleCorrelatorsPerMsg = value; }
    void setAutoRestartOnDisconnection(bool value) { d_autoRestartOnDisconnection = value; }
    void setKeepAliveEnabled(bool value) { d_keepAliveEnabled = value; }
    void setRecordSubscriptionDataReceiveTimes(bool value)
    {
        d_recordSubscriptionDataReceiveTimes = value;
    }
    void setBandwidthSaveModeDisabled(bool value) { d_bandwidthSaveModeDisabled = value; }

    // Makes the TLS options present, as a copy of `options`.
    void setTlsOptions(const TlsOptionsImpl& options);

    // Assigns the options, and `cid` into the held correlation id (seen by
    // every record sharing the holder). Returns 0.
    int setSessionIdentityOptions(const AuthOptionsImpl& options, const CorrelationId& cid);

    // The server list; entry 0 always exists.
    std::size_t numServerAddresses() const { return d_serverAddresses.size(); }

    // Writes the host (valid until the entry changes) and the port of entry
    // `index`. 0x20002 "Null ServerHostPtr" / "Null ServerPortPtr" for a
    // missing output, 0x5000b "Server index out of range" for an index not
    // below the count.
    int getServerAddress(const char** host, unsigned short* port, std::size_t index) const;

    // Replaces entry `index`, or appends when `index` is the count; the low
    // 16 bits of `port` are kept. Refuses an index above the count, then a
    // null host, then an empty host.
    int setServerAddress(const char* host, int port, std::size_t index);

    // Entry 0 with a new host and its port kept.
    int setServerHost(const char* host);

    // The low 16 bits of `port` as the port of entry 0.
    void setServerPort(int port);

    // Erases entry `index` for 1 <= index < count; else 0x5000b.
    int removeServerAddress(std::size_t index);

    const char* serverHost() const { return d_serverAddresses.front().host().c_str(); }
    unsigned short serverPort() const { return d_serverAddresses.front().port(); }
    const std::vector<ServerAddress>& serverAddresses() const { return d_serverAddresses; }

    const char* defaultServices() const { return d_defaultServices.c_str(); }
    const char* defaultSubscriptionService() const { return d_defaultSubscriptionService.c_str(); }
    const char* defaultTopicPrefix() const { return d_defaultTopicPrefix.c_str(); }
    const char* authenticationOptions() const { return d_authenticationOptions.c_str(); }
    bool allowMultipleCorrelatorsPerMsg() const { return d_allowMultipleCorrelatorsPerMsg; }
    int connectTimeout() const { return d_connectTimeout; }
    int clientMode() const { return d_clientMode; }
    int maxPendingRequests() const { return d_maxPendingRequests; }
    std::uint64_t maxEventQueueSize() const { return d_maxPendingEvents; }
    float slowConsumerWarningHiWaterMark() const { return d_slowConsumerWarningHiWaterMark; }
    float slowConsumerWarningLoWaterMark() const { return d_slowConsumerWarningLoWaterMark; }
    bool autoRestartOnDisconnection() const { return d_autoRestartOnDisconnection; }
    int numStartAttempts() const { return d_numStartAttempts; }
    int reconnectionInterval() const { return d_reconnectionInterval; }
    bool compat33x() const { return d_compat33x; }
    int defaultKeepAliveInactivityTime() const { return d_defaultKeepAliveInactivityTime; }
    int defaultKeepAliveResponseTimeout() const { return d_defaultKeepAliveResponseTimeout; }
    int serviceCheckTimeout() const { return d_serviceCheckTimeout; }
    int serviceDownloadTimeout() const { return d_serviceDownloadTimeout; }
    bool keepAliveEnabled() const { return d_keepAliveEnabled; }
    bool recordSubscriptionDataReceiveTimes() const { return d_recordSubscriptionDataReceiveTimes; }
    bool bandwidthSaveModeDisabled() const { return d_bandwidthSaveModeDisabled; }
    int flushPublishedEventsTimeout() const { return d_flushPublishedEventsTimeout; }

    // Null when no TLS options were set.
    const TlsOptionsImpl* tlsOptions() const { return d_tlsOptions ? &*d_tlsOptions : nullptr; }

    const AuthOptionsImpl& sessionIdentityOptions() const { return d_sessionIdentityOptions; }
    const CorrelationId& sessionIdentityCid() const { return *d_sessionIdentityCid; }

    // The structured print: one "name = value" line per option, or all on
    // one line when `spacesPerLevel` is negative.
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

  private:
    std::string d_defaultServices;
    std::string d_defaultSubscriptionService;
    std::string d_defaultTopicPrefix;
    std::vector<ServerAddress> d_serverAddresses;
    bool d_allowMultipleCorrelatorsPerMsg;
    int d_connectTimeout;
    int d_clientMode;
    int d_maxPendingRequests;
    std::uint64_t d_maxPendingEvents;
    float d_slowConsumerWarningHiWaterMark;
    float d_slowConsumerWarningLoWaterMark;
    bool d_autoRestartOnDisconnection;
    std::string d_authenticationOptions;
    int d_numStartAttempts;
    int d_reconnectionInterval;
    bool d_compat33x;
    int d_defaultKeepAliveInactivityTime;
    int d_defaultKeepAliveResponseTimeout;
    int d_serviceCheckTimeout;
    int d_serviceDownloadTimeout;
    bool d_keepAliveEnabled;
    bool d_recordSubscriptionDataReceiveTimes;
    bool d_bandwidthSaveModeDisabled;
    std::optional<TlsOptionsImpl> d_tlsOptions;
    AuthOptionsImpl d_sessionIdentityOptions;
    std::shared_ptr<CorrelationId> d_sessionIdentityCid;
    int d_flushPublishedEventsTimeout;
};

// "SessionParameters: " and the single-line print.
std::ostream& operator<<(std::ostream& stream, const SessionParametersImpl& parameters);

}  // namespace qvlink

#endif
