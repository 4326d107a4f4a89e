// Loopback throughput of a platform connection negotiated by the platform
// connector against the platform simulator, plain and through zlib; and of
// a TLS connection through the TLS stream socket beside a bare
// SSL_write/SSL_read loop over the same kind of connection, with the same
// cipher (TLS 1.3, TLS_AES_128_GCM_SHA256) and the same server.
//
// Each benchmark connects once (the simulator asked to grant zlib or not),
// then every iteration sends 1 MiB as 64 KiB session packets of text-like
// quotes followed by an ALIVE_REQUEST, and waits for the ALIVE_RESPONSE: the
// figure counts bytes the simulator has read (and inflated), not bytes
// parked in socket buffers.  The simulator, a Python program, is part of
// what is measured; compare the two runs with each other, not with a
// production server. Beside them, zlib's own deflate and inflate of the
// same packets in one thread give the floor for the zlib connection.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <zlib.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <csignal>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/socket/inetstreamsocket.h"
#include "foundation/socket/tcptimereventmanager.h"
#include "groups/api/connectors/apiconnector.h"
#include "groups/api/connectors/channel.h"
#include "groups/api/connectors/compressedstreamsocketfactory.h"
#include "groups/api/connectors/compressedstreamsockettransformer.h"
#include "groups/api/connectors/connectionsite.h"
#include "groups/api/connectors/sslstreamsocket.h"
#include "groups/api/connectors/sslstreamsocketfactory.h"
#include "groups/api/connectors/sslutil.h"
#include "groups/api/connectors/tcpconnector.h"
#include "testing/childprocess.h"
#include "testing/platformsim/platformsimprocess.h"

namespace qvlink::connectorsBench {

namespace {

constexpr std::size_t k_PACKET_BYTES = 64 * 1024;
constexpr int k_PACKETS_PER_ITERATION = 16;
constexpr auto k_PATIENCE = std::chrono::seconds(20);

void putWord(std::string* out, std::size_t at, std::uint32_t value)
{
    (*out)[at] = static_cast<char>(value >> 24);
    (*out)[at + 1] = static_cast<char>(value >> 16);
    (*out)[at + 2] = static_cast<char>(value >> 8);
    (*out)[at + 3] = static_cast<char>(value);
}

// A long prolog (version 1.6, one context-id word, no options) of
// `messageType` followed by `payload` (a whole number of words).
std::string packet(std::uint16_t messageType, const std::string& payload)
{
    std::string bytes(24, '\0');
    bytes[0] = 1;
    bytes[1] = 6;
    bytes[2] = static_cast<char>(messageType >> 8);
    bytes[3] = static_cast<char>(messageType);
    putWord(&bytes, 4, static_cast<std::uint32_t>(24 + payload.size()));
    bytes[9] = 6;     // prolog words
    bytes[10] = 1;    // one context-id word, no padding
    bytes[11] = 5;    // header words
    putWord(&bytes, 20, 42);
    return bytes + payload;
}

// Quote lines, the kind of text a market-data session carries.
std::string quotes(std::size_t size)
{
    std::string text;
    std::uint32_t seed = 12345;
    char line[64];
    while (text.size() < size) {
        seed = seed * 1103515245u + 12345u;
        const unsigned price = (seed >> 8) % 100000;
        const int n = std::snprintf(line, sizeof line, "SYM%04u BID %u.%02u ASK %u.%02u QTY %u\r\n",
                                    (seed >> 4) % 5000, price / 100, price % 100,
                                    price / 100, (price + 3) % 100, (seed >> 16) % 10000);
        text.append(line, static_cast<std::size_t>(n));
    }
    text.resize(size);
    return text;
}

bool sendAll(qvlink::foundation::StreamSocket* socket, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const int rc = socket->write(bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (rc <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(rc);
    }
    return true;
}

bool receiveExactly(qvlink::foundation::StreamSocket* socket, std::size_t count)
{
    char buffer[64];
    while (count > 0) {
        const int rc = socket->read(buffer, static_cast<int>(std::min(count, sizeof buffer)));
        if (rc <= 0) {
            return false;
        }
        count -= static_cast<std::size_t>(rc);
    }
    return true;
}

struct Outcome {
    int d_code;
    int d_compression;
    qvlink::foundation::ManagedStreamSocket d_socket;
};

void negotiatedThroughput(benchmark::State& state, bool zlib)
{
    // The simulator logs a line per packet: keep that off the terminal.
    std::unique_ptr<testing_support::CapturedOutput> quiet =
        std::make_unique<testing_support::CapturedOutput>(2);
    testing_support::PlatformSimProcess sim(
        {"--compression", zlib ? "zlib" : "none", "--lifetime", "600"});
    quiet->text();  // restores this process's standard error
    if (!sim.ok()) {
        state.SkipWithError(("simulator: " + sim.error()).c_str());
        return;
    }

    qvlink::foundation::TcpTimerEventManager manager;
    if (manager.enable() != 0) {
        state.SkipWithError("event manager");
        return;
    }
    qvlink::foundation::PooledBufferChainFactory chains(8);
    qvlink::foundation::PooledBlobBufferFactory blobs(16);
    qvlink::api::ChannelFactory channels(1 << 20, &manager, &chains, &blobs);
    qvlink::foundation::InetStreamSocketFactory plainSockets;
    qvlink::api::CompressedStreamSocketFactory compressedSockets(
        &plainSockets, qvlink::foundation::BlockingMode::NONBLOCKING, 1, -1);
    qvlink::api::CompressedStreamSocketTransformerFactory transformers(&compressedSockets, &manager);

    qvlink::api::ApiConnectorFactoryConfig config(nullptr);
    config.d_channelFactory_p = &channels;
    config.d_socketFactory_p = &plainSockets;
    config.d_transformerFactory_p = &transformers;
    config.d_compressionSchemeProvider = [](std::vector<std::int32_t>* schemes) {
        schemes->push_back(1);
    };
    config.d_timerEventManager_p = &manager;
    config.d_bufferChainFactory_p = &chains;
    config.d_clientType = 7;
    config.d_protocolVersion[0] = 1;
    config.d_protocolVersion[1] = 6;
    config.d_clientVersion[0] = 3;
    qvlink::api::ConnectionSite site;
    site.name() = "bench";
    site.host() = "127.0.0.1";
    site.port() = sim.port();

    auto promise = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> future = promise->get_future();
    qvlink::api::ManagedSocketConnector tcp(new qvlink::api::TcpConnector(0, 0, 5, &manager),
                                    [](qvlink::api::SocketConnector* c) { delete c; });
    std::shared_ptr<qvlink::api::ApiConnector> connector = qvlink::api::ApiConnector::create(
        site,
        [promise](int code, qvlink::foundation::ManagedStreamSocket* socket, const qvlink::api::SessionInfo& info,
                  qvlink::api::Connector*) {
            promise->set_value(Outcome{code, info.compressionUsed(), std::move(*socket)});
        },
        std::move(tcp), &config);
    Outcome outcome{-2, 0,
                    qvlink::foundation::ManagedStreamSocket(nullptr, qvlink::foundation::StreamSocketDeleter())};
    if (connector->connect() != 0 || future.wait_for(k_PATIENCE) != std::future_status::ready) {
        connector->cancel();
    }
    else {
        outcome = future.get();
    }
    if (outcome.d_code != 0 || !outcome.d_socket || outcome.d_compression != (zlib ? 1 : 0)) {
        state.SkipWithError("connection not negotiated as asked");
    }
    else {
        qvlink::foundation::StreamSocket* socket = outcome.d_socket.get();
        socket->setBlockingMode(qvlink::foundation::BlockingMode::BLOCKING);
        if (!zlib && !receiveExactly(socket, 24)) {  // the post-grant ALIVE
            state.SkipWithError("no ALIVE after the grant");
        }
        const std::string data = packet(1000, quotes(k_PACKET_BYTES - 24));
        const std::string request = packet(1280, std::string());
        for (auto _ : state) {
            bool ok = true;
            for (int i = 0; ok && i < k_PACKETS_PER_ITERATION; ++i) {
                ok = sendAll(socket, data);
            }
            ok = ok && sendAll(socket, request) && receiveExactly(socket, 24);
            if (!ok) {
                state.SkipWithError("the connection failed");
                break;
            }
        }
        state.SetBytesProcessed(state.iterations() * k_PACKETS_PER_ITERATION *
                                static_cast<std::int64_t>(k_PACKET_BYTES));
    }
    outcome.d_socket.reset();
    connector.reset();
    manager.disable();
}

void BM_NegotiatedConnectionPlain(benchmark::State& state) { negotiatedThroughput(state, false); }
void BM_NegotiatedConnectionZlib(benchmark::State& state) { negotiatedThroughput(state, true); }

BENCHMARK(BM_NegotiatedConnectionPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NegotiatedConnectionZlib)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference for the zlib connection: zlib's own deflate and inflate of
// the same packets in one thread, at the connection's level (zlib's
// default) with its flush policy (a sync flush after each packet written),
// over one pair of streams kept for the whole run as a connection keeps
// them. Each iteration compresses and inflates the same 1 MiB and ALIVE
// request as an iteration of the connection benchmarks.
void BM_ZlibDeflateInflateSameBytes(benchmark::State& state)
{
    z_stream deflater{};
    z_stream inflater{};
    if (deflateInit(&deflater, Z_DEFAULT_COMPRESSION) != Z_OK) {
        state.SkipWithError("deflateInit failed");
        return;
    }
    if (inflateInit(&inflater) != Z_OK) {
        deflateEnd(&deflater);
        state.SkipWithError("inflateInit failed");
        return;
    }
    const std::string data = packet(1000, quotes(k_PACKET_BYTES - 24));
    const std::string request = packet(1280, std::string());
    std::vector<unsigned char> compressed(deflateBound(&deflater, k_PACKET_BYTES) + 64);
    std::vector<unsigned char> inflated(k_PACKET_BYTES + 64);
    // One packet through both streams; false on any failure or a
    // different result.
    auto roundTrip = [&](const std::string& bytes) {
        deflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        deflater.avail_in = static_cast<uInt>(bytes.size());
        deflater.next_out = compressed.data();
        deflater.avail_out = static_cast<uInt>(compressed.size());
        if (deflate(&deflater, Z_SYNC_FLUSH) != Z_OK || deflater.avail_in != 0 ||
            deflater.avail_out == 0) {
            return false;
        }
        inflater.next_in = compressed.data();
        inflater.avail_in = static_cast<uInt>(compressed.size() - deflater.avail_out);
        inflater.next_out = inflated.data();
        inflater.avail_out = static_cast<uInt>(inflated.size());
        if (inflate(&inflater, Z_SYNC_FLUSH) != Z_OK || inflater.avail_in != 0) {
            return false;
        }
        return inflated.size() - inflater.avail_out == bytes.size();
    };
    for (auto _ : state) {
        bool ok = true;
        for (int i = 0; ok && i < k_PACKETS_PER_ITERATION; ++i) {
            ok = roundTrip(data);
        }
        if (!ok || !roundTrip(request)) {
            state.SkipWithError("a round trip failed");
            break;
        }
    }
    deflateEnd(&deflater);
    inflateEnd(&inflater);
    state.SetBytesProcessed(state.iterations() * k_PACKETS_PER_ITERATION *
                            static_cast<std::int64_t>(k_PACKET_BYTES));
}
BENCHMARK(BM_ZlibDeflateInflateSameBytes)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// TLS: the TLS stream socket against a bare SSL_write/SSL_read loop
// ---------------------------------------------------------------------------

constexpr int k_TLS_BYTES_PER_ITERATION = 1 << 20;
constexpr int k_TLS_WRITE_SIZE = 16 * 1024;
const char k_TLS_SUITE[] = "TLS_AES_128_GCM_SHA256";

// A server context with a fresh self-signed P-256 certificate, TLS 1.3 with
// one cipher suite.
SSL_CTX* tlsServerContext()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, certificate);
    SSL_CTX_use_PrivateKey(ctx, key);
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx, k_TLS_SUITE);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return ctx;
}

// The server end of one connection: reads every iteration's bytes and
// answers each with one byte, until the client closes.
void tlsSink(SSL_CTX* ctx, int fd)
{
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        std::vector<char> buffer(k_TLS_WRITE_SIZE);
        int received = 0;
        for (;;) {
            const int got = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
            if (got <= 0) {
                break;
            }
            received += got;
            if (received >= k_TLS_BYTES_PER_ITERATION) {
                received -= k_TLS_BYTES_PER_ITERATION;
                if (SSL_write(ssl, "k", 1) != 1) {
                    break;
                }
            }
        }
    }
    SSL_free(ssl);
    ::close(fd);
}

// Sends one iteration's bytes through `write` and waits for the answer
// through `read`.
template <class Write, class Read>
bool tlsIteration(const std::vector<char>& data, Write write, Read read)
{
    for (int sent = 0; sent < k_TLS_BYTES_PER_ITERATION;) {
        const int n = write(data.data(), k_TLS_WRITE_SIZE);
        if (n <= 0) {
            return false;
        }
        sent += n;
    }
    char answer;
    return read(&answer, 1) == 1;
}

void tlsThroughput(benchmark::State& state, bool throughSocket)
{
    // The bare server end writes through the library's own socket BIO,
    // which can raise SIGPIPE once the client has gone.
    ::signal(SIGPIPE, SIG_IGN);
    qvlink::api::SslUtil::initialize();
    SSL_CTX* serverCtx = tlsServerContext();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::thread server(tlsSink, serverCtx, fds[1]);
    std::vector<char> data(k_TLS_WRITE_SIZE);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>('a' + i % 26);
    }

    // The client context of the TLS socket factory (TLS 1.2 and 1.3, its
    // options and cipher list), for both loops; the server picks the suite.
    qvlink::api::SslSocketFactoryImpl maker(1);
    SSL_CTX* clientCtx = maker.context();
    bool ok = true;
    std::string cipher;
    if (throughSocket) {
        qvlink::api::SslStreamSocket socket(fds[0], qvlink::api::SslStreamSocket::CONNECT, clientCtx, false);
        ok = socket.handshake(qvlink::foundation::TimeInterval(10, 0)) == 0;
        cipher = ok ? SSL_CIPHER_get_name(SSL_get_current_cipher(socket.ssl())) : "";
        for (auto _ : state) {
            if (!ok || !tlsIteration(
                           data, [&](const char* p, int n) { return socket.write(p, n); },
                           [&](char* p, int n) { return socket.read(p, n); })) {
                ok = false;
                break;
            }
        }
        socket.shutdown(qvlink::foundation::ShutdownType::SHUTDOWN_BOTH);
    }
    else {
        SSL* ssl = SSL_new(clientCtx);
        SSL_set_fd(ssl, fds[0]);
        ok = SSL_connect(ssl) == 1;
        cipher = ok ? SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)) : "";
        for (auto _ : state) {
            if (!ok || !tlsIteration(
                           data, [&](const char* p, int n) { return SSL_write(ssl, p, n); },
                           [&](char* p, int n) { return SSL_read(ssl, p, n); })) {
                ok = false;
                break;
            }
        }
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    ::shutdown(fds[0], SHUT_RDWR);
    server.join();
    ::close(fds[0]);
    SSL_CTX_free(serverCtx);
    if (!ok || cipher != k_TLS_SUITE) {
        state.SkipWithError(("TLS exchange failed, cipher " + cipher).c_str());
        return;
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(k_TLS_BYTES_PER_ITERATION));
}

void BM_TlsThroughSslStreamSocket(benchmark::State& state) { tlsThroughput(state, true); }
void BM_TlsBareSslLoop(benchmark::State& state) { tlsThroughput(state, false); }

BENCHMARK(BM_TlsThroughSslStreamSocket)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TlsBareSslLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qvlink::connectorsBench
