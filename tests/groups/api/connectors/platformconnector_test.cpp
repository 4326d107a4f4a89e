// The platform connector: result texts and state names; one report per
// attempt with the code of the step that failed; a cancel in each state
// reports -1 once; the deadline reports 5 once; the TLS step runs only for
// TLS or agreed compression; the connector is released after every outcome
// (no connector and step keep each other alive); end to end against the
// platform simulator.

#include "groups/api/connectors/apiconnector.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/pooledbufferchain.h"
#include "groups/api/connectors/compressedstreamsocketfactory.h"
#include "groups/api/connectors/compressedstreamsockettransformer.h"
#include "groups/api/connectors/connector.h"
#include "groups/api/connectors/socketconnectorselection.h"
#include "groups/api/connectors/socks5connector.h"
#include "groups/api/connectors/socks5netconnector.h"
#include "groups/api/connectors/tcpconnector.h"
#include "groups/api/connectors/zlibstreamsocket.h"
#include "testing/childprocess.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"
#include "testing/logcapture.h"
#include "testing/platformsim/platformsimprocess.h"
#include "tests/groups/api/connectors/channeltestutil.h"
#include "tests/groups/api/connectors/socks5testutil.h"

namespace {

using qvlink::api::ApiConnector;
using qvlink::api::ApiConnectorFactory;
using qvlink::api::ConnectionSite;
using qvlink::api::Connector;
using qvlink::api::ConnectorState;
using channel_test::Recorder;
using channel_test::RunningEventManager;
using channel_test::SocketPair;
using testing_support::LogCapture;
using testing_support::PlatformSimProcess;
using testing_support::runInChild;

TEST(ConnectorTexts, ResultCodesAndStateNames)
{
    // A code and the text expected for it. The same shape serves both tables, although result
    // codes and states are separate numberings: 5 is a timeout as a result but SSL_NEGOTIATION as
    // a state.
    struct Row {
        int d_code;
        const char* d_text;
    };
    // The known codes run from -1 to 7; 8 and -2 lie just outside at either end and must give the
    // fallback text and not read past a table.
    const Row results[] = {{-1, "connection cancelled"},
                           {0, "success"},
                           {1, "failed to establish TCP connection"},
                           {2, "channel allocation error"},
                           {3, "NUVREL negotiation error"},
                           {4, "SSL negotiation error"},
                           {5, "timeout"},
                           {6, "internal error"},
                           {7, "Socket Transformation Error"},
                           {8, "<unknown error>"},
                           {-2, "<unknown error>"}};
    // The smallest concrete Connector: describeResult belongs to the base class, and the two pure
    // operations are filled in just so that an object can exist.
    class Plain : public Connector {
        int connect() override { return 0; }
        int cancel() override { return 0; }
    } connector;
    for (const Row& row : results) {
        EXPECT_STREQ(row.d_text, connector.describeResult(row.d_code)) << row.d_code;
    }
    // States run from 0 to 8, with 9 and -1 as the neighbours outside. Unlike the result codes, -1
    // is not a valid value here.
    const Row states[] = {{0, "COMPLETED"},       {1, "DISCONNECTED"},
                          {2, "ERROR"},           {3, "CONNECTING"},
                          {4, "SESSION_NEGOTIATION"}, {5, "SSL_NEGOTIATION"},
                          {6, "SOCKET_TRANSFORMATION"}, {7, "CANCELLED"},
                          {8, "TIMEOUT"},         {9, "<unknown>"},
                          {-1, "<unknown>"}};
    for (const Row& row : states) {
        EXPECT_STREQ(row.d_text, ConnectorState::toString(row.d_code)) << row.d_code;
    }
}

// A socket connector the test completes by hand.
class FakeSocketConnector : public qvlink::api::SocketConnector {
  public:
    // State held jointly by the fake and the harness, so the test can still reach the callback
    // after the fake has been moved into a connector. The mutex guards the callback, which is
    // stored and taken out by different callers.
    struct Shared {
        std::mutex d_mutex;
        ConnectCallback d_callback;
        int d_calls = 0;
    };

    explicit FakeSocketConnector(std::shared_ptr<Shared> shared)
    : d_shared(std::move(shared))
    {
    }
    // Keeps the callback and returns without connecting. The attempt stays open until
    // Harness::deliver takes the callback out and calls it with a result of the test's choice.
    void connect(const ConnectCallback& callback, std::string_view, int) override
    {
        std::lock_guard<std::mutex> guard(d_shared->d_mutex);
        d_shared->d_callback = callback;
        ++d_shared->d_calls;
    }
    // Takes no lock itself: the overload it forwards to locks the same non-recursive mutex, and
    // locking it twice in one thread would be an error.
    void connect(const ConnectCallback& callback, const qvlink::foundation::IPv4Address&) override
    {
        connect(callback, "", 0);
    }
    // The fixed name lets a test recognise it in the log, as in "error 7 FAKE_ERROR".
    const char* errorName(int) const override { return "FAKE_ERROR"; }

  private:
    std::shared_ptr<Shared> d_shared;
};

// A TLS step that starts with a chosen code, reports FAILED when
// cancelled, and otherwise waits.
class FakeSslFactory : public qvlink::api::SslNegotiatorFactory {
  public:
    class Negotiator : public qvlink::api::SslNegotiator {
      public:
        // The channel is taken by value, so the negotiator owns it and the connection stays open
        // as long as the negotiator lives.
        Negotiator(FakeSslFactory* factory, const ResultCallback& callback,
                   qvlink::api::ManagedAsyncChannel channel)
        : d_factory_p(factory)
        , d_callback(callback)
        , d_channel(std::move(channel))
        {
        }
        // A start code of 0 leaves the step pending, as no result follows on its own. Any other
        // code plays a step that could not start.
        int startSslNegotiation() override
        {
            ++d_factory_p->d_starts;
            return d_factory_p->d_startRc;
        }
        void cancel() override
        {
            ++d_factory_p->d_cancels;
            ResultCallback callback;
            // Swapping takes the callback out of the step, so whatever it has captured is let go
            // once the posted call has run, even if the step itself lives on.
            callback.swap(d_callback);
            // The result goes through the event manager and is not called directly from cancel().
            // The lambda holds its own copy of the callback and does not touch the negotiator,
            // which may be gone by then.
            d_factory_p->d_manager_p->execute([callback] {
                qvlink::foundation::ManagedStreamSocket none(nullptr, qvlink::foundation::StreamSocketDeleter());
                // Code 2 is the failure the plain negotiator also reports. The connector has to
                // turn it into -1 because a cancel is under way, which the cancel tests check.
                callback(2, &none);
            });
        }

      private:
        FakeSslFactory* d_factory_p;
        ResultCallback d_callback;
        qvlink::api::ManagedAsyncChannel d_channel;
    };

    explicit FakeSslFactory(qvlink::foundation::TcpTimerEventManager* manager)
    : d_manager_p(manager)
    {
    }
    // Follows the contract of the real factory: the caller's channel is moved from and left empty,
    // and the result is filled in before the function returns.
    void allocate(qvlink::api::ManagedSslNegotiator* result,
                  const qvlink::api::SslNegotiator::ResultCallback& callback, qvlink::foundation::SocketHandle,
                  qvlink::api::ManagedAsyncChannel* channel, qvlink::api::SessionInfo*,
                  const std::string& peerName) override
    {
        ++d_allocations;
        d_peerName = peerName;
        *result = std::make_shared<Negotiator>(this, callback, std::move(*channel));
        // The hook runs when the new step exists but the connector has not got control back to
        // keep it. This is the moment a cancel test needs to hit.
        if (d_onAllocate) {
            d_onAllocate();
        }
    }

    qvlink::foundation::TcpTimerEventManager* d_manager_p;
    // Returned by each start; 0 means the step starts and then waits. Tests set it before they
    // connect.
    int d_startRc = 0;
    std::function<void()> d_onAllocate;  // runs after each allocation
    // The counters are atomic because tests read them on their own thread while the connector's
    // steps may run on the dispatcher.
    std::atomic<int> d_allocations{0};
    std::string d_peerName;  // the name given to the last allocation
    std::atomic<int> d_starts{0};
    std::atomic<int> d_cancels{0};
};

// A transformer that starts with a chosen code, reports CANCELLED (4) when
// cancelled, and otherwise waits.
class FakeTransformerFactory : public qvlink::api::StreamSocketTransformerFactory {
  public:
    class Transformer : public qvlink::api::StreamSocketTransformer {
      public:
        // Owns the socket it is given, so dropping the transformer also drops the connection.
        Transformer(FakeTransformerFactory* factory, qvlink::foundation::ManagedStreamSocket socket,
                    const ResultCallback& callback)
        : d_factory_p(factory)
        , d_socket(std::move(socket))
        , d_callback(callback)
        {
        }
        // Works like the TLS fake: 0 leaves the step waiting for a cancel, any other value makes
        // the start fail.
        int startSocketTransformation() override
        {
            ++d_factory_p->d_starts;
            return d_factory_p->d_startRc;
        }
        void cancel() override
        {
            ResultCallback callback;
            // The callback leaves the step before it is posted, for the same reason as in the TLS
            // fake: step and connector must not hold on to each other.
            callback.swap(d_callback);
            d_factory_p->d_manager_p->execute([callback] {
                qvlink::foundation::ManagedStreamSocket none(nullptr, qvlink::foundation::StreamSocketDeleter());
                // Code 4 is this step's own cancelled result, while 4 as a connector result means
                // an SSL negotiation error. The connector therefore must not pass the number on
                // unchanged.
                callback(4, &none);
            });
        }

      private:
        FakeTransformerFactory* d_factory_p;
        qvlink::foundation::ManagedStreamSocket d_socket;
        ResultCallback d_callback;
    };

    explicit FakeTransformerFactory(qvlink::foundation::TcpTimerEventManager* manager)
    : d_manager_p(manager)
    {
    }
    // Moves the socket out of the caller's pointer into the transformer; the session info is not
    // used by the fake.
    void allocate(qvlink::api::ManagedStreamSocketTransformer* result,
                  qvlink::foundation::ManagedStreamSocket* socket, const qvlink::api::SessionInfo&,
                  const qvlink::api::StreamSocketTransformer::ResultCallback& callback) override
    {
        ++d_allocations;
        *result = std::make_shared<Transformer>(this, std::move(*socket), callback);
        // As in the TLS factory, the transformer exists here but has not yet been kept by the
        // connector.
        if (d_onAllocate) {
            d_onAllocate();
        }
    }

    qvlink::foundation::TcpTimerEventManager* d_manager_p;
    int d_startRc = 0;
    std::function<void()> d_onAllocate;  // runs after each allocation
    std::atomic<int> d_allocations{0};
    std::atomic<int> d_starts{0};
};

// The values a test compares, taken while the callback runs. The feature text is copied into a
// string, so it does not depend on the session info the callback was handed.
struct Report {
    int d_code;
    qvlink::foundation::SocketHandle d_handle;  // -1: no socket
    std::string d_rawFeatures;
    int d_compression;
};

// The pieces a connector works with, on one running event manager.
class Harness {
  public:
    // The channel factory is built from the manager and the two buffer pools, so those three
    // members have to be declared before it. The same order makes them outlive it on destruction.
    Harness()
    : d_channelFactory(1 << 20, d_manager.get(), &d_chains, &d_blobs)
    , d_config(nullptr)
    {
        d_config.d_channelFactory_p = &d_channelFactory;
        d_config.d_socketFactory_p = &d_socketFactory;
        d_config.d_timerEventManager_p = d_manager.get();
        d_config.d_bufferChainFactory_p = &d_chains;
        d_config.d_clientType = 7;
        d_config.d_configuredNumber = 42;
        d_config.d_protocolVersion[0] = 1;
        d_config.d_protocolVersion[1] = 6;
        d_config.d_clientVersion[0] = 3;
        d_site.name() = "site";
        d_site.host() = "127.0.0.1";
        d_site.port() = 1;
        // The text reaches the simulator during the session negotiation; one test looks for it in
        // the simulator's output.
        d_site.connectionParameters().features() = "CLIENTFEATURE:abc\r\n";
    }

    // Work already posted to the dispatcher runs before the factories and pools it may use are
    // destroyed.
    ~Harness() { d_manager.drain(); }

    // The callback captures the recorder that is current when the connector is made. A test that
    // wants a fresh recorder must therefore replace d_reports before it calls makeFake or makeTcp.
    Connector::ResultCallback callback()
    {
        std::shared_ptr<Recorder<Report>> reports = d_reports;
        std::shared_ptr<std::vector<qvlink::foundation::ManagedStreamSocket>> sockets = d_sockets;
        return [reports, sockets](int code, qvlink::foundation::ManagedStreamSocket* socket,
                                  const qvlink::api::SessionInfo& info, Connector*) {
            // The handle has to be read here, before the socket is moved into the list below.
            Report report{code, *socket ? (*socket)->handle() : -1,
                          std::string(info.rawFeatureText().data(), info.rawFeatureText().size()),
                          info.compressionUsed()};
            // The socket is stored first and the report added last, since tests wait for the
            // report and then use the list at once.
            if (*socket) {
                sockets->push_back(std::move(*socket));
            }
            reports->add(report);
        };
    }

    // A connector over a fake socket connector.
    std::shared_ptr<ApiConnector> makeFake()
    {
        // The harness keeps its own reference to the shared state, so deliver() works after the
        // fake has disappeared into the connector.
        std::shared_ptr<FakeSocketConnector::Shared> shared = d_fake;
        qvlink::api::ManagedSocketConnector socketConnector(
            new FakeSocketConnector(shared), [](qvlink::api::SocketConnector* c) { delete c; });
        return ApiConnector::create(d_site, callback(), std::move(socketConnector), &d_config);
    }

    // A connector over a real TCP connector to `port` of the loopback.
    std::shared_ptr<ApiConnector> makeTcp(int port)
    {
        // The site itself is changed, so the connector is created with the new port and later
        // connectors from this harness start from it too.
        d_site.port() = port;
        qvlink::api::ManagedSocketConnector socketConnector(
            new qvlink::api::TcpConnector(0, 0, 5, d_manager.get()),
            [](qvlink::api::SocketConnector* c) { delete c; });
        return ApiConnector::create(d_site, callback(), std::move(socketConnector), &d_config);
    }

    // Completes the fake socket connector on the dispatcher thread.
    bool deliver(int status, int code, qvlink::foundation::SocketHandle handle)
    {
        qvlink::api::ConnectCallback callback;
        {
            // The lock covers just the swap. The callback runs later without it, so it may end in
            // another connect() on the fake without blocking on the mutex.
            std::lock_guard<std::mutex> guard(d_fake->d_mutex);
            // A socket connector lets its callback go once it has reported.
            callback.swap(d_fake->d_callback);
        }
        // No attempt is waiting: connect() was not called, or its result has already been
        // delivered. The false return keeps a test from waiting for a report that cannot come.
        if (!callback) {
            return false;
        }
        // Tests look at the connector's state straight after deliver() returns, so they rely on
        // the callback having run by then. The values are captured by copy because the call takes
        // place on another thread.
        return d_manager.run([=] { callback(status, code, handle); });
    }

    // Releases `connector` and checks that nothing else keeps it alive.
    void expectReleased(std::shared_ptr<ApiConnector>* connector)
    {
        // The caller's pointer is passed by address so that its reference can be dropped here;
        // with a copy, the caller's own reference would keep the object alive and the check would
        // fail.
        std::weak_ptr<ApiConnector> weak = *connector;
        connector->reset();
        // Handed-over sockets are released too, so that nothing stored by the callback can prolong
        // the connection.
        d_sockets->clear();
        // Posted calls may still hold the connector. They have to finish before the weak pointer
        // is examined, or a healthy connector could look leaked.
        ASSERT_TRUE(d_manager.drain());
        EXPECT_TRUE(weak.expired());
    }

    RunningEventManager d_manager;
    qvlink::foundation::PooledBufferChainFactory d_chains{8};
    qvlink::foundation::PooledBlobBufferFactory d_blobs{16};
    qvlink::api::ChannelFactory d_channelFactory;
    qvlink::foundation::InetStreamSocketFactory d_socketFactory;
    qvlink::api::ApiConnectorFactoryConfig d_config;
    ConnectionSite d_site;
    std::shared_ptr<FakeSocketConnector::Shared> d_fake =
        std::make_shared<FakeSocketConnector::Shared>();
    std::shared_ptr<Recorder<Report>> d_reports = std::make_shared<Recorder<Report>>();
    std::shared_ptr<std::vector<qvlink::foundation::ManagedStreamSocket>> d_sockets =
        std::make_shared<std::vector<qvlink::foundation::ManagedStreamSocket>>();
};

TEST(ApiConnector, SecondConnectIsRefusedAndFailedSocketConnectReportsOne)
{
    runInChild([] {
        LogCapture log;
        Harness h;
        std::shared_ptr<ApiConnector> connector = h.makeFake();
        EXPECT_EQ(0, connector->connect());
        // The refusal shows in the return value and the log alone: the running attempt goes on,
        // the socket connector is not asked a second time, and no report is made.
        EXPECT_EQ(-1, connector->connect());
        EXPECT_EQ(1, h.d_fake->d_calls);
        EXPECT_TRUE(log.observer().contains(
            "ApiConnector::connect|128|site: Connector already running!!! Ignoring request"));
        ASSERT_TRUE(h.d_manager.drain());
        EXPECT_EQ(0u, h.d_reports->size());

        // Status 1 and error 7 go into the log line, while the report carries the connector's own
        // code 1 for a failed TCP connection. The handle passed here is not handed on, so the
        // report has -1.
        ASSERT_TRUE(h.deliver(1, 7, 0));
        ASSERT_TRUE(h.d_reports->waitForCount(1));
        EXPECT_EQ(1, h.d_reports->values()[0].d_code);
        EXPECT_EQ(-1, h.d_reports->values()[0].d_handle);
        EXPECT_TRUE(
            log.observer().contains("ApiConnector::socketConnectorCallback|96|site: Failed to "
                                    "connect to 127.0.0.1:1, status=1, error 7 FAKE_ERROR"));
        EXPECT_EQ(ConnectorState::ERROR, connector->state());
        h.expectReleased(&connector);
        // The count is taken again after the release, because a second report could also come from
        // the teardown.
        EXPECT_EQ(1u, h.d_reports->size());
    });
}

TEST(ApiConnector, CancelWhileConnectingReportsOnceAndClosesTheSocket)
{
    Harness h;
    SocketPair pair;
    ASSERT_TRUE(pair.ok());
    std::shared_ptr<ApiConnector> connector = h.makeFake();
    ASSERT_EQ(0, connector->connect());
    // The socket connector cannot be stopped here, so cancel() just accepts the request. The
    // report has to wait until the pending connect calls back.
    EXPECT_EQ(0, connector->cancel());
    EXPECT_EQ(0u, h.d_reports->size());
    // The connect succeeds after the cancel. The connector now owns a socket nobody wants: it must
    // report -1 and close it.
    ASSERT_TRUE(h.deliver(0, 0, pair.releaseLocal()));
    ASSERT_TRUE(h.d_reports->waitForCount(1));
    EXPECT_EQ(-1, h.d_reports->values()[0].d_code);
    // The connected socket was closed: the peer reads the end of the stream.
    ASSERT_TRUE(channel_test::waitFor(pair.peer(), POLLIN));
    char byte;
    EXPECT_EQ(0, ::read(pair.peer(), &byte, 1));
    // A cancel after the outcome is accepted with 0 but changes nothing, which the final count of
    // one report confirms.
    EXPECT_EQ(0, connector->cancel());
    h.expectReleased(&connector);
    EXPECT_EQ(1u, h.d_reports->size());
}

TEST(ApiConnector, CancelDuringSessionNegotiationReportsOnceAtOnce)
{
    Harness h;
    SocketPair pair;
    ASSERT_TRUE(pair.ok());
    std::shared_ptr<ApiConnector> connector = h.makeFake();
    ASSERT_EQ(0, connector->connect());
    // The peer end stays silent, so the connector remains in the session negotiation and the
    // cancel meets it there for certain.
    ASSERT_TRUE(h.deliver(0, 0, pair.releaseLocal()));
    EXPECT_EQ(ConnectorState::SESSION_NEGOTIATION, connector->state());
    EXPECT_EQ(0, connector->cancel());
    // The session negotiator does not call back once cancelled: the report
    // comes from the cancel itself.
    ASSERT_EQ(1u, h.d_reports->size());
    EXPECT_EQ(-1, h.d_reports->values()[0].d_code);
    // Work left over from the cancelled negotiation runs now. If it still called back, a second
    // report would show in the next check.
    ASSERT_TRUE(h.d_manager.drain());
    EXPECT_EQ(1u, h.d_reports->size());
    h.expectReleased(&connector);
    // The channel closed the socket with the connector.
    ASSERT_TRUE(channel_test::waitFor(pair.peer(), POLLIN));
}

TEST(ApiConnector, DeadlineDuringSessionNegotiationReportsFiveOnce)
{
    runInChild([] {
        LogCapture log;
        Harness h;
        // A short deadline keeps the test brief. It has to be set before makeFake, which creates
        // the connector from the site.
        h.d_site.connectionParameters().negotiationTimeout() = 1;
        SocketPair pair;
        ASSERT_TRUE(pair.ok());
        std::shared_ptr<ApiConnector> connector = h.makeFake();
        ASSERT_EQ(0, connector->connect());
        ASSERT_TRUE(h.deliver(0, 0, pair.releaseLocal()));
        ASSERT_TRUE(h.d_reports->waitForCount(1));
        EXPECT_EQ(5, h.d_reports->values()[0].d_code);
        EXPECT_EQ(ConnectorState::TIMEOUT, connector->state());
        // The deadline writes two lines, one naming the step it interrupted and one naming the
        // endpoint. Counting each as one shows that the timer was handled a single time.
        EXPECT_EQ(1u, log.observer()
                          .find("ApiConnector::timeout", channel_test::k_INFO,
                                "site: Timer triggered while doing NUVREL session negotiation.  "
                                "Cancelling.")
                          .size());
        EXPECT_EQ(1u, log.observer()
                          .find("ApiConnector::timeout", channel_test::k_INFO,
                                "site: Timeout while establishing connection to 127.0.0.1:1")
                          .size());
        // The attempt has already ended with 5, so this cancel must not add a -1; the count at the
        // end stays at one.
        EXPECT_EQ(0, connector->cancel());
        h.expectReleased(&connector);
        EXPECT_EQ(1u, h.d_reports->size());
    });
}

TEST(SocketConnectorSelection, EmptyProxyListGivesTcpConnectorWithTheConfiguredValues)
{
    RunningEventManager manager;
    qvlink::api::ConnectorConfiguration configuration;
    // The three values differ from one another, so a mix-up between the port limits and the
    // timeout would show in the checks.
    configuration.socks5().minSourcePort() = 40000;
    configuration.socks5().maxSourcePort() = 40002;
    configuration.connectionTimeout() = 9;
    // Without a proxy the switch has no effect, so both settings have to give the same kind of
    // connector.
    for (bool network : {true, false}) {
        qvlink::api::ManagedSocketConnector connector = qvlink::api::createSocketConnector(
            network, configuration, qvlink::foundation::ProxyNetwork(), manager.get());
        auto* tcp = dynamic_cast<qvlink::api::TcpConnector*>(connector.get());
        ASSERT_NE(nullptr, tcp);
        EXPECT_EQ(40000, tcp->firstPort());
        EXPECT_EQ(40002, tcp->lastPort());
        EXPECT_EQ(9, tcp->timeoutSeconds());
    }
}

TEST(SocketConnectorSelection, ProxyLevelsChooseASocks5Connector)
{
    RunningEventManager manager;
    qvlink::api::ConnectorConfiguration configuration;
    configuration.socks5().minSourcePort() = 40000;
    configuration.socks5().maxSourcePort() = 40002;
    // Three different timeouts make it visible which one is used: the chain connector takes 4 and
    // 11 from the proxy settings, the single-proxy connector takes the general connection timeout
    // of 9.
    configuration.socks5().proxyTimeoutSeconds() = 4;
    configuration.socks5().totalTimeoutSeconds() = 11;
    configuration.connectionTimeout() = 9;
    qvlink::foundation::ProxyNetwork proxies;
    // addLevel returns the index that addProxy needs. Both proxies go into the same level, so they
    // are alternatives and not two hops of a chain.
    const int level = proxies.addLevel();
    proxies.addProxy(level, qvlink::foundation::ProxyEntry(qvlink::foundation::Endpoint("p1.test", 1080),
                                                   qvlink::foundation::ProxyCredentials("u", "pw")));
    proxies.addProxy(level, qvlink::foundation::ProxyEntry(qvlink::foundation::Endpoint("10.0.0.2", 1081),
                                                   qvlink::foundation::ProxyCredentials()));

    // The switch set: the chain connector over the whole network.
    qvlink::api::ManagedSocketConnector chain =
        qvlink::api::createSocketConnector(true, configuration, proxies, manager.get());
    auto* net = dynamic_cast<qvlink::api::Socks5NetConnector*>(chain.get());
    ASSERT_NE(nullptr, net);
    EXPECT_EQ(4, net->proxyTimeoutSeconds());
    EXPECT_EQ(11, net->totalTimeoutSeconds());
    // The whole network is carried over: one level with both proxies, including the user name
    // given for the first.
    ASSERT_EQ(1, net->networkConnector().proxies().numLevels());
    EXPECT_EQ(2, net->networkConnector().proxies().numProxies(0));
    EXPECT_EQ("u", net->networkConnector().proxies().level(0)[0].credentials().username());

    // The switch clear: one proxy of a list, the level-0 endpoints in order.
    qvlink::api::ManagedSocketConnector single =
        qvlink::api::createSocketConnector(false, configuration, proxies, manager.get());
    auto* socks5 = dynamic_cast<qvlink::api::Socks5Connector*>(single.get());
    ASSERT_NE(nullptr, socks5);
    EXPECT_EQ(40000, socks5->minSourcePort());
    EXPECT_EQ(40002, socks5->maxSourcePort());
    EXPECT_EQ(9, socks5->timeoutSeconds());
    // This connector gets a flat list of endpoints, so both their number and their order are
    // checked.
    ASSERT_EQ(2u, socks5->proxies().size());
    EXPECT_EQ("p1.test", socks5->proxies()[0].hostname());
    EXPECT_EQ(1080, socks5->proxies()[0].port());
    EXPECT_EQ("10.0.0.2", socks5->proxies()[1].hostname());
    EXPECT_EQ(1081, socks5->proxies()[1].port());
}

// Against the simulator.

class SimulatedPlatform : public ::testing::Test {
  protected:
    // Starts a simulator with the given arguments and takes the place of an earlier one. A failed
    // ASSERT in here leaves just this helper; the calling test goes on.
    void start(const std::vector<std::string>& arguments = {})
    {
        d_sim = std::make_unique<PlatformSimProcess>(arguments);
        ASSERT_TRUE(d_sim->ok()) << d_sim->error();
    }

    Harness d_h;
    // Declared after the harness and so destroyed before it. Tests that loop reset it at the end
    // of a round to begin the next with a new process.
    std::unique_ptr<PlatformSimProcess> d_sim;
};

// The bytes the simulator sends right after its CONNECTGRANT (its ALIVE)
// are read intact through the handed socket when the TLS step is skipped.
TEST_F(SimulatedPlatform, PlainConnectionHandsTheSocketOverAtOnce)
{
    // Descriptor 2 is captured before the simulator starts, so that the new process inherits the
    // capture and its error output can be read at the end.
    testing_support::CapturedOutput errors(2);
    start({"--features", "SERVERFEATURE:1\r\n", "--lifetime", "30"});
    FakeSslFactory ssl(d_h.d_manager.get());
    FakeTransformerFactory transformer(d_h.d_manager.get());
    // The fake is installed to prove that it is not asked: neither `supportSsl` nor a compression
    // scheme is set, so its allocation count must stay 0.
    d_h.d_config.d_sslNegotiatorFactory_p = &ssl;
    std::shared_ptr<ApiConnector> connector = d_h.makeTcp(d_sim->port());
    ASSERT_EQ(0, connector->connect());
    ASSERT_TRUE(d_h.d_reports->waitForCount(1));
    const Report report = d_h.d_reports->values()[0];
    EXPECT_EQ(0, report.d_code);
    ASSERT_GE(report.d_handle, 0);
    EXPECT_NE(std::string::npos, report.d_rawFeatures.find("SERVERFEATURE:1"));
    EXPECT_EQ(0, report.d_compression);
    EXPECT_EQ(0, ssl.d_allocations.load());
    EXPECT_EQ(ConnectorState::COMPLETED, connector->state());

    // The post-grant ALIVE: a 1.0 prolog of message type 984.
    const std::string alive = channel_test::readBytes(report.d_handle, 8);
    // The length is checked before single bytes are indexed, since a closed or silent connection
    // gives a shorter string.
    ASSERT_EQ(8u, alive.size());
    EXPECT_EQ(1, static_cast<unsigned char>(alive[0]));
    // The type is a big-endian 16-bit number in bytes 2 and 3: 03 and d8 give 3 * 256 + 216 = 984.
    // The casts keep d8 from turning negative where char is signed.
    EXPECT_EQ(984, (static_cast<unsigned char>(alive[2]) << 8) | static_cast<unsigned char>(alive[3]));
    d_h.expectReleased(&connector);
    // The release above closed the connection, which lets the simulator finish. Its output is read
    // after the exit, when nothing more can be added.
    ASSERT_TRUE(d_sim->waitForExit(PlatformSimProcess::k_STOP_TIMEOUT));
    const std::string text = errors.text();
    EXPECT_NE(std::string::npos, text.find("CLIENTFEATURE:abc")) << text;
}

// With `supportSsl` the TLS step runs: the plain negotiator reads the
// simulator's ALIVE and hands a plain socket over; no transformer factory.
TEST_F(SimulatedPlatform, SupportSslRunsTheTlsStep)
{
    start({"--lifetime", "30"});
    // This flag alone makes the connector take the TLS step; no compression is agreed here, and no
    // negotiator factory is put into the configuration.
    d_h.d_site.connectionParameters().supportSsl() = true;
    std::shared_ptr<ApiConnector> connector = d_h.makeTcp(d_sim->port());
    ASSERT_EQ(0, connector->connect());
    ASSERT_TRUE(d_h.d_reports->waitForCount(1));
    EXPECT_EQ(0, d_h.d_reports->values()[0].d_code);
    EXPECT_GE(d_h.d_reports->values()[0].d_handle, 0);
    d_h.expectReleased(&connector);
    EXPECT_EQ(1u, d_h.d_reports->size());
}

// Steps that cannot start: the TLS negotiator gives 4, the transformer 7.
TEST_F(SimulatedPlatform, StepsThatCannotStartReportTheirCodes)
{
    // The start codes for the two fakes and the report they should lead to.
    struct Row {
        int d_sslRc;
        int d_transformRc;
        int d_expected;
    };
    // In the first row the TLS step refuses with -2, so the report is 4 and the transformer is not
    // reached. In the second the TLS step is skipped and the transformer refuses with -1, which
    // gives 7.
    for (const Row& row : {Row{-2, 0, 4}, Row{0, -1, 7}}) {
        SCOPED_TRACE(row.d_expected);
        start({"--lifetime", "30"});
        FakeSslFactory ssl(d_h.d_manager.get());
        FakeTransformerFactory transformer(d_h.d_manager.get());
        ssl.d_startRc = row.d_sslRc;
        transformer.d_startRc = row.d_transformRc;
        d_h.d_config.d_sslNegotiatorFactory_p = &ssl;
        d_h.d_config.d_transformerFactory_p = &transformer;
        d_h.d_site.connectionParameters().supportSsl() = row.d_sslRc != 0;
        // Each round gets its own recorder, so the counts start at zero. It has to be in place
        // before makeTcp, which builds the callback around it.
        d_h.d_reports = std::make_shared<Recorder<Report>>();
        std::shared_ptr<ApiConnector> connector = d_h.makeTcp(d_sim->port());
        ASSERT_EQ(0, connector->connect());
        ASSERT_TRUE(d_h.d_reports->waitForCount(1));
        EXPECT_EQ(row.d_expected, d_h.d_reports->values()[0].d_code);
        // When a step fails the connection is not handed out, although the session negotiation
        // before it succeeded.
        EXPECT_EQ(-1, d_h.d_reports->values()[0].d_handle);
        EXPECT_EQ(ConnectorState::ERROR, connector->state());
        // The TLS step is told the site's host, for the certificate check.
        EXPECT_EQ(row.d_sslRc != 0 ? "127.0.0.1" : "", ssl.d_peerName);
        // The deadline is still registered: removing the connector releases
        // it only once the timer is gone, so cancel (which removes it).
        EXPECT_EQ(0, connector->cancel());
        d_h.expectReleased(&connector);
        EXPECT_EQ(1u, d_h.d_reports->size());
        // The two fakes are locals of this round while the harness lives on, so the configuration
        // must not keep pointing at them. This comes after the release, when no connector is left
        // to use them.
        d_h.d_config.d_sslNegotiatorFactory_p = nullptr;
        d_h.d_config.d_transformerFactory_p = nullptr;
        d_sim.reset();
    }
}

// A cancel while the TLS step or the transformer runs: the step calls back
// and -1 is reported once.
TEST_F(SimulatedPlatform, CancelInLaterStepsReportsOnce)
{
    // Round 0 stops the attempt in the TLS step, round 1 in the transformer.
    for (int transformStep = 0; transformStep < 2; ++transformStep) {
        SCOPED_TRACE(transformStep);
        start({"--lifetime", "30"});
        FakeSslFactory ssl(d_h.d_manager.get());
        FakeTransformerFactory transformer(d_h.d_manager.get());
        d_h.d_config.d_sslNegotiatorFactory_p = &ssl;
        d_h.d_config.d_transformerFactory_p = &transformer;
        // With the flag set the connector stops in the fake TLS step, which waits. Without it that
        // step is skipped and the connector goes on to the fake transformer.
        d_h.d_site.connectionParameters().supportSsl() = transformStep == 0;
        d_h.d_reports = std::make_shared<Recorder<Report>>();
        std::shared_ptr<ApiConnector> connector = d_h.makeTcp(d_sim->port());
        ASSERT_EQ(0, connector->connect());
        const int wanted =
            transformStep ? ConnectorState::SOCKET_TRANSFORMATION : ConnectorState::SSL_NEGOTIATION;
        const auto deadline = std::chrono::steady_clock::now() + channel_test::k_PATIENCE;
        // The test cannot be told when the step begins, so it polls the state and drains in
        // between. The state cannot slip past, because both fakes wait after a successful start;
        // the deadline bounds the loop if it is never reached.
        while (connector->state() != wanted && std::chrono::steady_clock::now() < deadline) {
            d_h.d_manager.drain();
        }
        ASSERT_EQ(wanted, connector->state());
        EXPECT_EQ(0, connector->cancel());
        // The fakes post their answer, so unlike in the session negotiation the report need not be
        // there when cancel() returns, and the test has to wait for it.
        ASSERT_TRUE(d_h.d_reports->waitForCount(1));
        // The steps themselves answer with 2 or 4. Because the connector was cancelled it reports
        // -1 in both rounds.
        EXPECT_EQ(-1, d_h.d_reports->values()[0].d_code);
        d_h.expectReleased(&connector);
        EXPECT_EQ(1u, d_h.d_reports->size());
        d_h.d_config.d_sslNegotiatorFactory_p = nullptr;
        d_h.d_config.d_transformerFactory_p = nullptr;
        d_sim.reset();
    }
}

// A cancel that arrives after the state has moved to the TLS step or the
// transformer but before that step is kept (here: while its factory
// allocates it) finds nothing to stop; it is still reported, once, and the
// step never starts.
TEST_F(SimulatedPlatform, CancelBeforeTheNextStepIsKeptReportsOnce)
{
    for (int transformStep = 0; transformStep < 2; ++transformStep) {
        SCOPED_TRACE(transformStep);
        start({"--lifetime", "30"});
        FakeSslFactory ssl(d_h.d_manager.get());
        FakeTransformerFactory transformer(d_h.d_manager.get());
        d_h.d_config.d_sslNegotiatorFactory_p = &ssl;
        d_h.d_config.d_transformerFactory_p = &transformer;
        d_h.d_site.connectionParameters().supportSsl() = transformStep == 0;
        d_h.d_reports = std::make_shared<Recorder<Report>>();
        std::shared_ptr<ApiConnector> connector = d_h.makeTcp(d_sim->port());
        // A raw pointer on purpose: the hook is stored in the fake factory until the end of the
        // round, and a shared pointer in it would keep the connector alive and make the release
        // check fail.
        ApiConnector* const target = connector.get();
        std::function<void()> cancelNow = [target] { EXPECT_EQ(0, target->cancel()); };
        // Just the factory of the step under test gets the hook, so the cancel comes at one known
        // moment of the attempt.
        if (transformStep) {
            transformer.d_onAllocate = cancelNow;
        }
        else {
            ssl.d_onAllocate = cancelNow;
        }
        ASSERT_EQ(0, connector->connect());
        ASSERT_TRUE(d_h.d_reports->waitForCount(1));
        EXPECT_EQ(-1, d_h.d_reports->values()[0].d_code);
        // The step that was not kept never started.
        EXPECT_EQ(0, transformStep ? transformer.d_starts.load() : ssl.d_starts.load());
        // The cancel ran inside the factory's allocate call. Draining lets the connector finish
        // handling that step before it is released.
        d_h.d_manager.drain();
        d_h.expectReleased(&connector);
        EXPECT_EQ(1u, d_h.d_reports->size());
        d_h.d_config.d_sslNegotiatorFactory_p = nullptr;
        d_h.d_config.d_transformerFactory_p = nullptr;
        d_sim.reset();
    }
}

// Sends `bytes` whole through a non-blocking `socket`; false on failure or
// when the peer takes longer than the patience.
bool sendAll(qvlink::foundation::StreamSocket* socket, const std::string& bytes)
{
    // A write may take part of the data, so the offset advances by what was accepted. After -4 the
    // loop waits until the socket is writable and tries again; any other result that is not
    // positive counts as a failure.
    std::size_t sent = 0;
    for (int round = 0; round < 1000 && sent < bytes.size(); ++round) {
        const int rc = socket->write(bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (rc > 0) {
            sent += static_cast<std::size_t>(rc);
        }
        else if (rc != -4 || !channel_test::waitFor(socket->handle(), POLLOUT)) {
            return false;
        }
    }
    // True for an empty string without a single write. It is false if the limit of 1000 rounds
    // ends the loop before all bytes are sent.
    return sent == bytes.size();
}

// Exactly `count` bytes from a non-blocking `socket` (fewer on failure).
std::string receive(qvlink::foundation::StreamSocket* socket, std::size_t count)
{
    std::string bytes;
    char buffer[256];
    for (int round = 0; round < 1000 && bytes.size() < count; ++round) {
        // Asks for no more than is still missing, so bytes of a following message stay in the
        // stream. For 24 bytes of which 10 have arrived, the next read asks for 14.
        const int wanted = static_cast<int>(std::min(sizeof buffer, count - bytes.size()));
        const int rc = socket->read(buffer, wanted);
        if (rc > 0) {
            bytes.append(buffer, static_cast<std::size_t>(rc));
        }
        else if (rc != -4 || !channel_test::waitFor(socket->handle(), POLLIN)) {
            // On an error or a timeout the bytes received so far are returned. Callers compare the
            // whole content, so a short result fails there.
            break;
        }
    }
    return bytes;
}

// zlib asked for and granted: the TLS step runs although `supportSsl` is
// false (the plain negotiator consumes the simulator's post-grant ALIVE),
// the transformer wraps the socket, and one message goes each way through
// zlib: an ALIVE_REQUEST out, its ALIVE_RESPONSE back. When the simulator
// does not offer zlib the session stays plain and the ALIVE is still there.
TEST_F(SimulatedPlatform, CompressionAgreedSpeaksZlibThroughTheHandedSocket)
{
    // Six groups of four bytes, matching the length field 00000018 = 24. The two messages differ
    // in the type alone, 0500 against 0501, and the answer carries the same last word, 2a = 42.
    const std::string request = testing_support::bytesFromHex(
        "01060500" "00000018" "00060105" "00000000" "00000000" "0000002a");
    const std::string response = testing_support::bytesFromHex(
        "01060501" "00000018" "00060105" "00000000" "00000000" "0000002a");
    struct Row {
        const char* d_offer;
        int d_expectedScheme;
    };
    // The client asks for the same scheme in both rounds; the simulator's offer decides whether it
    // is granted.
    for (const Row& row : {Row{"zlib", 1}, Row{"none", 0}}) {
        SCOPED_TRACE(row.d_offer);
        testing_support::CapturedOutput errors(2);
        start({"--compression", row.d_offer, "--lifetime", "30"});
        // The handed-out socket is non-blocking, which is what sendAll and receive are written
        // for: they wait with a poll when a call has to be repeated.
        qvlink::api::CompressedStreamSocketFactory socketFactory(
            &d_h.d_socketFactory, qvlink::foundation::BlockingMode::NONBLOCKING, 1, -1);
        qvlink::api::CompressedStreamSocketTransformerFactory transformer(&socketFactory,
                                                                  d_h.d_manager.get());
        d_h.d_config.d_transformerFactory_p = &transformer;
        // The scheme offered by the client is 1, the value the report must show when it is
        // granted; 0 stands for a session without compression.
        d_h.d_config.d_compressionSchemeProvider = [](std::vector<std::int32_t>* schemes) {
            schemes->push_back(1);
        };
        d_h.d_reports = std::make_shared<Recorder<Report>>();
        std::shared_ptr<ApiConnector> connector = d_h.makeTcp(d_sim->port());
        ASSERT_EQ(0, connector->connect());
        ASSERT_TRUE(d_h.d_reports->waitForCount(1));
        const Report report = d_h.d_reports->values()[0];
        ASSERT_EQ(0, report.d_code);
        EXPECT_EQ(row.d_expectedScheme, report.d_compression);
        ASSERT_EQ(1u, d_h.d_sockets->size());
        // Borrowed from the list, which stays the owner. The pointer must not be used after
        // expectReleased, which clears the list.
        qvlink::foundation::StreamSocket* socket = d_h.d_sockets->at(0).get();
        if (row.d_expectedScheme == 1) {
            EXPECT_NE(nullptr, dynamic_cast<qvlink::api::ZlibStreamSocket*>(socket));
            // The first bytes that come back must be the answer to this request. If the TLS step
            // had not consumed the ALIVE before the socket was wrapped, plain bytes would reach
            // the zlib reader first.
            ASSERT_TRUE(sendAll(socket, request));
            EXPECT_EQ(testing_support::toHex(response),
                      testing_support::toHex(receive(socket, 24)));
        }
        else {
            // No transformation: the post-grant ALIVE is the first thing read.
            EXPECT_EQ("010603d8", testing_support::toHex(receive(socket, 4)));
        }
        // Releasing closes the connection and so lets the simulator exit; its error output is
        // complete after that.
        d_h.expectReleased(&connector);
        ASSERT_TRUE(d_sim->waitForExit(PlatformSimProcess::k_STOP_TIMEOUT));
        // Checks both directions: the simulator must say that it speaks zlib when the scheme was
        // granted, and must not say it otherwise.
        EXPECT_EQ(row.d_expectedScheme == 1,
                  errors.text().find("speaking zlib") != std::string::npos)
            << errors.text();
        // The transformer and its socket factory end with this round, so the longer-lived
        // configuration has to forget them.
        d_h.d_config.d_transformerFactory_p = nullptr;
        d_h.d_config.d_compressionSchemeProvider = nullptr;
        d_sim.reset();
    }
}

// Through microsocks, with one level and with two: the factory's connector
// negotiates with the simulator through the tunnel and hands over a working
// socket; the simulator sees an ordinary client.
TEST_F(SimulatedPlatform, ProxyNetworksReachThePlatformThroughMicrosocks)
{
    // The proxy is an external program; where it is not installed the test is skipped and not
    // failed.
    if (!channel_test::MicrosocksProcess::available()) {
        GTEST_SKIP() << "microsocks is not installed (/usr/bin/microsocks)";
    }
    // The first proxy is started without credentials and the second with a user name and password,
    // so the two-level round also covers a login inside the tunnel.
    channel_test::MicrosocksProcess first;
    channel_test::MicrosocksProcess second("alice", "s3cret");
    ASSERT_TRUE(first.ok() && second.ok());
    for (int numLevels : {1, 2}) {
        SCOPED_TRACE(numLevels);
        start({"--lifetime", "30"});
        qvlink::foundation::ProxyNetwork proxies;
        // addLevel runs first, as an argument, and its index tells addProxy where to put the
        // entry. The level added here is the first hop.
        proxies.addProxy(proxies.addLevel(),
                         qvlink::foundation::ProxyEntry(qvlink::foundation::Endpoint("127.0.0.1", first.port()),
                                                qvlink::foundation::ProxyCredentials()));
        // The second proxy goes into a level of its own and so becomes another hop; in the same
        // level it would be an alternative to the first.
        if (numLevels == 2) {
            proxies.addProxy(proxies.addLevel(),
                             qvlink::foundation::ProxyEntry(
                                 qvlink::foundation::Endpoint("127.0.0.1", second.port()),
                                 qvlink::foundation::ProxyCredentials("alice", "s3cret")));
        }
        qvlink::api::ConnectorConfiguration configuration;
        configuration.socks5().proxyTimeoutSeconds() = 10;
        configuration.socks5().totalTimeoutSeconds() = 20;
        ApiConnectorFactory factory(7, 42, d_h.d_config.d_clientVersion,
                                    d_h.d_config.d_protocolVersion, nullptr, configuration,
                                    &d_h.d_channelFactory, &d_h.d_socketFactory, nullptr, nullptr,
                                    nullptr, qvlink::api::CompressionSchemeProvider(), &d_h.d_chains,
                                    nullptr, d_h.d_manager.get());
        // makeTcp is not used here, so the simulator's port has to be entered into the site by
        // hand before the connector is allocated.
        d_h.d_site.port() = d_sim->port();
        d_h.d_reports = std::make_shared<Recorder<Report>>();
        qvlink::api::ManagedConnector connector;
        // The proxies are given with each allocation and not to the factory, so the same factory
        // could serve sites with different routes.
        factory.allocate(&connector, d_h.callback(), d_h.d_site, proxies);
        ASSERT_TRUE(connector);
        ASSERT_EQ(0, connector->connect());
        ASSERT_TRUE(d_h.d_reports->waitForCount(1));
        const Report report = d_h.d_reports->values()[0];
        EXPECT_EQ(0, report.d_code);
        ASSERT_GE(report.d_handle, 0);
        // The post-grant ALIVE arrives through the tunnel.
        const std::string alive = channel_test::readBytes(report.d_handle, 8);
        // Receiving the whole prolog over the handed-out handle shows that the tunnel still
        // carries data after the proxies and the session negotiation are done with it.
        ASSERT_EQ(8u, alive.size());
        EXPECT_EQ(984, (static_cast<unsigned char>(alive[2]) << 8) |
                           static_cast<unsigned char>(alive[3]));
        // expectReleased works on the concrete connector type, while the factory hands out the
        // base type, so the same steps are written out here: drop the references, drain, then look
        // whether the object is gone.
        std::weak_ptr<Connector> weak = connector;
        connector.reset();
        d_h.d_sockets->clear();
        ASSERT_TRUE(d_h.d_manager.drain());
        EXPECT_TRUE(weak.expired());
        d_sim.reset();
    }
}

}  // namespace
