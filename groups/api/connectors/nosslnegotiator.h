#ifndef GROUPS_API_CONNECTORS_NOSSLNEGOTIATOR_H
#define GROUPS_API_CONNECTORS_NOSSLNEGOTIATOR_H

// The plain TLS step: `NoSslNegotiator` only checks that the server answers
// the session negotiation with ALIVE (the connection stays plain). On ALIVE
// it takes the socket back from the channel (`detachSocket`) and reports
// SUCCESS with a plain socket over the handle; START_TLS or any other
// message gives FAILED, a failed read TIMEOUT, in both cases without a
// socket (the channel and its socket stay with the negotiator's owner).
// `cancel` changes nothing.
//
// The negotiator reads one message and reports once, on the dispatcher
// thread of the channel's event manager; it may be destroyed while its
// read is queued: the read's callback refers to it only weakly, so a
// completion that arrives later (the channel cancels the read when it is
// destroyed) reaches nothing.
//
// Records are logged under "NoSslNegotiator::startSslNegotiation",
// "NoSslNegotiator::readCallback" and "factoryDeleterAdaptor".

#include <memory>

#include "foundation/memory/allocator.h"
#include "foundation/socket/datamsg.h"
#include "foundation/socket/inetstreamsocket.h"
#include "foundation/socket/managedstreamsocket.h"
#include "groups/api/connectors/asyncchannel.h"
#include "groups/api/connectors/sslnegotiator.h"

namespace qvlink::api {

// The deleter of every plain socket a negotiator makes over a handle: logs
// at INFO "deleting " and the socket's address, then gives the socket to
// `factory` (which closes the handle).
void factoryDeleterAdaptor(foundation::StreamSocket* socket,
                           foundation::InetStreamSocketFactory* factory);

class NoSslNegotiator : public SslNegotiator, public std::enable_shared_from_this<NoSslNegotiator> {
  public:
    // Reports through `callback`, works on `socketHandle` and owns
    // `channel`; `*sessionInfo` (not owned) names the peer in log texts;
    // plain sockets come from `socketFactory` (not owned).
    NoSslNegotiator(const ResultCallback& callback, foundation::SocketHandle socketHandle,
                    ManagedAsyncChannel channel, SessionInfo* sessionInfo,
                    foundation::InetStreamSocketFactory* socketFactory);

    ~NoSslNegotiator() override;

    NoSslNegotiator(const NoSslNegotiator&) = delete;
    NoSslNegotiator& operator=(const NoSslNegotiator&) = delete;

    // Queues a read of at least 24 bytes: 0, or -2 when the channel refuses
    // it (nothing is reported then).
    int startSslNegotiation() override;

    // Does nothing: the report comes with the next message or read failure.
    void cancel() override;

  private:
    void readCallback(int status, int* numConsumed, int* numNeeded,
                      const foundation::DataMsg& data);

    // Calls the callback once and lets it go.
    void report(int result, foundation::ManagedStreamSocket* socket);

    ResultCallback d_callback;
    foundation::SocketHandle d_handle;
    ManagedAsyncChannel d_channel;
    SessionInfo* d_sessionInfo_p;
    foundation::InetStreamSocketFactory* d_socketFactory_p;
};

class NoSslNegotiatorFactory : public SslNegotiatorFactory {
  public:
    // Negotiators come from `allocator` (null: the default).
    explicit NoSslNegotiatorFactory(foundation::Allocator* allocator = nullptr);

    ~NoSslNegotiatorFactory() override;

    NoSslNegotiatorFactory(const NoSslNegotiatorFactory&) = delete;
    NoSslNegotiatorFactory& operator=(const NoSslNegotiatorFactory&) = delete;

    // `peerName` is not used: nothing is verified.
    void allocate(ManagedSslNegotiator* result, const SslNegotiator::ResultCallback& callback,
                  foundation::SocketHandle socketHandle, ManagedAsyncChannel* channel,
                  SessionInfo* sessionInfo, const std::string& peerName) override;

  private:
    foundation::InetStreamSocketFactory d_socketFactory;
    foundation::Allocator* d_allocator_p;
};

}  // namespace qvlink::api

#endif
