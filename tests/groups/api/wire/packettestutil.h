#ifndef TESTS_GROUPS_API_WIRE_PACKETTESTUTIL_H
#define TESTS_GROUPS_API_WIRE_PACKETTESTUTIL_H

// What the packet and legacy-conversion tests share: packet bytes built by
// Python's struct module from the wire layouts (not by the code under
// test) and deliveries over pooled buffer chains of a chosen buffer size.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/socket/datamsg.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"

namespace packettest {

// Python helpers for the scripts:
//   hdr(...)            the 20-byte long prolog header
//   opt(t, words)       an option with 32-bit value words
//   word(w)             one big-endian word
//   packet(mtype, code, payload, ctx=0, options=b'', flags=0, enc=0)
//                       a long-form packet with one context-id word, the
//                       payload and its zero padding
//   short(mtype, payload, minor=6, major=1)
//                       a short-form packet
//   v0s(mtype, length, ctx, timeout, misc, code, b12, b15)
//                       a 24-byte V0 header (byte 14 = 1)
//   v0l(mtype, length, ctx, timeout, a, b, c, d, misc, cpu, code, key)
//                       an 88-byte V0 header (a and c as raw 4 bytes)
//   tails(entries, count=None, flags=0)
//                       a tail block from (type, data) pairs
//   sized(b)            b with bytes 4-7 set to its length
inline const char* pythonPrelude()
{
    return "import struct\n"
           "def hdr(major, minor, mtype, packet, prolog, count, padding, header, code,\n"
           "        enc=0, flags=0):\n"
           "    return struct.pack('>BBHIHBBIBBH', major, minor, mtype, packet, prolog,\n"
           "                       (padding << 6) | count, header, code, enc, 0, flags)\n"
           "def word(w):\n"
           "    return struct.pack('>I', w & 0xFFFFFFFF)\n"
           "def opt(t, words):\n"
           "    return struct.pack('>HH', t, len(words) + 1) + b''.join(word(w) for w in words)\n"
           "def packet(mtype, code, payload, ctx=0, options=b'', flags=0, enc=0):\n"
           "    words = 6 + len(options) // 4\n"
           "    pad = (4 - len(payload) % 4) % 4\n"
           "    return (hdr(1, 6, mtype, words * 4 + len(payload) + pad, words, 1, pad, 5, code,\n"
           "                enc, flags) + word(ctx) + options + payload + b'\\0' * pad)\n"
           "def short(mtype, payload, minor=6, major=1):\n"
           "    pad = (4 - len(payload) % 4) % 4\n"
           "    return (struct.pack('>BBHI', major, 0x80 | (pad << 5) | minor, mtype,\n"
           "                        8 + len(payload) + pad) + payload + b'\\0' * pad)\n"
           "def v0s(mtype, length, ctx=0, timeout=0, misc=0, code=0, b12=0, b15=0):\n"
           "    return struct.pack('>IIIBBBBII', mtype, length, ctx, b12, timeout, 1, b15,\n"
           "                       misc & 0xFFFFFFFF, code)\n"
           "def v0l(mtype, length, ctx=0, timeout=0, a=bytes(4), b=0, c=bytes(4), d=0, misc=0,\n"
           "        cpu=0, code=0, key=bytes(32)):\n"
           "    return struct.pack('>IIIBBBB4sI4s4sIII8sI32s', mtype, length, ctx, 0, timeout, 0,\n"
           "                       0, a, b, bytes(4), c, d, misc & 0xFFFFFFFF, cpu, bytes(8),\n"
           "                       code, key)\n"
           "def sized(b):\n"
           "    return b[:4] + struct.pack('>I', len(b)) + b[8:]\n"
           "def tails(entries, count=None, flags=0):\n"
           "    block = b''.join(struct.pack('>HH', t, len(d)) + d for t, d in entries)\n"
           "    n = len(entries) if count is None else count\n"
           "    return struct.pack('>II', 4 + len(block), n | flags) + block\n";
}

// The bytes of each Python expression, in order (one Python run).
inline std::vector<std::string> pythonBytes(const std::vector<std::string>& expressions)
{
    std::string script = pythonPrelude();
    for (const std::string& expression : expressions) {
        script += "print('x', (" + expression + ").hex())\n";
    }
    std::string output;
    EXPECT_TRUE(testing_support::runPython(script, &output)) << output;
    std::vector<std::string> result;
    for (const auto& line : testing_support::splitLines(output)) {
        result.push_back(line.size() == 2 ? testing_support::bytesFromHex(line[1]) : std::string());
    }
    EXPECT_EQ(expressions.size(), result.size()) << output;
    result.resize(expressions.size());
    return result;
}

inline std::string pythonBytes(const std::string& expression)
{
    return pythonBytes(std::vector<std::string>{expression})[0];
}

// Deliveries over chains of one buffer size; the factories outlive every
// chain and every blob that shares a chain's buffers.
class Deliveries {
  public:
    // A delivery whose chain holds `leading` filler bytes and then `bytes`.
    qvlink::foundation::DataMsg make(const std::string& bytes, int bufferSize, int leading = 0)
    {
        auto& factory = d_factories[bufferSize];
        if (!factory) {
            factory = std::make_unique<qvlink::foundation::PooledBufferChainFactory>(bufferSize);
        }
        const std::string all = std::string(static_cast<std::size_t>(leading), '\x5A') + bytes;
        std::shared_ptr<qvlink::foundation::PooledBufferChain> chain =
            factory->allocate(static_cast<int>(all.size()));
        chain->replace(0, all.data(), static_cast<int>(all.size()));
        return qvlink::foundation::DataMsg(chain, 1);
    }

    // An empty chain of the buffer size.
    std::shared_ptr<qvlink::foundation::PooledBufferChain> chain(int bufferSize)
    {
        auto& factory = d_factories[bufferSize];
        if (!factory) {
            factory = std::make_unique<qvlink::foundation::PooledBufferChainFactory>(bufferSize);
        }
        return factory->allocate(0);
    }

  private:
    std::map<int, std::unique_ptr<qvlink::foundation::PooledBufferChainFactory>> d_factories;
};

inline std::string blobBytes(const qvlink::foundation::Blob& blob)
{
    std::string bytes;
    int remaining = blob.dataLength();
    for (int i = 0; remaining > 0; ++i) {
        const int n = std::min(remaining, blob.buffer(i).size());
        bytes.append(blob.buffer(i).data(), static_cast<std::size_t>(n));
        remaining -= n;
    }
    return bytes;
}

inline std::string chainBytes(const qvlink::foundation::PooledBufferChain& chain, int offset = 0)
{
    std::string bytes(static_cast<std::size_t>(chain.length() - offset), '\0');
    if (!bytes.empty()) {
        chain.copyOut(&bytes[0], static_cast<int>(bytes.size()), offset);
    }
    return bytes;
}

}  // namespace packettest

#endif
