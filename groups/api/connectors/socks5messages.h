#ifndef GROUPS_API_CONNECTORS_SOCKS5MESSAGES_H
#define GROUPS_API_CONNECTORS_SOCKS5MESSAGES_H

// The SOCKS5 client's side of the wire (RFC 1928 CONNECT, RFC 1929
// username/password): the requests it sends, and the gathering of the
// proxy's replies.
//
// A reply may arrive in any number of TCP segments, so each reply is read
// until it is whole: its length follows from the bytes read so far, and no
// byte beyond the reply is ever read (after a granted CONNECT the
// destination's own bytes follow on the same stream). Every length is
// checked against the reader's fixed buffer before a byte is stored.

#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/memory/allocator.h"

namespace qvlink::api {

struct Socks5Message {
    using Bytes = std::vector<std::uint8_t, foundation::StlAllocator<std::uint8_t>>;

    // The longest user name, password or destination name (one length
    // byte).
    static constexpr std::size_t k_MAX_NAME_LENGTH = 255;

    // The longest reply: a CONNECT reply with a 255-byte bound name
    // (4 + 1 + 255 + 2).
    static constexpr int k_MAX_REPLY_LENGTH = 262;

    // The method request: X'05' X'01' X'00' without authentication, else
    // X'05' X'02' X'00' X'02' (no authentication, username/password).
    static void methodRequest(Bytes* result, bool offerAuthentication);

    // The username/password request: X'01', length, user name, length,
    // password. False (nothing written) when either is longer than 255
    // bytes.
    static bool authenticationRequest(Bytes* result, std::string_view username,
                                      std::string_view password);

    // The CONNECT request to `port` of `host`: X'05' X'01' X'00', then X'01'
    // and the four address bytes when `host` is a dotted IPv4 address, else
    // X'03', the length and the name; then the port in two bytes,
    // big-endian (its low 16 bits). False (nothing written) for a name
    // longer than 255 bytes. `*isAddress` (optional) tells which form went.
    static bool connectRequest(Bytes* result, std::string_view host, int port,
                               bool* isAddress = nullptr);
};

// Gathers one reply. The kind fixes how long the reply is:
//   METHOD, AUTHENTICATION  2 bytes;
//   CONNECT                 the 4-byte header, then the bound address:
//                           type X'01' 6 more bytes, X'04' 18, X'03' one
//                           length byte and length + 2; a header whose
//                           version is not 5 or whose address type is none
//                           of these ends the reply (the reader of the
//                           reply refuses it);
//   CONNECT_HEADER_CHECK    as CONNECT, except that the version is not
//                           looked at, and a non-zero reply code or an
//                           unknown address type ends the reply after the
//                           header.
class Socks5ReplyReader {
  public:
    enum Kind { METHOD = 0, AUTHENTICATION = 1, CONNECT = 2, CONNECT_HEADER_CHECK = 3 };

    enum Progress {
        COMPLETE = 0,  // the reply is whole
        WAITING = 1,   // no more bytes are there yet
        FAILED = 2     // the read failed or the stream ended: lastReadResult()
    };

    explicit Socks5ReplyReader(Kind kind = METHOD) { reset(kind); }

    // Forgets the bytes read and expects a reply of `kind`.
    void reset(Kind kind)
    {
        d_kind = kind;
        d_size = 0;
        d_lastReadResult = 0;
    }

    // The length of the whole reply of `kind` as far as its first `size`
    // bytes tell (more bytes may make it longer); never more than
    // k_MAX_REPLY_LENGTH.
    static int expectedLength(Kind kind, const std::uint8_t* bytes, int size);

    // Reads with `read(char* buffer, int numBytes)` -> byte count or status
    // until the reply is whole. A read result of -4 (would block) or -6
    // (interrupted) means WAITING; 0 when bytes were asked for (the stream
    // ended) and any other negative result mean FAILED.
    template <class Read>
    Progress gather(Read&& read)
    {
        for (;;) {
            const int wanted = expectedLength(d_kind, d_bytes, d_size);
            if (d_size >= wanted) {
                return COMPLETE;
            }
            const int rc = read(reinterpret_cast<char*>(d_bytes) + d_size, wanted - d_size);
            d_lastReadResult = rc;
            if (rc > 0) {
                // A read never returns more than asked; a result that does is
                // a failure, not a reason to step outside the buffer.
                if (rc > wanted - d_size) {
                    return FAILED;
                }
                d_size += rc;
                continue;
            }
            return rc == k_WOULD_BLOCK || rc == k_INTERRUPTED ? WAITING : FAILED;
        }
    }

    Kind kind() const { return d_kind; }
    const std::uint8_t* bytes() const { return d_bytes; }
    int size() const { return d_size; }

    // The result of the last read (0 before any).
    int lastReadResult() const { return d_lastReadResult; }

  private:
    static constexpr int k_WOULD_BLOCK = -4;
    static constexpr int k_INTERRUPTED = -6;

    Kind d_kind;
    int d_size;
    int d_lastReadResult;
    std::uint8_t d_bytes[Socks5Message::k_MAX_REPLY_LENGTH];
};

}  // namespace qvlink::api

#endif
