/*
 * Gives tests a map from fixture name to raw message bytes. The caller's process id is put into a
 * Python script, the script prints one name and one hex string per message, and the lines are
 * turned back into bytes. Inside the script, small builders for words, texts and connect messages
 * feed the two header builders, whose results are printed by name. The script repeats the product
 * type, serial number, version and features as literals of its own, so a change to a constant here
 * must be made there as well.
 */
#ifndef TESTS_GROUPS_API_WIRE_NEGOTIATIONFIXTURES_H
#define TESTS_GROUPS_API_WIRE_NEGOTIATIONFIXTURES_H

// The bytes of the session negotiation's messages, built by Python's struct
// module from the message layouts (the legacy header, the message prolog,
// the connect message and the version text), never by the code under test:
// what a peer sends (ALIVEs, grants, malformed packets) and what this side
// must write for the settings below.

#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "testing/hexbytes.h"
#include "testing/judge.h"

namespace negotiation_testing {

// This side's settings in every test.
inline constexpr std::uint32_t k_PRODUCT_TYPE = 7;
// The script has its own copy in SERIAL, and the two must stay equal.
inline constexpr std::uint32_t k_SERIAL_NUMBER = 12345;
inline constexpr std::uint8_t k_APPLICATION_VERSION[4] = {3, 16, 0, 1};
// The text is 48 bytes long with its line ends, so a connect message that carries it has 24 + 4 +
// 48 = 76 bytes and needs no padding.
inline constexpr char k_FEATURES[] = "HOSTIPPORT: 127.0.0.1:40001\r\nHOSTNAME: client1\r\n";

// The text is not runnable as it stands, because @PID@ must first be replaced by a number. The
// malformed packets come from builder arguments that override a computed field: alive_len50, for
// instance, is a full 88-byte header whose length word says 50.
inline const char* fixtureScript()
{
    // A raw literal, so that escapes such as \r\n and \xbb reach Python unchanged. As an example
    // of the sizes, grant16 has a payload of 24 + 4 + 54 = 82 bytes and therefore 2 bytes of
    // padding. Its header has 5 + 1 + 9 = 15 words, the 9 being the key option, so the length
    // field is 60 + 82 + 2 = 144 and the flag byte is 1 | (2 << 6) = 0x81.
    return R"PY(
import struct
PID = int('@PID@')
APP = (3, 16, 0, 1)
PRODUCT = 7
SERIAL = 12345
FEATURES = b'HOSTIPPORT: 127.0.0.1:40001\r\nHOSTNAME: client1\r\n'
SERVER_TEXT = b'CLUSTER_INSTANCE_ID: 5\r\nHOSTNAME: srv1\r\nTASKNAME: t1\r\n'
PEER_TEXT = b'TASKNAME: t1\r\n'
MARK16 = b'\xbb\xbb\x01\x06'

def be(*w):
    return struct.pack('>%dI' % len(w), *w)

# The legacy header (88 bytes, or 24 in the short form) and its body.
def legacy(type_, body=b'', short=False, ctx=b'\0\0\0\0', alive=b'\0\0\0\0', key=b'', length=None):
    n = 24 if short else 88
    h = bytearray(n)
    struct.pack_into('>II', h, 0, type_, n + len(body) if length is None else length)
    h[8:12] = ctx
    if short:
        h[14] = 1
        struct.pack_into('>I', h, 20, 9)
    else:
        h[24:28] = alive
        struct.pack_into('>I', h, 52, 9)
        h[56:88] = key.ljust(32, b'\0')[:32]
    return bytes(h) + body

def vtext(v):
    return ('Version %d.%d.%d.%d' % tuple(v)).encode().ljust(32, b'\0')

# The connect message; the length word only with a text or when asked.
def cmsg(pid, kind, serial, product, text, length_word=None):
    b = be(0, pid, kind, 0, serial, product)
    if length_word is not None or text:
        b += be(len(text) if length_word is None else length_word) + text
    return b

# A long prolog with one context-id word 0, then the payload and zero
# padding to a whole word.
def prolog(ver, type_, code, options=(), payload=b'', hwords=5):
    opts = b''.join(struct.pack('>HH', t, 1 + len(v) // 4) + v for t, v in options)
    words = hwords + 1 + len(opts) // 4
    pad = (4 - len(payload) % 4) % 4
    h = struct.pack('>BBHIHBBI4x', ver[0], ver[1], type_, words * 4 + len(payload) + pad,
                    words, 1 | (pad << 6), hwords, code)
    return h + b'\0' * ((hwords - 5) * 4) + be(0) + opts + payload + b'\0' * pad

def enc(mask):
    return (10, be(0, mask))

def key(v):
    return (3, vtext(v))

def grant(ver=(1, 6), options=(), payload=None, hwords=5):
    if payload is None:
        payload = cmsg(4242, 16, 0, 11, SERVER_TEXT)
    return prolog(ver, 952, 9, list(options) + [key((2, 5, 1, 0))], payload, hwords)

def ask(ver=(1, 6), mask=None):
    options = ([enc(mask)] if mask is not None else []) + [key(APP)]
    return prolog(ver, 951, 0, options, cmsg(PID, 1, SERIAL, PRODUCT, FEATURES))

def out(name, b):
    print(name, b.hex())

# What a peer sends.
out('alive16', legacy(984, alive=MARK16, key=b'Hi from 10.0.0.9:8194'))
out('alive_plain', legacy(984))
out('alive_short_marked', legacy(984, MARK16, short=True))
out('alive_len65537', legacy(984, alive=MARK16, length=65537))
out('alive_len50', legacy(984, length=50))
out('prolog_alive', prolog((1, 6), 984, 9))
out('grant16', grant())
out('grant17', grant((1, 7)))
out('grant16_m6', grant(options=[enc(6)]))
out('grant16_m2', grant(options=[enc(2)]))
out('grant16_m4', grant(options=[enc(4)]))
out('grant16_enc1', grant(options=[(10, be(2))]))
out('grant16_small', grant(payload=b'\0' * 20))
out('grant16_key4', prolog((1, 6), 952, 9, [(3, vtext((2, 5, 1, 0))[:16])],
                           cmsg(4242, 16, 0, 11, SERVER_TEXT)))
out('grant16_hdr6', grant(hwords=6))
pay = cmsg(4242, 16, 0, 11, SERVER_TEXT)
pad = (4 - len(pay) % 4) % 4
out('grant_short', struct.pack('>BBHI', 1, 0x80 | (pad << 5) | 6, 952, 8 + len(pay) + pad)
    + pay + b'\0' * pad)
out('len70000', struct.pack('>BBHI', 1, 6, 952, 70000) + b'\0' * 16)
out('prolog_badhdr', struct.pack('>BBHIHBBI4x', 1, 6, 952, 24, 6, 1, 4, 9) + be(0))
out('prolog_errorcomm', prolog((1, 6), 956, 9))
out('prolog_connectask', prolog((1, 6), 951, 9, [enc(2), key((1, 9, 0, 0))],
                                cmsg(4242, 1, 77, 9, PEER_TEXT)))
out('legacy_grant', legacy(952, cmsg(4242, 16, 0, 11, SERVER_TEXT, len(SERVER_TEXT)),
                           ctx=b'\xc0\0\0\0', key=vtext((2, 5, 1, 0))))
out('legacy_connectask', legacy(951, cmsg(4242, 1, 77, 9, PEER_TEXT, len(PEER_TEXT)),
                                key=vtext((1, 9, 0, 0))))
out('legacy_connectask_v2', legacy(951, cmsg(4242, 1, 77, 9, PEER_TEXT, len(PEER_TEXT)),
                                   key=vtext((2, 0, 0, 0))))
out('legacy_errorcomm', legacy(956))
out('tail', b'\xde\xad\xbe\xef' + prolog((1, 6), 984, 9))

# What this side writes.
out('ask16', ask())
out('ask16_m6', ask(mask=6))
out('ask16_m2', ask(mask=2))
out('ask_legacy', legacy(951, cmsg(PID, 1, SERIAL, PRODUCT, FEATURES, len(FEATURES)),
                         key=vtext(APP)))
out('serving_alive', legacy(984, alive=MARK16, key=b'Hi from 127.0.0.1:40001'))
out('serving_grant_z', prolog((1, 6), 952, 9, [enc(2), key(APP)],
                              cmsg(PID, 16, SERIAL, 9, FEATURES)))
out('serving_grant', prolog((1, 6), 952, 9, [key(APP)], cmsg(PID, 16, SERIAL, 9, FEATURES)))
out('serving_prolog_alive', prolog((1, 6), 984, 9))
out('serving_legacy_grant', legacy(952, cmsg(PID, 16, 0, 0, b'', 0), ctx=b'\xc0\0\0\0',
                                   key=vtext(APP)))
out('serving_legacy_grant_features', legacy(952, cmsg(PID, 16, 0, 0, FEATURES, len(FEATURES)),
                                            ctx=b'\xc0\0\0\0', key=vtext(APP)))
out('serving_legacy_alive', legacy(984))
)PY";
}

// The fixtures by name (binary), for a negotiator running in process `pid`.
inline std::map<std::string, std::string> negotiationFixtures(int pid)
{
    std::string script = fixtureScript();
    // The mark is five characters long and occurs once in the script. If it were removed there,
    // find would return npos and replace would throw std::out_of_range.
    script.replace(script.find("@PID@"), 5, std::to_string(pid));
    std::string output;
    std::map<std::string, std::string> fixtures;
    if (!testing_support::runPython(script, &output)) {
        // ADD_FAILURE marks the test as failed without leaving the function, which a fatal
        // assertion could not do here because a value is returned. The caller then gets an empty
        // map.
        ADD_FAILURE() << "the fixture script failed: " << output;
        return fixtures;
    }
    for (const auto& line : testing_support::splitLines(output)) {
        // A fixture line has exactly two words, the name and the hex digits; lines of another
        // shape are passed over. If a name were printed twice, the later bytes would replace the
        // earlier ones, so names in the script must be unique.
        if (line.size() == 2) {
            fixtures[line[0]] = testing_support::bytesFromHex(line[1]);
        }
    }
    return fixtures;
}

}  // namespace negotiation_testing

#endif
