// Reading the identification option (prolog option 21) from BER: whole
// records built by pyasn1 in definite and indefinite form, the integer
// widths, skipped elements, the tagged choice, and every refusal with its
// text.

#include "groups/api/messages/identificationoption.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/ber/berdecoder.h"
#include "foundation/codec/ber/berdecoderoptions.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"

namespace {

using qvlink::api::IdentificationOption;
using qvlink::api::ProductSpecific;
using testing_support::bytesFromHex;

// Joins `count` copies of `text`; a count of zero gives the empty string. `BoundsTheNestingDepth`
// builds its opening and closing octet pairs with it, one pair for each nesting level.
std::string repeat(const std::string& text, int count)
{
    std::string result;
    for (int i = 0; i < count; ++i) {
        result += text;
    }
    return result;
}

// What one decoding left behind, held apart from the decoder so that a test can look at it after
// the decoder is gone.
struct Decoded {
    // Zero means success. The tests tell only zero from nonzero and take the reason for a refusal
    // from `d_messages`.
    int d_rc;
    // The decoder's log text. After a refusal it begins with "ERROR: ", the reason and a newline.
    std::string d_messages;
    // Counts skipped elements as units: an unknown element that holds further elements adds 1, not
    // one for each level inside it.
    int d_skipped;
};

// Fills the caller's `value` in place, so after a failure the caller can still inspect what was
// read before the error. With null `options` the decoder runs on its defaults, whose depth limit
// `BoundsTheNestingDepth` shows to be 32.
Decoded decode(const std::string& bytes, IdentificationOption* value,
               const qvlink::foundation::BerDecoderOptions* options = nullptr)
{
    // The size is passed explicitly because BER input contains zero octets, such as the
    // end-of-contents pair 00 00, and a length found by searching for a terminating zero would cut
    // the input short.
    qvlink::foundation::FixedMemInStreamBuf in(bytes.data(), bytes.size());
    // A new decoder for each call, so the messages and the skip count describe this input alone.
    qvlink::foundation::BerDecoder decoder(options);
    const int rc = decoder.decode(&in, value);
    // The text goes into a string of its own because the decoder is local and ends with this
    // function.
    return Decoded{rc, std::string(decoder.loggedMessages()), decoder.skippedElementCount()};
}

// Takes the octets with or without blanks between them: the lines printed by Python have none, the
// hand-written cases do.
Decoded decodeHex(const std::string& hex, IdentificationOption* value)
{
    return decode(bytesFromHex(hex), value);
}

// ---- whole records from pyasn1 ----

// The schema of the option in pyasn1, and a function `emit(value)` that
// prints the definite and the indefinite encoding, one hex line each.
const char k_SCHEMA[] = R"(
from pyasn1.type import univ, namedtype, tag
from pyasn1.codec.ber import encoder
def ctx(n, constructed=False):
    return tag.Tag(tag.tagClassContext,
                   tag.tagFormatConstructed if constructed else tag.tagFormatSimple, n)
def I(n): return univ.Integer().subtype(implicitTag=ctx(n))
def S(n): return univ.OctetString().subtype(implicitTag=ctx(n))
def record(name, members):
    return type(name, (univ.Sequence,), {'componentType': namedtype.NamedTypes(*members)})
def opt(name, t): return namedtype.OptionalNamedType(name, t)
# Required members keep pyasn1 from writing an untouched record as empty.
def req(name, t): return namedtype.NamedType(name, t)
Desktop = record('Desktop', [opt('uuid', I(0)), opt('sid', I(1)), opt('serialNumber', I(2)),
                             opt('tuid', I(3)), opt('primarySerialNumber', I(4)),
                             opt('primaryTuid', I(5))])
Server = record('Server', [opt('asid', I(0)), opt('asidSN', I(1))])
Named = record('Named', [opt('name', S(0))])
Version = record('Version', [req('major', I(0)), req('minor', I(1)), req('patch', I(2)),
                             req('build', I(3))])
Creator = record('Creator', [req('instanceName', S(0)), req('hostName', S(1))])
class Choice(univ.Choice):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('desktop', Desktop().subtype(implicitTag=ctx(0, True))),
        namedtype.NamedType('server', Server().subtype(implicitTag=ctx(1, True))),
        namedtype.NamedType('fanout', Named().subtype(implicitTag=ctx(2, True))),
        namedtype.NamedType('hosted', Named().subtype(implicitTag=ctx(3, True))),
        namedtype.NamedType('feed', Named().subtype(implicitTag=ctx(4, True))))
Ident = record('Ident', [
    opt('peerAddr', I(0)), opt('peerPort', I(1)), opt('firmNumber', I(2)),
    opt('customerNumber', I(3)), opt('meteringUserType', I(4)), opt('productType', I(5)),
    opt('productSpecific', Choice().subtype(explicitTag=ctx(0, True))
                                   .subtype(explicitTag=ctx(6, True))),
    opt('taskName', S(7)), opt('appVersion', Version().subtype(implicitTag=ctx(8, True))),
    opt('reserved1', I(9)), opt('reserved2', I(10)),
    opt('creator', Creator().subtype(implicitTag=ctx(11, True)))])
def emit(value):
    print(encoder.encode(value).hex())
    print(encoder.encode(value, defMode=False).hex())
)";

// Runs the schema and `body` and returns the printed hex lines.
std::vector<std::string> pyasn1Fixtures(const std::string& body)
{
    std::string output;
    // EXPECT and not ASSERT, since GoogleTest's fatal assertions cannot be used in a function that
    // returns a value. When the script fails, the callers stop at their own check of the number of
    // lines.
    EXPECT_TRUE(testing_support::runPython(std::string(k_SCHEMA) + body, &output)) << output;
    std::vector<std::string> lines;
    // The first field of a line is the hex string. Lines without fields are dropped, so the result
    // keeps the order of the `emit` calls: definite forms at even indexes, indefinite forms at odd
    // ones.
    for (const auto& fields : testing_support::splitLines(output)) {
        if (!fields.empty()) {
            lines.push_back(fields[0]);
        }
    }
    return lines;
}

TEST(IdentificationOptionDecodingTest, ReadsEveryMemberInBothLengthForms)
{
    // The values sit at the edges of their types: 65535 fills the 16-bit port and 2147483647 is
    // the greatest 32-bit signed integer. BER integers are signed, so 4294967295 travels as five
    // octets, 00 FF FF FF FF. `primaryTuid` is left out on purpose to have one absent member
    // beside present ones.
    const std::vector<std::string> fixtures = pyasn1Fixtures(R"(
v = Ident()
v['peerAddr'] = 0xC0A80001
v['peerPort'] = 65535
v['firmNumber'] = -7
v['customerNumber'] = 123456
v['meteringUserType'] = 2
v['productType'] = 1
d = v['productSpecific']['desktop']
d['uuid'] = 5; d['sid'] = -6; d['serialNumber'] = 70000; d['tuid'] = 8
d['primarySerialNumber'] = 9
v['taskName'] = b'myTask'
a = v['appVersion']
a['major'] = 1; a['minor'] = 2; a['patch'] = 3; a['build'] = 2147483647
v['reserved1'] = 4294967295
v['reserved2'] = 0
c = v['creator']
c['instanceName'] = b'inst'; c['hostName'] = b'host.example'
emit(v)
)");
    ASSERT_EQ(2u, fixtures.size());
    // If both lines were equal, the loop below would test one length form twice and the other not
    // at all.
    EXPECT_NE(fixtures[0], fixtures[1]);
    for (const std::string& hex : fixtures) {
        // A new record for each form; otherwise a member missed in the second form could pass with
        // the value left by the first.
        IdentificationOption value;
        const Decoded result = decodeHex(hex, &value);
        ASSERT_EQ(0, result.d_rc) << hex << "\n" << result.d_messages;
        EXPECT_EQ("", result.d_messages);
        EXPECT_EQ(0xC0A80001u, value.peerAddr());
        EXPECT_EQ(65535, value.peerPort());
        EXPECT_EQ(-7, value.firmNumber());
        EXPECT_EQ(123456, value.customerNumber());
        EXPECT_EQ(2, value.meteringUserType());
        EXPECT_EQ(1, value.productType());
        // Checked with ASSERT before the alternative is accessed, because `desktopIdentity()` has
        // a meaning only while that alternative is selected.
        ASSERT_TRUE(value.productSpecific().isDesktopIdentityValue());
        const qvlink::api::DesktopIdentity& desktop = value.productSpecific().desktopIdentity();
        EXPECT_EQ(5, desktop.uuid());
        EXPECT_EQ(-6, desktop.sid());
        EXPECT_EQ(70000, desktop.serialNumber());
        EXPECT_EQ(8, desktop.tuid());
        ASSERT_FALSE(desktop.primarySerialNumber().isNull());
        EXPECT_EQ(9, desktop.primarySerialNumber().value());
        // Never set in the script, so it must stay null although its neighbour
        // `primarySerialNumber` is present.
        EXPECT_TRUE(desktop.primaryTuid().isNull());
        ASSERT_FALSE(value.taskName().isNull());
        EXPECT_EQ("myTask", value.taskName().value());
        ASSERT_FALSE(value.appVersion().isNull());
        EXPECT_EQ(1, value.appVersion().value().major());
        EXPECT_EQ(2, value.appVersion().value().minor());
        EXPECT_EQ(3, value.appVersion().value().patch());
        EXPECT_EQ(2147483647, value.appVersion().value().build());
        EXPECT_EQ(4294967295u, value.reserved1());
        EXPECT_EQ(0, int(value.reserved2()));
        ASSERT_FALSE(value.creator().isNull());
        EXPECT_EQ("inst", value.creator().value().instanceName());
        EXPECT_EQ("host.example", value.creator().value().hostName());
    }
}

// The example of a desktop identity with uuid 5 and nothing else.
TEST(IdentificationOptionDecodingTest, ReadsTheDesktopIdentityExample)
{
    const std::vector<std::string> fixtures = pyasn1Fixtures(R"(
v = Ident()
v['productSpecific']['desktop']['uuid'] = 5
emit(v)
)");
    ASSERT_EQ(2u, fixtures.size());
    // From the outside in: 30 09 is the record, A6 07 the member with tag 6, A0 05 the explicit
    // tag 0 around the choice, A0 03 the desktop alternative and 80 01 05 the uuid. Each length is
    // the inner one plus two octets of header: 3, 5, 7, 9.
    EXPECT_EQ("3009a607a005a003800105", fixtures[0]);
    // The same four constructed levels with length octet 80. Each is closed by its own 00 00,
    // which makes the eight zero octets at the end.
    EXPECT_EQ("3080a680a080a0808001050000000000000000", fixtures[1]);
    for (const std::string& hex : fixtures) {
        IdentificationOption value;
        const Decoded result = decodeHex(hex, &value);
        ASSERT_EQ(0, result.d_rc) << result.d_messages;
        ASSERT_EQ(ProductSpecific::SELECTION_ID_DESKTOP_IDENTITY,
                  value.productSpecific().selectionId());
        EXPECT_EQ(5, value.productSpecific().desktopIdentity().uuid());
        // Absent from the input, so it shows the default of a plain member, whereas the optional
        // members below are null.
        EXPECT_EQ(0, value.productSpecific().desktopIdentity().sid());
        // The members not in the input keep their defaults.
        EXPECT_EQ(-1, value.productType());
        EXPECT_TRUE(value.taskName().isNull());
        EXPECT_TRUE(value.appVersion().isNull());
        EXPECT_TRUE(value.creator().isNull());
    }
}

TEST(IdentificationOptionDecodingTest, SelectsEachAlternative)
{
    const std::vector<std::string> fixtures = pyasn1Fixtures(R"(
for alternative, setter in [
        ('server', lambda s: (s.__setitem__('asid', 41), s.__setitem__('asidSN', -42))),
        ('fanout', lambda s: s.__setitem__('name', b'fan.example')),
        ('hosted', lambda s: s.__setitem__('name', b'hosted.example')),
        ('feed', lambda s: s.__setitem__('name', b'feed.example'))]:
    v = Ident()
    setter(v['productSpecific'][alternative])
    emit(v)
)");
    // Four alternatives in two forms. Alternative number a in form f is at index 2a + f; hosted (a
    // = 2) in the indefinite form (f = 1) is `fixtures[5]`.
    ASSERT_EQ(8u, fixtures.size());
    for (int form = 0; form < 2; ++form) {
        IdentificationOption server, fanout, hosted, feed;
        ASSERT_EQ(0, decodeHex(fixtures[0 + form], &server).d_rc);
        ASSERT_EQ(0, decodeHex(fixtures[2 + form], &fanout).d_rc);
        ASSERT_EQ(0, decodeHex(fixtures[4 + form], &hosted).d_rc);
        ASSERT_EQ(0, decodeHex(fixtures[6 + form], &feed).d_rc);
        ASSERT_TRUE(server.productSpecific().isServerIdentityValue());
        EXPECT_EQ(41, server.productSpecific().serverIdentity().asid());
        EXPECT_EQ(-42, server.productSpecific().serverIdentity().asidSN());
        ASSERT_TRUE(fanout.productSpecific().isFanoutNodeIdentityValue());
        // In the schema fanout, hosted and feed have the same content, one string with tag 0. Only
        // the alternative's own tag (2, 3 or 4) tells them apart, hence a different host name for
        // each.
        EXPECT_EQ("fan.example", fanout.productSpecific().fanoutNodeIdentity().hostName());
        ASSERT_TRUE(hosted.productSpecific().isHostedIdentityValue());
        EXPECT_EQ("hosted.example", hosted.productSpecific().hostedIdentity().hostname());
        ASSERT_TRUE(feed.productSpecific().isFeedClientIdentityValue());
        EXPECT_EQ("feed.example", feed.productSpecific().feedClientIdentity().hostname());
    }
}

// ---- accepted inputs of the edge cases ----

TEST(IdentificationOptionDecodingTest, ReadsIntegersOfEveryAllowedWidth)
{
    struct Case {
        const char* d_hex;
        std::uint32_t d_peerAddr;
        std::uint16_t d_peerPort;
        int d_firmNumber;
    };
    // An unsigned member takes one octet more than its width when that octet is zero: C0 A8 00 01
    // and 00 C0 A8 00 01 give the same address. Without the zero, FF FF is still read as 65535 for
    // the port, while FF in the signed firm number is -1. The smallest int is written as
    // -2147483647 - 1 because 2147483648 does not fit an int literal.
    const Case cases[] = {
        {"30 06 80 04 C0 A8 00 01", 0xC0A80001u, 0, 0},
        {"30 07 80 05 00 C0 A8 00 01", 0xC0A80001u, 0, 0},
        {"30 03 80 01 07", 7, 0, 0},
        {"30 04 81 02 FF FF", 0, 65535, 0},
        {"30 05 81 03 00 FF FF", 0, 65535, 0},
        {"30 03 81 01 50", 0, 80, 0},
        {"30 06 82 04 80 00 00 00", 0, 0, -2147483647 - 1},
        {"30 03 82 01 FF", 0, 0, -1},
    };
    for (const Case& c : cases) {
        // Starts from the defaults, so the two members that a row leaves out must compare equal to
        // 0.
        IdentificationOption value;
        const Decoded result = decodeHex(c.d_hex, &value);
        ASSERT_EQ(0, result.d_rc) << c.d_hex << "\n" << result.d_messages;
        EXPECT_EQ(c.d_peerAddr, value.peerAddr()) << c.d_hex;
        EXPECT_EQ(c.d_peerPort, value.peerPort()) << c.d_hex;
        EXPECT_EQ(c.d_firmNumber, value.firmNumber()) << c.d_hex;
    }
}

TEST(IdentificationOptionDecodingTest, SkipsWhatItDoesNotKnow)
{
    struct Case {
        const char* d_hex;
        int d_skipped;
        // -1 is what `selectionId()` gives while no alternative is selected.
        int d_selection;
    };
    // Each row also carries the firm number as 82 01 03. Where it follows the unknown element, it
    // is read correctly only if the skipping stopped at exactly the right octet. The second row
    // nests an indefinite element inside the unknown one and still counts a single skip.
    const Case cases[] = {
        // An extra member with tag 12, primitive and constructed, definite
        // and indefinite.
        {"30 06 8C 01 07 82 01 03", 1, -1},
        {"30 80 AC 80 80 01 01 A0 80 00 00 00 00 82 01 03 00 00", 1, -1},
        {"30 08 AC 03 80 01 01 82 01 03", 1, -1},
        // An alternative with tag 7: skipped, no selection.
        {"30 0B 82 01 03 A6 06 A0 04 A7 02 80 00", 1, -1},
        // An empty choice wrapper: no selection, nothing skipped.
        {"30 07 82 01 03 A6 02 A0 00", 0, -1},
    };
    for (const Case& c : cases) {
        IdentificationOption value;
        const Decoded result = decodeHex(c.d_hex, &value);
        ASSERT_EQ(0, result.d_rc) << c.d_hex << "\n" << result.d_messages;
        EXPECT_EQ(3, value.firmNumber()) << c.d_hex;
        EXPECT_EQ(c.d_skipped, result.d_skipped) << c.d_hex;
        EXPECT_EQ(c.d_selection, value.productSpecific().selectionId()) << c.d_hex;
    }
}

TEST(IdentificationOptionDecodingTest, MakesOptionalMembersPresent)
{
    // One record serves both decodings, so the second also shows that members set by the first are
    // cleared.
    IdentificationOption value;
    // An empty constructed creator, an empty task name.
    ASSERT_EQ(0, decodeHex("30 04 AB 00 87 00", &value).d_rc);
    // AB 00 is the constructed tag 11 with no content. The tag alone makes the creator present;
    // its two strings then keep their empty defaults.
    ASSERT_FALSE(value.creator().isNull());
    EXPECT_EQ("", value.creator().value().instanceName());
    EXPECT_EQ("", value.creator().value().hostName());
    ASSERT_FALSE(value.taskName().isNull());
    EXPECT_EQ("", value.taskName().value());
    EXPECT_TRUE(value.appVersion().isNull());
    // An empty application version is present with zeros.
    ASSERT_EQ(0, decodeHex("30 02 A8 00", &value).d_rc);
    ASSERT_FALSE(value.appVersion().isNull());
    EXPECT_EQ(0, value.appVersion().value().major());
    EXPECT_TRUE(value.creator().isNull());  // reset before reading
}

// Thirty-one unknown elements of indefinite length nested in the record
// reach depth 32, the limit; one more is refused.
TEST(IdentificationOptionDecodingTest, BoundsTheNestingDepth)
{
    // Opens the record and `levels` unknown elements, then closes them all. With 2 levels: 30 80,
    // AC 80, AC 80 and three times 00 00. The record itself counts as a level, so the depth is
    // `levels` + 1.
    const auto nested = [](int levels) {
        return bytesFromHex("30 80" + repeat(" AC 80", levels) + repeat(" 00 00", levels + 1));
    };
    IdentificationOption value;
    const Decoded deepest = decode(nested(31), &value);
    EXPECT_EQ(0, deepest.d_rc) << deepest.d_messages;
    const Decoded tooDeep = decode(nested(32), &value);
    EXPECT_NE(0, tooDeep.d_rc);
    // Matches the beginning only, as the log may go on after the first error line.
    EXPECT_THAT(tooDeep.d_messages, testing::StartsWith("ERROR: Max depth exceeded\n"));

    // Options given to the decoder hold instead.
    qvlink::foundation::BerDecoderOptions shallow;
    // With a limit of 3, two nested elements plus the record just fit; three make depth 4 and are
    // refused.
    shallow.setMaxDepth(3);
    EXPECT_EQ(0, decode(nested(2), &value, &shallow).d_rc);
    EXPECT_NE(0, decode(nested(3), &value, &shallow).d_rc);
}

// ---- refusals ----

TEST(IdentificationOptionDecodingTest, RefusesMalformedInputWithItsText)
{
    // Pairs an input with the first error it must cause. A tag octet holds the class in its top
    // two bits, the constructed flag 0x20 and the number in the low five bits: 30 is universal,
    // constructed, 16; 82 is context, primitive, 2; 42 and 60 are application class.
    struct Case {
        const char* d_hex;
        // The text without the "ERROR: " prefix and the newline, which the check below adds.
        const char* d_error;
    };
    // The integer rows show that width matters as well as value: 80 06 00 00 C0 A8 00 01 would fit
    // 32 bits but has six octets, and in 80 05 01 C0 A8 00 01 the extra octet is not zero. AB 02
    // grants the creator two octets while its member 80 03 61 62 63 takes five. 30 04 promises
    // four octets, but three follow, so the decoder fails looking for another tag.
    const Case cases[] = {
        {"", "Error reading BER tag"},
        {"30", "Error reading BER length"},
        {"30 85 01 02 03 04 05", "Error reading BER length"},
        {"31 00", "Unexpected tag number"},
        {"A0 00", "Expected UNIVERSAL tag class"},
        {"10 00", "Expected CONSTRUCTED tag type for sequence"},
        {"30 03 02 01 05", "Expected CONTEXT tag class inside sequence"},
        {"30 03 42 01 05", "Expected CONTEXT tag class inside sequence"},
        {"30 03 8A 01 01", "Error converting enumeration value"},
        {"30 07 80 05 01 C0 A8 00 01", "Error reading value for simple type"},
        {"30 08 80 06 00 00 C0 A8 00 01", "Error reading value for simple type"},
        {"30 06 81 04 00 00 FF FF", "Error reading value for simple type"},
        {"30 05 81 03 01 FF FF", "Error reading value for simple type"},
        {"30 07 82 05 00 00 00 00 01", "Error reading value for simple type"},
        {"30 02 A2 00", "Expected PRIMITIVE tag type for simple type"},
        {"30 02 8B 00", "Expected CONSTRUCTED tag type for sequence"},
        {"30 02 86 00", "Expected CONSTRUCTED tag type for choice"},
        {"30 04 A6 02 60 00", "Expected CONTEXT tag class for tagged choice"},
        {"30 04 A6 02 80 00", "Expected CONSTRUCTED tag type for tagged choice"},
        {"30 04 A6 02 A1 00", "Expected 0 as a tag number for tagged choice"},
        {"30 06 A6 04 A0 02 30 00", "Expected CONTEXT tag class for internal choice"},
        {"30 80 8C 80 01 00 00 00 00", "Only CONSTRUCTED fields with INDEFINITE length can be skipped"},
        {"30 80 82 01 03 00 01", "Error reading end-of-contents octets"},
        {"30 80 82 01 03", "Error reading BER tag"},
        {"30 07 AB 02 80 03 61 62 63", "Expected length is not equal to consumed length"},
        {"30 04 82 01 03", "Error reading BER tag"},
        {"30 03 87 05 61", "Error reading value for simple type"},
    };
    for (const Case& c : cases) {
        IdentificationOption value;
        const Decoded result = decodeHex(c.d_hex, &value);
        // EXPECT lets the remaining rows run after a row has failed.
        EXPECT_NE(0, result.d_rc) << c.d_hex;
        EXPECT_THAT(result.d_messages, testing::StartsWith("ERROR: " + std::string(c.d_error) + "\n"))
            << c.d_hex;
    }
}

// A failed decoding leaves the reset record with what was read before the
// error.
TEST(IdentificationOptionDecodingTest, ResetsBeforeReadingAndKeepsWhatWasReadBeforeAnError)
{
    IdentificationOption value;
    // Sets an optional member, the choice and a plain number beforehand; none of them occurs in
    // the input, so any that survived would show a missing reset.
    value.taskName().makeValue(qvlink::api::String("old"));
    value.productSpecific().makeServerIdentity().asid() = 5;
    value.customerNumber() = 99;
    // 82 01 03 stores firm number 3, then 8A 01 01 offers the value 1 for the member with tag 10,
    // which is refused as an enumeration value.
    const Decoded result = decodeHex("30 06 82 01 03 8A 01 01", &value);
    EXPECT_NE(0, result.d_rc);
    EXPECT_THAT(result.d_messages,
                testing::StartsWith("ERROR: Error converting enumeration value\n"));
    EXPECT_EQ(3, value.firmNumber());
    // Neither the 99 from above nor a value from the input: the reset ran although the decoding
    // failed later.
    EXPECT_EQ(0, value.customerNumber());
    EXPECT_EQ(-1, value.productType());
    EXPECT_TRUE(value.taskName().isNull());
    EXPECT_EQ(-1, value.productSpecific().selectionId());
}

}  // namespace
