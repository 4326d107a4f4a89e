// The identity record: what an authorization response stores in it, the
// per-connection authorization checks, the rewriting of a request's
// authorization options, entitlements and the authorization byte string.
// The prologs are built by Python's struct module, independently of the
// prolog code.

#include "src/common/userhandleimpl.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/childprocess.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"
#include "testing/logcapture.h"

namespace qvlink::userHandleImplTest {
namespace {

// Prologs (message type 1058, no payload, one context-id word) and option
// values, printed by name as hex.
const char k_FIXTURES[] = R"(
import struct
def option(t, value):
    value += b'\0' * ((-len(value)) % 4)
    return struct.pack('>HH', t, 1 + len(value) // 4) + value
def prolog(service, options):
    opts = b''.join(options)
    words = 6 + len(opts) // 4
    return struct.pack('>BBHIHBBIBBHI', 1, 6, 1058, words * 4, words, 1, 5,
                       service, 2, 0, 0, 7) + opts
def text13(text):
    t = text.encode()
    return struct.pack('>II', len(t), 0) + t + b'\0'
fx = {}
good = text13('U=12,A=3,NU=alice')
fx['good13'] = good + b'\0' * ((-len(good)) % 4)
fx['goodPrologHighCode'] = prolog(0x80000123, [option(2, struct.pack('>I', 30)), option(13, good)])
other = text13('U=99')
fx['other13'] = other + b'\0' * ((-len(other)) % 4)
fx['otherProlog'] = prolog(77, [option(13, other)])
fx['badProlog'] = prolog(55, [option(13, text13('U=12,T=25'))])
fx['binary13'] = struct.pack('>Q', (1 << 62) | (5 << 32) | 40)
fx['binaryProlog'] = prolog(66, [option(13, fx['binary13'])])
fx['no13Prolog'] = prolog(88, [option(4, b'abcd'), option(2, struct.pack('>I', 5))])
# A request carrying stale authorization options among others, and what it
# becomes for a connection with the data of 'goodPrologHighCode' and the
# blob 5 + 'abcdef', for a connection without data, and without a blob.
guid = bytes(range(16))
fx['request'] = prolog(1, [option(13, b'old!'), option(2, struct.pack('>I', 9)),
                           option(4, b'secretxx'), option(26, guid), option(13, b'more')])
blob = struct.pack('>i', 5) + b'abcdef'
fx['requestWithData'] = prolog(1, [option(2, struct.pack('>I', 9)), option(26, guid),
                                   option(13, good), option(4, blob)])
fx['requestWithDataNoBlob'] = prolog(1, [option(2, struct.pack('>I', 9)), option(26, guid),
                                         option(13, good)])
fx['requestWithout'] = prolog(1, [option(2, struct.pack('>I', 9)), option(26, guid)])
for name, value in fx.items():
    print(name, value.hex())
)";

// Runs the Python script on the first call and keeps the result, so later calls in the same
// process cost nothing. The references it leads to stay valid until the process ends.
const std::map<std::string, std::string>& fixtures()
{
    static const std::map<std::string, std::string> s_fixtures = [] {
        std::map<std::string, std::string> result;
        for (const std::vector<std::string>& line :
             testing_support::splitLines(testing_support::runPython(k_FIXTURES))) {
            // A fixture is a line of exactly two words, the name and the hex digits; other output
            // is passed over, and a fixture lost that way is reported when it is asked for.
            if (line.size() == 2) {
                result[line[0]] = testing_support::bytesFromHex(line[1]);
            }
        }
        return result;
    }();
    return s_fixtures;
}

// An unknown name fails the running test and yields an empty string, so the caller carries on
// instead of reading past the end of the map.
const std::string& fixture(const std::string& name)
{
    const auto found = fixtures().find(name);
    if (found == fixtures().end()) {
        ADD_FAILURE() << "no fixture " << name;
        // Static, because the function returns a reference and a plain local would be gone by
        // then.
        static const std::string s_empty;
        return s_empty;
    }
    return found->second;
}

// Loading returns the number of bytes taken, which must be the whole image. The check does not
// stop the test, so after a failure the prolog is still returned and later checks may fail as
// well.
api::MessageProlog loadProlog(const std::string& name)
{
    const std::string& bytes = fixture(name);
    api::MessageProlog prolog;
    EXPECT_EQ(static_cast<int>(bytes.size()), prolog.load(bytes.data(), bytes.size())) << name;
    return prolog;
}

std::string asString(const UserHandleImpl::Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// The prolog's bytes exactly as they stand in memory, to be compared with an image that Python
// built.
std::string imageOf(const api::MessageProlog& prolog)
{
    return std::string(reinterpret_cast<const char*>(prolog.data()), prolog.numBytes());
}

// The three contexts differ from each other in one number at a time: the second constant in the
// first number, the third in the second number. A lookup that ignored either number would confuse
// two of them.
const ConnectionContext k_ONE(1, 1);
const ConnectionContext k_TWO(2, 1);
const ConnectionContext k_ONE_NEXT(1, 2);

TEST(UserHandleImplTest, StartsUnauthorizedWithDistinctSequencedTags)
{
    UserHandleImpl first;
    // Built directly after the first, with no other identity in between, because the test expects
    // consecutive sequence numbers.
    UserHandleImpl second;
    EXPECT_FALSE(first.isAuthorized());
    EXPECT_FALSE(first.isAuthorizedOn(ConnectionContext::defaultContext()));
    EXPECT_FALSE(first.hasEntitlements());
    EXPECT_FALSE(first.isSessionGenerated());
    // -1 means that no response has been stored yet.
    EXPECT_EQ(-1, first.authorizationServiceCode());
    EXPECT_TRUE(first.authorizationBlob().empty());
    EXPECT_EQ(first.sequenceNumber() + 1, second.sequenceNumber());
    for (const UserHandleImpl* identity : {&first, &second}) {
        const std::array<unsigned char, 8>& tag = identity->tag();
        // The random half is a 15-bit number in 4 big-endian bytes.
        EXPECT_EQ(0, tag[4]);
        EXPECT_EQ(0, tag[5]);
        // The largest 15-bit value, 0x7fff, is written 00 00 7f ff, so of this byte just the top
        // bit is known and nothing can be said of the last one.
        EXPECT_EQ(0, tag[6] & 0x80);
    }
}

TEST(UserHandleImplTest, SetAuthorizationStoresOptionBytesPerConnectionAndServiceCode)
{
    UserHandleImpl identity;
    // This response carries option 13 with a text of 17 characters. With 8 bytes before it and a
    // null after it that makes 26 bytes, padded to 28.
    identity.setAuthorization(k_ONE, loadProlog("goodPrologHighCode"));

    EXPECT_TRUE(identity.isAuthorized());
    EXPECT_TRUE(identity.isAuthorizedOn(k_ONE));
    EXPECT_FALSE(identity.isAuthorizedOn(k_TWO));
    EXPECT_FALSE(identity.isAuthorizedOn(k_ONE_NEXT));
    ASSERT_TRUE(identity.authorizationData(k_ONE));
    // The stored data is the option's value with its padding and without the option header, so it
    // can be put into a request again unchanged.
    EXPECT_EQ(fixture("good13"), asString(*identity.authorizationData(k_ONE)));
    EXPECT_FALSE(identity.authorizationData(k_TWO));
    // The service-code word, read big-endian, as a signed 32-bit value.
    EXPECT_EQ(static_cast<std::int32_t>(0x80000123u), identity.authorizationServiceCode());
    EXPECT_EQ(12u, identity.userIdentity().userIdentityData().u());
    EXPECT_EQ(3u, identity.userIdentity().userIdentityData().a());

    // A second connection adds; a second response on the first replaces.
    identity.setAuthorization(k_TWO, loadProlog("binaryProlog"));
    EXPECT_TRUE(identity.isAuthorizedOn(k_ONE));
    EXPECT_TRUE(identity.isAuthorizedOn(k_TWO));
    EXPECT_EQ(fixture("binary13"), asString(*identity.authorizationData(k_TWO)));
    // The service code and the parsed identity are single values for the whole record, so the
    // latest response decides them, whichever connection it came from. The option bytes are kept
    // per connection.
    EXPECT_EQ(66, identity.authorizationServiceCode());
    EXPECT_EQ(40u, identity.userIdentity().userIdentityData().u());
    EXPECT_EQ(5u, identity.userIdentity().userIdentityData().a());

    identity.setAuthorization(k_ONE, loadProlog("otherProlog"));
    // The second response on the first connection replaced its bytes; they are not appended to the
    // earlier ones.
    EXPECT_EQ(fixture("other13"), asString(*identity.authorizationData(k_ONE)));
    EXPECT_EQ(77, identity.authorizationServiceCode());
    EXPECT_EQ(99u, identity.userIdentity().userIdentityData().u());
}

TEST(UserHandleImplTest, SetAuthorizationWithoutUserInfoChangesNothing)
{
    UserHandleImpl fresh;
    // This prolog has a service code of 88 and two options, but no option 13. Without that option
    // not even the service code is taken over, which is why -1 remains.
    fresh.setAuthorization(k_ONE, loadProlog("no13Prolog"));
    EXPECT_FALSE(fresh.isAuthorized());
    EXPECT_FALSE(fresh.isAuthorizedOn(k_ONE));
    EXPECT_EQ(-1, fresh.authorizationServiceCode());

    UserHandleImpl authorized;
    authorized.setAuthorization(k_ONE, loadProlog("goodPrologHighCode"));
    authorized.setAuthorization(k_TWO, loadProlog("no13Prolog"));
    EXPECT_FALSE(authorized.isAuthorizedOn(k_TWO));
    // Still the code of the first response and not 88, so a response without user information
    // cannot damage an authorization already held.
    EXPECT_EQ(static_cast<std::int32_t>(0x80000123u), authorized.authorizationServiceCode());
}

TEST(UserHandleImplTest, UnparsableUserInfoKeepsEarlierIdentityDataAndWarns)
{
    testing_support::runInChild([] {
        // Created before the identity is used, so that the warning raised below is captured.
        testing_support::LogCapture capture;
        UserHandleImpl identity;
        identity.setAuthorization(k_ONE, loadProlog("goodPrologHighCode"));
        // The option's text cannot be parsed, but the response itself has all the parts, so the
        // authorization still counts for this connection.
        identity.setAuthorization(k_TWO, loadProlog("badProlog"));

        // The bytes, the service code and the connection are still taken.
        EXPECT_TRUE(identity.isAuthorizedOn(k_TWO));
        EXPECT_EQ(55, identity.authorizationServiceCode());
        EXPECT_EQ(12u, identity.userIdentity().userIdentityData().u());
        // Both texts contain U=12, so the line above would pass either way. The 3 occurs in the
        // first text alone and shows that the earlier data survived.
        EXPECT_EQ(3u, identity.userIdentity().userIdentityData().a());

        const std::vector<testing_support::LoggedRecord> records =
            capture.observer().recordsOf("UserHandleImpl.setAuthorization");
        // Exactly one record: the first response, which parses, must not warn. Asserted, since the
        // lines below read the first element.
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(foundation::Severity::e_WARN, records[0].d_severity);
        EXPECT_EQ("Failed to parse TAVNUM from option", records[0].d_message);
    });
}

TEST(UserHandleImplTest, SetAuthorizationOptionsReplacesTheRequestsOptionsForTheConnection)
{
    UserHandleImpl identity;
    identity.setAuthorization(k_ONE, loadProlog("goodPrologHighCode"));

    struct Row {
        const char* d_label;
        bool d_blob;
        ConnectionContext d_context;
        int d_result;
        const char* d_expected;
    };
    // The order of the rows matters. A blob stays in the identity once it is set, so the rows
    // without one have to come before the rows with one.
    const Row rows[] = {
        {"data, no blob", false, k_ONE, 0, "requestWithDataNoBlob"},
        {"no data, no blob", false, k_TWO, 1, "requestWithout"},
        {"data and blob", true, k_ONE, 0, "requestWithData"},
        {"no data, blob", true, k_ONE_NEXT, 1, "requestWithout"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_label);
        if (row.d_blob) {
            identity.setAuthorizationBlob(5, "abcdef", 6);
        }
        // Loaded anew for each row because the call edits the request in place.
        api::MessageProlog request = loadProlog("request");
        // Options 13 and 4 are removed wherever they stand, which turns 13, 2, 4, 26, 13 into 2,
        // 26. If the connection has data, 13 and then the blob as 4 are appended and the result is
        // 0. Otherwise nothing is added, not even an existing blob, and the result is 1.
        EXPECT_EQ(row.d_result, identity.setAuthorizationOptions(&request, row.d_context));
        // Compared as hex so that a failure prints readable bytes.
        EXPECT_EQ(testing_support::hexFromBytes(fixture(row.d_expected)),
                  testing_support::hexFromBytes(imageOf(request)));
    }
}

TEST(UserHandleImplTest, ValidOnAllConnectionsAuthorizesEveryContextButAddsNoOptions)
{
    UserHandleImpl identity;
    // Authorizes without any response: the checks answer yes for a connection of which no data is
    // stored.
    identity.setValidOnAllConnections(true);
    EXPECT_TRUE(identity.isAuthorized());
    EXPECT_TRUE(identity.isAuthorizedOn(k_TWO));
    api::MessageProlog request = loadProlog("request");
    // The result is 1 because there is no data to attach, although the identity counts as
    // authorized here. The stale options are taken out nevertheless.
    EXPECT_EQ(1, identity.setAuthorizationOptions(&request, k_TWO));
    EXPECT_EQ(fixture("requestWithout"), imageOf(request));
}

TEST(UserHandleImplTest, SetEntitlementsReplacesEachSetWithoutRepeats)
{
    UserHandleImpl identity;
    identity.setEntitlements({{90, 7, 90}, {1}, {}, {3, 3, 3}, {}, {-4, 8}});
    EXPECT_TRUE(identity.hasEntitlements());
    // Sets are replaced one by one, also by an empty list: {3, 3, 3} in the fourth place gives way
    // to nothing, and the empty fifth becomes {2}.
    identity.setEntitlements({{5, 90, 5, 7}, {}, {11, 11}, {}, {2}, {8, -4, 8}});
    const std::vector<int> expected[UserHandleImpl::k_NUM_ENTITLEMENT_SETS] = {
        {5, 7, 90}, {}, {11}, {}, {2}, {-4, 8}};
    // Entitlements come back in ascending order without repeats: {5, 90, 5, 7} is returned as {5,
    // 7, 90} and {8, -4, 8} as {-4, 8}.
    for (int i = 0; i < UserHandleImpl::k_NUM_ENTITLEMENT_SETS; ++i) {
        EXPECT_EQ(expected[i], identity.entitlements(static_cast<UserHandleImpl::Entitlement>(i)))
            << "set " << i;
    }
    // Empty lists still count as received entitlements.
    UserHandleImpl empty;
    // Having received no entitlements is different from having received six empty lists, and the
    // flag is what tells them apart.
    empty.setEntitlements({{}, {}, {}, {}, {}, {}});
    EXPECT_TRUE(empty.hasEntitlements());
}

TEST(UserHandleImplTest, AddEntitlementsMergesIntoEachSetAndKeepsTheFlag)
{
    UserHandleImpl identity;
    // These values are here to be lost: the 4 must be missing at the end, and the 5 found then
    // comes from the later addition.
    identity.addEntitlements({{4}, {}, {5}, {}, {}, {}});
    // Adding is no receipt of entitlements.
    EXPECT_FALSE(identity.hasEntitlements());

    // Replacing drops what was added before; adding after keeps it all.
    identity.setEntitlements({{90, 7}, {1}, {3}, {}, {}, {-4}});
    // In the first set {7, 90} and {2, 7} merge into {2, 7, 90}, so a value present in both is
    // kept once. An empty list leaves its set as it was, and an empty set takes what is added.
    identity.addEntitlements({{7, 2}, {}, {5, 3}, {6}, {6}, {}});
    const std::vector<int> expected[UserHandleImpl::k_NUM_ENTITLEMENT_SETS] = {
        {2, 7, 90}, {1}, {3, 5}, {6}, {6}, {-4}};
    for (int i = 0; i < UserHandleImpl::k_NUM_ENTITLEMENT_SETS; ++i) {
        EXPECT_EQ(expected[i], identity.entitlements(static_cast<UserHandleImpl::Entitlement>(i)))
            << "set " << i;
    }
    EXPECT_TRUE(identity.hasEntitlements());
}

TEST(UserHandleImplTest, ClearAuthorizationForgetsEverythingTheResponsesStored)
{
    UserHandleImpl identity;
    // Fills everything that the clearing has to empty: data on two connections, all six
    // entitlement sets, the flag and the blob.
    identity.setAuthorization(k_ONE, loadProlog("goodPrologHighCode"));
    identity.setAuthorization(k_TWO, loadProlog("binaryProlog"));
    identity.setEntitlements({{90}, {1}, {3}, {4}, {5}, {6}});
    identity.setAuthorizationBlob(5, "abc", 3);

    identity.clearAuthorization();

    EXPECT_FALSE(identity.isAuthorized());
    EXPECT_FALSE(identity.isAuthorizedOn(k_ONE));
    EXPECT_FALSE(identity.isAuthorizedOn(k_TWO));
    EXPECT_FALSE(identity.authorizationData(k_ONE));
    // The flag is reset along with the sets, so a cleared identity no longer counts as having
    // received entitlements.
    EXPECT_FALSE(identity.hasEntitlements());
    for (int i = 0; i < UserHandleImpl::k_NUM_ENTITLEMENT_SETS; ++i) {
        EXPECT_TRUE(identity.entitlements(static_cast<UserHandleImpl::Entitlement>(i)).empty())
            << "set " << i;
    }
    EXPECT_TRUE(identity.authorizationBlob().empty());
    // Back to the value of a new identity, not left at the code of the last response, 66.
    EXPECT_EQ(-1, identity.authorizationServiceCode());

    // A cleared identity is authorized again by the next response.
    identity.setAuthorization(k_ONE, loadProlog("otherProlog"));
    // Clearing leaves the object usable, so the same identity can go through authorization again.
    EXPECT_TRUE(identity.isAuthorizedOn(k_ONE));
    EXPECT_EQ(77, identity.authorizationServiceCode());
}

TEST(UserHandleImplTest, SetAuthorizationBlobWritesTheNumberBigEndianThenTheBytes)
{
    struct Row {
        std::int32_t d_number;
        const char* d_bytes;
        int d_length;
        const char* d_expectedHex;
    };
    // -2 is written in two's complement as fffffffe. A length of zero, a negative length and a
    // null pointer all leave the number alone, with no bytes after it. In the last row the length
    // decides and not a terminator, so the null byte in front is copied too.
    const Row rows[] = {
        {0x01020304, "xyz", 3, "01020304 78797a"},
        {-2, "xyz", 0, "fffffffe"},
        {-2, "xyz", -5, "fffffffe"},
        {7, nullptr, 4, "00000007"},
        {0, "\0\1", 2, "00000000 0001"},
    };
    // One identity serves all rows, so each call must replace the earlier blob: after the 7 bytes
    // of the first row the second has to give just 4.
    UserHandleImpl identity;
    for (const Row& row : rows) {
        identity.setAuthorizationBlob(row.d_number, row.d_bytes, row.d_length);
        EXPECT_EQ(testing_support::bytesFromHex(row.d_expectedHex),
                  asString(identity.authorizationBlob()))
            << row.d_expectedHex;
    }
}

}  // namespace
}  // namespace qvlink::userHandleImplTest
