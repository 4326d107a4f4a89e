#ifndef TOOLS_TOLVANE_SESSIONWRAPPERS_H
#define TOOLS_TOLVANE_SESSIONWRAPPERS_H

// The program's session classes over the C interface: `AbstractSession`
// (services, identities, tokens, authorization), `Session` (a polling
// session the program creates, starts and reads) and `EventQueue`.

#include <cstddef>
#include <string>
#include <vector>

#include "tools/tolvane/wrappers.h"

namespace qvlink::tolvane {

class EventQueue {
  public:
    EventQueue() : d_handle(qvlink_EventQueue_create()) {}
    virtual ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Waits for the next event; 0 waits without limit, another time-out
    // gives a time-out event when nothing arrived.
    virtual Event nextEvent(int timeoutMsecs = 0);
    // 0 with an event in `*event`; the library's non-zero result without.
    virtual int tryNextEvent(Event* event);
    virtual int purge();

    qvlink_EventQueue* handle() const { return d_handle; }

  private:
    qvlink_EventQueue* d_handle;
};

class AbstractSession {
  public:
    virtual ~AbstractSession() = default;
    virtual bool start() = 0;
    virtual bool startAsync() = 0;
    virtual void stop() = 0;
    virtual void stopAsync() = 0;
    virtual Event nextEvent(int timeoutMsecs = 0) = 0;
    virtual int tryNextEvent(Event* event) = 0;

    // Opens the service synchronously; true when it opened.
    virtual bool openService(const char* serviceName);
    virtual CorrelationId openServiceAsync(const char* serviceName,
                                           const CorrelationId& correlationId = CorrelationId());
    virtual CorrelationId sendAuthorizationRequest(const Request& request,
                                                   const Identity& identity,
                                                   const CorrelationId& correlationId = CorrelationId(),
                                                   EventQueue* eventQueue = nullptr);
    virtual int cancel(const CorrelationId* correlationIds, std::size_t count);
    virtual int cancel(const std::vector<CorrelationId>& correlationIds);
    virtual int cancel(const CorrelationId& correlationId);
    virtual CorrelationId generateManualToken(const char* userId, const char* ipAddress,
                                              const CorrelationId& correlationId = CorrelationId(),
                                              EventQueue* eventQueue = nullptr);
    virtual CorrelationId generateToken(const CorrelationId& correlationId = CorrelationId(),
                                        EventQueue* eventQueue = nullptr);
    virtual Service getService(const char* serviceName) const;
    virtual Identity createIdentity();

    qvlink_AbstractSession* abstractSessionHandle() const { return d_handle; }

  protected:
    explicit AbstractSession(qvlink_AbstractSession* handle) : d_handle(handle) {}

    qvlink_AbstractSession* d_handle;
};

// A session without an event handler: its events are taken with
// `nextEvent`. Destruction stops a started session first.
class Session : public AbstractSession {
  public:
    explicit Session(qvlink_SessionOptions* options);
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool start() override;
    bool startAsync() override;
    void stop() override;
    void stopAsync() override;
    // A negative time-out is refused without calling the library.
    Event nextEvent(int timeoutMsecs = 0) override;
    int tryNextEvent(Event* event) override;

    virtual void subscribe(const qvlink_SubscriptionList* subscriptions, const char* requestLabel,
                           int requestLabelLength);
    virtual void subscribe(const qvlink_SubscriptionList* subscriptions, const Identity& identity,
                           const char* requestLabel, int requestLabelLength);
    virtual void unsubscribe(const qvlink_SubscriptionList* subscriptions);
    // With an id: through the table when it offers it, else without the id.
    virtual void resubscribe(const qvlink_SubscriptionList* subscriptions, int resubscriptionId,
                             const char* requestLabel, int requestLabelLength);
    virtual void resubscribe(const qvlink_SubscriptionList* subscriptions, int resubscriptionId);
    virtual void resubscribe(const qvlink_SubscriptionList* subscriptions,
                             const char* requestLabel, int requestLabelLength);
    virtual void resubscribe(const qvlink_SubscriptionList* subscriptions);
    virtual void setStatusCorrelationId(const Service& service, const Identity* identity,
                                        const CorrelationId& correlationId);
    virtual void setStatusCorrelationId(const Service& service,
                                        const CorrelationId& correlationId);
    virtual CorrelationId sendRequest(const qvlink_RequestTemplate* requestTemplate,
                                      const CorrelationId& correlationId = CorrelationId());
    virtual CorrelationId sendRequest(const Request& request, const Identity& identity,
                                      const CorrelationId& correlationId,
                                      EventQueue* eventQueue = nullptr,
                                      const char* requestLabel = nullptr,
                                      int requestLabelLength = 0);
    virtual CorrelationId sendRequest(const Request& request,
                                      const CorrelationId& correlationId = CorrelationId(),
                                      EventQueue* eventQueue = nullptr,
                                      const char* requestLabel = nullptr,
                                      int requestLabelLength = 0);
    // The new template; the caller releases it.
    virtual qvlink_RequestTemplate* createSnapshotRequestTemplate(
        const char* subscriptionString, const CorrelationId& correlationId,
        const Identity* identity = nullptr);

    qvlink_Session* sessionHandle() const { return d_sessionHandle; }

  private:
    qvlink_Session* d_sessionHandle;
};

}  // namespace qvlink::tolvane

#endif
