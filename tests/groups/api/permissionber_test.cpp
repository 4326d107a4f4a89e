// The permission service's request and the node status written in BER, and
// the permission service's response and the authorization data read from
// BER: exact octets (judged by openssl and pyasn1), both length forms, what
// the decoders skip and the texts of their failures.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/ber/berdecoder.h"
#include "foundation/codec/ber/berencoder.h"
#include "groups/api/messages/permission.h"
#include "groups/api/messages/protocol.h"
#include "groups/api/wire/messageutil.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"
#include "testing/refusingstreambuf.h"
#include "tests/groups/api/payloadtestutil.h"

namespace qvlink::permissionberTest {
namespace {

namespace permission = qvlink::api::permission;
namespace protocol = qvlink::api::protocol;
using api::MessageUtil;
using ::testing::HasSubstr;
using api_test::asn1parse;
using api_test::encodePayload;
using api_test::errorLines;
using testing_support::bytesFromHex;
using testing_support::toHex;

// ---- helpers ----

template <class T>
std::string berOf(const T& value)
{
    // The stream lives only for this call, so each value is encoded into an empty buffer and the
    // returned string holds nothing but its own octets.
    std::stringbuf out;
    foundation::BerEncoder encoder;
    // A failed encode is recorded without leaving the function, because a fatal ASSERT is allowed
    // only in functions that return void. The caller then still gets whatever octets were written,
    // and its own comparison runs on them.
    EXPECT_EQ(0, encoder.encode(&out, value)) << encoder.loggedMessages();
    return out.str();
}

// Everything a test wants to know about one decode, copied out before the decoder is destroyed. An
// rc of 0 means success. The helpers below fill it without asserting anything, so the same path
// serves inputs that must decode and inputs that must be refused.
struct BerOutcome {
    int rc;
    // One entry per logged text, in the order the decoder logged them: the failure at the
    // innermost level comes first and the text of an enclosing array follows it.
    std::vector<std::string> errors;
    // Counts skipped elements, not octets. A constructed element with content counts once,
    // whatever is nested in it.
    int skipped;
};

// Decodes `bytes` as the authorization data are: a decoder built without
// options, so that the call's own defaults apply.
template <class T>
BerOutcome decodeBytes(T* value, const std::string& bytes)
{
    // Pointer and length are both passed because BER is full of zero octets: every end marker of
    // an indefinite length is 00 00, so the input can't be treated as a terminated string.
    foundation::FixedMemInStreamBuf in(bytes.data(), bytes.size());
    // A new decoder for each call means that texts and the skip count start from nothing, and the
    // tests can compare them as absolute values even when they decode several inputs into the same
    // object.
    foundation::BerDecoder decoder;
    const int rc = decoder.decode(&in, value);
    // The log is copied into a string and split into lines here, while the decoder that owns it
    // still exists. The braces fill rc, errors and skipped in their declared order, so a new field
    // in BerOutcome must be added here in the same position.
    return {rc, errorLines(std::string(decoder.loggedMessages())), decoder.skippedElementCount()};
}

// Lets a test spell its input as spaced octets, which keeps tags, lengths and end markers
// readable. Inputs generated by pyasn1 are converted by their test and go to decodeBytes directly.
template <class T>
BerOutcome decodeHex(T* value, const std::string& hex)
{
    return decodeBytes(value, bytesFromHex(hex));
}

// A request with one integer in it, which makes it the shortest way to try integer forms. The
// value travels as the member with tag 80, so asid 5 becomes 80 01 05.
permission::Request serviceList(int asid)
{
    permission::Request request;
    request.makeServiceListRequest().asid() = asid;
    return request;
}

// ---- Encoding ----

// The examples of the request's BER form, each also read by openssl.
TEST(PermissionBerEncodingTest, RequestForms)
{
    // Sets one nullable member and leaves the rest null. Null members write nothing at all, so the
    // body holds only 81 02 61 62: tag 1, two octets, "ab".
    const auto userNameOnly = [] {
        permission::Request request;
        request.makePermissionRequest().userName().makeValue(api::String("ab"));
        return request;
    };
    // Builds the array request from a list of values. With an empty list the array is still
    // written, as A0 80 00 00, since an array has no null state that would suppress it.
    const auto eids = [](std::vector<int> values) {
        permission::Request request;
        permission::EidDetailsRequest& details = request.makeEidDetailsRequest();
        for (const int value : values) {
            details.eids().push_back(value);
        }
        return request;
    };
    // The request holds a choice inside the outer choice. Passing 0 or 1 picks the inner member;
    // any other number, such as -1, leaves the inner choice unselected, which still writes its
    // wrapper A0 80 with nothing inside.
    const auto userInfo = [](int selection) {
        permission::Request request;
        permission::UserInfoRequest& info = request.makeUserInfoRequest();
        if (selection == 0) {
            info.makeAppName() = "xy";
        }
        else if (selection == 1) {
            // 300 is 01 2C, so the member takes two content octets: 81 02 01 2C.
            info.makeGuid() = 300;
        }
        return request;
    };
    permission::Request userList;
    // This selection gets no members set, yet the selection itself must appear: A1 80 is followed
    // at once by the three end markers. Without the make call the output would stop at the
    // wrapper, as in the "no selection" row.
    userList.makeUserListRequest();
    permission::Request allNull;
    allNull.makePermissionRequest();
    permission::Request asidPermission;
    {
        // The scope limits the reference to the lines that fill the request, so it can't be used
        // by accident later in this long test.
        permission::AsidPermissionRequest& value = asidPermission.makeAsidPermissionRequest();
        value.asid() = 1;
        value.firm() = 2;
        // A value that is present but empty differs from null: it is written as 83 00, whereas
        // null would leave tag 83 out.
        value.serviceName().makeValue(api::String(""));
    }

    // Each row can be read by counting levels: every 80 in a length position opens an indefinite
    // length and needs its own 00 00 at the end. For asid 5, 30 80, A0 80 and A4 80 open three
    // levels, 80 01 05 is the value, and six zero octets close them. The asid rows cover sign
    // handling: 128 needs 00 80, since 80 alone would read as -128, while -1 fits in the single
    // octet FF.
    const struct {
        const char* name;
        permission::Request request;
        const char* hex;
    } cases[] = {
        {"ServiceListRequest asid 5", serviceList(5),
         "30 80 A0 80 A4 80 80 01 05 00 00 00 00 00 00"},
        {"UserListRequest", userList, "30 80 A0 80 A1 80 00 00 00 00 00 00"},
        {"PermissionRequest UserName ab", userNameOnly(),
         "30 80 A0 80 A0 80 81 02 61 62 00 00 00 00 00 00"},
        {"EidDetailsRequest 1 300", eids({1, 300}),
         "30 80 A0 80 A2 80 A0 80 02 01 01 02 02 01 2C 00 00 00 00 00 00 00 00"},
        {"no selection", permission::Request(), "30 80 A0 80 00 00 00 00"},
        {"asid 0", serviceList(0), "30 80 A0 80 A4 80 80 01 00 00 00 00 00 00 00"},
        {"asid -1", serviceList(-1), "30 80 A0 80 A4 80 80 01 FF 00 00 00 00 00 00"},
        {"asid 128", serviceList(128), "30 80 A0 80 A4 80 80 02 00 80 00 00 00 00 00 00"},
        {"PermissionRequest all null", allNull, "30 80 A0 80 A0 80 00 00 00 00 00 00"},
        {"EidDetailsRequest empty", eids({}), "30 80 A0 80 A2 80 A0 80 00 00 00 00 00 00 00 00"},
        {"UserInfoRequest unselected", userInfo(-1),
         "30 80 A0 80 A7 80 A0 80 00 00 00 00 00 00 00 00"},
        {"UserInfoRequest AppName", userInfo(0),
         "30 80 A0 80 A7 80 A0 80 80 02 78 79 00 00 00 00 00 00 00 00"},
        {"UserInfoRequest Guid", userInfo(1),
         "30 80 A0 80 A7 80 A0 80 81 02 01 2C 00 00 00 00 00 00 00 00"},
        // Members in id order; an empty string is [id] 00.
        {"AsidPermissionRequest", asidPermission,
         "30 80 A0 80 A5 80 80 01 01 81 01 02 83 00 00 00 00 00 00 00"},
    };
    for (const auto& test : cases) {
        // The trace adds the row's name to failures reported from inside the shared helper, which
        // would otherwise not show which of the requests was at fault.
        SCOPED_TRACE(test.name);
        api_test::expectRequestOctets(test.request, test.hex);
    }

    // openssl reads the members where they belong.
    int status = -1;
    // The octets are parsed a second time by a tool that shares no code with the encoder, so a
    // mistake made in both the encoder and the expected hex would still show.
    const std::string parsed =
        asn1parse(encodePayload(MessageUtil::e_BER, eids({1, 300})), &status);
    // The first number is the octet offset and d the depth. 30 80 is at 0 and A0 80 at 2, so the
    // selection A2 80 starts at 4, at depth 2, and the array A0 80 at 6.
    EXPECT_THAT(parsed, HasSubstr("4:d=2  hl=2 l=inf  cons:   cont [ 2 ]"));
    EXPECT_THAT(parsed, HasSubstr("6:d=3  hl=2 l=inf  cons:    cont [ 0 ]"));
    // Elements of an array keep the universal INTEGER tag 02, unlike members, whose context tag
    // replaces it. That is why openssl can show their values. The first takes three octets, 02 01
    // 01, so the second starts at 8 + 3 = 11.
    EXPECT_THAT(parsed, HasSubstr(" 8:d=4  hl=2 l=   1 prim:     INTEGER           :01\n"));
    // 012C is 300 in hexadecimal. The line break in the expected text makes sure the value ends
    // there.
    EXPECT_THAT(parsed, HasSubstr("11:d=4  hl=2 l=   2 prim:     INTEGER           :012C\n"));
}

// A plain sequence, not a choice, so the member follows 30 80 directly with no A0 80 wrapper
// between them. This goes through the encoder itself and not through the payload driver that the
// request tests use.
TEST(PermissionBerEncodingTest, NodeStatus)
{
    for (const bool status : {true, false}) {
        protocol::NodeStatus nodeStatus;
        nodeStatus.status() = status;
        const std::string ber = berOf(nodeStatus);
        // Both sides pass through toHex, so spacing and letter case in the literal don't matter
        // and a mismatch prints as readable octets. True is written as 01; BER would accept any
        // non-zero octet, so this pins the encoder's own choice.
        EXPECT_EQ(toHex(bytesFromHex(status ? "30 80 80 01 01 00 00" : "30 80 80 01 00 00 00")),
                  toHex(ber));
        int rc = -1;
        const std::string parsed = asn1parse(ber, &rc);
        EXPECT_EQ(0, rc) << parsed;
        // The member's context tag hides its universal type, so openssl can only report a
        // primitive [0] of one octet. The value itself is covered by the comparison above.
        EXPECT_THAT(parsed, HasSubstr("2:d=1  hl=2 l=   1 prim:  cont [ 0 ]"));
    }
}

// The encoder fails only when the stream refuses: each level logs itself,
// innermost first, and what was written stays.
TEST(PermissionBerEncodingTest, RefusedOctets)
{
    // Only the two integers are set, so the octets before the end markers are fixed and each limit
    // below falls at a known place.
    permission::Request request;
    permission::AsidPermissionRequest& asid = request.makeAsidPermissionRequest();
    asid.asid() = 1;
    asid.firm() = 2;
    // 30 80 A0 80 A5 80 | 80 01 01 | 81 01 02 | 00 00 00 00 00 00
    const struct {
        std::size_t limit;
        const char* log;
    } cases[] = {
        {6,
         "ERROR: depth=3 tag=(CTX-0) name=Asid\n"
         "ERROR: depth=2 tag=(CTX-5) name=AsidPermissionRequest\n"
         "ERROR: depth=1 tag=(UNV-SEQUENCE)\n"},
        {10,
         "ERROR: depth=3 tag=(CTX-1) name=Firm\n"
         "ERROR: depth=2 tag=(CTX-5) name=AsidPermissionRequest\n"
         "ERROR: depth=1 tag=(UNV-SEQUENCE)\n"},
        {0, "ERROR: depth=1 tag=(UNV-SEQUENCE)\n"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.limit);
        testing_support::RefusingStreamBuf out(test.limit);
        foundation::BerEncoder encoder;
        EXPECT_EQ(-1, encoder.encode(&out, request));
        EXPECT_EQ(test.log, encoder.loggedMessages());
        // Exactly the limit was taken: the encoder used all the room there was and didn't take
        // anything back after the failure.
        EXPECT_EQ(test.limit, out.taken().size());
    }
}

// pyasn1 writes the same octets in the indefinite form.
TEST(PermissionBerEncodingTest, Pyasn1WritesTheSameRequests)
{
    std::string output;
    // The script states the tags on its own, so agreement means two independent descriptions
    // match. UserInfoRequest gets two explicit tags, 0 first and then 7; each later explicit tag
    // goes outside, which gives A7 80 A0 80. Each call of show prints one line, so the order of
    // the calls fixes the indexes used below.
    ASSERT_TRUE(testing_support::runPython(
        "from pyasn1.type import univ, namedtype, tag\n"
        "from pyasn1.codec.ber import encoder\n"
        "def ctx(n, constructed=False):\n"
        "    return tag.Tag(tag.tagClassContext,\n"
        "                   tag.tagFormatConstructed if constructed else tag.tagFormatSimple, n)\n"
        "class PermissionRequest(univ.Sequence):\n"
        "    componentType = namedtype.NamedTypes(\n"
        "        namedtype.OptionalNamedType('CanonicalName', univ.OctetString().subtype(implicitTag=ctx(0))),\n"
        "        namedtype.OptionalNamedType('UserName', univ.OctetString().subtype(implicitTag=ctx(1))),\n"
        "        namedtype.OptionalNamedType('UpdateTime', univ.Integer().subtype(implicitTag=ctx(3))))\n"
        "class EidDetailsRequest(univ.Sequence):\n"
        "    componentType = namedtype.NamedTypes(namedtype.OptionalNamedType('Eids',\n"
        "        univ.SequenceOf(componentType=univ.Integer()).subtype(implicitTag=ctx(0, True))))\n"
        "class ServiceListRequest(univ.Sequence):\n"
        "    componentType = namedtype.NamedTypes(\n"
        "        namedtype.NamedType('asid', univ.Integer().subtype(implicitTag=ctx(0))))\n"
        "class UserInfoRequest(univ.Choice):\n"
        "    componentType = namedtype.NamedTypes(\n"
        "        namedtype.NamedType('AppName', univ.OctetString().subtype(implicitTag=ctx(0))),\n"
        "        namedtype.NamedType('Guid', univ.Integer().subtype(implicitTag=ctx(1))))\n"
        "class Selection(univ.Choice):\n"
        "    componentType = namedtype.NamedTypes(\n"
        "        namedtype.NamedType('PermissionRequest', PermissionRequest().subtype(implicitTag=ctx(0, True))),\n"
        "        namedtype.NamedType('EidDetailsRequest', EidDetailsRequest().subtype(implicitTag=ctx(2, True))),\n"
        "        namedtype.NamedType('ServiceListRequest', ServiceListRequest().subtype(implicitTag=ctx(4, True))),\n"
        "        namedtype.NamedType('UserInfoRequest', UserInfoRequest().subtype(explicitTag=ctx(0, True)).subtype(explicitTag=ctx(7, True))))\n"
        "class Request(univ.Sequence):\n"
        "    componentType = namedtype.NamedTypes(namedtype.NamedType('choice',\n"
        "        Selection().subtype(explicitTag=ctx(0, True))))\n"
        "def show(r):\n"
        "    print(encoder.encode(r, defMode=False).hex())\n"
        "r = Request()\n"
        "p = r['choice']['PermissionRequest']\n"
        "p['CanonicalName'] = b'jdoe@firm'\n"
        "p['UpdateTime'] = -70000\n"
        "show(r)\n"
        "r = Request()\n"
        "e = r['choice']['EidDetailsRequest']\n"
        "for v in (1, 300, -1, 2**31 - 1, -2**31 + 1):\n"
        "    e['Eids'].append(v)\n"
        "show(r)\n"
        "r = Request()\n"
        "r['choice']['ServiceListRequest']['asid'] = 128\n"
        "show(r)\n"
        "r = Request()\n"
        "r['choice']['UserInfoRequest']['Guid'] = 65535\n"
        "show(r)\n",
        &output))
        << output;
    const auto lines = testing_support::splitLines(output);
    // The comparisons index into these lines, so a wrong count has to end the test here before an
    // index runs past the end.
    ASSERT_EQ(4u, lines.size()) << output;

    permission::Request request;
    permission::PermissionRequest& names = request.makePermissionRequest();
    names.canonicalName().makeValue(api::String("jdoe@firm"));
    // -70000 needs three octets in two's complement, FE EE 90, which tests a negative value that
    // is neither one octet nor a full four.
    names.updateTime().makeValue(-70000);
    // The texts are compared directly, so toHex has to use the same style as Python's hex(): lower
    // case without separators.
    EXPECT_EQ(lines[0][0], toHex(encodePayload(MessageUtil::e_BER, request)));
    // The same object is reused for the next request. Making another selection replaces the former
    // one, so names must not be used after this line.
    permission::EidDetailsRequest& details = request.makeEidDetailsRequest();
    // The two large values are the ends of a symmetric 32-bit range: 7F FF FF FF and 80 00 00 01,
    // four content octets each.
    for (const int eid : {1, 300, -1, 2147483647, -2147483647}) {
        details.eids().push_back(eid);
    }
    EXPECT_EQ(lines[1][0], toHex(encodePayload(MessageUtil::e_BER, request)));
    EXPECT_EQ(lines[2][0], toHex(encodePayload(MessageUtil::e_BER, serviceList(128))));
    // 65535 takes three octets, 00 FF FF, because the leading zero keeps the number positive.
    request.makeUserInfoRequest().makeGuid() = 65535;
    EXPECT_EQ(lines[3][0], toHex(encodePayload(MessageUtil::e_BER, request)));
}

// ---- Decoding ----

// pyasn1's definitions of the response and authorization types, and a
// printer of both length forms.
const char k_PYASN1_RESPONSES[] =
    "from pyasn1.type import univ, namedtype, tag\n"
    "from pyasn1.codec.ber import encoder\n"
    "def ctx(n, constructed=False):\n"
    "    return tag.Tag(tag.tagClassContext,\n"
    "                   tag.tagFormatConstructed if constructed else tag.tagFormatSimple, n)\n"
    "def opt(name, n, t):\n"
    "    return namedtype.OptionalNamedType(name, t.subtype(implicitTag=ctx(n)))\n"
    "def arr(name, n, t):\n"
    "    return namedtype.OptionalNamedType(name, univ.SequenceOf(componentType=t)"
    ".subtype(implicitTag=ctx(n, True)))\n"
    "def seq(name, n, t):\n"
    "    return namedtype.OptionalNamedType(name, t.subtype(implicitTag=ctx(n, True)))\n"
    "I, B, S = univ.Integer, univ.Boolean, univ.OctetString\n"
    "class ServiceInformation(univ.Sequence):\n"
    "    componentType = namedtype.NamedTypes(opt('CatalogId', 0, I()), opt('PermissionId', 1, I()),\n"
    "        opt('ServiceCode', 2, I()), opt('CanConsume', 3, B()), opt('CanPublish', 4, B()))\n"
    "class UserPermissions(univ.Sequence):\n"
    "    componentType = namedtype.NamedTypes(opt('ServiceName', 0, S()), opt('UpdateTime', 1, I()),\n"
    "        opt('NoUpdateRequired', 2, B()), arr('ConsumeEids', 3, I()), arr('PublishEids', 4, I()),\n"
    "        arr('ConsumeApps', 5, I()), arr('PublishApps', 6, I()), arr('ConsumeServices', 7, I()),\n"
    "        arr('PublishServices', 8, I()), arr('ServiceInfos', 9, ServiceInformation()))\n"
    "class PermissionResponse(univ.Sequence):\n"
    "    componentType = namedtype.NamedTypes(arr('Permissions', 0, UserPermissions()))\n"
    "class UserAttributes(univ.Sequence):\n"
    "    componentType = namedtype.NamedTypes(opt('CanonicalName', 0, S()), opt('UserName', 1, S()),\n"
    "        opt('UserType', 2, I()), opt('UpdateTime', 3, I()), opt('ServiceName', 4, S()),\n"
    "        opt('DetailsUpdateTime', 5, I()))\n"
    "class UserListResponse(univ.Sequence):\n"
    "    componentType = namedtype.NamedTypes(arr('Users', 0, UserAttributes()))\n"
    "class ErrorInfo(univ.Sequence):\n"
    "    componentType = namedtype.NamedTypes(opt('code', 0, I()), opt('message', 1, S()),\n"
    "        opt('category', 2, S()), opt('subcategory', 3, S()), opt('source', 4, S()))\n"
    "class UserDetails(univ.Sequence):\n"
    "    componentType = namedtype.NamedTypes(opt('ServiceName', 0, S()), opt('UpdateTime', 1, I()),\n"
    "        opt('IsKyf', 2, B()), opt('SubType', 3, I()), opt('IpRanges', 4, S()),\n"
    "        opt('HasPermissions', 5, B()), opt('InHonestyRpt', 6, B()),\n"
    "        opt('InactiveFlag', 7, B()), opt('HasDirectContributor', 8, B()))\n"
    "class UserInfoResponse(univ.Sequence):\n"
    "    componentType = namedtype.NamedTypes(opt('Guid', 0, I()), seq('AppDetails', 1, UserDetails()))\n"
    "class Selection(univ.Choice):\n"
    "    componentType = namedtype.NamedTypes(\n"
    "        namedtype.NamedType('PermissionResponse', PermissionResponse().subtype(implicitTag=ctx(0, True))),\n"
    "        namedtype.NamedType('UserListResponse', UserListResponse().subtype(implicitTag=ctx(1, True))),\n"
    "        namedtype.NamedType('ErrorInfo', ErrorInfo().subtype(implicitTag=ctx(2, True))),\n"
    "        namedtype.NamedType('UserInfoResponse', UserInfoResponse().subtype(implicitTag=ctx(7, True))))\n"
    "class Response(univ.Sequence):\n"
    "    componentType = namedtype.NamedTypes(namedtype.NamedType('choice',\n"
    "        Selection().subtype(explicitTag=ctx(0, True))))\n"
    "class AuthorizationResponseControl(univ.Sequence):\n"
    "    componentType = namedtype.NamedTypes(opt('status', 0, I()), opt('tokenType', 1, I()),\n"
    "        opt('token', 2, S()), opt('duration', 3, I()), opt('authType', 4, I()))\n"
    "class AuthorizationResponsePrivileges(univ.Sequence):\n"
    "    componentType = namedtype.NamedTypes(arr('eids', 0, I()), arr('produceeids', 1, I()),\n"
    "        arr('consumesvcs', 2, I()), arr('producesvcs', 3, I()), opt('tavnum', 4, I()),\n"
    "        opt('useCached', 5, B()), opt('source', 6, I()))\n"
    "class AuthorizationRevokedValue(univ.Sequence):\n"
    "    componentType = namedtype.NamedTypes(opt('reason', 0, I()), opt('tavnum', 1, I()),\n"
    "        opt('source', 2, I()))\n"
    "class AuthorizationEidChangedValue(univ.Sequence):\n"
    "    componentType = namedtype.NamedTypes(opt('removeall', 0, B()), arr('neweids', 1, I()),\n"
    "        arr('invalideids', 2, I()), arr('produceeids', 3, I()), arr('consumesvcs', 4, I()),\n"
    "        arr('producesvcs', 5, I()), opt('tavnum', 6, I()), opt('source', 7, I()))\n"
    "class AuthorizationUpdateInfo(univ.Choice):\n"
    "    componentType = namedtype.NamedTypes(\n"
    "        namedtype.NamedType('revoked', AuthorizationRevokedValue().subtype(implicitTag=ctx(0, True))),\n"
    "        namedtype.NamedType('eidChanged', AuthorizationEidChangedValue().subtype(implicitTag=ctx(1, True))))\n"
    "class AuthorizationUpdate(univ.Sequence):\n"
    "    componentType = namedtype.NamedTypes(opt('eventId', 0, I()), namedtype.OptionalNamedType('data',\n"
    "        AuthorizationUpdateInfo().subtype(explicitTag=ctx(0, True)).subtype(explicitTag=ctx(1, True))))\n"
    "def show(value):\n"
    "    print(encoder.encode(value, defMode=False).hex(), encoder.encode(value).hex())\n";

// Runs the type definitions above followed by the given statements and returns one row per call of
// show. Column 0 is the indefinite form and column 1 the definite one. A failed script is recorded
// here, and the caller's check of the row count then stops the test.
std::vector<std::vector<std::string>> pyasn1Inputs(const std::string& values)
{
    std::string output;
    EXPECT_TRUE(testing_support::runPython(std::string(k_PYASN1_RESPONSES) + values, &output))
        << output;
    return testing_support::splitLines(output);
}

// Values written by pyasn1 in both length forms decode to the same value,
// every member in place.
TEST(PermissionBerDecodingTest, Pyasn1InputsInBothLengthForms)
{
    // The rows come in the order of the show calls: permissions, users, user info, control,
    // privileges, and two updates. The expected values below are built in C++ with the same
    // contents, so a change to a value here needs the same change there.
    const auto lines = pyasn1Inputs(
        "r = Response()\n"
        "p = r['choice']['PermissionResponse']\n"
        "for name in ('svc-a', 'svc-b'):\n"
        "    u = UserPermissions()\n"
        "    u['ServiceName'] = name.encode()\n"
        "    u['UpdateTime'] = 1700000000\n"
        "    u['NoUpdateRequired'] = name == 'svc-b'\n"
        "    for n, f in enumerate(('ConsumeEids', 'PublishEids', 'ConsumeApps', 'PublishApps',\n"
        "                           'ConsumeServices', 'PublishServices')):\n"
        "        u[f].append(n + 1)\n"
        "        u[f].append(-300 * (n + 1))\n"
        "    s = ServiceInformation()\n"
        "    for n, f in enumerate(('CatalogId', 'PermissionId', 'ServiceCode')):\n"
        "        s[f] = 10 + n\n"
        "    s['CanConsume'] = True\n"
        "    s['CanPublish'] = False\n"
        "    u['ServiceInfos'].append(s)\n"
        "    p['Permissions'].append(u)\n"
        "show(r)\n"
        "r = Response()\n"
        "a = UserAttributes()\n"
        "for f, v in (('CanonicalName', b'jdoe@firm'), ('UserName', b'John'), ('UserType', 2),\n"
        "             ('UpdateTime', 5), ('ServiceName', b'svc'), ('DetailsUpdateTime', -1)):\n"
        "    a[f] = v\n"
        "r['choice']['UserListResponse']['Users'].append(a)\n"
        "show(r)\n"
        "r = Response()\n"
        "i = r['choice']['UserInfoResponse']\n"
        "i['Guid'] = 4242\n"
        "d = i['AppDetails']\n"
        "for f, v in (('ServiceName', b'app-svc'), ('UpdateTime', 9), ('IsKyf', True),\n"
        "             ('SubType', 4), ('IpRanges', b'10.0.0.0/8'), ('InactiveFlag', False)):\n"
        "    d[f] = v\n"
        "show(r)\n"
        "c = AuthorizationResponseControl()\n"
        "for f, v in (('status', 0), ('tokenType', 2), ('token', bytes(range(250, 256)) + bytes(200)),\n"
        "             ('duration', 86400), ('authType', -3)):\n"
        "    c[f] = v\n"
        "show(c)\n"
        "v = AuthorizationResponsePrivileges()\n"
        "for e in range(0, 1000, 7):\n"
        "    v['eids'].append(e * 1000)\n"
        "v['producesvcs'].append(77)\n"
        "v['tavnum'] = 2**64 - 2\n"
        "v['useCached'] = True\n"
        "v['source'] = 3\n"
        "show(v)\n"
        "u = AuthorizationUpdate()\n"
        "u['eventId'] = 12\n"
        "e = u['data']['eidChanged']\n"
        "e['removeall'] = True\n"
        "for n, f in enumerate(('neweids', 'invalideids', 'produceeids', 'consumesvcs', 'producesvcs')):\n"
        "    e[f].append(100 + n)\n"
        "e['tavnum'] = 2**40\n"
        "e['source'] = 1\n"
        "show(u)\n"
        "u = AuthorizationUpdate()\n"
        "u['eventId'] = 13\n"
        "u['data']['revoked']['reason'] = 4\n"
        "u['data']['revoked']['tavnum'] = 0\n"
        "show(u)\n");
    ASSERT_EQ(7u, lines.size());
    // Both length forms must be present in each row before the form is used as an index.
    for (const auto& line : lines) {
        ASSERT_EQ(2u, line.size());
    }

    permission::Response permissions;
    {
        permission::PermissionResponse& response = permissions.makePermissionResponse();
        for (const char* name : {"svc-a", "svc-b"}) {
            permission::UserPermissions& entry = response.permissions().emplace_back();
            entry.serviceName() = name;
            entry.updateTime() = 1700000000;
            // The flag differs between the two entries, so a decoder that mixed them up or carried
            // a value from one into the next would not match.
            entry.noUpdateRequired() = std::string(name) == "svc-b";
            // Same order as the field names in the script, which is what ties position n here to
            // the n in its loop.
            api::List<int>* arrays[] = {&entry.consumeEids(),     &entry.publishEids(),
                                          &entry.consumeApps(),     &entry.publishApps(),
                                          &entry.consumeServices(), &entry.publishServices()};
            // Every array gets its own pair of numbers: ConsumeEids holds 1 and -300,
            // PublishServices holds 6 and -1800. Two swapped tags would therefore show up as a
            // difference.
            for (int n = 0; n < 6; ++n) {
                arrays[n]->push_back(n + 1);
                arrays[n]->push_back(-300 * (n + 1));
            }
            permission::ServiceInformation& info = entry.serviceInfos().emplace_back();
            info.catalogId() = 10;
            info.permissionId() = 11;
            info.serviceCode() = 12;
            // canPublish is not set here although the script writes False for it: the two compare
            // equal only because the reset value is false as well.
            info.canConsume() = true;
        }
    }
    permission::Response users;
    {
        permission::UserAttributes& user = users.makeUserListResponse().users().emplace_back();
        user.canonicalName() = "jdoe@firm";
        user.userName() = "John";
        // The script writes the plain number 2, so this also pins which enumerator that number
        // maps to.
        user.userType() = permission::UserType::APP;
        user.updateTime() = 5;
        user.serviceName() = "svc";
        user.detailsUpdateTime() = -1;
    }
    permission::Response userInfo;
    {
        permission::UserInfoResponse& info = userInfo.makeUserInfoResponse();
        info.guid() = 4242;
        permission::UserDetails& details = info.appDetails();
        details.serviceName() = "app-svc";
        details.updateTime() = 9;
        details.isKyf() = true;
        details.subType() = permission::UserSubType::NON_DISPLAY_BLACKBOX;
        details.ipRanges() = "10.0.0.0/8";
        // This member is nullable, so a false that was sent must decode to a present false and not
        // to null. The flags that the script leaves out stay untouched here for the same reason.
        details.inactiveFlag().makeValue(false);
    }
    protocol::AuthorizationResponseControl control;
    control.status() = 0;
    control.tokenType() = 2;
    {
        api::ByteArray& token = control.token().makeDefaultValue();
        for (int b = 250; b < 256; ++b) {
            token.push_back(static_cast<char>(b));
        }
        // Six octets FA to FF and then 200 zeros give 206, which is more than the 127 a short
        // length can express, so the token's length is written as 81 CE. The content also shows
        // that octets with the high bit set and zeros survive.
        token.resize(206, 0);
    }
    control.duration().makeValue(86400);
    control.authType().makeValue(-3);
    protocol::AuthorizationResponsePrivileges privileges;
    // This makes 143 elements, from 0 to 994000. One takes 3 octets, four take 4 and 138 take 5,
    // which adds up to 709, so in the definite form the array's length needs two octets: 82 02 C5.
    // In the indefinite form the decoder has to find the end marker after all of them.
    for (int e = 0; e < 1000; e += 7) {
        privileges.eids().push_back(e * 1000);
    }
    privileges.producesvcs().push_back(77);
    // 2 to the power of 64, minus 2. Its top bit is set, so BER puts a zero octet in front and the
    // content is nine octets long.
    privileges.tavnum().makeValue(18446744073709551614u);
    privileges.useCached().makeValue(true);
    privileges.source().makeValue(3);
    protocol::AuthorizationUpdate eidChanged;
    eidChanged.eventId() = 12;
    {
        protocol::AuthorizationEidChangedValue& value = eidChanged.data().makeEidChanged();
        value.removeall() = true;
        value.neweids().push_back(100);
        value.invalideids().push_back(101);
        value.produceeids().push_back(102);
        value.consumesvcs().push_back(103);
        value.producesvcs().push_back(104);
        // 2 to the power of 40, which lies beyond 32 bits and would come out as 0 if it were cut
        // to an int.
        value.tavnum().makeValue(1099511627776u);
        value.source().makeValue(1);
    }
    protocol::AuthorizationUpdate revoked;
    revoked.eventId() = 13;
    revoked.data().makeRevoked().reason() = 4;
    // Zero is a value here, not absence: makeValue keeps it apart from a null tavnum. The source
    // is not sent and stays null.
    revoked.data().revoked().tavnum().makeValue(0u);

    for (int form = 0; form < 2; ++form) {
        SCOPED_TRACE(form == 0 ? "indefinite" : "definite");
        // The expected value is taken by copy, so its deduced type is a plain one that can also
        // declare the object to decode into. A failed ASSERT in here leaves only the lambda, and
        // the remaining rows are still checked.
        const auto check = [&](auto expected, std::size_t line) {
            SCOPED_TRACE(line);
            decltype(expected) decoded;
            const BerOutcome outcome = decodeBytes(&decoded, bytesFromHex(lines[line][form]));
            ASSERT_EQ(0, outcome.rc) << ::testing::PrintToString(outcome.errors);
            // Nothing may be skipped: otherwise a member whose tag the decoder didn't know would
            // go unnoticed wherever its reset value happened to equal the expected one.
            EXPECT_EQ(0, outcome.skipped);
            EXPECT_EQ(expected, decoded);
        };
        check(permissions, 0);
        check(users, 1);
        check(userInfo, 2);
        check(control, 3);
        check(privileges, 4);
        check(eidChanged, 5);
        check(revoked, 6);

        // The permission payload driver reads the same.
        permission::Response viaDriver;
        // The driver reads from a stream and picks the decoder by the encoding it is given, so
        // this covers the route through MessageUtil on top of the direct decodes above.
        std::stringbuf in(bytesFromHex(lines[0][form]));
        ASSERT_EQ(0, MessageUtil::decodePayload(&viaDriver, MessageUtil::e_BER, &in));
        EXPECT_EQ(permissions, viaDriver);
    }
}

// Absent members keep the reset value; unknown ids and selections are
// skipped and counted; a member may come twice.
TEST(PermissionBerDecodingTest, AbsentUnknownAndRepeatedMembers)
{
    // A token part with only status and tokenType.
    protocol::AuthorizationResponseControl control;
    // Token and duration are filled beforehand so that the null checks below prove something: the
    // decode has to clear what the object held, as neither member is in the input.
    control.token().makeDefaultValue().push_back(1);
    control.duration().makeValue(5);
    BerOutcome outcome = decodeHex(&control, "30 80 80 01 07 81 01 02 00 00");
    ASSERT_EQ(0, outcome.rc);
    EXPECT_EQ(7, control.status());
    EXPECT_EQ(2, control.tokenType());
    EXPECT_TRUE(control.token().isNull());
    EXPECT_TRUE(control.duration().isNull());
    EXPECT_TRUE(control.authType().isNull());

    // Id 9 inside EidDetails (a constructed one, with content) is skipped;
    // the members after it are read.
    permission::Response response;
    // The levels are outer sequence, wrapper, selection 3, details array and one record. In the
    // record, 80 01 07 is followed by A9 80 02 01 01 00 00, the unknown member. Its length is
    // indefinite, so the decoder has to walk through its content to find the end; stopping early
    // would make it take the inner 02 for a member.
    outcome = decodeHex(&response,
                        "30 80 A0 80 A3 80 A0 80 30 80 80 01 07 A9 80 02 01 01 00 00 "
                        "81 01 01 82 01 78 00 00 00 00 00 00 00 00 00 00");
    ASSERT_EQ(0, outcome.rc) << ::testing::PrintToString(outcome.errors);
    // The unknown member counts once; the integer inside it is not counted separately.
    EXPECT_EQ(1, outcome.skipped);
    ASSERT_TRUE(response.isEidDetailsResponseValue());
    ASSERT_EQ(1u, response.eidDetailsResponse().details().size());
    const permission::EidDetails& details = response.eidDetailsResponse().details()[0];
    EXPECT_EQ(7, details.eid());
    EXPECT_TRUE(details.valid());
    EXPECT_EQ("x", details.mnemonic().value());
    EXPECT_TRUE(details.description().isNull());

    // Selection 8: skipped, counted, no selection; the earlier one is reset.
    outcome = decodeHex(&response, "30 80 A0 80 A8 80 80 01 01 00 00 00 00 00 00");
    ASSERT_EQ(0, outcome.rc);
    EXPECT_EQ(1, outcome.skipped);
    EXPECT_EQ(-1, response.selectionId());
    // An empty wrapper: no selection either.
    response.makeErrorInfo();
    // An error selection was made just before, so the -1 below comes from the decode and not from
    // a fresh object.
    ASSERT_EQ(0, decodeHex(&response, "30 80 A0 80 00 00 00 00").rc);
    EXPECT_EQ(-1, response.selectionId());

    // Permissions twice: both occurrences, in order.
    outcome = decodeHex(&response,
                        "30 80 A0 80 A0 80 "
                        "A0 80 30 80 80 01 61 00 00 00 00 "
                        "A0 80 30 80 80 01 62 00 00 30 80 80 01 63 00 00 00 00 "
                        "00 00 00 00 00 00");
    ASSERT_EQ(0, outcome.rc) << ::testing::PrintToString(outcome.errors);
    ASSERT_TRUE(response.isPermissionResponseValue());
    std::vector<std::string> names;
    for (const permission::UserPermissions& entry : response.permissionResponse().permissions()) {
        names.push_back(std::string(entry.serviceName()));
    }
    EXPECT_EQ(std::vector<std::string>({"a", "b", "c"}), names);

    // An empty Users array and an absent one give the same response.
    permission::Response empty;
    // Here the array is opened and closed again with nothing in it; the second input closes the
    // selection without mentioning the array. Since the list has no null state, the two can't be
    // told apart after decoding.
    ASSERT_EQ(0, decodeHex(&empty, "30 80 A0 80 A1 80 A0 80 00 00 00 00 00 00 00 00").rc);
    permission::Response absent;
    ASSERT_EQ(0, decodeHex(&absent, "30 80 A0 80 A1 80 00 00 00 00 00 00").rc);
    ASSERT_TRUE(empty.isUserListResponseValue());
    EXPECT_TRUE(empty.userListResponse().users().empty());
    EXPECT_EQ(empty, absent);

    // ErrorInfo with only code and message: the other texts empty.
    ASSERT_EQ(0, decodeHex(&response, "30 80 A0 80 A2 80 80 01 05 81 02 6E 6F 00 00 00 00 00 00").rc);
    // The object still held the permission selection from above, so this also shows that a decode
    // can change the selection.
    ASSERT_TRUE(response.isErrorInfoValue());
    EXPECT_EQ(5, response.errorInfo().code());
    EXPECT_EQ("no", response.errorInfo().message());
    EXPECT_EQ("", response.errorInfo().category());
    EXPECT_EQ("", response.errorInfo().source());

    // A tavnum of 9 octets led by 0; an update's unknown selection.
    protocol::AuthorizationResponsePrivileges privileges;
    // Nine octets are accepted for a 64-bit number only because the first is 00 and merely keeps
    // the sign positive. The remaining eight hold the whole value.
    ASSERT_EQ(0, decodeHex(&privileges, "30 80 84 09 00 FF FF FF FF FF FF FF FE 00 00").rc);
    EXPECT_EQ(18446744073709551614u, privileges.tavnum().value());
    protocol::AuthorizationUpdate update;
    // 80 01 03 is the event id, then A1 80 opens the data member and A0 80 the wrapper of its
    // choice. A5 is a selection that doesn't exist, so it is skipped, and the event id read before
    // it is kept.
    outcome = decodeHex(&update, "30 80 80 01 03 A1 80 A0 80 A5 80 00 00 00 00 00 00 00 00");
    ASSERT_EQ(0, outcome.rc);
    EXPECT_EQ(1, outcome.skipped);
    EXPECT_EQ(3, update.eventId());
    EXPECT_EQ(-1, update.data().selectionId());
}

// Every refusal with its texts; the first failure stops the decode.
TEST(PermissionBerDecodingTest, Refusals)
{
    // Names the type each input is decoded into. The decode call is a template, so the type must
    // be known at compile time and the table can only carry a number for the switch below to act
    // on.
    enum Target { e_CONTROL, e_PRIVILEGES, e_UPDATE, e_RESPONSE };
    // The first octet of each element explains its row: 31 is universal, constructed, number 17;
    // 10 is the sequence tag 16 without the constructed bit; 44 is application class. Length
    // limits are about octets, not values: 80 05 00 00 00 00 01 is just 1 but has five octets and
    // is refused as an int. In the tavnum row, 01 and eight zeros make 2 to the power of 64, one
    // more than fits.
    const struct {
        const char* name;
        Target target;
        const char* hex;
        std::vector<std::string> errors;
    } cases[] = {
        {"outer CONTEXT 0", e_RESPONSE, "A0 80 A0 80 00 00 00 00", {"Expected UNIVERSAL tag class"}},
        {"outer UNIVERSAL 17", e_RESPONSE, "31 80 A0 80 00 00 00 00", {"Unexpected tag number"}},
        {"outer UNIVERSAL 17, sequence type", e_CONTROL, "31 80 00 00", {"Unexpected tag number"}},
        {"primitive outer choice", e_RESPONSE, "10 00", {"Expected CONSTRUCTED tag type for choice"}},
        {"primitive outer sequence", e_UPDATE, "10 00",
         {"Expected CONSTRUCTED tag type for sequence"}},
        {"wrapper tag 1", e_RESPONSE, "30 80 A1 80 A0 80 00 00 00 00 00 00",
         {"Expected 0 as a tag number for tagged choice"}},
        {"UNIVERSAL wrapper", e_RESPONSE, "30 80 30 80 00 00 00 00",
         {"Expected CONTEXT tag class for tagged choice"}},
        {"primitive wrapper", e_RESPONSE, "30 80 80 00 00 00",
         {"Expected CONSTRUCTED tag type for tagged choice"}},
        {"UNIVERSAL selection", e_RESPONSE, "30 80 A0 80 30 80 00 00 00 00 00 00",
         {"Expected CONTEXT tag class for internal choice"}},
        {"update data wrapper tag 1", e_UPDATE, "30 80 A1 80 A1 80 00 00 00 00 00 00",
         {"Expected 0 as a tag number for tagged choice"}},
        {"UNIVERSAL member", e_CONTROL, "30 80 02 01 05 00 00",
         {"Expected CONTEXT tag class inside sequence"}},
        {"APPLICATION member", e_PRIVILEGES, "30 80 44 01 05 00 00",
         {"Expected CONTEXT tag class inside sequence"}},
        {"UNIVERSAL member in a selection", e_RESPONSE, "30 80 A0 80 A2 80 02 01 05 00 00 00 00 00 00",
         {"Expected CONTEXT tag class inside sequence"}},
        {"UserType 3", e_RESPONSE,
         "30 80 A0 80 A1 80 A0 80 30 80 82 01 03 00 00 00 00 00 00 00 00 00 00",
         {"Error converting enumeration value", "Error in decoding array element"}},
        {"UserType -1", e_RESPONSE,
         "30 80 A0 80 A1 80 A0 80 30 80 82 01 FF 00 00 00 00 00 00 00 00 00 00",
         {"Error converting enumeration value", "Error in decoding array element"}},
        {"UserSubType 5", e_RESPONSE,
         "30 80 A0 80 A4 80 A0 80 83 01 05 00 00 00 00 00 00 00 00",
         {"Error converting enumeration value"}},
        {"int of 5 octets", e_CONTROL, "30 80 80 05 00 00 00 00 01 00 00",
         {"Error reading value for simple type"}},
        {"bool of 2 octets", e_PRIVILEGES, "30 80 85 02 00 01 00 00",
         {"Error reading value for simple type"}},
        {"tavnum of 9 octets led by 1", e_PRIVILEGES, "30 80 84 09 01 00 00 00 00 00 00 00 00 00 00",
         {"Error reading value for simple type"}},
        {"constructed int", e_CONTROL, "30 80 A0 80 00 00 00 00",
         {"Expected PRIMITIVE tag type for simple type"}},
        {"primitive array", e_PRIVILEGES, "30 80 80 01 01 00 00",
         {"Expected CONSTRUCTED tag class for array"}},
        // An element whose tag is refused fails without the array's own
        // text; one whose value is refused adds it.
        {"SEQUENCE element in an int array", e_PRIVILEGES, "30 80 A0 80 30 80 00 00 00 00 00 00",
         {"Unexpected tag number"}},
        {"CONTEXT element in a record array", e_RESPONSE,
         "30 80 A0 80 A0 80 A0 80 A0 80 00 00 00 00 00 00 00 00 00 00",
         {"Expected UNIVERSAL tag class"}},
        {"int element of 5 octets", e_UPDATE,
         "30 80 A1 80 A0 80 A1 80 A1 80 02 05 01 00 00 00 00 00 00 00 00 00 00 00 00",
         {"Error reading value for simple type", "Error in decoding array element"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Empty braces set rc to 0, so if no case of the switch ran, the check for a non-zero rc
        // would fail instead of reading an unset value.
        BerOutcome outcome{};
        switch (test.target) {
        // Every case declares its own fresh object inside braces, since the types differ and one
        // declaration could not serve them all.
        case e_CONTROL: {
            protocol::AuthorizationResponseControl value;
            outcome = decodeHex(&value, test.hex);
        } break;
        case e_PRIVILEGES: {
            protocol::AuthorizationResponsePrivileges value;
            outcome = decodeHex(&value, test.hex);
        } break;
        case e_UPDATE: {
            protocol::AuthorizationUpdate value;
            outcome = decodeHex(&value, test.hex);
        } break;
        case e_RESPONSE: {
            permission::Response value;
            outcome = decodeHex(&value, test.hex);
        } break;
        }
        EXPECT_NE(0, outcome.rc);
        // The whole list is compared, so an additional text or a different order fails as well.
        // UserType 3 sits in an array element and gives two texts, while UserSubType 5 sits in no
        // array and gives one.
        EXPECT_EQ(test.errors, outcome.errors);
    }

    // UserType 2 and UserSubType 4 are the last accepted values.
    permission::Response response;
    // Same input as the refused UserType 3 row except for the value octet, so the refusals above
    // are due to the number and not to the shape of the input.
    ASSERT_EQ(0, decodeHex(&response,
                           "30 80 A0 80 A1 80 A0 80 30 80 82 01 02 00 00 00 00 00 00 00 00 00 00")
                     .rc);
    EXPECT_EQ(permission::UserType::APP, response.userListResponse().users()[0].userType());
    ASSERT_EQ(0, decodeHex(&response, "30 80 A0 80 A4 80 A0 80 83 01 04 00 00 00 00 00 00 00 00").rc);
    EXPECT_EQ(permission::UserSubType::NON_DISPLAY_BLACKBOX,
              response.userDetailsResponse().userDetails().subType());

    // The permission payload driver reports a refusal as -1.
    std::stringbuf in(bytesFromHex("30 80 A1 80 A0 80 00 00 00 00 00 00"));
    // The input has the wrong wrapper tag, A1 where A0 is required. Through the driver only the
    // return code is compared, as the decoder and its texts stay inside the call.
    EXPECT_EQ(-1, MessageUtil::decodePayload(&response, MessageUtil::e_BER, &in));
}

}  // namespace
}  // namespace qvlink::permissionberTest
