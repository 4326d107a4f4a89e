// The TLS stream socket and its factory against independent TLS peers on
// loopback: `openssl s_server` (-rev echoes each line reversed), `openssl
// s_client`, and Python's ssl module for what the openssl tools cannot be
// told to do (close-notify, a cut stream, silence, garbage).

#include "groups/api/connectors/sslstreamsocketfactory.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "foundation/socket/socketimputil.h"
#include "groups/api/connectors/sslutil.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "tests/groups/api/connectors/channeltestutil.h"
#include "tests/groups/api/connectors/tlstestutil.h"

namespace sslstreamsocket_test {
namespace {

using qvlink::api::SslStreamSocket;
using qvlink::api::SslStreamSocketFactory;
using qvlink::api::SslStreamSocketFactoryConfig;
using channel_test::Recorder;
using channel_test::RunningEventManager;
using qvlink::foundation::TimeInterval;
using testing_support::LogCapture;
using testing_support::runInChild;
using tls_test::certificate;

// Asks for the descriptor's flags, which changes nothing and fails once the number is closed. The
// kernel hands a freed number out again, so a check that a handle was closed means something only
// before anything else opens a descriptor; the tests therefore check right after the call that
// should have closed it.
bool isOpenDescriptor(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

// A client configuration trusting `trustFile` (PEM).
SslStreamSocketFactoryConfig clientConfig(const std::string& trustFile,
                                          bool allowSelfSigned = false)
{
    SslStreamSocketFactoryConfig config;
    config.setTrustedCertificateFile(certificate(trustFile), nullptr);
    config.d_allowSelfSigned = allowSelfSigned;
    return config;
}

// Reads through `socket` (blocking) until a line feed or `limit` bytes.
std::string readLine(SslStreamSocket* socket, std::size_t limit = 256)
{
    // Gathers whole reads without cutting at the line feed, so bytes that follow it in the same
    // read stay in the result, and the last read can go past `limit`: with 255 bytes held and no
    // line feed, one more read may bring the total to 511. An end or an error just stops the loop,
    // and the caller's comparison then fails on the short text.
    std::string line;
    char buffer[256];
    while (line.find('\n') == std::string::npos && line.size() < limit) {
        const int got = socket->read(buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        line.append(buffer, static_cast<std::size_t>(got));
    }
    return line;
}

// The line of `openssl ciphers -v` for the cipher named `name`.
std::string cipherLineOf(const std::string& name)
{
    std::istringstream lines(tls_test::commandOutput("openssl ciphers -v ALL"));
    for (std::string line; std::getline(lines, line);) {
        // The space after the name keeps a name from matching a longer one that begins with it:
        // "AES128-SHA " does not match the line of AES128-SHA256. When no line matches, the empty
        // result makes the comparison in the test fail.
        if (line.rfind(name + " ", 0) == 0) {
            return line;
        }
    }
    return std::string();
}

// Lets the two cipher descriptions be compared: `std::getline` has already taken the line feed off
// the command's line, while the text from the socket may still end in one, and either may be
// padded with spaces.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// The start of a Python TLS server: accepts one connection and runs the
// server's handshake on it (`tls`).
#define SSLSTREAMSOCKET_TEST_TLS_ACCEPT \
    "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"                         \
    "ctx.load_cert_chain(certs + 'server.pem', certs + 'server.key')\n"       \
    "conn, _ = listener.accept()\n"                                          \
    "conn.settimeout(20)\n"                                                  \
    "tls = ctx.wrap_socket(conn, server_side=True)\n"

// One completion of `allocateAsync`.
struct Completion {
    // Holds the socket when the status is 0. In the failures tested here it is null, with -2 for a
    // failed handshake or a refused certificate and -7 for a time-out.
    SslStreamSocket* d_socket_p;
    int d_status;
};

TEST(SslStreamSocketTest, ConnectModeAgainstOpensslServer)
{
    ASSERT_FALSE(tls_test::certificateDirectory().empty());
    tls_test::OpensslServer server("-cert '" + certificate("server.pem") + "' -key '" +
                                   certificate("server.key") + "'");
    ASSERT_TRUE(server.ok());
    SslStreamSocketFactory factory(clientConfig("ca.pem"), nullptr);
    ASSERT_EQ(0, factory.start(false));

    const int fd = tls_test::connectToLoopback(server.port());
    ASSERT_GE(fd, 0);
    SslStreamSocket* socket =
        factory.socketMaker()->wrapHandle(fd, SslStreamSocket::CONNECT, false, "x_tlsad", 128);
    ASSERT_NE(nullptr, socket);
    socket->setPeerName("localhost");
    char description[256];
    // No cipher has been agreed before the handshake, so there is nothing to describe yet; the
    // same call returns 0 further down, once the handshake is done.
    EXPECT_EQ(-1, socket->cipherDescription(description, sizeof description));
    EXPECT_EQ(0, socket->handshake(TimeInterval(10, 0)));
    EXPECT_TRUE(socket->isHandshakeDone());

    // The server has sent no application data at this point, so a read of zero bytes has to return
    // at once instead of waiting for some.
    EXPECT_EQ(0, socket->read(description, 0));
    EXPECT_EQ(10, socket->write("hello tls\n", 10));
    EXPECT_EQ("slt olleh\n", readLine(socket));

    // Only the second piece carries the line feed, and the server answers by whole lines. The
    // answer "dcba" thus shows that both pieces arrived, in order and with nothing between them;
    // the result 5 is the sum of the lengths 2 and 3.
    const qvlink::foundation::ConstSocketBuffer parts[] = {{"ab", 2}, {"cd\n", 3}};
    EXPECT_EQ(5, socket->writev(parts, 2));
    EXPECT_EQ("dcba\n", readLine(socket));

    ASSERT_EQ(0, socket->cipherDescription(description, sizeof description));
    // The name comes from the library's own session object, so the expected text does not depend
    // on which cipher the two sides happened to agree on.
    const std::string name = SSL_CIPHER_get_name(SSL_get_current_cipher(socket->ssl()));
    EXPECT_EQ(trimmed(cipherLineOf(name)), trimmed(description));
    // A description does not fit into 16 bytes. That gives -2, distinct from the -1 for a
    // handshake that has not been done.
    EXPECT_EQ(-2, socket->cipherDescription(description, 16));
    factory.deallocate(socket);
    EXPECT_FALSE(isOpenDescriptor(fd));
}

TEST(SslStreamSocketTest, AcceptModeAgainstOpensslClient)
{
    ASSERT_FALSE(tls_test::certificateDirectory().empty());
    // The server side needs a certificate and its key, which is why the factory is started with
    // `true` below. The client presents no certificate, so the peer is not verified.
    SslStreamSocketFactoryConfig config;
    config.d_certificateFile = certificate("server.pem");
    config.d_privateKeyFile = certificate("server.key");
    config.d_verifyPeer = false;
    SslStreamSocketFactory factory(config, nullptr);
    ASSERT_EQ(0, factory.start(true));

    qvlink::foundation::SocketHandle handle;
    ASSERT_EQ(0, qvlink::foundation::SocketImpUtil::open(&handle, qvlink::foundation::SocketImpUtil::e_STREAM, 0));
    SslStreamSocket* listener =
        factory.socketMaker()->wrapHandle(handle, SslStreamSocket::ACCEPT, false, "x_tlsad", 128);
    ASSERT_NE(nullptr, listener);
    qvlink::foundation::IPv4Address any;
    any.setIpAddress("127.0.0.1");
    ASSERT_EQ(0, listener->bind(any));
    ASSERT_EQ(0, listener->listen(1));
    // No port was chosen for the bind, so the one actually in use has to be read back before the
    // client's command line can be built.
    qvlink::foundation::IPv4Address bound;
    ASSERT_EQ(0, listener->localAddress(&bound));

    // The client checks the server's certificate and name, sends a line and
    // prints the answer.
    channel_test::PythonPeer client(
        "import subprocess, sys\n"
        "print(0, flush=True)\n"
        "p = subprocess.Popen(['openssl', 's_client', '-connect', '127.0.0.1:" +
        std::to_string(bound.portNumber()) +
        "', '-quiet', '-verify_return_error', '-verify_hostname', 'localhost', "
        "'-CAfile', '" + certificate("ca.pem") +
        "'], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)\n"
        "p.stdin.write(b'ping\\n'); p.stdin.flush()\n"
        "print(p.stdout.readline().decode().strip(), flush=True)\n"
        "p.kill()\n");

    // The time given here is a point on the real-time clock, 20 seconds from now, whereas
    // `handshake` below is given a plain length of time. Passing a bare 20 here would name a
    // moment long past.
    ASSERT_EQ(0, listener->awaitAccept(TimeInterval(
                     qvlink::foundation::SystemTime::realtimeNow().seconds() + 20, 0)));
    qvlink::foundation::StreamSocket* accepted = nullptr;
    qvlink::foundation::IPv4Address peer;
    ASSERT_EQ(0, listener->accept(&accepted, &peer));
    // `accept` hands back the base type. The cast checks that a connection taken from a TLS
    // listener is itself a TLS socket, and the next check that it takes the server's side of the
    // handshake.
    auto* server = dynamic_cast<SslStreamSocket*>(accepted);
    ASSERT_NE(nullptr, server);
    EXPECT_EQ(SslStreamSocket::ACCEPT, server->mode());
    // Accepting covers only the TCP connection, so the handshake is run as a step of its own. The
    // client stops on a certificate or name it cannot verify, so the "ping" read next also shows
    // that it took the server's certificate as valid for "localhost".
    EXPECT_EQ(0, server->handshake(TimeInterval(10, 0)));
    EXPECT_EQ("ping\n", readLine(server));
    EXPECT_EQ(5, server->write("pong\n", 5));
    EXPECT_EQ("pong", client.readLine());
    factory.deallocate(server);
    factory.deallocate(listener);
}

// Python TLS servers that end the conversation in different ways after
// sending "bye".
const char* const k_CLOSE_NOTIFY_PEER =
    SSLSTREAMSOCKET_TEST_TLS_ACCEPT
    "tls.sendall(b'bye')\n"
    "try:\n"
    "    tls.unwrap()\n"
    "except Exception:\n"
    "    pass\n"
    "time.sleep(2)\n";

// Ends the connection below TLS. The shutdown acts on the connection itself and not on one
// descriptor, so doing it through a duplicate cuts the stream while the `tls` object sends no
// close-notify. That missing message is the one difference from the peer above.
const char* const k_CUT_PEER =
    SSLSTREAMSOCKET_TEST_TLS_ACCEPT
    "tls.sendall(b'bye')\n"
    "raw = socket.socket(fileno=os.dup(tls.fileno()))\n"
    "raw.shutdown(socket.SHUT_RDWR)\n"
    "time.sleep(2)\n";

TEST(SslStreamSocketDeathTest, EndsOfTheConversation)
{
    runInChild([] {
        ASSERT_FALSE(tls_test::certificateDirectory().empty());
        LogCapture log;
        SslStreamSocketFactory factory(clientConfig("ca.pem"), nullptr);
        ASSERT_EQ(0, factory.start(false));
        // `d_read` and `d_write` are the results expected once "bye" has been taken. Reading tells
        // the two ends apart, -1 after a close-notify and -2 after a cut, while writing gives -3
        // for both.
        const struct {
            const char* d_name;
            const char* d_script;
            int d_read;
            int d_write;
        } k_CASES[] = {
            {"close-notify", k_CLOSE_NOTIFY_PEER, -1, -3},
            {"cut", k_CUT_PEER, -2, -3},
        };
        for (const auto& c : k_CASES) {
            auto peer = tls_test::pythonPeer(c.d_script);
            ASSERT_GT(peer->port(), 0) << c.d_name;
            const int fd = tls_test::connectToLoopback(peer->port());
            SslStreamSocket* socket = factory.socketMaker()->wrapHandle(
                fd, SslStreamSocket::CONNECT, false, "x_tlsad", 128);
            ASSERT_EQ(0, socket->handshake(TimeInterval(10, 0))) << c.d_name;
            char buffer[16];
            int got = socket->read(buffer, sizeof buffer);
            // Three bytes are the peer's "bye" and say nothing about how the stream ended, so a
            // second read is needed to learn that. If the first read already reports the end, its
            // result is kept as it is.
            if (got == 3) {
                got = socket->read(buffer, sizeof buffer);
            }
            EXPECT_EQ(c.d_read, got) << c.d_name;
            // Writes fail once the peer has gone (a few may still be
            // buffered after a cut stream).
            int written = 0;
            // Stops at the first failure and leaves its code in `written`. With a pause of 20 ms
            // after each write that succeeds, the 50 tries give the connection about one second to
            // be seen as gone.
            for (int i = 0; i < 50 && written >= 0; ++i) {
                written = socket->write("data", 4);
                if (written >= 0) {
                    ::usleep(20000);
                }
            }
            EXPECT_EQ(c.d_write, written) << c.d_name;
            factory.socketMaker()->disposeSocket(socket, true);
        }
        // Neither end was reported: a close is no TLS failure.
        for (const std::string& line : log.observer().lines()) {
            // Looks through the log of both cases for the category that was given to `wrapHandle`,
            // so a record from either one fails the test.
            EXPECT_EQ(std::string::npos, line.find("x_tlsad|")) << line;
        }
    });
}

TEST(SslStreamSocketTest, BlockingWritesLoseNothing)
{
    ASSERT_FALSE(tls_test::certificateDirectory().empty());
    SslStreamSocketFactory factory(clientConfig("ca.pem"), nullptr);
    ASSERT_EQ(0, factory.start(false));
    // A slow reader: the socket's buffers fill, so writes go pending.
    auto peer = tls_test::pythonPeer(
        "import hashlib\n"
        SSLSTREAMSOCKET_TEST_TLS_ACCEPT
        "time.sleep(0.5)\n"
        "digest = hashlib.sha1()\n"
        "count = 0\n"
        "while True:\n"
        "    try:\n"
        "        chunk = tls.recv(65536)\n"
        "    except ssl.SSLError:\n"
        "        break\n"
        "    if not chunk:\n"
        "        break\n"
        "    count += len(chunk)\n"
        "    digest.update(chunk)\n"
        "print(count, digest.hexdigest(), flush=True)\n");
    const int fd = tls_test::connectToLoopback(peer->port());
    SslStreamSocket* socket =
        factory.socketMaker()->wrapHandle(fd, SslStreamSocket::CONNECT, false, "x_tlsad", 128);
    ASSERT_EQ(0, socket->handshake(TimeInterval(10, 0)));

    // 160 chunks of 16384 bytes make 2621440 bytes in all, sent while the peer sleeps for half a
    // second before its first read.
    const int k_CHUNK = 16384;
    const int k_CHUNKS = 160;
    std::string data(k_CHUNK, '\0');
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    EVP_DigestInit_ex(digest, EVP_sha1(), nullptr);
    for (int i = 0; i < k_CHUNKS; ++i) {
        for (int j = 0; j < k_CHUNK; ++j) {
            // Chunk 0 starts with the value 0, chunk 1 with 31, chunk 2 with 62. As 251 is prime
            // and there are fewer than 251 chunks, no two start with the same value, so a chunk
            // that is lost, repeated or out of place changes the digest.
            data[j] = static_cast<char>((i * 31 + j) % 251);
        }
        // A short write hands back the rest to the caller.
        for (int sent = 0; sent < k_CHUNK;) {
            // After a short count the loop goes on from the first byte not taken: if 10000 of the
            // 16384 bytes are accepted, the next call offers the remaining 6384. A result of 0 or
            // less fails the test, which also keeps the loop from spinning.
            const int n = socket->write(data.data() + sent, k_CHUNK - sent);
            ASSERT_GT(n, 0) << i;
            // Digests exactly the bytes the socket accepted, once each and in order, so the result
            // can be compared with what the peer computes over the bytes it received.
            EVP_DigestUpdate(digest, data.data() + sent, static_cast<std::size_t>(n));
            sent += n;
        }
    }
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest, bytes, &length);
    EVP_MD_CTX_free(digest);
    std::string expected;
    // Two lower-case digits for each byte, the form Python's `hexdigest` prints. The 20 bytes of
    // SHA-1 become 40 characters; the third place in `hex` is for the terminating zero.
    for (unsigned int i = 0; i < length; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        expected += hex;
    }
    // The shutdown sends what is still pending, then close-notify.
    EXPECT_EQ(0, socket->shutdown(qvlink::foundation::ShutdownType::SHUTDOWN_SEND));
    // The peer prints its count and digest only when its receiving loop ends, so this read has to
    // come after the shutdown; before it, the peer would still be waiting for more data. The line
    // expected is "2621440", a space and the digest.
    EXPECT_EQ(std::to_string(k_CHUNK * k_CHUNKS) + " " + expected, peer->readLine());
    factory.socketMaker()->disposeSocket(socket, true);
}

TEST(SslStreamSocketTest, WritesToAClosedConnectionFailWithoutSignal)
{
    ASSERT_FALSE(tls_test::certificateDirectory().empty());
    SslStreamSocketFactory factory(clientConfig("ca.pem"), nullptr);
    ASSERT_EQ(0, factory.start(false));
    auto peer = tls_test::pythonPeer(
        SSLSTREAMSOCKET_TEST_TLS_ACCEPT
        "tls.close()\n"
        "print('closed', flush=True)\n");
    const int fd = tls_test::connectToLoopback(peer->port());
    SslStreamSocket* socket =
        factory.socketMaker()->wrapHandle(fd, SslStreamSocket::CONNECT, false, "x_tlsad", 128);
    ASSERT_EQ(0, socket->handshake(TimeInterval(10, 0)));
    // The peer prints this after closing, so from here on the writes go to a connection whose
    // other end is gone and do not race with the close.
    ASSERT_EQ("closed", peer->readLine());
    // No read: the socket does not know yet. A SIGPIPE would end the test
    // program here.
    int written = 0;
    // The first writes can still succeed, because the local system accepts the bytes before it
    // learns that the other side refuses them. The 50 rounds of 10 ms allow half a second for that
    // news to arrive; the loop ends at the first failure.
    for (int i = 0; i < 50 && written >= 0; ++i) {
        written = socket->write("data", 4);
        ::usleep(10000);
    }
    EXPECT_EQ(-3, written);
    factory.socketMaker()->disposeSocket(socket, true);
}

TEST(SslStreamSocketDeathTest, SilentAndGarbagePeers)
{
    runInChild([] {
        ASSERT_FALSE(tls_test::certificateDirectory().empty());
        LogCapture log;
        SslStreamSocketFactory factory(clientConfig("ca.pem"), nullptr);
        ASSERT_EQ(0, factory.start(false));

        // This peer takes the connection and then sends nothing, so the handshake can neither
        // finish nor fail by itself.
        auto silent = tls_test::pythonPeer("conn, _ = listener.accept()\ntime.sleep(5)\n");
        int fd = tls_test::connectToLoopback(silent->port());
        SslStreamSocket* socket = factory.socketMaker()->wrapHandle(
            fd, SslStreamSocket::CONNECT, true, "x_tlsad", 128);
        // A single step does not wait for the peer: it returns -9, meaning that the handshake is
        // still under way. The timed call after it carries on with the same socket and gives -7
        // when its one second has passed.
        EXPECT_EQ(-9, socket->handshakeStep());
        EXPECT_EQ(-7, socket->handshake(TimeInterval(1, 0)));
        char byte;
        // The handshake was never completed, so no data can be read. That has its own result, -4,
        // and is not mistaken for an end of the stream.
        EXPECT_EQ(-4, socket->read(&byte, 1));
        factory.socketMaker()->disposeSocket(socket, true);

        // Plain HTTP text where a TLS record should be. The TLS library rejects it, so the
        // handshake fails at once with -2 although it had ten seconds.
        auto garbage = tls_test::pythonPeer(
            "conn, _ = listener.accept()\n"
            "conn.sendall(b'HTTP/1.1 400 Bad Request\\r\\n\\r\\n' * 4)\n"
            "time.sleep(5)\n");
        fd = tls_test::connectToLoopback(garbage->port());
        socket = factory.socketMaker()->wrapHandle(fd, SslStreamSocket::CONNECT, false,
                                                   "x_tlsad", 128);
        EXPECT_EQ(-2, socket->handshake(TimeInterval(10, 0)));
        factory.socketMaker()->disposeSocket(socket, true);

        // The category and severity searched for are the ones given to `wrapHandle`. Exactly one
        // record is expected although two handshakes failed: the garbage is an SSL error, the
        // time-out before it is not.
        const std::vector<std::string> records =
            log.observer().find("x_tlsad", 128, "SSL_ERROR_SSL (handshake) return=");
        ASSERT_EQ(1u, records.size());
        const std::string& record = records[0];
        // An errno of 0 shows that the failure came from the TLS library and not from a system
        // call. The text after "state=" is left out of the comparison.
        EXPECT_NE(std::string::npos, record.find(", errno=0, mode=connect, SSL handshake state="))
            << record;
        EXPECT_NE(std::string::npos, record.find(", peer=127.0.0.1:" +
                                                 std::to_string(garbage->port())))
            << record;
        EXPECT_NE(std::string::npos, record.find(", SSL error queue: [error:")) << record;
        EXPECT_NE(std::string::npos, record.find(", SSL stats connects: [attempts = "))
            << record;
    });
}

// The verification table: each row a server (certificate, key, extra
// arguments), the name the client expects and its trust.
TEST(SslStreamSocketFactoryDeathTest, PeerVerification)
{
    runInChild([] {
        ASSERT_FALSE(tls_test::certificateDirectory().empty());
        LogCapture log;
        RunningEventManager manager;
        ASSERT_TRUE(manager.ok());
        // The rows vary one thing at a time. Taken together, "self-signed allowed" and the row
        // after it show that the allowance covers the missing trust but not a wrong name. An empty
        // expected name turns the name check off.
        const struct {
            const char* d_label;
            const char* d_server;  // certificate and key file stem
            const char* d_extra;   // further s_server arguments
            const char* d_name;    // expected peer name
            const char* d_trust;
            bool d_allowSelfSigned;
            bool d_accepted;
            // Refused certificates are logged with 96. A self-signed one that is let through by
            // the allowance is still logged, but with 160. The TLS 1.1 row expects 0 although it
            // is refused, because that failure is not about a certificate.
            int d_verificationRecord;  // severity of "Certificate Verification failed.", or 0
        } k_CASES[] = {
            {"CA-signed, name", "server", "", "localhost", "ca.pem", false, true, 0},
            {"CA-signed, IP", "server", "", "127.0.0.1", "ca.pem", false, true, 0},
            {"no name check", "server", "", "", "ca.pem", false, true, 0},
            {"wrong name", "server", "", "wrong.example", "ca.pem", false, false, 96},
            {"IP not in certificate", "server", "", "127.0.0.2", "ca.pem", false, false, 96},
            {"self-signed untrusted", "selfsigned", "", "localhost", "ca.pem", false, false, 96},
            {"unknown CA", "unknownca", "", "localhost", "ca.pem", false, false, 96},
            {"self-signed trusted", "selfsigned", "", "localhost", "selfsigned.pem", false, true,
             0},
            {"self-signed allowed", "selfsigned", "", "localhost", "ca.pem", true, true, 160},
            {"self-signed allowed, wrong name", "selfsigned", "", "wrong.example", "ca.pem",
             true, false, 96},
            {"TLS 1.1 only", "server", "-tls1_1 -cipher DEFAULT@SECLEVEL=0", "localhost",
             "ca.pem", false, false, 0},
        };
        for (const auto& c : k_CASES) {
            // Drops what earlier rows logged; the check below counts exactly one record for each
            // row and would otherwise find theirs too.
            log.observer().take();
            tls_test::OpensslServer server(std::string("-cert '") +
                                           certificate(std::string(c.d_server) + ".pem") +
                                           "' -key '" +
                                           certificate(std::string(c.d_server) + ".key") +
                                           "' " + c.d_extra);
            ASSERT_TRUE(server.ok()) << c.d_label;
            SslStreamSocketFactory factory(clientConfig(c.d_trust, c.d_allowSelfSigned),
                                           manager.get());
            ASSERT_EQ(0, factory.start(false)) << c.d_label;
            const int fd = tls_test::connectToLoopback(server.port());
            ASSERT_GE(fd, 0) << c.d_label;
            Recorder<Completion> completions;
            ASSERT_EQ(0, factory.allocateAsync(
                             fd, SslStreamSocket::CONNECT,
                             [&completions](SslStreamSocket* s, int status) {
                                 // Runs later than the call that passes it and holds `completions`
                                 // by reference, so the recorder has to stay alive until the
                                 // completion has come. Waiting for it below ensures that before
                                 // the row ends.
                                 completions.add({s, status});
                             },
                             TimeInterval(10, 0), c.d_name))
                << c.d_label;
            ASSERT_TRUE(completions.waitForCount(1)) << c.d_label;
            ASSERT_TRUE(manager.drain());
            const Completion done = completions.values()[0];
            if (c.d_accepted) {
                EXPECT_EQ(0, done.d_status) << c.d_label;
                ASSERT_NE(nullptr, done.d_socket_p) << c.d_label;
                // `readLine` gives up at the first read that yields nothing, so the socket has to
                // be blocking before the exchange; otherwise a read made before the answer arrives
                // would end the line early.
                done.d_socket_p->setBlockingMode(qvlink::foundation::BlockingMode::BLOCKING);
                EXPECT_EQ(4, done.d_socket_p->write("abc\n", 4)) << c.d_label;
                EXPECT_EQ("cba\n", readLine(done.d_socket_p)) << c.d_label;
                factory.disposeSocket(done.d_socket_p, true);
            }
            else {
                EXPECT_EQ(-2, done.d_status) << c.d_label;
                EXPECT_EQ(nullptr, done.d_socket_p) << c.d_label;
                // A handshake that fails after `allocateAsync` has returned 0 leaves the handle
                // with the caller, so the test closes it itself. An accepted row has no such
                // close, since there the socket is disposed of.
                EXPECT_TRUE(isOpenDescriptor(fd)) << c.d_label;
                ::close(fd);
            }
            const std::vector<std::string> records =
                log.observer().find("SSL_ERROR", c.d_verificationRecord,
                                    "Certificate Verification failed.error code = ");
            if (c.d_verificationRecord != 0) {
                EXPECT_EQ(1u, records.size()) << c.d_label;
            }
            else {
                // Rows that expect no record search for the shorter text at severity 96, so a
                // refusal logged with different wording after it is caught as well. The list found
                // with severity 0 is not used for them.
                EXPECT_TRUE(
                    log.observer().find("SSL_ERROR", 96, "Certificate Verification").empty())
                    << c.d_label;
            }
            factory.stop();
        }
    });
}

TEST(SslStreamSocketFactoryTest, AsyncTimeoutAndRegistrationFailure)
{
    ASSERT_FALSE(tls_test::certificateDirectory().empty());
    RunningEventManager manager;
    ASSERT_TRUE(manager.ok());
    SslStreamSocketFactory factory(clientConfig("ca.pem"), manager.get());
    ASSERT_EQ(0, factory.start(false));

    // A silent server: one time-out, reported once; the handle stays open.
    auto silent = tls_test::pythonPeer("conn, _ = listener.accept()\ntime.sleep(10)\n");
    const int fd = tls_test::connectToLoopback(silent->port());
    ASSERT_GE(fd, 0);
    Recorder<Completion> completions;
    const auto record = [&completions](SslStreamSocket* s, int status) {
        completions.add({s, status});
    };
    // 300000000 nanoseconds are 0.3 seconds, well within the ten seconds for which the server
    // keeps silent.
    ASSERT_EQ(0, factory.allocateAsync(fd, SslStreamSocket::CONNECT, record,
                                       TimeInterval(0, 300000000), "localhost"));
    ASSERT_TRUE(completions.waitForCount(1));
    // The recorder's count includes the completion already seen, so waiting for 2 means watching
    // half a second for a second report, which must not come.
    EXPECT_FALSE(completions.waitForCount(2, std::chrono::milliseconds(500)));
    EXPECT_EQ(-7, completions.values()[0].d_status);
    EXPECT_EQ(nullptr, completions.values()[0].d_socket_p);
    EXPECT_TRUE(isOpenDescriptor(fd));
    // The time-out also has to take the handle's events out of the manager, as the handle stays
    // open and is used again below.
    EXPECT_EQ(0, manager.get()->numSocketEvents(fd));

    // A manager that takes no more sockets (stopped, so that registrations
    // are answered at once): -2, the handle closed, no completion.
    ASSERT_EQ(0, manager.get()->disable());
    // Keeps each pair alive, since destroying it could close a handle the manager still has
    // registered. The loop stops at the first refusal, so the last pair added is the one that
    // found no room.
    std::vector<std::unique_ptr<channel_test::SocketPair>> fillers;
    for (int i = 0; i < 300; ++i) {
        fillers.push_back(std::make_unique<channel_test::SocketPair>());
        if (manager.get()->registerSocketEvent(fillers.back()->local(),
                                               qvlink::foundation::SocketEventType::READ, [] {}) != 0) {
            break;
        }
    }
    // Fewer than 300 pairs proves that the manager refused one. Without that it would not be full,
    // and the next call would not test a failed registration.
    ASSERT_LT(fillers.size(), 300u);
    ASSERT_EQ(-2, factory.allocateAsync(fd, SslStreamSocket::CONNECT, record,
                                        TimeInterval(5, 0), "localhost"));
    // Here the factory has closed the handle, unlike after the time-out above, so a caller that
    // gets this -2 from the call itself must not close it again.
    EXPECT_FALSE(isOpenDescriptor(fd));
    // The five-second limit must leave no timer behind, or it could still fire for a handle that
    // is already closed.
    EXPECT_EQ(0, manager.get()->numTimers());
    manager.get()->deregisterAll();
    EXPECT_FALSE(completions.waitForCount(2, std::chrono::milliseconds(300)));
}

TEST(SslStreamSocketFactoryTest, StartSteps)
{
    ASSERT_FALSE(tls_test::certificateDirectory().empty());
    // Builds a configuration from a certificate bundle; most rows below start from the valid one
    // and change a single setting, so the result can be put down to that setting.
    const auto withBundle = [](const char* file, const char* password) {
        SslStreamSocketFactoryConfig config;
        config.setCertificateBundleFile(certificate(file), password);
        return config;
    };
    SslStreamSocketFactoryConfig noCredentials;
    SslStreamSocketFactoryConfig protocolZero = withBundle("client.p12", "secret");
    protocolZero.d_protocol = 0;
    SslStreamSocketFactoryConfig badCaFile = withBundle("client.p12", "secret");
    badCaFile.d_caCertFiles.push_back(certificate("absent.pem"));
    SslStreamSocketFactoryConfig badTrust = withBundle("client.p12", "secret");
    badTrust.setTrustedCertificateFile(certificate("absent.pem"), nullptr);
    SslStreamSocketFactoryConfig goodCaFile = withBundle("client.p12", "secret");
    goodCaFile.d_caCertFiles.push_back(certificate("ca.pem"));
    SslStreamSocketFactoryConfig keyPair;
    keyPair.d_certificateFile = certificate("client.pem");
    keyPair.d_privateKeyFile = certificate("client.key");
    // The certificate stays the client's while the key is the server's. Both files are valid by
    // themselves, so it is the pair that fails.
    SslStreamSocketFactoryConfig wrongKey = keyPair;
    wrongKey.d_privateKeyFile = certificate("server.key");
    SslStreamSocketFactoryConfig keyFormat5 = keyPair;
    keyFormat5.d_privateKeyFormat = 5;
    // Bytes win over the file (which does not exist).
    SslStreamSocketFactoryConfig bundleBytes = withBundle("absent.p12", "secret");
    const std::string bytes = testing_support::readWholeFile(certificate("client.p12"));
    bundleBytes.d_certificateBundle = bytes;

    // The result tells which step failed: -1 no credentials, -2 the certificate and key pair, -3 a
    // CA or trust file, -4 the bundle, -5 the protocol. The first two rows use the same empty
    // configuration and differ only in whether credentials are to be loaded, so 0 turns into -1.
    const struct {
        const char* d_label;
        SslStreamSocketFactoryConfig d_config;
        bool d_loadCredentials;
        int d_result;
    } k_CASES[] = {
        {"no credentials, not loaded", noCredentials, false, 0},
        {"no credentials", noCredentials, true, -1},
        {"protocol 0", protocolZero, true, -5},
        {"bundle", withBundle("client.p12", "secret"), true, 0},
        {"legacy bundle", withBundle("client-legacy.p12", "secret"), true, 0},
        {"wrong password", withBundle("client.p12", "wrong"), true, -4},
        {"bundle bytes", bundleBytes, true, 0},
        {"unreadable CA file", badCaFile, true, -3},
        {"CA file", goodCaFile, true, 0},
        {"missing trust file", badTrust, true, -3},
        {"certificate and key", keyPair, true, 0},
        {"key of another certificate", wrongKey, true, -2},
        {"key format 5", keyFormat5, true, -2},
    };
    for (const auto& c : k_CASES) {
        SslStreamSocketFactory factory(c.d_config, nullptr);
        EXPECT_EQ(c.d_result, factory.start(c.d_loadCredentials)) << c.d_label;
        // Stopping gives 0 in the rows where the start failed too, so a caller can stop the
        // factory without looking at how the start went.
        EXPECT_EQ(0, factory.stop()) << c.d_label;
    }
}

}  // namespace
}  // namespace sslstreamsocket_test

#undef SSLSTREAMSOCKET_TEST_TLS_ACCEPT
