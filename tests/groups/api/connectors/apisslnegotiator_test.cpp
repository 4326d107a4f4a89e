/*
 * Drives the client side of a TLS step that starts in plain text, from message parsing up to a
 * finished session. The first part feeds hand-built byte strings to the message reader and
 * compares what it recognizes, consumes and asks for next. The second part runs a real negotiator
 * on a loopback connection: a plan is turned into a Python script that plays the server, a harness
 * wires up the factories and the connection, and the result comes back through a callback on
 * shared recorders. The last part puts a TLS channel over a finished handshake and checks how it
 * delivers data and gives up its socket. Both harnesses let the event manager work off deferred
 * jobs before their factories are destroyed.
 */
#include "groups/api/connectors/apisslnegotiator.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/socket/datamsg.h"
#include "groups/api/connectors/channel.h"
#include "groups/api/connectors/sslchannel.h"
#include "groups/api/connectors/sslstreamsocketfactory.h"
#include "groups/api/wire/sessioninfo.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "tests/groups/api/connectors/channeltestutil.h"
#include "tests/groups/api/connectors/tlstestutil.h"

namespace qvlink::api::apiSslNegotiatorTest {
namespace {

using channel_test::PythonPeer;
using channel_test::Recorder;
using channel_test::RunningEventManager;

// A 24-byte prolog message of the TLS step with `payload` (padded).
std::string stepMessage(int type, const std::string& payload = std::string())
{
    // The outer modulo turns a remainder of 0 into no padding rather than 4 bytes. A 20-byte
    // payload gets 0 and gives length 24 + 20 = 44; a 1-byte payload would get 3 and give 28. The
    // padding is at most 3, so it fits the top two bits of byte 10.
    const std::size_t padding = (4 - payload.size() % 4) % 4;
    const std::size_t length = 24 + payload.size() + padding;
    std::string bytes(24, '\0');
    bytes[0] = 1;
    bytes[1] = 6;
    bytes[2] = static_cast<char>(type >> 8);
    bytes[3] = static_cast<char>(type & 0xFF);
    bytes[4] = static_cast<char>(length >> 24);
    bytes[5] = static_cast<char>(length >> 16);
    bytes[6] = static_cast<char>(length >> 8);
    bytes[7] = static_cast<char>(length);
    // Bytes 8 and 9 hold the payload offset in 4-byte words, so 6 means the payload starts at byte
    // 24, right behind the header. The far-offset case below overwrites these two bytes.
    bytes[9] = 6;
    bytes[10] = static_cast<char>((padding << 6) | 1);
    bytes[11] = 5;
    bytes[15] = 9;
    return bytes + payload + std::string(padding, '\0');
}

std::string word(std::uint32_t value)
{
    // The braces choose the constructor that takes a list of characters, so zero bytes are kept:
    // word(0) is four NUL bytes, not an empty string. The most significant byte comes first.
    return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                       static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string authPayload(std::uint32_t status, std::uint32_t serial, std::uint32_t clientId)
{
    // Five words, 20 bytes: the status lies at offset 4, the serial number at 12 and the client id
    // at 16. A payload cut to 12 bytes therefore still holds the status but neither of the other
    // two.
    return word(0) + word(status) + word(0) + word(serial) + word(clientId);
}

foundation::DataMsg dataOf(foundation::PooledBufferChainFactory* chains, const std::string& bytes)
{
    std::shared_ptr<foundation::PooledBufferChain> chain =
        chains->allocate(static_cast<int>(bytes.size()));
    chain->replace(0, bytes.data(), static_cast<int>(bytes.size()));
    return foundation::DataMsg(chain, 0);
}

// The reading of the server's messages, state by state.
TEST(SslStepReading, MessagesByState)
{
    foundation::PooledBufferChainFactory chains(16);
    using R = SslStepReading;
    using S = SslNegotiationState;
    const std::string alive = stepMessage(984);
    const std::string start = stepMessage(1200);
    const std::string stop = stepMessage(1202);
    const std::string other = stepMessage(1281);
    const std::string passed = stepMessage(1201, authPayload(0, 0x12345678, 0xEFCDAB89));
    const std::string failed = stepMessage(1201, authPayload(3, 1, 2));
    const std::string shortAuth = stepMessage(1201, std::string(12, '\0'));
    // A legacy V0 message: type in bytes 0-3, payload from byte 24.
    std::string legacyAuth(24, '\0');
    // Replaces 8 bytes with 8, so the header stays 24 bytes long, and the length 44 covers it plus
    // the 20-byte payload added next. The first byte is 0 here, where the messages of stepMessage
    // start with 1.
    legacyAuth.replace(0, 8, word(1201) + word(44));
    legacyAuth += authPayload(0, 7, 9);
    // Payload offset 1012: the 20 bytes would end beyond byte 1024.
    std::string farAuth = stepMessage(1201, std::string(1100, '\0'));
    // 253 words are 1012 bytes, and 1012 + 20 = 1032 lies past 1024. The message itself is long
    // enough, 24 + 1100 = 1124 bytes, so the position of the payload is what makes this case fail,
    // not a lack of data.
    farAuth[8] = 0x00;
    farAuth[9] = static_cast<char>(253);  // 253 words

    // One call of the reader: the state and bytes that go in, and the kind, consumed count and
    // needed count expected back. The needed count is a total from the start of the next unread
    // message, not the missing rest: with 30 of 44 bytes present it is 44, not 14.
    struct Row {
        const char* d_name;
        int d_state;
        std::string d_bytes;
        R::Kind d_kind;
        int d_consumed;
        int d_needed;
    };
    // Where two messages are joined, the consumed count covers the first one alone, so the second
    // stays for the next reading. After a full message, 24 asks for the next header and 0 ends the
    // reading in this phase. A short authorization is still consumed whole: 24 + 12 = 36 bytes.
    const Row rows[] = {
        {"partial header", S::SSL_WAIT_START_TLS, alive.substr(0, 10), R::NEED_MORE, 0, 24},
        {"partial payload", S::SSL_WAIT_SSL_AUTH, passed.substr(0, 30), R::NEED_MORE, 0, 44},
        {"ALIVE before TLS", S::SSL_WAIT_START_TLS, alive + start, R::ALIVE_WITHOUT_TLS, 24, 0},
        {"START_TLS", S::SSL_WAIT_START_TLS, start, R::START_TLS, 24, 0},
        {"other before TLS", S::SSL_WAIT_START_TLS, other, R::SKIPPED, 24, 24},
        {"passed", S::SSL_WAIT_SSL_AUTH, passed + alive, R::AUTH_STATUS, 44, 24},
        {"failed", S::SSL_WAIT_SSL_AUTH, failed, R::AUTH_STATUS, 44, 0},
        {"legacy passed", S::SSL_WAIT_SSL_AUTH, legacyAuth, R::AUTH_STATUS, 44, 24},
        {"short", S::SSL_WAIT_SSL_AUTH, shortAuth, R::AUTH_SHORT, 36, 0},
        {"beyond 1024", S::SSL_WAIT_SSL_AUTH, farAuth, R::AUTH_SHORT, 1124, 0},
        {"other before auth", S::SSL_WAIT_SSL_AUTH, alive, R::SKIPPED, 24, 24},
        {"mode ALIVE", S::SSL_WAIT_SSL_MODE, alive, R::MODE_ALIVE, 24, 0},
        {"mode STOP_TLS", S::SSL_WAIT_SSL_MODE, stop + other, R::MODE_STOP_TLS, 24, 0},
        {"unexpected mode", S::SSL_WAIT_SSL_MODE, start, R::UNEXPECTED_MODE, 24, 24},
        {"wrong state", S::SSL_WAIT_SSL_HANDSHAKE, alive, R::WRONG_STATE, 24, 24},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_name);
        const R reading = R::read(row.d_state, dataOf(&chains, row.d_bytes));
        EXPECT_EQ(row.d_kind, reading.d_kind);
        EXPECT_EQ(row.d_consumed, reading.d_numConsumed);
        EXPECT_EQ(row.d_needed, reading.d_numNeeded);
    }
    const R reading = R::read(S::SSL_WAIT_SSL_AUTH, dataOf(&chains, passed));
    EXPECT_EQ(0u, reading.d_status);
    EXPECT_EQ(0x12345678u, reading.d_serialNumber);
    EXPECT_EQ(0xEFCDAB89u, reading.d_clientId);
    EXPECT_EQ(9u, R::read(S::SSL_WAIT_SSL_AUTH, dataOf(&chains, legacyAuth)).d_clientId);

    // A length field of 0 still moves the reading on.
    std::string zero = alive;
    // The length 24 fits into byte 7 alone, so clearing that byte makes the whole field 0. The
    // reader is then expected to consume 8 bytes, which is as far as the type and length fields
    // reach.
    zero[7] = 0;
    EXPECT_EQ(8, R::read(S::SSL_WAIT_START_TLS, dataOf(&chains, zero)).d_numConsumed);
}

// --- the negotiator against a Python TLS peer on loopback -----------------

// What the peer does; written into its script.
struct PeerPlan {
    int d_first = 1200;        // the first message's type; 0 sends nothing
    std::string d_handshake = "normal";  // normal, garbage, late (after 6.5 s)
    // The status put into the second word of the authorization payload; 0 means passed.
    int d_status = 0;
    // The authorization payload is cut to this many bytes. At 12 the message is 36 bytes long and
    // ends before the serial number.
    int d_authBytes = 20;
    int d_mode = 984;          // 984 ALIVE or 1202 STOP_TLS
    // When true, the authorization and the mode message go out in one send, so the client gets
    // both from one TLS record; otherwise they are sent 50 ms apart.
    bool d_oneRecord = false;
    std::string d_plainAfter;  // raw bytes behind the mode message
    std::string d_maxVersion;  // "", "1.2"
    bool d_requireClientCertificate = false;  // from a CA the client's is not of
};

// Builds the server's script by pasting the plan's values into Python source, so the text fields
// must not contain quotes. The names it uses without defining them, such as listener and certs,
// have to be supplied by the code that runs the script. Raw bytes are passed as hex digits to
// survive as source text.
std::string peerScript(const PeerPlan& plan)
{
    const std::string hex = testing_support::hexFromBytes(plan.d_plainAfter);
    // The msg function packs 20 bytes and adds 4 zero bytes, which gives the same 24-byte header
    // as stepMessage. Two calls go around TLS on purpose: os.write on the descriptor sends the
    // bytes after the mode message in plain, and until_closed reads the descriptor directly, so it
    // prints what the client really put on the wire. With ALIVE the peer first echoes one chunk
    // reversed, which proves that TLS still works in both directions.
    return "def msg(t, payload=b''):\n"
           "    pad = (4 - len(payload) % 4) % 4\n"
           "    return struct.pack('>BBHIHBBIBBH', 1, 6, t, 24 + len(payload) + pad, 6,\n"
           "                       (pad << 6) | 1, 5, 9, 0, 0, 0) + bytes(4) + payload + bytes(pad)\n"
           "def until_closed(s):\n"
           "    s.setblocking(True)\n"
           "    got = b''\n"
           "    try:\n"
           "        while True:\n"
           "            chunk = os.read(s.fileno(), 65536)\n"
           "            if not chunk:\n"
           "                break\n"
           "            got += chunk\n"
           "    except OSError:\n"
           "        pass\n"
           "    print('after', got.hex(), flush=True)\n"
           "conn, _ = listener.accept()\n"
           "conn.settimeout(20)\n"
           "first = " + std::to_string(plan.d_first) + "\n"
           "if first == 0:\n"
           "    until_closed(conn); sys.exit(0)\n"
           "conn.sendall(msg(first))\n"
           "if first != 1200:\n"
           "    until_closed(conn); sys.exit(0)\n"
           "if '" + plan.d_handshake + "' == 'late':\n"
           "    time.sleep(6.5)\n"
           "if '" + plan.d_handshake + "' == 'garbage':\n"
           "    conn.sendall(b'HTTP/1.0 400 Bad Request\\r\\n\\r\\n'); until_closed(conn); sys.exit(0)\n"
           "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
           "ctx.load_cert_chain(certs + 'server.pem', certs + 'server.key')\n"
           "if '" + plan.d_maxVersion + "' == '1.2':\n"
           "    ctx.maximum_version = ssl.TLSVersion.TLSv1_2\n"
           "if " + (plan.d_requireClientCertificate ? "True" : "False") + ":\n"
           "    ctx.verify_mode = ssl.CERT_REQUIRED\n"
           "    ctx.load_verify_locations(certs + 'otherca.pem')\n"
           "try:\n"
           "    tls = ctx.wrap_socket(conn, server_side=True)\n"
           "except (ssl.SSLError, OSError) as e:\n"
           "    print('handshake failed', flush=True); sys.exit(0)\n"
           "payload = struct.pack('>IIIII', 0, " + std::to_string(plan.d_status) +
           ", 0, 0x12345678, 0xEFCDAB89)[:" + std::to_string(plan.d_authBytes) + "]\n"
           "auth = msg(1201, payload)\n"
           "mode = msg(" + std::to_string(plan.d_mode) + ")\n"
           "try:\n"
           "    if " + (plan.d_oneRecord ? "True" : "False") + ":\n"
           "        tls.sendall(auth + mode)\n"
           "    else:\n"
           "        tls.sendall(auth); time.sleep(0.05); tls.sendall(mode)\n"
           "    os.write(tls.fileno(), bytes.fromhex('" + hex + "'))\n"
           "    if " + std::to_string(plan.d_mode) + " == 984:\n"
           "        data = tls.recv(100)\n"
           "        tls.sendall(data[::-1])\n"
           "    until_closed(tls)\n"
           "except (ssl.SSLError, OSError):\n"
           "    print('after', flush=True)\n";
}

// What the callback saw. The socket pointer is for inspection and owns nothing; a socket that was
// handed over is kept alive in the harness's d_sockets.
struct Report {
    int d_result;
    foundation::StreamSocket* d_socket;
};

// One negotiator over a loopback connection to a peer, with the factories
// it needs on a running event manager.
class Harness {
  public:
    // Prepares everything but does not begin negotiating; that is left to start(). The result of
    // starting the TLS factory is stored instead of checked, because one test needs it to fail.
    // The peer must be running before the connection is made, since its port is known only then.
    explicit Harness(const PeerPlan& plan, int protocol = 1, bool clientCredentials = false,
                     const foundation::TimeInterval& handshakeTimeout =
                         foundation::TimeInterval(10, 0))
    : d_chains(256)
    , d_blobs(256)
    , d_channels(1 << 24, d_manager.get(), &d_chains, &d_blobs)
    , d_sslChannels(1 << 24, d_manager.get(), &d_chains, &d_blobs)
    {
        d_config.d_protocol = protocol;
        d_config.d_trustedCertificateFile = tls_test::certificate("ca.pem");
        d_config.d_trustedCertificateFormat = 0;
        if (clientCredentials) {
            d_config.setCertificateBundleFile(tls_test::certificate("client.p12"), "secret");
        }
        d_sslFactory = std::make_unique<SslStreamSocketFactory>(d_config, d_manager.get());
        d_startRc = d_sslFactory->start(clientCredentials);
        d_negotiators = std::make_unique<ApiSslNegotiatorFactory>(
            [this] { ++d_hookCalls; }, d_sslFactory.get(), &d_sslChannels, d_manager.get(),
            handshakeTimeout);
        d_peer = tls_test::pythonPeer(peerScript(plan));
        d_handle = tls_test::connectToLoopback(d_peer->port());
        d_sessionInfo.peerAddress() = foundation::IPv4Address("127.0.0.1", d_peer->port());
    }

    ~Harness()
    {
        // The negotiator goes first, while the factories it works with still exist. Clearing
        // d_reports gives up only the harness's reference; a callback that still holds its own
        // copy can go on using the recorder.
        d_negotiator.reset();
        d_reports = nullptr;
        // Let the dispatcher finish deferred destructions (a channel, then
        // the release of its socket) before the factories go: the report
        // may come before the negotiator dropped its channel.
        for (int i = 0; i < 5; ++i) {
            d_manager.run([] {});
        }
    }

    int start(const std::string& peerName = "localhost")
    {
        Channel* const channel = d_channels.allocate(d_handle);
        // Exact reading keeps the plain channel from taking more than the message it asked for.
        // Whatever follows START_TLS on this connection belongs to the TLS handshake and must
        // still be in the socket.
        channel->setExactReadMode(1);
        ChannelFactory* const channels = &d_channels;
        // The deleter returns the channel to the factory that allocated it. The cast back is valid
        // because the pointer wrapped here came from that factory as a Channel. It captures the
        // factory's address, so d_channels must outlive the managed channel.
        ManagedAsyncChannel managed(channel, [channels](AsyncChannel* c) {
            channels->deallocate(static_cast<Channel*>(c));
        });
        // The callback captures copies of these shared pointers and not the harness itself, so
        // both containers stay valid for as long as the callback exists.
        std::shared_ptr<Recorder<Report>> reports = d_reports;
        std::shared_ptr<std::vector<foundation::ManagedStreamSocket>> sockets = d_sockets;
        d_negotiators->allocate(
            &d_negotiator,
            [reports, sockets](int result, foundation::ManagedStreamSocket* socket) {
                // The pointer has to be read before the move below, which empties the managed
                // socket.
                const Report report{result, socket->get()};
                if (*socket) {
                    sockets->push_back(std::move(*socket));
                }
                // Added last on purpose: result() waits for this entry, so once it returns, the
                // socket is already in d_sockets and the test can look at it.
                reports->add(report);
            },
            d_handle, &managed, &d_sessionInfo, peerName);
        return d_negotiator->startSslNegotiation();
    }

    // The one report, or -100 when none came.
    int result()
    {
        // A report that does not come within the recorder's waiting time becomes -100, a value
        // none of the tests expects, so a hang shows up as a failed comparison.
        if (!d_reports->waitForCount(1)) {
            return -100;
        }
        return d_reports->values()[0].d_result;
    }

    // Declared first and therefore destroyed last: the factories below are built with a pointer to
    // it.
    RunningEventManager d_manager;
    foundation::PooledBufferChainFactory d_chains;
    foundation::PooledBlobBufferFactory d_blobs;
    ChannelFactory d_channels;
    SslChannelFactory d_sslChannels;
    SslStreamSocketFactoryConfig d_config;
    std::unique_ptr<SslStreamSocketFactory> d_sslFactory;
    int d_startRc = 0;
    // Atomic because the hook may run on another thread than the test that reads the count.
    std::atomic<int> d_hookCalls{0};
    std::unique_ptr<ApiSslNegotiatorFactory> d_negotiators;
    std::unique_ptr<PythonPeer> d_peer;
    int d_handle = -1;
    SessionInfo d_sessionInfo;
    ManagedSslNegotiator d_negotiator;
    std::shared_ptr<Recorder<Report>> d_reports = std::make_shared<Recorder<Report>>();
    // Declared last and therefore released first, so that the sockets kept here go before
    // d_sslFactory, which made the TLS ones.
    std::shared_ptr<std::vector<foundation::ManagedStreamSocket>> d_sockets =
        std::make_shared<std::vector<foundation::ManagedStreamSocket>>();
};

std::string cipherOf(const SessionInfo& info)
{
    return std::string(info.negotiatedCipher().data(), info.negotiatedCipher().size());
}

TEST(ApiSslNegotiator, AliveKeepsTls)
{
    ASSERT_FALSE(tls_test::certificateDirectory().empty());
    // In one record the 44-byte authorization and the 24-byte mode message arrive together, and
    // the second one may then have no socket event of its own. Both ways of sending must lead to
    // the same result.
    for (const bool oneRecord : {false, true}) {
        SCOPED_TRACE(oneRecord);
        PeerPlan plan;
        plan.d_oneRecord = oneRecord;
        Harness h(plan);
        ASSERT_EQ(0, h.d_startRc);
        ASSERT_EQ(0, h.start());
        // A second start is refused with -1 and must not disturb the negotiation under way, which
        // still has to report 0 below.
        EXPECT_EQ(-1, h.d_negotiator->startSslNegotiation());
        ASSERT_EQ(0, h.result());
        ASSERT_EQ(1u, h.d_sockets->size());
        foundation::StreamSocket* const socket = (*h.d_sockets)[0].get();
        ASSERT_NE(nullptr, dynamic_cast<SslStreamSocket*>(socket));
        EXPECT_EQ(2, h.d_sessionInfo.sslState());
        // The client id from the authorization payload ends up as the asid. Its top bit is set, so
        // a signed conversion on the way would be easier to notice.
        EXPECT_EQ(0xEFCDAB89u, h.d_sessionInfo.asid());
        EXPECT_EQ(0x12345678u, h.d_sessionInfo.serialNumber());
        const std::string cipher = cipherOf(h.d_sessionInfo);
        EXPECT_NE(std::string::npos, cipher.find("TLSv1.3")) << cipher;
        EXPECT_EQ(std::string::npos, cipher.find('\n'));
        EXPECT_EQ(SslNegotiationState::SSL_COMPLETED, static_cast<ApiSslNegotiator&>(
                                                          *h.d_negotiator).state());

        // The TLS socket carries the session: the peer answers reversed.
        ASSERT_EQ(5, socket->write("hello", 5));
        std::string answer;
        // A result of 0 or less counts as nothing there yet, and the answer may come in pieces.
        // With 400 rounds of 5 ms the loop gives up after about 2 seconds, and the comparison then
        // fails.
        for (int i = 0; i < 400 && answer.size() < 5; ++i) {
            char buffer[16];
            const int got = socket->read(buffer, sizeof buffer);
            if (got > 0) {
                answer.append(buffer, got);
            }
            else {
                ::usleep(5000);
            }
        }
        EXPECT_EQ("olleh", answer);
    }
}

TEST(ApiSslNegotiator, StopTlsGoesOnInPlain)
{
    PeerPlan plan;
    // The plain message is written right behind the TLS record. A client that read the raw socket
    // too far ahead would swallow it, and the last check of this test would fail.
    plan.d_mode = 1202;
    plan.d_oneRecord = true;
    plan.d_plainAfter = stepMessage(1281);
    Harness h(plan);
    ASSERT_EQ(0, h.start());
    ASSERT_EQ(0, h.result());
    ASSERT_EQ(1u, h.d_sockets->size());
    foundation::StreamSocket* const socket = (*h.d_sockets)[0].get();
    EXPECT_EQ(nullptr, dynamic_cast<SslStreamSocket*>(socket));
    // The same descriptor goes on in plain, without a new connection. The session state is 1 here,
    // against 2 when TLS is kept, and the cipher of the finished handshake stays recorded.
    EXPECT_EQ(h.d_handle, socket->handle());
    EXPECT_EQ(1, h.d_sessionInfo.sslState());
    EXPECT_FALSE(cipherOf(h.d_sessionInfo).empty());
    // The plain bytes behind the TLS record are intact in the socket.
    ASSERT_TRUE(channel_test::waitFor(h.d_handle, POLLIN));
    EXPECT_EQ(testing_support::hexFromBytes(plan.d_plainAfter),
              testing_support::hexFromBytes(channel_test::readBytes(h.d_handle, 24)));
}

TEST(ApiSslNegotiator, AliveInsteadOfStartTlsFailsAndSendsNothing)
{
    testing_support::runInChild([] {
        testing_support::LogCapture log;
        PeerPlan plan;
        plan.d_first = 984;
        auto h = std::make_unique<Harness>(plan);
        ASSERT_EQ(0, h->start());
        EXPECT_EQ(SslNegotiatorResult::FAILED, h->result());
        EXPECT_TRUE(h->d_sockets->empty());
        EXPECT_TRUE(log.observer().contains(
            "ApiSslNegotiator::readCallback|64|Server answered without starting TLS; the TLS "
            "options require it"));
        // The peer is taken out before the harness is destroyed, because its script prints its
        // line only after the connection has closed. Nothing behind "after " means that the client
        // sent no byte at all.
        std::unique_ptr<PythonPeer> peer = std::move(h->d_peer);
        h.reset();  // closes the connection
        EXPECT_EQ("after ", peer->readLine());
    });
}

TEST(ApiSslNegotiator, AuthorizationStatuses)
{
    testing_support::runInChild([] {
        testing_support::LogCapture log;
        // The last row sends status 0, which would mean passed, in a payload of 12 bytes: the
        // length alone must make it fail. Status 7 has no meaning of its own and falls back to
        // result 5, like the internal error. The hook is expected to run for status 3 and for no
        // other row.
        struct Row {
            int d_status;
            int d_authBytes;
            int d_result;
            const char* d_line;
        };
        const Row rows[] = {
            {1, 20, 5, "ApiSslNegotiator::processAuthorizationResponse|64|Internal Error during SSL Authorization!"},
            {2, 20, 1, "ApiSslNegotiator::processAuthorizationResponse|64|SSL Authorization timed out!"},
            {3, 20, 4, "ApiSslNegotiator::processAuthorizationResponse|64|SSL Authorization failed!"},
            {7, 20, 5, "ApiSslNegotiator::processAuthorizationResponse|64|Failed SSL Authorization, reason: 7"},
            {0, 12, 5, "ApiSslNegotiator::processAuthorizationResponse|96|SSL_AUTH response length invalid: 36"},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.d_line);
            PeerPlan plan;
            plan.d_status = row.d_status;
            plan.d_authBytes = row.d_authBytes;
            Harness h(plan);
            ASSERT_EQ(0, h.start());
            EXPECT_EQ(row.d_result, h.result());
            EXPECT_TRUE(h.d_sockets->empty());
            EXPECT_TRUE(log.observer().contains(row.d_line));
            EXPECT_EQ(row.d_status == 3 ? 1 : 0, h.d_hookCalls.load());
        }
    });
}

TEST(ApiSslNegotiator, HandshakeFailures)
{
    struct Row {
        const char* d_name;
        PeerPlan d_plan;
        std::string d_peerName;
        bool d_clientCredentials;
        int d_result;
    };
    PeerPlan garbage;
    garbage.d_handshake = "garbage";
    // Both refusing peers demand a certificate from a CA that did not issue the client's, so the
    // client does present one and is turned down. They differ in the highest TLS version: under
    // 1.2 the client's handshake waits for the server's final message and fails itself, with
    // result 3.
    PeerPlan refused12;
    refused12.d_requireClientCertificate = true;
    refused12.d_maxVersion = "1.2";
    PeerPlan refused13;
    refused13.d_requireClientCertificate = true;
    const Row rows[] = {
        {"garbage", garbage, "localhost", false, 3},
        {"another name", PeerPlan(), "elsewhere.example", false, 3},
        {"client certificate refused, TLS 1.2", refused12, "localhost", true, 3},
        // Under TLS 1.3 the refusal arrives after the client's handshake.
        {"client certificate refused, TLS 1.3", refused13, "localhost", true, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_name);
        Harness h(row.d_plan, 1, row.d_clientCredentials);
        ASSERT_EQ(0, h.d_startRc);
        ASSERT_EQ(0, h.start(row.d_peerName));
        EXPECT_EQ(row.d_result, h.result());
        EXPECT_TRUE(h.d_sockets->empty());
    }
}

// A server that answers the TLS handshake only after 6.5 seconds: with a
// configured time-out of 30 seconds the handshake waits for it and the
// session goes on in TLS (a fixed shorter time-out would have failed it).
TEST(ApiSslNegotiator, HandshakeWaitsForTheConfiguredTimeOut)
{
    PeerPlan plan;
    plan.d_handshake = "late";
    Harness h(plan, 1, false, foundation::TimeInterval(30, 0));
    ASSERT_EQ(0, h.d_startRc);
    ASSERT_EQ(0, h.start());
    // Waits 40 seconds, longer than the 30-second handshake time-out, so that an expired handshake
    // would arrive as a report rather than end the wait first.
    ASSERT_TRUE(h.d_reports->waitForCount(1, std::chrono::milliseconds(40000)));
    EXPECT_EQ(SslNegotiatorResult::SUCCESS, h.result());
    ASSERT_EQ(1u, h.d_sockets->size());
    EXPECT_NE(nullptr, dynamic_cast<SslStreamSocket*>((*h.d_sockets)[0].get()));
}

TEST(ApiSslNegotiator, CancelWhileWaitingReportsSix)
{
    PeerPlan plan;
    // The peer accepts and then stays silent, which keeps the negotiator waiting for its first
    // message. The short sleep checks that nothing is reported before the cancel.
    plan.d_first = 0;
    Harness h(plan);
    ASSERT_EQ(0, h.start());
    ::usleep(50000);
    EXPECT_EQ(0u, h.d_reports->size());
    h.d_negotiator->cancel();
    EXPECT_EQ(SslNegotiatorResult::READ_AFTER_CANCEL, h.result());
    EXPECT_EQ(SslNegotiationState::SSL_CANCELLED,
              static_cast<ApiSslNegotiator&>(*h.d_negotiator).state());
}

TEST(ApiSslNegotiator, NoTlsSocketReportsFailedAndClosesTheHandle)
{
    // Protocol 0 gives no context: no TLS socket can be made.
    Harness h(PeerPlan(), 0);
    // The failed factory start does not stop the harness, and the negotiation still begins with 0.
    // The failure appears only in the report, and the handle must be closed by then although no
    // socket took it over.
    EXPECT_EQ(-5, h.d_startRc);
    ASSERT_EQ(0, h.start());
    EXPECT_EQ(SslNegotiatorResult::FAILED, h.result());
    EXPECT_FALSE(channel_test::isOpen(h.d_handle));
}

// --- the TLS channel -------------------------------------------------------

// A TLS connection to a Python peer that sends `bytes` in one record once
// the handshake is done, as a channel over it.
class ChannelHarness {
  public:
    // Performs the handshake directly in the constructor. If wrapping or the handshake fails,
    // d_channel stays null, so a test must check it before use. The peer then waits in a read,
    // which keeps the connection open while the test runs.
    explicit ChannelHarness(const std::string& bytes)
    : d_chains(256)
    , d_blobs(256)
    , d_factory(1 << 24, d_manager.get(), &d_chains, &d_blobs)
    {
        d_config.d_trustedCertificateFile = tls_test::certificate("ca.pem");
        d_config.d_trustedCertificateFormat = 0;
        d_sslFactory = std::make_unique<SslStreamSocketFactory>(d_config, d_manager.get());
        d_startRc = d_sslFactory->start(false);
        d_peer = tls_test::pythonPeer(
            "conn, _ = listener.accept()\n"
            "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
            "ctx.load_cert_chain(certs + 'server.pem', certs + 'server.key')\n"
            "tls = ctx.wrap_socket(conn, server_side=True)\n"
            "tls.sendall(bytes.fromhex('" + testing_support::hexFromBytes(bytes) + "'))\n"
            "tls.settimeout(20)\n"
            "try:\n"
            "    tls.recv(1)\n"
            "except OSError:\n"
            "    pass\n");
        const int handle = tls_test::connectToLoopback(d_peer->port());
        d_socket = d_sslFactory->socketMaker()->wrapHandle(handle, 1, true, "x_tlsad", 128);
        if (d_socket && d_socket->handshake(foundation::TimeInterval(10.0)) == 0) {
            d_channel = d_factory.create(d_socket, d_sslFactory.get());
        }
    }

    ~ChannelHarness()
    {
        // Giving the channel back may leave deferred work on the event manager, so the empty jobs
        // after it must run before the members are destroyed.
        if (d_channel) {
            d_factory.deallocate(d_channel);
        }
        for (int i = 0; i < 5; ++i) {
            d_manager.run([] {});
        }
    }

    RunningEventManager d_manager;
    foundation::PooledBufferChainFactory d_chains;
    foundation::PooledBlobBufferFactory d_blobs;
    SslChannelFactory d_factory;
    SslStreamSocketFactoryConfig d_config;
    std::unique_ptr<SslStreamSocketFactory> d_sslFactory;
    int d_startRc = 0;
    std::unique_ptr<PythonPeer> d_peer;
    SslStreamSocket* d_socket = nullptr;
    SslChannel* d_channel = nullptr;
};

// Two messages in one TLS record: both are delivered after the one READ
// event that announced the record, in drain and in exact mode; an exact
// read never takes more than the head request still needs.
TEST(SslChannel, MessagesSharingARecordAreDelivered)
{
    const std::string first = stepMessage(1201, authPayload(0, 1, 2));
    const std::string second = stepMessage(984);
    for (const bool exact : {false, true}) {
        SCOPED_TRACE(exact);
        ChannelHarness h(first + second);
        ASSERT_NE(nullptr, h.d_channel);
        auto lengths = std::make_shared<Recorder<int>>();
        const int firstLength = static_cast<int>(first.size());
        h.d_channel->setExactReadMode(exact ? 1 : 0);
        // The first message is 44 bytes and the second 24. Drain mode hands over all 68 at once;
        // the callback consumes 44 and asks for 24 more, which are already there, so it must be
        // called again without a new event. The length is recorded before the size is tested, so a
        // size of 1 marks the first call. An error is recorded too, as its negated status.
        ASSERT_EQ(0, h.d_channel->read(firstLength, [lengths, firstLength](
                                                        int status, int* consumed, int* needed,
                                                        const foundation::DataMsg& data) {
            if (status != 0) {
                lengths->add(-status);
                return;
            }
            lengths->add(data.length());
            if (lengths->size() == 1) {
                *consumed = firstLength;
                *needed = 24;
            }
            else {
                *consumed = 24;
                *needed = 0;
            }
        }));
        ASSERT_TRUE(lengths->waitForCount(2));
        const std::vector<int> seen = lengths->values();
        if (exact) {
            // Never past the need: 44, then the 24 that were asked for.
            EXPECT_EQ((std::vector<int>{44, 24}), seen);
        }
        else {
            EXPECT_EQ(68, seen[0]);
        }
        // All 68 bytes were counted and none is left decrypted but undelivered in the socket,
        // which could otherwise wait for an event that does not come.
        EXPECT_EQ(68, h.d_channel->numBytesRead());
        EXPECT_EQ(0, h.d_socket->pendingBytes());
    }
}

TEST(SslChannel, ReleaseSocketLeavesTheHandleOpen)
{
    ChannelHarness h("x");
    ASSERT_NE(nullptr, h.d_channel);
    // Releasing hands the socket to the caller: a second release gives null, closing has no effect
    // and a read is refused with -2. The empty job gives a deferred close the chance to happen
    // before the handle is checked. The test then has to dispose of the socket through its
    // factory, as the channel no longer does.
    SslStreamSocket* const socket = h.d_channel->releaseSocket();
    EXPECT_EQ(h.d_socket, socket);
    EXPECT_EQ(nullptr, h.d_channel->releaseSocket());
    h.d_channel->close();  // does nothing more
    EXPECT_EQ(-2, h.d_channel->read(1, [](int, int*, int*, const foundation::DataMsg&) {}));
    h.d_manager.run([] {});
    EXPECT_TRUE(channel_test::isOpen(socket->handle()));
    h.d_sslFactory->disposeSocket(socket, true);
}

}  // namespace
}  // namespace qvlink::api::apiSslNegotiatorTest
