// The platform session end to end against the platform simulator
// (testing/platformsim, a server written apart from this code) over real
// loopback TCP: the session pool connects, the session negotiation runs on
// the pool channel, and a platform session takes the channel over. The
// simulator's exit status tells whether everything the client sent held
// together (0: the client closed; 1: it refused something). The session's
// liveness runs on a manual clock; only the network is real.

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/socket/channelpoolchannel.h"
#include "foundation/socket/channelpoolconfiguration.h"
#include "foundation/socket/ipv4address.h"
#include "foundation/socket/transportsessionpool.h"
#include "foundation/system/guid.h"
#include "groups/api/messages/metadata.h"
#include "groups/api/messages/protocol.h"
#include "groups/api/messages/servicedefinition.h"
#include "groups/api/wire/addressstack.h"
#include "groups/api/wire/alivecheckconfig.h"
#include "groups/api/wire/apisession.h"
#include "groups/api/wire/guidoption.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/messageutil.h"
#include "groups/api/wire/nuvrelsessionnegotiator.h"
#include "groups/api/wire/payloadblob.h"
#include "groups/api/wire/sessioninfo.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"
#include "testing/platformsim/platformsimprocess.h"
#include "testing/servicedefinitionsamples.h"
#include "tests/groups/api/wire/sessiontestutil.h"

namespace {

using qvlink::api::AliveCheckConfig;
using qvlink::api::ApiSession;
using qvlink::api::NuvrelSessionNegotiator;
using qvlink::api::SessionInfo;
using sessiontest::ManualTime;
using sessiontest::TestSession;
using testing_support::PlatformSimProcess;

constexpr std::uint8_t k_APPLICATION_VERSION[4] = {3, 16, 0, 1};
constexpr std::uint8_t k_PROTOCOL_VERSION[4] = {1, 6, 0, 0};

// The client side of a connection: for each channel the pool connects, a
// negotiation in the connecting mode, then a platform session built with
// what it learned.
class ClientSessionFactory : public qvlink::foundation::TransportSessionFactory {
  public:
    using TransportSessionFactory::allocate;

    ClientSessionFactory(qvlink::foundation::TimerEventScheduler* scheduler, const AliveCheckConfig& config,
                         int rttSamplingMs)
    : d_scheduler_p(scheduler)
    , d_config(config)
    , d_rttSamplingMs(rttSamplingMs)
    {
    }

    void allocate(qvlink::foundation::TransportAsyncChannel* channel,
                  const AllocationCallback& callback) override
    {
        NuvrelSessionNegotiator* negotiator;
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            auto made = std::make_unique<NuvrelSessionNegotiator>(
                channel, NuvrelSessionNegotiator::e_CONNECTING,
                [this, channel, callback](int result, const SessionInfo& info) {
                    onNegotiated(channel, callback, result, info);
                },
                &d_chains, 7, k_APPLICATION_VERSION, k_PROTOCOL_VERSION, 0,
                "HOSTNAME: client1\r\n", 10, std::vector<std::int32_t>(), 1);
            negotiator = made.get();
            d_negotiators[channel] = std::move(made);
        }
        negotiator->start();
    }

    void deallocate(qvlink::foundation::TransportSession* session) override { delete session; }

    std::vector<int> results()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_results;
    }

  private:
    void onNegotiated(qvlink::foundation::TransportAsyncChannel* channel,
                      const AllocationCallback& callback, int result, const SessionInfo& info)
    {
        std::unique_ptr<NuvrelSessionNegotiator> done;
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            d_results.push_back(result);
            done = std::move(d_negotiators[channel]);
            d_negotiators.erase(channel);
        }
        const AllocationCallback report = callback;
        if (result != 0) {
            report(-1, nullptr);
        }
        else {
            report(0, new TestSession(channel, info, &d_chains, &d_blobs, nullptr, d_config,
                                      d_rttSamplingMs, d_scheduler_p));
        }
        // `done` (the negotiator, and with it this callback) goes last.
    }

    qvlink::foundation::TimerEventScheduler* d_scheduler_p;
    AliveCheckConfig d_config;
    int d_rttSamplingMs;
    qvlink::foundation::PooledBufferChainFactory d_chains{1024};
    qvlink::foundation::PooledBlobBufferFactory d_blobs{1024};
    std::mutex d_mutex;
    std::map<qvlink::foundation::TransportAsyncChannel*, std::unique_ptr<NuvrelSessionNegotiator>>
        d_negotiators;
    std::vector<int> d_results;
};

// What a session looked like when the pool announced it down.
struct Farewell {
    ApiSession::ChannelState d_state = ApiSession::e_OPEN;
    std::vector<int> d_types;
    int d_failures = 0;
};

// A pool with one client connection to the simulator.
class Connection {
  public:
    Connection(const AliveCheckConfig& config, int rttSamplingMs = 0)
    : d_factory(d_time.scheduler(), config, rttSamplingMs)
    , d_pool(configuration(), [](int, int, void*) {})
    {
    }

    ~Connection() { d_pool.stop(); }

    static qvlink::foundation::ChannelPoolConfiguration configuration()
    {
        qvlink::foundation::ChannelPoolConfiguration result;
        result.setMaxConnections(4);
        return result;
    }

    // Connects to the simulator and waits for the session; null when none
    // came up.
    TestSession* connect(const PlatformSimProcess& sim)
    {
        EXPECT_EQ(0, d_pool.start());
        std::future<TestSession*> ready = d_up.get_future();
        const int rc = d_pool.connect(
            &d_handle,
            [this](int state, int, qvlink::foundation::TransportSession* session, void*) {
                onState(state, static_cast<TestSession*>(session));
            },
            qvlink::foundation::IPv4Address("127.0.0.1", sim.port()), 1, qvlink::foundation::TimeInterval(5, 0),
            &d_factory, nullptr);
        EXPECT_EQ(0, rc);
        if (rc != 0 || ready.wait_for(sessiontest::k_PATIENCE) != std::future_status::ready) {
            return nullptr;
        }
        return ready.get();
    }

    // The farewell, once the session was announced down.
    std::unique_ptr<Farewell> waitForFarewell()
    {
        std::unique_ptr<Farewell> result;
        sessiontest::eventually([&] {
            std::lock_guard<std::mutex> guard(d_mutex);
            if (d_farewell) {
                result = std::move(d_farewell);
            }
            return static_cast<bool>(result);
        });
        return result;
    }

    struct Counts {
        std::int64_t d_read = 0;
        std::int64_t d_requested = 0;  // asked to be written
        std::int64_t d_written = 0;
    };

    // The byte counts of the session's channel.
    static Counts counts(TestSession* session)
    {
        auto* channel = dynamic_cast<qvlink::foundation::ChannelPoolChannel*>(session->channel());
        Counts result;
        if (channel) {
            channel->channelPool()->channelByteCounts(&result.d_read, &result.d_requested,
                                                      &result.d_written, channel->channelId());
        }
        return result;
    }

    // Waits until everything asked to be written was written.
    static bool flushed(TestSession* session)
    {
        return sessiontest::eventually([&] {
            const Counts now = counts(session);
            return now.d_written == now.d_requested;
        });
    }

    ManualTime d_time;
    ClientSessionFactory d_factory;
    qvlink::foundation::TransportSessionPool d_pool;
    int d_handle = 0;

  private:
    void onState(int state, TestSession* session)
    {
        using qvlink::foundation::SessionState;
        switch (state) {
          case SessionState::SESSION_UP:
            if (!d_announced.exchange(true)) {
                d_up.set_value(session);
            }
            break;
          case SessionState::SESSION_DOWN: {
            std::lock_guard<std::mutex> guard(d_mutex);
            d_farewell = std::make_unique<Farewell>();
            d_farewell->d_state = session->channelState();
            d_farewell->d_types = session->messageTypes();
            d_farewell->d_failures = session->numFailures();
          } break;
          case SessionState::SESSION_ALLOC_FAILED:
          case SessionState::SESSION_STARTUP_FAILED:
          case SessionState::CONNECT_ATTEMPT_FAILED:
          case SessionState::CONNECT_ABANDONED:
          case SessionState::CONNECT_ABORTED:
            if (!d_announced.exchange(true)) {
                d_up.set_value(nullptr);
            }
            break;
          default:
            break;
        }
    }

    std::promise<TestSession*> d_up;
    std::atomic<bool> d_announced{false};
    std::mutex d_mutex;
    std::unique_ptr<Farewell> d_farewell;
};

// The simulator's exit status once it has ended by itself; -1 when it did not.
int exitStatus(PlatformSimProcess* sim)
{
    int status = 0;
    if (!sim->waitForExit(std::chrono::milliseconds(20000), &status) || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// The session negotiates, takes over the bytes after the grant (the
// simulator's ALIVE), keeps the answered peer alive for two virtual
// minutes, measures a round-trip time, and closes cleanly.
TEST(PlatformSessionEndToEndTest, NegotiatesAndStaysAlive)
{
    PlatformSimProcess sim({"--app-version", "2.5.1.0", "--features",
                            "CLUSTER_INSTANCE_ID: 5\r\nHOSTNAME: srv1\r\n"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    Connection connection(AliveCheckConfig{20000, 5000, 3, 0}, 45000);
    TestSession* session = connection.connect(sim);
    ASSERT_NE(nullptr, session);
    EXPECT_EQ(std::vector<int>{0}, connection.d_factory.results());

    const SessionInfo& info = *session->sessionInfo();
    EXPECT_EQ(1, info.protocolVersion()[0]);
    EXPECT_EQ(6, info.protocolVersion()[1]);
    EXPECT_EQ((SessionInfo::VersionBytes{2, 5, 1, 0}), info.applicationVersion());
    const auto feature = info.features().find(std::string_view("CLUSTER_INSTANCE_ID"));
    ASSERT_NE(info.features().end(), feature);
    EXPECT_EQ("5", std::string(feature->second));
    ASSERT_FALSE(info.reportedHostName().isNull());
    EXPECT_EQ("srv1", std::string(info.reportedHostName().value()));
    EXPECT_EQ("e_NONE", std::string(info.compressionUsedName()));
    EXPECT_EQ(qvlink::foundation::IPv4Address("127.0.0.1", sim.port()), info.peerAddress());

    // The simulator's ALIVE after the grant reaches the handler.
    ASSERT_TRUE(sessiontest::eventually(
        [&] { return session->messageTypes() == std::vector<int>{984}; }));

    // Every request is answered with as many bytes as it had: wait for the
    // answers before the clock moves on.
    const Connection::Counts start = Connection::counts(session);
    auto settled = [&] {
        return sessiontest::eventually([&] {
            const Connection::Counts now = Connection::counts(session);
            return now.d_read - start.d_read == now.d_requested - start.d_requested &&
                   now.d_written == now.d_requested;
        });
    };
    for (int ms = 5000; ms <= 120000; ms += 5000) {
        connection.d_time.advanceToMs(ms);
        ASSERT_TRUE(settled()) << ms;
    }
    const Connection::Counts end = Connection::counts(session);
    EXPECT_GT(end.d_requested - start.d_requested, 0);
    EXPECT_EQ(0, session->numFailures());
    EXPECT_EQ(ApiSession::e_OPEN, session->channelState());
    EXPECT_GE(session->lastRoundTripTimeMicros(), 0);
    EXPECT_EQ(std::vector<int>{984}, session->messageTypes());

    EXPECT_EQ(0, connection.d_pool.closeHandle(connection.d_handle));
    const std::unique_ptr<Farewell> farewell = connection.waitForFarewell();
    ASSERT_TRUE(farewell);
    EXPECT_EQ(0, farewell->d_failures);
    EXPECT_EQ(0, exitStatus(&sim));
}

// A simulator that stops answering: two unanswered requests, then the
// dead-peer close, which the simulator sees as the client closing.
TEST(PlatformSessionEndToEndTest, DeadPeerClose)
{
    PlatformSimProcess sim({"--at", "alive-response=silent"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    Connection connection(AliveCheckConfig{2000, 1000, 2, 0});
    TestSession* session = connection.connect(sim);
    ASSERT_NE(nullptr, session);
    // The handler has recorded the ALIVE and returned: a check that finds
    // the handler still running counts that as activity and starts its
    // interval again, which would move every later step (a delivery thread
    // slowed down, under a sanitizer on a loaded machine, did that).
    ASSERT_TRUE(sessiontest::eventually([&] {
        return session->messageTypes() == std::vector<int>{984} && !session->inMessageHandler();
    }));
    const Connection::Counts start = Connection::counts(session);
    std::atomic<std::int64_t> requested{-1};
    session->d_onFailure = [&] {
        requested = Connection::counts(session).d_requested - start.d_requested;
    };

    for (int ms = 500; ms <= 3500; ms += 500) {
        connection.d_time.advanceToMs(ms);
        ASSERT_TRUE(Connection::flushed(session)) << ms;
        EXPECT_EQ(0, session->numFailures()) << ms;
    }
    connection.d_time.advanceToMs(4000);
    const std::unique_ptr<Farewell> farewell = connection.waitForFarewell();
    ASSERT_TRUE(farewell);
    EXPECT_EQ(1, farewell->d_failures);
    EXPECT_EQ(48, requested.load());
    EXPECT_EQ(0, exitStatus(&sim));
}

// Malformed packets after the negotiation close the connection; what came
// before them was handed on.
TEST(PlatformSessionEndToEndTest, MalformedPacketsClose)
{
    const char* scripts[] = {
        // The simulator's own malformation: a second ALIVE with a length of 4.
        "session=malformed",
        // A message type outside 900-1999.
        "session=send:010607D0 00000018 00060105 00000009 00000000 00000000",
        // A packet announced at 104,857,600 bytes.
        "session=send:010604B8 06400000 00060105 00000009 00000000 00000000",
        // A prolog that does not hold together (no context-id word).
        "session=send:010604B8 00000018 00060005 00000009 00000000 00000000",
        // A legacy packet shorter than its header.
        "session=send:000004B8 00000010 00000000 00000000",
    };
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        PlatformSimProcess sim({"--at", script});
        ASSERT_TRUE(sim.ok()) << sim.error();
        Connection connection(AliveCheckConfig{20000, 5000, 3, 0});
        TestSession* session = connection.connect(sim);
        ASSERT_NE(nullptr, session);
        const std::unique_ptr<Farewell> farewell = connection.waitForFarewell();
        ASSERT_TRUE(farewell);
        EXPECT_EQ(ApiSession::e_CLOSED, farewell->d_state);
        EXPECT_EQ(0, farewell->d_failures);
        EXPECT_EQ(std::vector<int>{984}, farewell->d_types);
        EXPECT_EQ(0, exitStatus(&sim));
    }
}

// A packet written by hand: the 20-byte header (version 1.6, one
// context-id word 0, service code 9, the payload encoding), the options,
// then the payload, which the caller made a multiple of 4 bytes long.
std::string packet(int type, int encoding, const std::string& options, const std::string& payload)
{
    const int prologWords = 6 + static_cast<int>(options.size()) / 4;
    const std::size_t total = static_cast<std::size_t>(prologWords) * 4 + payload.size();
    std::string bytes = testing_support::bytesFromHex("01 06");
    bytes += static_cast<char>(type >> 8);
    bytes += static_cast<char>(type);
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes += static_cast<char>(total >> shift);
    }
    bytes += static_cast<char>(prologWords >> 8);
    bytes += static_cast<char>(prologWords);
    bytes += testing_support::bytesFromHex("01 05 00000009");
    bytes += static_cast<char>(encoding);
    bytes += testing_support::bytesFromHex("000000 00000000");
    return bytes + options + payload;
}

// A SERVICE_STATE_INDICATION in BER with a destination address (option 6)
// and a GUID (option 26), then an OPEN_RESPONSE in XML: the client decodes
// both to the values written here, pops the address and loads the GUID.
TEST(PlatformSessionEndToEndTest, PlatformMessagesInBerAndXml)
{
    using testing_support::bytesFromHex;
    const std::string address = bytesFromHex("00 03 00 00 11 22 33 44 55 66 77 88");
    const std::string guid = bytesFromHex("00112233 44554677 8899AABB CCDDEEFF");
    const std::string options =
        bytesFromHex("0006 0004") + address + bytesFromHex("001A 0005") + guid;
    // serviceCodeStateEntry: {100, 199, 5, true}, {300, 300, 0, false};
    // one octet of padding after the value, which the decoder ignores.
    const std::string ber = bytesFromHex(
        "30 21 A0 1F 30 0D 80 01 64 81 02 00 C7 82 01 05 83 01 FF"
        "30 0E 80 02 01 2C 81 02 01 2C 82 01 00 83 01 00 00");
    std::string xml =
        "<OpenResponse><resultList><openId>1</openId><opened><streamId>11</streamId>"
        "<streamHandle>12</streamHandle></opened></resultList><resultList><openId>2</openId>"
        "<error><code>5</code></error></resultList>";
    xml += std::string((4 - (xml.size() + 15) % 4) % 4, ' ') + "</OpenResponse>";
    const std::string script = "session=send:" +
                               testing_support::toHex(packet(1252, 2, options, ber)) +
                               testing_support::toHex(packet(1291, 1, "", xml));

    PlatformSimProcess sim({"--at", script});
    ASSERT_TRUE(sim.ok()) << sim.error();
    Connection connection(AliveCheckConfig{20000, 5000, 3, 0});
    TestSession* session = connection.connect(sim);
    ASSERT_NE(nullptr, session);
    ASSERT_TRUE(sessiontest::eventually(
        [&] { return session->messageTypes() == std::vector<int>({984, 1252, 1291}); }));
    const std::vector<TestSession::Message> messages = session->messages();

    qvlink::api::MessageProlog prolog;
    ASSERT_LT(0, prolog.load(messages[1].d_prolog.data(), messages[1].d_prolog.size()));
    qvlink::api::protocol::ServiceCodeStateIndication indication;
    qvlink::foundation::FixedMemInStreamBuf berIn(messages[1].d_payload.data(),
                                          messages[1].d_payload.size());
    ASSERT_EQ(0, qvlink::api::MessageUtil::decodePayload(&indication, prolog.payloadEncoding(), &berIn));
    ASSERT_EQ(2u, indication.serviceCodeStateEntry().size());
    const auto& first = indication.serviceCodeStateEntry()[0];
    EXPECT_EQ(100, first.serviceCodeBegin());
    EXPECT_EQ(199, first.serviceCodeEnd());
    EXPECT_EQ(5, first.dynamicLoadHint());
    EXPECT_TRUE(first.highWaterMarkReached());
    EXPECT_EQ(300, indication.serviceCodeStateEntry()[1].serviceCodeEnd());
    EXPECT_FALSE(indication.serviceCodeStateEntry()[1].highWaterMarkReached());

    const qvlink::api::OptionIterator destination = prolog.findOption(6);
    ASSERT_FALSE(destination == prolog.endOptions());
    qvlink::api::AddressStack stack(destination.value(), destination.numWords() * 4);
    qvlink::api::AddressElement element;
    ASSERT_EQ(0, stack.pop(&element));
    EXPECT_EQ(0, element.type);
    EXPECT_EQ(address.substr(4), std::string(reinterpret_cast<const char*>(element.data),
                                             static_cast<std::size_t>(element.length)));
    EXPECT_EQ(-1, stack.pop(&element));
    qvlink::foundation::Guid loaded;
    ASSERT_EQ(0, qvlink::api::loadGuidOption(&loaded, prolog));
    std::string text;
    loaded.toString(&text);
    EXPECT_EQ("00112233-4455-4677-8899-aabbccddeeff", text);

    qvlink::api::MessageProlog xmlProlog;
    ASSERT_LT(0, xmlProlog.load(messages[2].d_prolog.data(), messages[2].d_prolog.size()));
    qvlink::api::protocol::OpenResponse response;
    qvlink::foundation::FixedMemInStreamBuf xmlIn(messages[2].d_payload.data(),
                                          messages[2].d_payload.size());
    ASSERT_EQ(0, qvlink::api::MessageUtil::decodePayload(&response, xmlProlog.payloadEncoding(), &xmlIn));
    ASSERT_EQ(2u, response.resultList().size());
    ASSERT_TRUE(response.resultList()[0].choice().isOpenedValue());
    EXPECT_EQ(11, response.resultList()[0].choice().opened().streamId());
    EXPECT_EQ(12, response.resultList()[0].choice().opened().streamHandle());
    EXPECT_EQ(2, response.resultList()[1].openId());
    ASSERT_TRUE(response.resultList()[1].choice().isErrorValue());
    EXPECT_EQ(5, response.resultList()[1].choice().error().code());

    EXPECT_EQ(0, connection.d_pool.closeHandle(connection.d_handle));
    ASSERT_TRUE(connection.waitForFarewell());
    EXPECT_EQ(0, exitStatus(&sim));
}

// The simulator as the metadata service: a resolve carrying a context id and
// a GUID comes back as one final RESPONSE with both; a download comes back
// in partial chunks that decode to the served definition, which serializes
// as its own document; an unknown service gets an error response.
TEST(PlatformSessionEndToEndTest, MetadataResolveAndDownload)
{
    namespace md = qvlink::api::metadata;
    PlatformSimProcess sim({"--definitions", QV_API_SERVICE_DEFINITIONS, "--catalog-id", "77",
                            "--chunk-bytes", "1000"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    Connection connection(AliveCheckConfig{20000, 5000, 3, 0});
    TestSession* session = connection.connect(sim);
    ASSERT_NE(nullptr, session);
    qvlink::foundation::PooledBlobBufferFactory blobs(256);

    // Sends `request` with context id `context` and a fresh GUID; returns
    // the GUID.
    auto send = [&](const md::Request& request, std::uint32_t context) {
        qvlink::api::MessageProlog prolog(1214, 90);
        prolog.setPayloadEncoding(qvlink::api::MessageUtil::e_BER);
        prolog.setContextId(&context, 1);
        qvlink::foundation::Guid guid;
        qvlink::foundation::Guid::generateRandom(&guid);
        EXPECT_EQ(0, qvlink::api::setGuidOption(&prolog, &guid));
        qvlink::foundation::Blob payload(&blobs);
        EXPECT_EQ(0, qvlink::api::encodePayloadToBlob(&payload, &prolog, request));
        EXPECT_EQ(0, session->sendMessageWithProlog(prolog, payload, 1 << 20));
        return guid;
    };
    // The replies (type 1215) received so far.
    auto replies = [&] {
        std::vector<TestSession::Message> result;
        for (const TestSession::Message& message : session->messages()) {
            if (message.d_type == 1215) {
                result.push_back(message);
            }
        }
        return result;
    };
    auto decode = [](const TestSession::Message& message, qvlink::api::MessageProlog* prolog,
                     md::Response* response) {
        EXPECT_LT(0, prolog->load(message.d_prolog.data(), message.d_prolog.size()));
        qvlink::foundation::FixedMemInStreamBuf in(message.d_payload.data(), message.d_payload.size());
        return qvlink::api::MessageUtil::decodePayload(response, prolog->payloadEncoding(), &in);
    };

    // The reply's context-id word is the request's.
    auto contextOf = [](const qvlink::api::MessageProlog& reply) { return reply.contextId(); };

    md::Request resolve;
    resolve.makeResolveRequest().name() = "//zelqor/mktdata";
    resolve.resolveRequest().userAgent() = "qvlink-test";
    const qvlink::foundation::Guid resolveGuid = send(resolve, 0x01020304u);
    ASSERT_TRUE(sessiontest::eventually([&] { return replies().size() == 1; }));
    qvlink::api::MessageProlog prolog;
    md::Response response;
    ASSERT_EQ(0, decode(replies()[0], &prolog, &response));
    EXPECT_EQ(90u, prolog.serviceCode());
    EXPECT_EQ(2, prolog.payloadEncoding());
    EXPECT_EQ(0, prolog.flags() & 1);
    ASSERT_EQ(1, prolog.contextIdNumWords());
    EXPECT_EQ(0x01020304u, contextOf(prolog));
    qvlink::foundation::Guid echoed;
    ASSERT_EQ(0, qvlink::api::loadGuidOption(&echoed, prolog));
    EXPECT_EQ(0, std::memcmp(echoed.d_bytes, resolveGuid.d_bytes, sizeof echoed.d_bytes));
    ASSERT_TRUE(response.isResolveResponseValue());
    ASSERT_EQ(1u, response.resolveResponse().resolveInformation().size());
    const md::ResolveInformation& information = response.resolveResponse().resolveInformation()[0];
    EXPECT_EQ("mktdata-definitions", information.objectName());
    EXPECT_EQ("4.12.0", information.version());
    EXPECT_EQ(77, information.serviceCatalogId().value());

    md::Request download;
    md::DownloadRequest& body = download.makeDownloadRequest();
    body.objectName() = information.objectName();
    body.targetVersion().makeValue(information.version());
    body.acceptPatches().makeValue(false);
    send(download, 0x0A0B0C0Du);
    // Chunks until one without the partial flag.
    auto lastArrived = [&] {
        const std::vector<TestSession::Message> all = replies();
        if (all.size() < 2) {
            return false;
        }
        qvlink::api::MessageProlog last;
        last.load(all.back().d_prolog.data(), all.back().d_prolog.size());
        return (last.flags() & 1) == 0;
    };
    ASSERT_TRUE(sessiontest::eventually(lastArrived));
    const std::vector<TestSession::Message> chunks = replies();
    ASSERT_GT(chunks.size(), 3u);
    std::string definitionBer;
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        ASSERT_EQ(0, decode(chunks[i], &prolog, &response)) << i;
        EXPECT_EQ(0x0A0B0C0Du, contextOf(prolog));
        EXPECT_EQ(i + 1 < chunks.size() ? 1 : 0, prolog.flags() & 1) << i;
        ASSERT_TRUE(response.isDownloadResponseValue());
        const md::FileData& file = response.downloadResponse().fileData();
        EXPECT_EQ(static_cast<int>(i - 1), file.chunkNumber());
        EXPECT_EQ(static_cast<int>(chunks.size() - 1), file.chunkTotalNumber());
        definitionBer.append(file.data().begin(), file.data().end());
    }
    qvlink::api::servicedef::ServiceDefinition definition;
    qvlink::foundation::FixedMemInStreamBuf berIn(definitionBer.data(), definitionBer.size());
    ASSERT_EQ(0, qvlink::api::MessageUtil::decodePayload(&definition, qvlink::api::MessageUtil::e_BER, &berIn));
    ASSERT_EQ(1u, definition.service().size());
    const std::string document =
        testing_support::servicedefinitionsamples::documentOf(definition);
    std::ifstream golden(std::string(QV_API_SERVICE_DEFINITIONS) + "/zelqor_mktdata.xml",
                         std::ios::binary);
    std::ostringstream goldenText;
    goldenText << golden.rdbuf();
    EXPECT_EQ(goldenText.str(), document);

    md::Request unknown;
    unknown.makeResolveRequest().name() = "//zelqor/nothing";
    const std::size_t before = replies().size();
    send(unknown, 7);
    ASSERT_TRUE(sessiontest::eventually([&] { return replies().size() == before + 1; }));
    ASSERT_EQ(0, decode(replies().back(), &prolog, &response));
    EXPECT_EQ(7u, contextOf(prolog));
    EXPECT_TRUE(response.isErrorResponseValue());

    EXPECT_EQ(0, connection.d_pool.closeHandle(connection.d_handle));
    ASSERT_TRUE(connection.waitForFarewell());
    EXPECT_EQ(0, exitStatus(&sim));
}

}  // namespace
