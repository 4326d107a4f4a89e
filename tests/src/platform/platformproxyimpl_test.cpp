/*
 * Drives the platform proxy over fake transports, so that a connection comes up, ends, blocks in a
 * flush or shows queued bytes when a test says so. Starting a connection stores the proxy's state
 * callback in the fake; connect() then reports CONNECTED through it, and stop() reports TERMINATED
 * from a new thread. What the proxy sends lands in the transport's record, where the tests read it
 * back. The harness owns the scheduler, the dispatcher, the fake manager and the proxy, and takes
 * them down in the reverse order of need. The proxy itself must be started before a connection can
 * be.
 */
#include "src/platform/platformproxyimpl.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/threads/schedulerclock.h"
#include "src/common/errorutil.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "testing/threadfixtures.h"

namespace qvlink::platformProxyImplTest {
namespace {

// A transport that connects when told to and reports its end on a thread of
// its own, recording what is sent through it. Its threads are started
// through the thread utility, as the library's own are.
class FakeTransport : public PlatformTransport {
  public:
    explicit FakeTransport(std::string address) : d_address(std::move(address)) {}

    // Joins the threads that stop() made, so no TERMINATED report is still running once the
    // transport is gone.
    ~FakeTransport() override
    {
        for (const std::unique_ptr<testing_support::TestThread>& thread : d_threads) {
            thread->join();
        }
    }

    // Nothing connects here: the callback is kept until the test calls connect(). The data
    // callback and the time-out are ignored, so this transport delivers no messages and does not
    // time out.
    int start(const StateCallback& stateCallback, const DataCallback&,
              const foundation::TimeInterval&) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_stateCallback = stateCallback;
        ++d_starts;
        return 0;
    }

    // The report comes from another thread because a direct call would re-enter the proxy from
    // inside its own call to stop(). Every call starts one such thread, so two stops give two
    // TERMINATED reports.
    int stop() override
    {
        StateCallback callback;
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            ++d_stops;
            callback = d_stateCallback;
            // The thread captures a copy of the callback and not the transport, so it needs
            // neither d_mutex nor the members.
            d_threads.push_back(std::make_unique<testing_support::TestThread>(
                [callback] { callback(TERMINATED, 0); }));
        }
        return 0;
    }

    // Reports the connection on the caller's thread, so the proxy has handled CONNECTED when this
    // returns. It must follow start(): before that the callback is empty, and calling an empty
    // std::function throws.
    void connect()
    {
        // The callback is copied under the lock and called after it, since d_mutex is not
        // recursive and the proxy may call back into the transport.
        StateCallback callback;
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            callback = d_stateCallback;
        }
        callback(CONNECTED, 0);
    }

    // Keeps the prolog and drops the payload. It succeeds whether or not connect() was called, so
    // refusals seen in the tests come from the proxy.
    SendResult sendMessage(const api::MessageProlog& prolog, const foundation::Blob&) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_sent.push_back(prolog);
        return SUCCESS;
    }

    // Announces that a flush was entered, then waits while d_blockFlush is set. The wait gives up
    // d_mutex, so sends and queries on this transport go on meanwhile, and it ends after
    // k_PATIENCE even if nobody lifts the block.
    void flush() override
    {
        std::unique_lock<std::mutex> guard(d_mutex);
        d_inFlush = true;
        d_condition.notify_all();
        d_condition.wait_for(guard, testing_support::k_PATIENCE, [this] { return !d_blockFlush; });
    }

    void blockFlush(bool block)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_blockFlush = block;
        // Needed for lifting the block: a flush that is already waiting rechecks its condition
        // only when woken.
        d_condition.notify_all();
    }

    // True once a flush has been entered, false if none was within k_PATIENCE. d_inFlush is not
    // reset, so after a first flush this returns at once and cannot tell a second one apart.
    bool waitInFlush()
    {
        std::unique_lock<std::mutex> guard(d_mutex);
        return d_condition.wait_for(guard, testing_support::k_PATIENCE, [this] { return d_inFlush; });
    }

    int setAddress(const std::string& address) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_address = address;
        return 0;
    }

    // An unknown name gives -1 and leaves the caller's string as it was.
    int getProperty(std::string* value, const std::string& name) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        const auto found = d_properties.find(name);
        if (found == d_properties.end()) {
            return -1;
        }
        *value = found->second;
        return 0;
    }

    std::string address() override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_address;
    }

    // Reads an atomic that tests set directly, so it takes no lock and can be called while another
    // thread is inside this transport.
    int writeQueueSize() override { return d_queued.load(); }

    std::vector<api::MessageProlog> sent()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_sent;
    }

    int starts()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_starts;
    }

    int stops()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_stops;
    }

    void setProperty(const std::string& name, const std::string& value)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_properties[name] = value;
    }

    std::atomic<int> d_queued{0};

  private:
    std::mutex d_mutex;
    std::condition_variable d_condition;
    std::string d_address;
    StateCallback d_stateCallback;
    std::vector<api::MessageProlog> d_sent;
    std::map<std::string, std::string> d_properties;
    std::vector<std::unique_ptr<testing_support::TestThread>> d_threads;
    int d_starts = 0;
    int d_stops = 0;
    bool d_blockFlush = false;
    bool d_inFlush = false;
};

class FakeTransportManager : public PlatformTransportManager {
  public:
    int createTransport(std::shared_ptr<PlatformTransport>* result, const PlatformAddress& address,
                        int) override
    {
        // The transports are kept in order of creation. Harness::transport() uses a platform id as
        // the index into this list, so it depends on the proxy creating one transport per platform
        // in id order.
        auto transport =
            std::make_shared<FakeTransport>(address.d_host + ":" + std::to_string(address.d_port));
        d_transports.push_back(transport);
        *result = transport;
        return 0;
    }

    // The comma operator counts the call and returns 0, the success result.
    int start() override { return ++d_starts, 0; }
    int stop() override { return ++d_stops, 0; }

    std::vector<std::shared_ptr<FakeTransport>> d_transports;
    std::atomic<int> d_starts{0};
    std::atomic<int> d_stops{0};
};

// An identity that replaces the authorization options with its own and
// notes the context it was asked about.
class FakeIdentity : public UserHandleImpl {
  public:
    // Takes out every option of type 13 and 4 and adds one of each, so what arrives at the
    // transport shows whether the identity was asked and whether old values were left behind.
    int setAuthorizationOptions(api::MessageProlog* prolog,
                                const ConnectionContext& context) const override
    {
        // The member is mutable because this override is const.
        d_context = context;
        for (auto it = prolog->begin(); it != prolog->endOptions();) {
            // removeOption() returns the position after the removed option, so the iterator is
            // advanced only past options that are kept. Advancing after a removal as well would
            // skip the second of two neighbours. The end is asked for again on each pass because a
            // removal moves it.
            it = it.type() == 13 || it.type() == 4 ? prolog->removeOption(it) : ++it;
        }
        const unsigned char user[4] = {'u', 's', 'e', 'r'};
        const unsigned char secret[8] = {'s', 'e', 'c', 'r', 'e', 't', '!', '!'};
        // Lengths are counted in words of four bytes: the 4 bytes of the user are 1 word, the 8
        // bytes of the secret are 2.
        prolog->addOption(13, user, 1);
        prolog->addOption(4, secret, 2);
        return 0;
    }

    bool isAuthorized() const override { return true; }
    bool isAuthorizedOn(const ConnectionContext&) const override { return true; }

    mutable ConnectionContext d_context = ConnectionContext::invalidContext();
};

// A proxy over three fake transports.
class Harness {
  public:
    Harness()
    : d_scheduler(std::make_shared<ApiTimerEventScheduler>(&d_clock))
    , d_dispatcher(std::make_shared<EventDispatcherImpl>(nullptr, 2))
    , d_manager(std::make_shared<FakeTransportManager>())
    {
        d_scheduler->start();
        std::vector<PlatformAddress> addresses(3);
        for (int i = 0; i < 3; ++i) {
            addresses[static_cast<std::size_t>(i)].d_host = "10.0.0." + std::to_string(i + 1);
            addresses[static_cast<std::size_t>(i)].d_port = 8194;
        }
        d_proxy = std::make_unique<PlatformProxyImpl>(
            PlatformProxySettings(), addresses,
            [](const api::MessageProlog&, const foundation::Blob&, const ConnectionContext&) {},
            d_scheduler, d_manager, d_dispatcher, 7);
    }

    // The proxy goes first, as it was given the other three. The scheduler goes last and is still
    // running while they are released.
    ~Harness()
    {
        d_proxy.reset();
        d_dispatcher.reset();
        d_manager.reset();
        d_scheduler->stop();
        // A count of 1 shows that the proxy, the dispatcher and the manager left no reference to
        // the scheduler behind, for instance in an object that outlived them.
        EXPECT_EQ(1, d_scheduler.use_count());
    }

    FakeTransport& transport(int id) { return *d_manager->d_transports[static_cast<std::size_t>(id)]; }

    // Starts and connects platform `id`: its context.
    ConnectionContext connect(int id)
    {
        // A connection stopped without waiting accepts a start once its
        // transport has reported the end.
        EXPECT_TRUE(testing_support::eventually([&] {
            // A refused start returns non-zero and is tried again until the poll's patience ends.
            // This lets a test reconnect right after stopConnection(id, false), whose TERMINATED
            // arrives on another thread.
            return d_proxy->startConnection(
                       id, [this](PlatformTransport::EventType, int) { ++d_events; },
                       foundation::TimeInterval(5, 0)) == 0;
        }));
        // connect() returns after the proxy handled the report, so the context read next belongs
        // to this run of the connection.
        transport(id).connect();
        return d_proxy->connectionContext(id);
    }

    // Declared before the scheduler, which holds a pointer to it, so that it is destroyed after
    // it.
    foundation::ManualSchedulerClock d_clock;
    std::shared_ptr<ApiTimerEventScheduler> d_scheduler;
    std::shared_ptr<EventDispatcherImpl> d_dispatcher;
    std::shared_ptr<FakeTransportManager> d_manager;
    std::unique_ptr<PlatformProxyImpl> d_proxy;
    std::atomic<int> d_events{0};
};

// Carries type 13 twice, on both sides of a type 4, so that a replacement which removed just the
// first match would show up.
api::MessageProlog requestProlog()
{
    api::MessageProlog prolog(1207, 77);
    const unsigned char oldUser[4] = {'o', 'l', 'd', '1'};
    prolog.addOption(13, oldUser, 1);
    prolog.addOption(4, oldUser, 1);
    prolog.addOption(13, oldUser, 1);
    return prolog;
}

TEST(PlatformProxyImplTest, PlatformsAndStart)
{
    Harness harness;
    PlatformProxyImpl& proxy = *harness.d_proxy;
    // The harness has used ids 0 to 2, so the added platform gets 3.
    EXPECT_EQ(3, proxy.addPlatform(PlatformAddress{"10.0.0.9", 8196, {}}));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), proxy.platformIds(nullptr));
    EXPECT_EQ(4, proxy.numPlatforms());

    const auto noEvents = [](PlatformTransport::EventType, int) {};
    // The same code, 0x10009, stands for several refusals below; the description tells them apart
    // and must be read before the next failing call replaces it.
    EXPECT_EQ(0x10009, proxy.startConnection(0, noEvents, foundation::TimeInterval(5, 0)));
    EXPECT_STREQ("PlatformProxy not started", qvlink_getLastErrorDescription(0x10009));
    ASSERT_EQ(0, proxy.start());
    EXPECT_EQ(1, harness.d_manager->d_starts.load());
    EXPECT_EQ(0x10009, proxy.start());
    EXPECT_STREQ("PlatformProxy already started", qvlink_getLastErrorDescription(0x10009));
    // Ids now run from 0 to 3, which makes 4 the first one out of range.
    EXPECT_EQ(0x10009, proxy.startConnection(4, noEvents, foundation::TimeInterval(5, 0)));
    EXPECT_STREQ("Bad PlatformId", qvlink_getLastErrorDescription(0x10009));
    // The refused starts did not reach the transport.
    EXPECT_EQ(0, harness.transport(0).starts());

    // Two of four up: two connected, four platforms.
    harness.connect(0);
    // Platforms 0 and 3 are used, so the count cannot come from assuming that connected ids are
    // consecutive.
    harness.connect(3);
    int numPlatforms = 0;
    EXPECT_EQ(2, proxy.numConnected(&numPlatforms));
    EXPECT_EQ(4, numPlatforms);
    EXPECT_EQ("10.0.0.9:8196", proxy.endpointDescription(ConnectionContext(3, 0)));
    EXPECT_EQ(0, proxy.setPlatformAddress(3, "10.0.0.10", 8197));
    // The change is passed on to the transport as one "host:port" string.
    EXPECT_EQ("10.0.0.10:8197", harness.transport(3).address());

    EXPECT_FALSE(proxy.hasPendingWrites());
    // Platform 2 was not connected, yet its queued bytes count: the query asks the transports
    // without regard to their connection state.
    harness.transport(2).d_queued = 5;
    EXPECT_TRUE(proxy.hasPendingWrites());
    harness.transport(2).d_queued = 0;
}

TEST(PlatformProxyImplTest, StaleAndDefaultContexts)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Harness harness;
        PlatformProxyImpl& proxy = *harness.d_proxy;
        ASSERT_EQ(0, proxy.start());
        const ConnectionContext first = harness.connect(0);
        // Ends the first run without waiting, so that the next connect() gives the same platform a
        // new context and leaves the first one stale.
        proxy.stopConnection(0, false);
        const ConnectionContext second = harness.connect(0);
        ASSERT_NE(first, second);

        api::MessageProlog prolog = requestProlog();
        const foundation::Blob payload;
        EXPECT_EQ(0x3000e, proxy.sendRequest(&prolog, payload, nullptr, {}, nullptr, first));
        EXPECT_STREQ("sendRequest failed: Bad ConnectionContext",
                     qvlink_getLastErrorDescription(0x3000e));
        // This call returns a plain 1, while its description is still filed under 0x3000e. The
        // description names the failing function, so each is checked right after its own call.
        EXPECT_EQ(1, proxy.sendMessageAsync(prolog, payload, first));
        EXPECT_STREQ("sendMessageAsync failed: Bad ConnectionContext",
                     qvlink_getLastErrorDescription(0x3000e));
        EXPECT_EQ(0x3000e, proxy.cancelRequest(5, first));
        EXPECT_STREQ("cancelRequest failed: Bad ConnectionContext",
                     qvlink_getLastErrorDescription(0x3000e));
        std::string value;
        harness.transport(0).setProperty("CLUSTER_INFO_SUPPORTED", "1");
        // The property is there on the transport, so the -1 is due to the stale context alone; the
        // same query succeeds with the live one.
        EXPECT_EQ(-1, proxy.getProperty(&value, "CLUSTER_INFO_SUPPORTED", first));
        EXPECT_EQ(0, proxy.connectionProperty(&value, PlatformProxy::CLUSTER_INFO_SUPPORTED, second));
        EXPECT_EQ("1", value);
        TlsStatus tls;
        EXPECT_EQ(-1, proxy.getTlsStatus(&tls, first));
        EXPECT_FALSE(proxy.isCompressed(first));
        // The restarted connection is up, but not the run the old context
        // names; the query logs nothing.
        EXPECT_FALSE(proxy.isConnected(first));
        EXPECT_TRUE(proxy.isConnected(second));
        const std::string stale = "ConnectionContext " + std::string(first.description()) +
                                  " is stale, the current context for this platformId is " +
                                  std::string(second.description());
        // Six calls with the old context log this line: sendRequest, sendMessageAsync,
        // cancelRequest, getProperty, getTlsStatus and isCompressed. isConnected also got it, and
        // a seventh entry would mean that it had started to log.
        EXPECT_EQ(6u, capture.observer()
                          .find("qvlink.session.platformproxyimpl.{7}", 128, stale)
                          .size())
            << capture.observer().namedText();

        // The default context: nothing until a live context is named; a
        // stale one clears it again.
        const ConnectionContext& byDefault = ConnectionContext::defaultContext();
        EXPECT_EQ(1, proxy.sendMessageAsync(prolog, payload, byDefault));
        proxy.setDefaultConnection(second);
        EXPECT_EQ(0, proxy.sendMessageAsync(prolog, payload, byDefault));
        // One send out of the two so far reached the transport; the one made before a default was
        // set left nothing there.
        EXPECT_EQ(1u, harness.transport(0).sent().size());
        EXPECT_TRUE(proxy.isConnected(byDefault));
        // Naming a stale context does not keep the previous default: sends to the default context
        // are refused from here on.
        proxy.setDefaultConnection(first);
        EXPECT_EQ(1, proxy.sendMessageAsync(prolog, payload, byDefault));
        EXPECT_FALSE(proxy.isConnected(byDefault));

        EXPECT_EQ(-1, proxy.connectionProperty(&value, 3, second));
        EXPECT_TRUE(capture.observer().contains("PlatformProxy|96|Unknown connection property: 3"));
    });
}

TEST(PlatformProxyImplTest, RequestsCarryTheIdentitysOptions)
{
    Harness harness;
    PlatformProxyImpl& proxy = *harness.d_proxy;
    ASSERT_EQ(0, proxy.start());
    const ConnectionContext context = harness.connect(1);
    auto identity = std::make_shared<FakeIdentity>();
    api::MessageProlog prolog = requestProlog();
    unsigned int contextId = 0;
    ASSERT_EQ(0, proxy.sendRequest(&prolog, foundation::Blob(), identity,
                                   [](RequestResult::Type, const api::MessageProlog&,
                                      const foundation::Blob&, unsigned int,
                                      const ConnectionContext&, const RequestGuid*) {},
                                   &contextId, context));
    EXPECT_EQ(context, identity->d_context);
    // Polled, so the test does not depend on the send being done when sendRequest returns.
    ASSERT_TRUE(testing_support::eventually([&] { return !harness.transport(1).sent().empty(); }));
    const api::MessageProlog sent = harness.transport(1).sent().front();
    // The id travels as a big-endian word.
    ASSERT_EQ(1, sent.contextIdNumWords());
    EXPECT_EQ(contextId, sent.contextId());
    // The id is split by hand, highest byte first, so the comparison holds on hosts of either byte
    // order: an id of 258 gives 00 00 01 02.
    const unsigned char bigEndian[4] = {
        static_cast<unsigned char>(contextId >> 24), static_cast<unsigned char>(contextId >> 16),
        static_cast<unsigned char>(contextId >> 8), static_cast<unsigned char>(contextId)};
    EXPECT_EQ(0, std::memcmp(bigEndian, sent.contextIdWords(), 4));
    std::vector<std::string> options;
    for (auto it = sent.begin(); it != sent.endOptions(); ++it) {
        if (it.type() == 13 || it.type() == 4) {
            // The value has no terminator, so its length is computed from the word count: 2 words
            // make the 8 characters of "secret!!".
            options.push_back(std::to_string(it.type()) + ":" +
                              std::string(reinterpret_cast<const char*>(it.value()),
                                          static_cast<std::size_t>(it.numWords()) * 4));
        }
    }
    // None of the three "old1" options is left, and the new ones appear in the order in which the
    // identity added them.
    EXPECT_EQ((std::vector<std::string>{"13:user", "4:secret!!"}), options);

    // Without an identity the options stay as they were.
    api::MessageProlog plain = requestProlog();
    ASSERT_EQ(0, proxy.sendRequest(&plain, foundation::Blob(), nullptr,
                                   [](RequestResult::Type, const api::MessageProlog&,
                                      const foundation::Blob&, unsigned int,
                                      const ConnectionContext&, const RequestGuid*) {},
                                   nullptr, context));
    EXPECT_NE(plain.findOption(4), plain.endOptions());
}

TEST(PlatformProxyImplTest, FlushBlocksNoQuery)
{
    Harness harness;
    PlatformProxyImpl& proxy = *harness.d_proxy;
    ASSERT_EQ(0, proxy.start());
    const ConnectionContext context = harness.connect(0);
    // The block is set before the sender starts, or its flush could pass straight through.
    harness.transport(0).blockFlush(true);
    std::atomic<int> result{-1};
    // The synchronous send returns after the flush, so it needs a thread of its own while the main
    // one makes queries.
    testing_support::TestThread sender([&] {
        result = proxy.sendMessageSync(api::MessageProlog(1207, 1), foundation::Blob(), context);
    });
    // Without this wait the queries could run before the flush began and would prove nothing.
    ASSERT_TRUE(harness.transport(0).waitInFlush());
    // Each of these takes the proxy's mutex.
    int numPlatforms = 0;
    EXPECT_EQ(1, proxy.numConnected(&numPlatforms));
    EXPECT_TRUE(proxy.isConnected(context));
    EXPECT_EQ(0, proxy.sendMessageAsync(api::MessageProlog(1207, 2), foundation::Blob(), context));
    // Still the initial value, so the calls above finished while the flush was blocked.
    EXPECT_EQ(-1, result.load());
    // Lifted before the join, which would otherwise wait until the flush gives up by itself.
    harness.transport(0).blockFlush(false);
    sender.join();
    EXPECT_EQ(0, result.load());
}

TEST(PlatformProxyImplTest, AsynchronousAndSynchronousStop)
{
    Harness harness;
    PlatformProxyImpl& proxy = *harness.d_proxy;
    ASSERT_EQ(0, proxy.start());
    const ConnectionContext context = harness.connect(0);
    harness.connect(1);
    // The asynchronous form asks the connected transports to stop and stops the dispatcher, but
    // leaves the manager running, as the zero count below shows.
    EXPECT_EQ(0, proxy.stop(true));
    EXPECT_EQ(1, harness.transport(0).stops());
    EXPECT_EQ(1, harness.transport(1).stops());
    EXPECT_EQ(0, harness.d_manager->d_stops.load());
    EXPECT_FALSE(harness.d_dispatcher->isStarted());

    // A start is accepted after the asynchronous stop, and the reconnected platform gets a new
    // context.
    ASSERT_EQ(0, proxy.start());
    const ConnectionContext again = harness.connect(0);
    EXPECT_NE(context, again);
    EXPECT_EQ(0, proxy.stop(false));
    // The count goes from 0 to 1 here: the synchronous form stops the manager too.
    EXPECT_EQ(1, harness.d_manager->d_stops.load());
    EXPECT_FALSE(proxy.isConnected(again));
    int numPlatforms = 0;
    EXPECT_EQ(0, proxy.numConnected(&numPlatforms));
}

TEST(PlatformProxyImplTest, FactoryClampsTheConnectTimeout)
{
    // The option is an unsigned 32-bit number and is kept as an int. Values up to 2147483647 pass
    // unchanged; one more, 2147483648, would turn negative in a plain conversion and is held at
    // 2147483647.
    const struct {
        std::uint32_t d_option;
        int d_kept;
    } rows[] = {
        {5000u, 5000},
        {2147483646u, 2147483646},
        {2147483647u, 2147483647},
        {2147483648u, 2147483647},
        {4294967295u, 2147483647},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.d_kept, PlatformProxyImplDefaultFactory(row.d_option).connectTimeoutMs())
            << row.d_option;
    }
}

}  // namespace
}  // namespace qvlink::platformProxyImplTest
