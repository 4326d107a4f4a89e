/*
 * Plays the server over a loopback socket: it listens, accepts one client, negotiates, then
 * exchanges framed messages. The member functions wrap the free functions, which work on a bare
 * descriptor and so also serve sockets from `connectLoopback`. Bytes come in through `readExact`
 * and `readMessage`, and go out through `appendMessage` and `writeAll`. One absolute deadline is
 * passed down through each call, so retries and partial transfers share a single time budget.
 * `accept` must succeed before `negotiate`, and `negotiate` before ordinary messages.
 */
#include "bench/realtime/platformside.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/system/byteorder.h"
#include "groups/api/wire/connectmsg.h"
#include "groups/api/wire/optiontype.h"
#include "groups/api/wire/wirenames.h"
#include "testing/loopback.h"

namespace qvlink::realtimebench {
namespace {

using foundation::loadBigEndian;
using foundation::storeBigEndian;

// The negotiation's service code and the protocol version this side speaks.
constexpr std::uint32_t k_NEGOTIATION_SERVICE_CODE = 9;
constexpr int k_PROTOCOL_MAJOR = 1;
constexpr int k_PROTOCOL_MINOR = 6;
// The version text the grant carries.
constexpr std::uint8_t k_SERVER_VERSION[4] = {1, 0, 0, 0};
// The payload encoding code of BER.
constexpr int k_BER_ENCODING = 2;
// Packets the negotiation reads must stay below this size.
constexpr std::uint32_t k_NEGOTIATION_PACKET_LIMIT = 65537;
// A session packet's announced length must stay below this size.
constexpr std::uint32_t k_SESSION_PACKET_LIMIT = 104857600;

// Waits until `fd` is ready for `events` or `deadline` passes.
bool waitFor(int fd, short events, Clock::time_point deadline)
{
    // The time left is worked out again on each pass, so a wait interrupted by a signal resumes
    // with what remains and does not start over.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - Clock::now()).count();
        if (left < 0) {
            return false;
        }
        pollfd entry{fd, events, 0};
        // `left` is cut to whole milliseconds, so the extra one keeps the last fraction from
        // becoming a zero time-out: with 0.4 ms to go, `left` is 0 and the poll waits up to 1 ms.
        // The wait may therefore overrun the deadline slightly.
        const int rc = ::poll(&entry, 1, static_cast<int>(left) + 1);
        // `revents` is not looked at: an error or hang-up also counts as ready, and the caller's
        // next `recv` or `send` reports it.
        if (rc > 0) {
            return true;
        }
        if (rc < 0 && errno != EINTR) {
            return false;
        }
    }
}

void fail(const char* what)
{
    std::fprintf(stderr, "platformside: %s\n", what);
}

// The legacy greeting of the server (the long 88-byte V0 header, see
// groups/api/wire/legacymessage.h): type ALIVE, length 88, the marker BB BB
// and the protocol version in bytes 24-27, service code 9 in bytes 52-55
// and the "Hi from" text in the 32-byte service key.
std::string legacyGreeting(int port)
{
    // Bytes not set below stay zero.
    unsigned char header[api::k_LEGACY_LONG_HEADER_NUM_BYTES] = {};
    storeBigEndian<std::uint32_t>(header, api::MessageType::ALIVE);
    storeBigEndian<std::uint32_t>(header + 4, api::k_LEGACY_LONG_HEADER_NUM_BYTES);
    header[24] = 0xBB;
    header[25] = 0xBB;
    header[26] = k_PROTOCOL_MAJOR;
    header[27] = k_PROTOCOL_MINOR;
    storeBigEndian<std::uint32_t>(header + 52, k_NEGOTIATION_SERVICE_CODE);
    char key[api::k_VERSION_TEXT_NUM_BYTES + 1] = {};
    std::snprintf(key, sizeof key, "Hi from 127.0.0.1:%d", port);
    std::memcpy(header + 56, key, api::k_VERSION_TEXT_NUM_BYTES);
    return std::string(reinterpret_cast<const char*>(header), sizeof header);
}

}  // namespace

// Receives first and polls only when nothing is there, so bytes already queued are taken even if
// the deadline has just passed. After false, part of the data may have been consumed, so the
// stream can no longer be trusted to stand at a packet boundary.
bool readExact(int fd, void* buffer, std::size_t numBytes, Clock::time_point deadline)
{
    char* next = static_cast<char*>(buffer);
    while (numBytes > 0) {
        // MSG_DONTWAIT makes this one call non-blocking on a blocking socket, which leaves
        // `waitFor` as the only place that waits and keeps the deadline in force.
        const ssize_t got = ::recv(fd, next, numBytes, MSG_DONTWAIT);
        if (got > 0) {
            next += got;
            numBytes -= static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0) {
            return false;  // the peer closed
        }
        if (errno == EINTR) {
            continue;
        }
        // A real error fails at once through the first test; only "would block" goes on to wait,
        // and a successful wait loops back to receive.
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(fd, POLLIN, deadline)) {
            return false;
        }
    }
    return true;
}

bool isReadable(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

bool writeAll(int fd, const void* data, std::size_t numBytes, Clock::time_point deadline)
{
    const char* next = static_cast<const char*>(data);
    while (numBytes > 0) {
        // With MSG_NOSIGNAL a closed peer shows up as an error return; without it, SIGPIPE would
        // by default end the process. A full socket buffer may take only part of the data, hence
        // the loop.
        const ssize_t sent = ::send(fd, next, numBytes, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            next += sent;
            numBytes -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            waitFor(fd, POLLOUT, deadline)) {
            continue;
        }
        return false;
    }
    return true;
}

bool readMessage(int fd, api::MessageProlog* prolog, std::string* payload,
                 Clock::time_point deadline)
{
    for (;;) {
        unsigned char header[api::MessageProlog::k_HEADER_NUM_BYTES];
        // Eight bytes are enough to tell the two framings apart and to get the packet's length,
        // which sits in bytes 4-7 in both. The rest is read once the framing is known.
        if (!readExact(fd, header, 8, deadline)) {
            return false;
        }
        const std::uint32_t packetNumBytes = loadBigEndian<std::uint32_t>(header + 4);
        // The lower bound keeps `packetNumBytes - 8` from wrapping: a length of 5 would otherwise
        // ask for about 4 GB. The upper bound limits what is allocated on the peer's word.
        if (packetNumBytes < 8 || packetNumBytes >= k_SESSION_PACKET_LIMIT) {
            fail("a packet length out of range");
            return false;
        }
        if ((header[0] & 0x7F) == 0) {
            // A legacy packet (the client's heartbeat): read and dropped.
            std::string rest(packetNumBytes - 8, '\0');
            if (!readExact(fd, rest.data(), rest.size(), deadline)) {
                return false;
            }
            // The deadline is unchanged, so a stream of heartbeats cannot prolong the wait for a
            // real message.
            continue;
        }
        if (header[1] & 0x80) {
            fail("a short prolog where the long form was expected");
            return false;
        }
        // The order matters: the size test comes first so that the later `packetNumBytes - sizeof
        // header` cannot wrap, and the header is validated only once all of it has been read.
        if (packetNumBytes < sizeof header ||
            !readExact(fd, header + 8, sizeof header - 8, deadline) ||
            api::MessageProlog::validateHeader(header) != 0) {
            fail("a prolog that does not hold together");
            return false;
        }
        // The header is put back in front of the rest because `load` takes the packet as one
        // contiguous block. It returns the prolog's length, which is where the payload starts.
        std::string packet(packetNumBytes, '\0');
        std::memcpy(packet.data(), header, sizeof header);
        if (!readExact(fd, packet.data() + sizeof header, packetNumBytes - sizeof header,
                       deadline)) {
            return false;
        }
        const int prologNumBytes = prolog->load(packet.data(), packet.size());
        if (prologNumBytes < 0) {
            fail("a prolog that does not load");
            return false;
        }
        payload->assign(packet, static_cast<std::size_t>(prologNumBytes),
                        prolog->payloadNumBytes());
        return true;
    }
}

void appendMessage(std::string* output, api::MessageProlog* prolog, const void* payload,
                   std::size_t numBytes)
{
    // This has to come before the rest, since both the written image and the padding depend on the
    // payload length.
    prolog->setPayloadNumBytes(static_cast<std::uint32_t>(numBytes));
    const std::size_t start = output->size();
    // The buffer grows first so the prolog can be written in place after what is already there.
    // Several messages can thus be gathered in one string and sent together. `data()` is taken
    // after the resize, which may move the storage.
    output->resize(start + static_cast<std::size_t>(prolog->numBytes()));
    prolog->write(output->data() + start);
    output->append(static_cast<const char*>(payload), numBytes);
    output->append(static_cast<std::size_t>(prolog->payloadPadding()), '\0');
}

api::MessageProlog replyTo(const api::MessageProlog& request, std::uint16_t messageType)
{
    api::MessageProlog reply(k_PROTOCOL_MAJOR, k_PROTOCOL_MINOR, messageType,
                             request.serviceCode());
    // The context words are copied unchanged so that the requester can match the answer to its
    // request.
    std::uint32_t context[api::MessageProlog::k_MAX_CONTEXT_ID_WORDS];
    const int numWords = request.contextIdNumWords();
    for (int i = 0; i < numWords; ++i) {
        context[i] = request.contextIdWord(i);
    }
    reply.setContextId(context, numWords);
    const api::OptionIterator guid = request.findOption(api::OptionType::PROTOCOL_OPTION_GUID);
    if (!(guid == request.endOptions())) {
        reply.addOption(api::OptionType::PROTOCOL_OPTION_GUID, guid.value(),
                        static_cast<std::uint16_t>(guid.numWords()));
    }
    reply.setPayloadEncoding(k_BER_ENCODING);
    return reply;
}

// The caller owns the returned descriptor and closes it.
int connectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    const sockaddr_in address = testing_support::loopback(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // TCP_NODELAY sends small messages at once; otherwise Nagle's algorithm could hold them back
    // and distort the timings.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// `d_port` is set last, so any failure on the way leaves it 0, which the other members test. A
// listener that was opened but could not be used is still closed by the destructor.
PlatformSide::PlatformSide()
{
    d_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (d_listener < 0) {
        return;
    }
    const int one = 1;
    ::setsockopt(d_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Binding to port 0 lets the system choose; `getsockname` then overwrites this address with
    // the real port, in network byte order.
    sockaddr_in address = testing_support::loopback(0);
    socklen_t length = sizeof address;
    if (::bind(d_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(d_listener, 4) != 0 ||
        ::getsockname(d_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fail("cannot listen on 127.0.0.1");
        return;
    }
    d_port = ntohs(address.sin_port);
}

PlatformSide::~PlatformSide()
{
    if (d_client >= 0) {
        ::close(d_client);
    }
    if (d_listener >= 0) {
        ::close(d_listener);
    }
}

// The poll on the listener gives the wait its bound, because `::accept` itself would block without
// limit. The object holds a single client socket, so call this once.
bool PlatformSide::accept(Clock::time_point deadline)
{
    if (d_port == 0 || !waitFor(d_listener, POLLIN, deadline)) {
        fail("no client connected in time");
        return false;
    }
    d_client = ::accept(d_listener, nullptr, nullptr);
    if (d_client < 0) {
        fail("accept failed");
        return false;
    }
    const int one = 1;
    ::setsockopt(d_client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

bool PlatformSide::announceAndAccept(Clock::time_point deadline)
{
    if (d_port == 0) {
        return false;
    }
    std::printf("port %d\n", d_port);
    // Output to a pipe is normally held in a buffer. Without the flush, a script could wait for
    // the port line while this side waits for the script's client.
    std::fflush(stdout);
    return accept(deadline);
}

// The steps run in strict order, and the first that fails ends the negotiation with the connection
// still open; the destructor closes it.
bool PlatformSide::negotiate(Clock::time_point deadline)
{
    const std::string greeting = legacyGreeting(d_port);
    if (!sendBytes(greeting.data(), greeting.size(), deadline)) {
        return false;
    }

    // The CONNECTASK, in the prolog framing.
    api::MessageProlog ask;
    std::string askPayload;
    if (!receive(&ask, &askPayload, deadline)) {
        return false;
    }
    // The tighter negotiation limit is tested after the packet was read, since `receive` itself
    // applies only the session limit.
    if (ask.messageType() != api::MessageType::CONNECTASK ||
        ask.packetNumBytes() >= k_NEGOTIATION_PACKET_LIMIT) {
        fail("the client's first message is not a CONNECTASK");
        return false;
    }
    api::ConnectMsg asked;
    if (asked.load(askPayload.data(), static_cast<int>(askPayload.size())) != 0) {
        fail("the CONNECTASK's connect message does not load");
        return false;
    }

    // The CONNECTGRANT: no compression, the server's version text and the
    // connect message answering the client's.
    api::MessageProlog grant(k_PROTOCOL_MAJOR, k_PROTOCOL_MINOR, api::MessageType::CONNECTGRANT,
                             k_NEGOTIATION_SERVICE_CODE);
    char versionText[api::k_VERSION_TEXT_NUM_BYTES];
    api::formatVersionText(versionText, k_SERVER_VERSION);
    // Option lengths count 4-byte words, so the 32-byte text is 8 words.
    grant.addOption(api::OptionType::PROTOCOL_OPTION_SERVICE_KEY, versionText,
                    api::k_VERSION_TEXT_NUM_BYTES / 4);
    api::ConnectMsg granted;
    granted.setProcessId(static_cast<std::uint32_t>(::getpid()));
    granted.setMessageKind(api::ConnectMsg::e_CONNECTGRANT);
    granted.setProductType(asked.productType());
    // The buffer is sized from the message itself, so the fields are set before `encodedLength` is
    // asked for.
    std::string grantPayload(static_cast<std::size_t>(granted.encodedLength()), '\0');
    granted.write(grantPayload.data(), static_cast<int>(grantPayload.size()));

    // Then the prolog ALIVE: no TLS step.
    api::MessageProlog alive(1, 0, api::MessageType::ALIVE, k_NEGOTIATION_SERVICE_CODE);
    std::string answer;
    // Both messages go into one buffer, the grant ahead of the ALIVE, and leave in a single call.
    appendMessage(&answer, &grant, grantPayload.data(), grantPayload.size());
    appendMessage(&answer, &alive, nullptr, 0);
    return sendBytes(answer.data(), answer.size(), deadline);
}

bool PlatformSide::receive(api::MessageProlog* prolog, std::string* payload,
                           Clock::time_point deadline)
{
    return readMessage(d_client, prolog, payload, deadline);
}

// The caller's prolog is changed: its payload length is set to `numBytes`. Prolog and payload are
// joined before sending so that, with TCP_NODELAY on, they do not go out as separate small writes.
bool PlatformSide::send(api::MessageProlog* prolog, const void* payload, std::size_t numBytes,
                        Clock::time_point deadline)
{
    std::string message;
    appendMessage(&message, prolog, payload, numBytes);
    return sendBytes(message.data(), message.size(), deadline);
}

// True means the socket took all the bytes, not that the client has read them.
bool PlatformSide::sendBytes(const void* data, std::size_t numBytes, Clock::time_point deadline)
{
    if (!writeAll(d_client, data, numBytes, deadline)) {
        fail("the client did not take the bytes");
        return false;
    }
    return true;
}

}  // namespace qvlink::realtimebench
