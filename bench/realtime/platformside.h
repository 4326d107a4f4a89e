#ifndef BENCH_REALTIME_PLATFORMSIDE_H
#define BENCH_REALTIME_PLATFORMSIDE_H

// The platform's side of one client connection over loopback TCP, for the
// real-time benchmarks' feeder: listen on 127.0.0.1 (an ephemeral port),
// accept one client, run the server's side of the session negotiation as
// the platform simulator does (testing/platformsim/psim/server.py), then
// exchange framed messages.
//
// Negotiation, the server speaking first:
//   1. the greeting: the 88-byte legacy ALIVE (type 984, long form, bytes
//      24-27 = BB BB and the protocol version 1.6, service code 9, service
//      key "Hi from <address>:<port>"); the client then speaks the prolog
//      framing;
//   2. the client's CONNECTASK (type 951, prolog framing);
//   3. the CONNECTGRANT: version 1.6, service code 9, option 3 the version
//      text, payload the connect message (kind 16, the client's product
//      type echoed); no compression is granted;
//   4. the prolog ALIVE (type 984, service code 9, no payload), which says
//      that no TLS step follows.
//
// Every wait is bounded: each call takes a time-out in milliseconds and
// fails when it runs out. Sockets are blocking; reads and writes wait with
// `poll`. Nothing here logs; a failure prints one line to stderr.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "groups/api/wire/messageprolog.h"

namespace qvlink::realtimebench {

using Clock = std::chrono::steady_clock;

// Reads exactly `numBytes` bytes from socket `fd` into `buffer` before
// `deadline`; false when the peer closed, an error occurred or the time ran
// out.
bool readExact(int fd, void* buffer, std::size_t numBytes, Clock::time_point deadline);

// Whether socket `fd` has bytes to read (or was closed) right now.
bool isReadable(int fd);

// Writes all `numBytes` bytes at `data` to socket `fd` before `deadline`
// (MSG_NOSIGNAL); false when the peer is gone or the time ran out.
bool writeAll(int fd, const void* data, std::size_t numBytes, Clock::time_point deadline);

// Reads the next prolog-framed message from `fd` into `prolog` (its image)
// and `payload` (the payload bytes without padding). Legacy-framed packets
// (first byte 0, such as the client's 24-byte heartbeat) are read and
// skipped. False when the stream closes, the time runs out, or a packet's
// lengths do not hold together.
bool readMessage(int fd, api::MessageProlog* prolog, std::string* payload,
                 Clock::time_point deadline);

// Appends one framed message to `output`: the prolog's image (its payload
// length set to `numBytes` first), the payload and the zero padding that
// completes its last word.
void appendMessage(std::string* output, api::MessageProlog* prolog, const void* payload,
                   std::size_t numBytes);

// The prolog of an answer to `request`: version 1.6, `messageType`, the
// request's service code and context-id words, its GUID option (26) when it
// has one, and the BER payload encoding (2).
api::MessageProlog replyTo(const api::MessageProlog& request, std::uint16_t messageType);

// Connects to 127.0.0.1:`port`; the socket, or -1 when it fails.
int connectLoopback(int port);

// A millisecond time-out as a deadline from now.
inline Clock::time_point deadlineIn(int milliseconds)
{
    return Clock::now() + std::chrono::milliseconds(milliseconds);
}

class PlatformSide {
  public:
    // Listens on 127.0.0.1, port 0 (the system picks it); `port()` is 0
    // when listening failed.
    PlatformSide();
    ~PlatformSide();
    PlatformSide(const PlatformSide&) = delete;
    PlatformSide& operator=(const PlatformSide&) = delete;

    int port() const { return d_port; }

    // Accepts one client before `deadline`; true once connected.
    bool accept(Clock::time_point deadline);

    // Prints "port P" on stdout (the feeder's first line, which its scripts
    // and tests read), then accepts one client as `accept` does; false at
    // once when listening failed.
    bool announceAndAccept(Clock::time_point deadline);

    // The server's side of the negotiation (see above); true when the
    // client's CONNECTASK was read and the grant and ALIVE were sent.
    bool negotiate(Clock::time_point deadline);

    // The next message the client sent (see `readMessage`).
    bool receive(api::MessageProlog* prolog, std::string* payload, Clock::time_point deadline);

    // Sends one framed message with `numBytes` bytes of payload.
    bool send(api::MessageProlog* prolog, const void* payload, std::size_t numBytes,
              Clock::time_point deadline);

    // Sends bytes as they are (already framed).
    bool sendBytes(const void* data, std::size_t numBytes, Clock::time_point deadline);

    // The connected client's socket (-1 before `accept`).
    int clientSocket() const { return d_client; }

  private:
    int d_listener = -1;
    int d_client = -1;
    int d_port = 0;
};

}  // namespace qvlink::realtimebench

#endif
