// The configuration service's message types and the playlist document
// types: their descriptor tables transcribed from the type tables that
// specify them, the lookups, the enumeration, how a choice changes its
// selection, the printed forms and where their memory comes from.

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groups/api/messages/pellix.h"
#include "groups/api/messages/playlist.h"
#include "testing/countingallocator.h"
#include "tests/groups/api/alltypeschecks.h"
#include "tests/groups/api/typetestutil.h"

namespace pellixtypes_test {
namespace {

namespace pellix = qvlink::api::pellix;
namespace playlist = qvlink::api::playlist;
using api_test::printed;
using testing_support::CountingAllocator;

// The descriptor tables hold lengths as int, so the cast lets strlen's unsigned result be compared
// with them directly. The text must be non-null and terminated.
int length(const char* text)
{
    return static_cast<int>(std::strlen(text));
}

// ---- descriptor tables ----

struct TypeTable {
    // Goes into the failure message, so a mismatch can be traced to its type; it takes no part in
    // the comparison.
    const char* d_type;
    // An instantiation of describe bound to one type. The table stores the function rather than
    // its result, so the descriptors are read when the test runs, not while this constant is
    // initialised.
    std::vector<std::string> (*d_describe)();
    // The rows as raw text, parsed by tableRows before they are compared. Row order matters,
    // because the comparison is between two sequences of strings.
    const char* d_rows;
};

// Sequences: Id | Name | Type | Multiplicity | Default | Formatting.
// Choices: Id | Selection | Type | Formatting. Enumerations: Value | Name.
const TypeTable k_TABLES[] = {
    {"Request", api_test::describe<pellix::Request>, R"(
| 0 | `GetVKNS` | `VKNSRequest` | 0x0 |
| 1 | `reserved1` | `Reserved` | 0x0 |
| 2 | `reserved2` | `Reserved` | 0x0 |
| 3 | `reserved3` | `Reserved` | 0x0 |
| 4 | `GetPlatformConfig` | `PlatformConfigRequest` | 0x0 |
| 5 | `GetDesktopConfig` | `DesktopConfigRequest` | 0x0 |
| 6 | `TestConfig` | `TestConfigRequest` | 0x0 |
)"},
    {"Response", api_test::describe<pellix::Response>, R"(
| 0 | `VKNS` | `VKNSResponse` | 0x0 |
| 1 | `reserved1` | `Reserved` | 0x0 |
| 2 | `reserved2` | `Reserved` | 0x0 |
| 3 | `reserved3` | `Reserved` | 0x0 |
| 4 | `PlatformConfig` | `PlatformConfigResponse` | 0x0 |
| 5 | `Error` | `ErrorResponse` | 0x0 |
| 6 | `DesktopConfig` | `DesktopConfigResponse` | 0x0 |
| 7 | `TestConfig` | `TestConfigResponse` | 0x0 |
)"},
    {"Reserved", api_test::describe<pellix::Reserved>, ""},
    {"VKNSRequest", api_test::describe<pellix::VKNSRequest>, R"(
| 0 | `nodeSiteId` | int32 | optional | null | 0x1 |
)"},
    {"PlatformConfigRequest", api_test::describe<pellix::PlatformConfigRequest>, R"(
| 0 | `taskname` | string | one | empty | 0x4 |
| 1 | `hostinfo` | string | one | empty | 0x4 |
| 2 | `platfver` | string | one | empty | 0x4 |
| 3 | `hostname` | string | one | empty | 0x4 |
| 4 | `osLabel` | string | one | empty | 0x4 |
| 5 | `clientconfig` | string | one | empty | 0x4 |
)"},
    // The defaults of the two configuration requests and of a proxy are
    // left open; they start at zero values.
    {"DesktopConfigRequest", api_test::describe<pellix::DesktopConfigRequest>, R"(
| 0 | `product` | string | one | empty | 0x4 |
| 1 | `applicationVersion` | string | one | empty | 0x4 |
| 2 | `translatedIpaddress` | string | one | empty | 0x4 |
| 3 | `serialnum` | int32 | one | 0 | 0x1 |
| 4 | `nodeid` | int32 | one | 0 | 0x1 |
| 5 | `socks5servers` | `Socks5Server` | list | empty | 0x0 |
| 6 | `dmz` | bool | one | false | 0x4 |
| 7 | `brin` | bool | one | false | 0x4 |
)"},
    {"TestConfigRequest", api_test::describe<pellix::TestConfigRequest>, R"(
| 0 | `product` | string | one | empty | 0x4 |
| 1 | `applicationVersion` | string | one | empty | 0x4 |
| 2 | `translatedIpaddress` | string | one | empty | 0x4 |
| 3 | `serialnum` | int32 | one | 0 | 0x1 |
| 4 | `nodeid` | int32 | one | 0 | 0x1 |
| 5 | `socks5servers` | `Socks5Server` | list | empty | 0x0 |
| 6 | `dmz` | bool | one | false | 0x4 |
| 7 | `brin` | bool | one | false | 0x4 |
)"},
    {"Socks5Server", api_test::describe<pellix::Socks5Server>, R"(
| 0 | `host` | string | one | empty | 0x4 |
| 1 | `port` | uint16 | one | 0 | 0x1 |
)"},
    {"VKNSResponse", api_test::describe<pellix::VKNSResponse>, R"(
| 0 | `vknNodes` | `VKNNode` | list | empty | 0x0 |
)"},
    {"VKNNode", api_test::describe<pellix::VKNNode>, R"(
| 0 | `vknLocalIP` | string | one | empty | 0x4 |
| 1 | `vknId` | int32 | one | 0 | 0x1 |
| 2 | `vknName` | string | one | empty | 0x4 |
| 3 | `vknArea` | `Area` | one | UNKNOWN | 0x0 |
| 4 | `nodeSiteId` | int32 | one | 0 | 0x1 |
| 5 | `city` | string | one | empty | 0x4 |
)"},
    {"PlatformConfigResponse", api_test::describe<pellix::PlatformConfigResponse>, R"(
| 0 | `conf` | string | one | empty | 0x4 |
| 1 | `files` | `ConfigFile` | list | empty | 0x0 |
)"},
    {"ConfigFile", api_test::describe<pellix::ConfigFile>, R"(
| 0 | `name` | string | one | empty | 0x4 |
| 1 | `body` | string | one | empty | 0x4 |
)"},
    {"DesktopConfigResponse", api_test::describe<pellix::DesktopConfigResponse>, R"(
| 0 | `body` | string | one | empty | 0x4 |
)"},
    {"ErrorResponse", api_test::describe<pellix::ErrorResponse>, R"(
| 0 | `errorCode` | int32 | one | 0 | 0x1 |
| 1 | `errorMsg` | string | one | empty | 0x4 |
)"},
    {"TestConfigResponse", api_test::describe<pellix::TestConfigResponse>, R"(
| 0 | `body` | string | one | empty | 0x4 |
| 1 | `hosts` | `Hostinfo` | list | empty | 0x0 |
| 2 | `product` | string | one | empty | 0x4 |
| 3 | `applicationVersion` | string | one | empty | 0x4 |
| 4 | `translatedIpaddress` | string | one | empty | 0x4 |
| 5 | `serialnum` | int32 | one | 0 | 0x1 |
| 6 | `processingTime` | int32 | one | 0 | 0x1 |
| 7 | `timestamp` | int64 | one | 0 | 0x1 |
| 8 | `brin` | bool | one | false | 0x4 |
)"},
    {"Hostinfo", api_test::describe<pellix::Hostinfo>, R"(
| 0 | `type` | int32 | one | 0 | 0x1 |
| 1 | `conn` | int32 | one | 0 | 0x1 |
| 2 | `priority` | int32 | one | 0 | 0x1 |
| 3 | `name` | string | one | empty | 0x4 |
| 4 | `host` | string | one | empty | 0x4 |
| 5 | `port` | uint16 | one | 0 | 0x1 |
)"},
    {"Area", api_test::describe<pellix::Area>, R"(
| 0 | `UNKNOWN` |
| 1 | `AREA1` |
| 2 | `AREA2` |
| 3 | `AREA3` |
| 4 | `AREA4` |
| 5 | `AREA5` |
| 6 | `AREA6` |
| 7 | `AREA7` |
| 8 | `APIDM` |
| 9 | `APIBET` |
| 10 | `APIALP` |
| 11 | `AREAA` |
| 12 | `DEV` |
)"},
    {"Configuration", api_test::describe<playlist::Configuration>, R"(
| 0 | `Playlist` | `HostGroup` | list | empty | 0x0 |
| 1 | `PlaylistId` | string | one | empty | 0x4 |
| 2 | `Source` | string | one | empty | 0x4 |
)"},
    {"HostGroup", api_test::describe<playlist::HostGroup>, R"(
| 0 | `Host` | `Host` | list | empty | 0x0 |
| 1 | `MaxNumConnections` | int32 | one | -1 | 0x1 |
)"},
    {"Host", api_test::describe<playlist::Host>, R"(
| 0 | `Name` | string | one | empty | 0x4 |
| 1 | `Hostname` | string | one | empty | 0x4 |
| 2 | `Port` | uint16 | one | 0 | 0x1 |
| 3 | `Priority` | int32 | one | 0 | 0x1 |
)"},
};

// Compares both directions at once: a row missing from a descriptor table, an extra one, or two
// rows swapped makes the vectors differ. EXPECT rather than ASSERT lets the remaining types be
// checked after a mismatch.
TEST(PellixDescriptorTest, MatchTheTypeTables)
{
    for (const TypeTable& table : k_TABLES) {
        EXPECT_EQ(api_test::tableRows(table.d_rows), table.d_describe()) << table.d_type;
    }
}

// Each entry's name length is the length of its name and its annotation is
// empty.
template <class Info>
void expectPlainEntries(const Info* table, int count, const char* type)
{
    // The entry types differ between members, selections and enumeration values, so this is a
    // template relying on three fields they share: the name, its length and the annotation.
    for (int i = 0; i < count; ++i) {
        // The stored length is kept apart from the text and lookups take an explicit length. An
        // entry whose number drifted from its text, say 9 for a ten-character name, would
        // therefore be caught here.
        EXPECT_EQ(length(table[i].d_name_p), table[i].d_nameLength) << type << " " << i;
        // Separates a null annotation from an empty one. ASSERT returns from this helper alone, so
        // the calling test still goes on to its next type.
        ASSERT_NE(nullptr, table[i].d_annotation_p) << type << " " << i;
        EXPECT_STREQ("", table[i].d_annotation_p) << type << " " << i;
    }
}

// For record types, which must provide MEMBER_INFO, NUM_MEMBERS and TYPE_NAME. It adds one rule to
// the plain checks: an entry's id equals its index.
template <class T>
void expectPlainMembers()
{
    expectPlainEntries(T::MEMBER_INFO, T::NUM_MEMBERS, T::TYPE_NAME);
    for (int i = 0; i < T::NUM_MEMBERS; ++i) {
        // Other tests here depend on this rule, for example by expecting lookupAttributeInfo(8) to
        // return the address of MEMBER_INFO[8].
        EXPECT_EQ(i, T::MEMBER_INFO[i].d_id) << T::TYPE_NAME;
    }
}

TEST(PellixDescriptorTest, NamesHaveTheirLengthsAndNoAnnotation)
{
    // Choices and the enumeration expose their tables under other names than records do, so they
    // go straight to expectPlainEntries with a literal type name.
    expectPlainEntries(pellix::Request::SELECTION_INFO, pellix::Request::NUM_SELECTIONS,
                       "Request");
    expectPlainEntries(pellix::Response::SELECTION_INFO, pellix::Response::NUM_SELECTIONS,
                       "Response");
    expectPlainEntries(pellix::Area::ENUM_VALUE_INFO, pellix::Area::NUM_ENUM_VALUES, "Area");
    expectPlainMembers<pellix::VKNSRequest>();
    expectPlainMembers<pellix::PlatformConfigRequest>();
    expectPlainMembers<pellix::DesktopConfigRequest>();
    expectPlainMembers<pellix::TestConfigRequest>();
    expectPlainMembers<pellix::Socks5Server>();
    expectPlainMembers<pellix::VKNSResponse>();
    expectPlainMembers<pellix::VKNNode>();
    expectPlainMembers<pellix::PlatformConfigResponse>();
    expectPlainMembers<pellix::ConfigFile>();
    expectPlainMembers<pellix::DesktopConfigResponse>();
    expectPlainMembers<pellix::ErrorResponse>();
    expectPlainMembers<pellix::TestConfigResponse>();
    expectPlainMembers<pellix::Hostinfo>();
    expectPlainMembers<playlist::Configuration>();
    expectPlainMembers<playlist::HostGroup>();
    expectPlainMembers<playlist::Host>();
}

// ---- lookups ----

// The entry of `T`'s table for a name, or the text "none"; otherwise the
// id and the table the entry lives in.
template <class T>
std::string lookedUp(const char* name, int nameLength)
{
    // The name is passed with its length, so callers can look up part of a longer text.
    const qvlink::api::AttributeInfo* info = T::lookupAttributeInfo(name, nameLength);
    if (!info) {
        return "none";
    }
    // A half-open range test on the address. An id alone would not show that the entry came from
    // the right table: DesktopConfigRequest and TestConfigRequest have the same names at the same
    // ids.
    const bool own = info >= T::MEMBER_INFO && info < T::MEMBER_INFO + T::NUM_MEMBERS;
    // The suffix turns a correct id from a wrong table into a mismatch, for example "0 FROM
    // ANOTHER TABLE" where "0" is expected.
    return std::to_string(info->d_id) + (own ? "" : " FROM ANOTHER TABLE");
}

TEST(PellixLookupTest, NamesMatchExactlyInTheTypesOwnTable)
{
    struct Case {
        // An instantiation of lookedUp. Its signature does not mention the record type, which lets
        // one array hold cases for different records.
        std::string (*d_lookup)(const char*, int);
        const char* d_type;
        const char* d_name;
        // Given by hand instead of measured, so that it can disagree with the text. "bodyx" with
        // length 4 finds body, while "body" with length 3 compares as "bod" and finds nothing.
        int d_length;
        const char* d_expected;
    };
    // The near misses cover a changed first letter, a name cut short and a trailing space.
    // Playlist and PlaylistId are both present because one is a prefix of the other, so a match on
    // the prefix alone would return the wrong id.
    const Case cases[] = {
        {lookedUp<pellix::DesktopConfigResponse>, "DesktopConfigResponse", "body", 4, "0"},
        {lookedUp<pellix::DesktopConfigResponse>, "DesktopConfigResponse", "Body", 4, "none"},
        {lookedUp<pellix::DesktopConfigResponse>, "DesktopConfigResponse", "body", 3, "none"},
        {lookedUp<pellix::DesktopConfigResponse>, "DesktopConfigResponse", "body ", 5, "none"},
        {lookedUp<pellix::DesktopConfigResponse>, "DesktopConfigResponse", "bodyx", 4, "0"},
        {lookedUp<playlist::HostGroup>, "HostGroup", "MaxNumConnections", 17, "1"},
        {lookedUp<playlist::HostGroup>, "HostGroup", "maxNumConnections", 17, "none"},
        {lookedUp<playlist::Host>, "Host", "Port", 4, "2"},
        {lookedUp<playlist::Host>, "Host", "Priority", 8, "3"},
        {lookedUp<playlist::Configuration>, "Configuration", "Playlist", 8, "0"},
        {lookedUp<playlist::Configuration>, "Configuration", "PlaylistId", 10, "1"},
        {lookedUp<pellix::VKNSRequest>, "VKNSRequest", "nodeSiteId", 10, "0"},
        {lookedUp<pellix::VKNSRequest>, "VKNSRequest", "nodeSiteI", 9, "none"},
    };
    for (const Case& c : cases) {
        // Prints just the characters that took part in the lookup, so the "bodyx" case is reported
        // as "body".
        EXPECT_EQ(c.d_expected, c.d_lookup(c.d_name, c.d_length))
            << c.d_type << " " << std::string(c.d_name, c.d_length);
    }

    // The two configuration requests read alike but keep separate tables.
    for (int i = 0; i < pellix::DesktopConfigRequest::NUM_MEMBERS; ++i) {
        // The name comes from the desktop table and is used for both types. The second lookup thus
        // also shows that the test request has the same name at the same id.
        const char* name = pellix::DesktopConfigRequest::MEMBER_INFO[i].d_name_p;
        EXPECT_EQ(std::to_string(i), lookedUp<pellix::DesktopConfigRequest>(name, length(name)));
        EXPECT_EQ(std::to_string(i), lookedUp<pellix::TestConfigRequest>(name, length(name)));
        // Comparing addresses, not contents, is what proves the tables separate: entries with
        // equal contents in the other table would fail.
        EXPECT_EQ(&pellix::DesktopConfigRequest::MEMBER_INFO[i],
                  pellix::DesktopConfigRequest::lookupAttributeInfo(i));
        EXPECT_EQ(&pellix::TestConfigRequest::MEMBER_INFO[i],
                  pellix::TestConfigRequest::lookupAttributeInfo(i));
    }
}

TEST(PellixLookupTest, IdsOutsideTheTableFindNothing)
{
    // The ids of this record run from 0 to 8. The checks take the values just outside both ends,
    // -1 and 9, and then the last valid id, which would expose a bound that is one too small.
    EXPECT_EQ(nullptr, pellix::TestConfigResponse::lookupAttributeInfo(-1));
    EXPECT_EQ(nullptr, pellix::TestConfigResponse::lookupAttributeInfo(9));
    EXPECT_EQ(&pellix::TestConfigResponse::MEMBER_INFO[8],
              pellix::TestConfigResponse::lookupAttributeInfo(8));
    // Six members give ids 0 to 5, so 6 is the first id past the end. For Host, with four members,
    // that is 4.
    EXPECT_EQ(nullptr, pellix::Hostinfo::lookupAttributeInfo(6));
    EXPECT_EQ(nullptr, playlist::Host::lookupAttributeInfo(4));

    // Selections follow the same bounds as members: 7 is the last id of Response and 8 finds
    // nothing.
    EXPECT_EQ(&pellix::Response::SELECTION_INFO[7], pellix::Response::lookupSelectionInfo(7));
    EXPECT_EQ(nullptr, pellix::Response::lookupSelectionInfo(8));
    EXPECT_EQ(nullptr, pellix::Response::lookupSelectionInfo(-1));
    EXPECT_EQ(&pellix::Response::SELECTION_INFO[0], pellix::Response::lookupSelectionInfo("VKNS", 4));
    EXPECT_EQ(nullptr, pellix::Response::lookupSelectionInfo("vkns", 4));
    // One character longer than the existing name Error, so a comparison that stopped at the end
    // of the stored name would wrongly succeed.
    EXPECT_EQ(nullptr, pellix::Response::lookupSelectionInfo("Errors", 6));
    EXPECT_EQ(&pellix::Request::SELECTION_INFO[4],
              pellix::Request::lookupSelectionInfo("GetPlatformConfig", 17));

    // A visit of an id or name the record does not have calls nothing.
    pellix::ErrorResponse error;
    int calls = 0;
    // The generic first parameter lets one visitor accept an int, a string or a selection object.
    // It returns 0, so a result of -1 below has to come from the manipulate call itself and not
    // from the visitor.
    const auto visitor = [&](auto&, const qvlink::api::AttributeInfo&) {
        ++calls;
        return 0;
    };
    // ErrorResponse has ids 0 and 1, which makes 2 the first id past its end.
    EXPECT_EQ(-1, error.manipulateAttribute(visitor, 2));
    EXPECT_EQ(-1, error.manipulateAttribute(visitor, -1));
    EXPECT_EQ(-1, error.manipulateAttribute(visitor, "errorcode", 9));
    EXPECT_EQ(0, calls);
    // The valid name is tried last to show that the visitor does count when it is reached; without
    // it, a count of 0 would prove little.
    EXPECT_EQ(0, error.manipulateAttribute(visitor, "errorCode", 9));
    EXPECT_EQ(1, calls);

    pellix::Response response;
    // A new response has no selection to hand over. The count is still 1 from the successful visit
    // above, so the visitor was not called again.
    EXPECT_EQ(-1, response.manipulateSelection(visitor));
    EXPECT_EQ(1, calls);
}

// ---- the enumeration ----

TEST(PellixAreaTest, NamesAndNumbers)
{
    const char* const names[] = {"UNKNOWN", "AREA1",  "AREA2",  "AREA3", "AREA4",
                                 "AREA5",   "AREA6",  "AREA7",  "APIDM", "APIBET",
                                 "APIALP",  "AREAA",  "DEV"};
    // Each of the thirteen values makes a round trip from number to value to name, and then from
    // name back to the same value. The array index doubles as the expected number.
    for (int value = 0; value < 13; ++value) {
        pellix::Area::Value result = pellix::Area::DEV;
        EXPECT_EQ(0, pellix::Area::fromInt(&result, value));
        EXPECT_EQ(value, static_cast<int>(result));
        EXPECT_STREQ(names[value], pellix::Area::toString(result));
        // Picks a start that differs from the expected result: DEV for value 0, UNKNOWN for the
        // others. A fromString that returned 0 without storing a value would then be noticed.
        result = value == 0 ? pellix::Area::DEV : pellix::Area::UNKNOWN;
        EXPECT_EQ(0, pellix::Area::fromString(&result, names[value], length(names[value])));
        EXPECT_EQ(value, static_cast<int>(result));
    }
    // DEV is 12, so 13 is the first number past the end; -1 checks the lower side.
    for (int value : {13, -1, 100}) {
        // A start in the middle of the range. Finding it unchanged shows that a failed conversion
        // writes neither a zero value nor the last one.
        pellix::Area::Value result = pellix::Area::APIBET;
        EXPECT_EQ(-1, pellix::Area::fromInt(&result, value)) << value;
        EXPECT_EQ(pellix::Area::APIBET, result);
    }
    // These cover wrong case, a number past AREA7, a trailing space, no characters at all, and a
    // bare prefix of several names.
    for (const char* text : {"areaa", "Dev", "AREA8", "AREA1 ", "", "AREA"}) {
        pellix::Area::Value result = pellix::Area::APIBET;
        EXPECT_EQ(-1, pellix::Area::fromString(&result, text, length(text))) << text;
        EXPECT_EQ(pellix::Area::APIBET, result);
    }
    // A value outside the thirteen has no name (and the caller goes on);
    // printing writes its number.
    EXPECT_EQ(nullptr, pellix::Area::toString(static_cast<pellix::Area::Value>(13)));
    pellix::VKNNode node;
    node.vknArea() = static_cast<pellix::Area::Value>(13);
    // Printing on one line puts a space on both sides of the member, and vknArea is not the last
    // one. The spaces in the searched text keep a longer number such as 130 from matching.
    EXPECT_NE(std::string::npos, printed(node, 0, -1).find(" vknArea = 13 ")) << printed(node, 0, -1);
}

// ---- selections ----

pellix::Response errorResponse(int code, const char* message)
{
    // makeError must come first: it selects the error alternative, and error() is then used to
    // reach the object it made.
    pellix::Response response;
    response.makeError().errorCode() = code;
    response.error().errorMsg() = message;
    return response;
}

TEST(PellixSelectionTest, ResponseChangesItsSelectionAsTheTableSays)
{
    // makeSelection(-1) on an undefined response.
    {
        pellix::Response response;
        // Here -1 is a valid argument meaning no selection, so the call succeeds. Other ids
        // outside the table, such as -2 below, are refused.
        EXPECT_EQ(0, response.makeSelection(-1));
        EXPECT_EQ(-1, response.selectionId());
    }
    // An id or name that the choice does not have changes nothing.
    {
        // Starts from a selection with non-default contents. A refused call that cleared or
        // replaced the selection first would be visible in the comparison afterwards.
        pellix::Response response = errorResponse(5, "m");
        EXPECT_EQ(-1, response.makeSelection(8));
        EXPECT_EQ(-1, response.makeSelection(-2));
        EXPECT_EQ(-1, response.makeSelection("Errors", 6));
        EXPECT_EQ(-1, response.makeSelection("error", 5));
        EXPECT_EQ(errorResponse(5, "m"), response);
        EXPECT_EQ(5, response.selectionId());
    }
    // Error again: its fields back to 0 and empty.
    {
        pellix::Response response = errorResponse(5, "m");
        // Selecting the current id again is not a no-op: it returns the existing alternative to
        // its defaults. Callers that want to keep the contents must not reselect.
        EXPECT_EQ(0, response.makeSelection(5));
        EXPECT_EQ(5, response.selectionId());
        EXPECT_EQ(0, response.error().errorCode());
        EXPECT_EQ("", response.error().errorMsg());
        EXPECT_EQ(0, response.makeSelection("Error", 5));
        EXPECT_EQ(5, response.selectionId());
    }
    // reserved2 twice.
    {
        // Starting from Error makes the first call a real switch and the second a reselection of
        // the same alternative, so both paths are taken.
        pellix::Response response = errorResponse(1, "x");
        EXPECT_EQ(0, response.makeSelection("reserved2", 9));
        EXPECT_EQ(2, response.selectionId());
        EXPECT_EQ(0, response.makeSelection("reserved2", 9));
        EXPECT_EQ(2, response.selectionId());
    }
    // VKNS again: no nodes.
    {
        pellix::Response response;
        // Two nodes give the reselection something to remove; an empty list would look the same
        // before and after.
        response.makeVkns().vknNodes().resize(2);
        EXPECT_EQ(0, response.makeSelection(0));
        EXPECT_EQ(0, response.selectionId());
        EXPECT_TRUE(response.vkns().vknNodes().empty());
    }
    // TestConfig again: every field at its default.
    {
        pellix::Response response;
        api_test::Filler().fill(response.makeTestConfig());
        // Guards the test itself. If the filler had left the defaults in place, the comparison
        // after makeSelection would pass without showing any reset.
        ASSERT_NE(pellix::TestConfigResponse(), response.testConfig());
        EXPECT_EQ(0, response.makeSelection(7));
        EXPECT_EQ(7, response.selectionId());
        EXPECT_EQ(pellix::TestConfigResponse(), response.testConfig());
    }
    // Reset from any selection.
    for (int id = 0; id < pellix::Response::NUM_SELECTIONS; ++id) {
        pellix::Response response;
        ASSERT_EQ(0, response.makeSelection(id));
        EXPECT_EQ(id, response.selectionId());
        response.reset();
        EXPECT_EQ(-1, response.selectionId()) << id;
    }
}

TEST(PellixSelectionTest, SwitchingFromPlatformConfigFreesTheFiles)
{
    // Declared outside the block so that it outlives the response. The counts can then be read
    // once more after the response has been destroyed.
    CountingAllocator allocator;
    {
        pellix::Response response(&allocator);
        // The reference stays usable while this alternative is selected; it must not be touched
        // after the switch to id 5 below.
        pellix::PlatformConfigResponse& config = response.makePlatformConfig();
        config.conf() = "a configuration text well outside the string object";
        for (int i = 0; i < 3; ++i) {
            // Taken anew in each pass, because growing the list may move its elements and
            // invalidate a reference to an earlier one.
            pellix::ConfigFile& file = config.files().emplace_back();
            file.name() = "a file name well outside the string object";
            file.body() = "<Configuration>a body well outside the string object</Configuration>";
        }
        // One block for conf and two for each of the three files make 7 string blocks. The list's
        // own storage adds at least one more, hence more than 7.
        EXPECT_GT(allocator.outstanding(), 7u);
        // Switching must destroy the old alternative at once, not when the response dies. The new
        // error record holds no text yet, so nothing at all may remain allocated.
        EXPECT_EQ(0, response.makeSelection(5));
        EXPECT_EQ(0u, allocator.outstanding());
        response.error().errorMsg() = "a message well outside the string object";
        // The same check in the other direction: the long error message has to be freed when the
        // selection moves back.
        EXPECT_EQ(0, response.makeSelection(4));
        EXPECT_EQ(0u, allocator.outstanding());
    }
    EXPECT_EQ(0u, allocator.outstanding());
    // Balanced counts alone could hide a block returned to the wrong allocator, so frees of memory
    // this allocator did not hand out are counted separately.
    EXPECT_EQ(0, allocator.foreignFrees());
}

TEST(PellixSelectionTest, RequestMakesThePlatformConfigurationRequest)
{
    CountingAllocator allocator;
    pellix::Request request(&allocator);
    EXPECT_EQ(-1, request.selectionId());
    pellix::PlatformConfigRequest& first = request.makeGetPlatformConfig();
    EXPECT_EQ(4, request.selectionId());
    // Compares with a default object to show that making the alternative also initialises it.
    EXPECT_EQ(pellix::PlatformConfigRequest(), first);
    api_test::Filler().fill(first);
    // The result is a collection of findings, so an empty one means success. The search is
    // repeated in the message to print what was found.
    EXPECT_TRUE(api_test::findForeignMemory(request, allocator).empty())
        << testing::PrintToString(api_test::findForeignMemory(request, allocator));

    pellix::PlatformConfigRequest& again = request.makeGetPlatformConfig();
    EXPECT_EQ(4, request.selectionId());
    // Making the current selection again resets the object in place, so the earlier reference
    // still refers to it. The next check shows that its filled contents are gone.
    EXPECT_EQ(&first, &again);
    EXPECT_EQ(pellix::PlatformConfigRequest(), again);

    // From another selection.
    request.makeGetVKNS().nodeSiteId().makeValue(7);
    request.makeGetPlatformConfig().taskname() = "a task name well outside the string object";
    EXPECT_EQ(4, request.selectionId());
    // Exactly one block, the long task name. A higher count would mean that the passage through
    // GetVKNS left something behind.
    EXPECT_EQ(1u, allocator.outstanding());

    request.reset();
    EXPECT_EQ(-1, request.selectionId());
    EXPECT_EQ(0u, allocator.outstanding());
}

// ---- printed forms ----

pellix::Response vknsWithOneNode()
{
    pellix::Response response;
    // The node is appended without setting any field, so the printed form shows the defaults of a
    // node.
    response.makeVkns().vknNodes().emplace_back();
    return response;
}

pellix::Request vknsRequest()
{
    pellix::Request request;
    // Leaves nodeSiteId unset, which is the state that prints as NULL rather than as 0.
    request.makeGetVKNS();
    return request;
}

// Builds the bare record, unlike errorResponse, which wraps the same two fields in a choice. The
// printed forms differ by that outer level.
pellix::ErrorResponse errorRecord(int code, const char* message)
{
    pellix::ErrorResponse error;
    error.errorCode() = code;
    error.errorMsg() = message;
    return error;
}

pellix::Response reserved1()
{
    pellix::Response response;
    response.makeReserved1();
    return response;
}

// The last number selects the layout: 4 puts members on lines indented by four spaces per level,
// -1 keeps the output on one line. Members are written as name = value between brackets.
TEST(PellixPrintTest, PrintedForms)
{
    struct Case {
        const char* d_what;
        // Filled in while the array is built, so the case table holds finished text and the loop
        // has nothing left to print.
        std::string d_printed;
        const char* d_expected;
    };
    // Selections print under a name that starts in lower case, so the table's Error, VKNS and
    // GetVKNS appear as error, vkns and getVKNS. Three forms are easy to break: an undefined
    // choice keeps its line break even in the one-line layout, a reserved selection prints no
    // value before the closing bracket, and an empty list still puts that bracket on its own line.
    const Case cases[] = {
        {"ErrorResponse (3, \"no file\"), 0, 4", printed(errorRecord(3, "no file"), 0, 4),
         "[\n    errorCode = 3\n    errorMsg = \"no file\"\n]\n"},
        {"the same, 0, -1", printed(errorRecord(3, "no file"), 0, -1),
         "[ errorCode = 3 errorMsg = \"no file\" ]"},
        {"new VKNSResponse, 0, 4", printed(pellix::VKNSResponse(), 0, 4),
         "[\n    vknNodes = [\n    ]\n]\n"},
        {"undefined Response, 0, 4", printed(pellix::Response(), 0, 4),
         "[\nSELECTION UNDEFINED\n]\n"},
        {"undefined Response, 0, -1", printed(pellix::Response(), 0, -1),
         "[SELECTION UNDEFINED\n ]"},
        {"Response reserved1, 0, 4", printed(reserved1(), 0, 4), "[\n    reserved1 = ]\n"},
        {"Response Error (0, \"\"), 0, 4", printed(errorResponse(0, ""), 0, 4),
         "[\n    error = [\n        errorCode = 0\n        errorMsg = \"\"\n    ]\n]\n"},
        {"Response VKNS with one new node, 0, -1", printed(vknsWithOneNode(), 0, -1),
         "[ vkns = [ vknNodes = [ [ vknLocalIP = \"\" vknId = 0 vknName = \"\" "
         "vknArea = UNKNOWN nodeSiteId = 0 city = \"\" ] ] ] ]"},
        {"Request GetVKNS without nodeSiteId, 0, -1", printed(vknsRequest(), 0, -1),
         "[ getVKNS = [ nodeSiteId = NULL ] ]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.d_expected, c.d_printed) << c.d_what;
    }
}

// ---- memory ----

TEST(PellixMemoryTest, EveryResponseAlternativeTakesOnlyFromItsAllocator)
{
    for (int id = 0; id < pellix::Response::NUM_SELECTIONS; ++id) {
        SCOPED_TRACE(id);
        // A new allocator in each pass keeps the counts of one alternative from hiding or adding
        // to those of another.
        CountingAllocator allocator;
        {
            pellix::Response response(&allocator);
            ASSERT_EQ(0, response.makeSelection(id));
            api_test::Filler filler;
            // The type of the selection depends on the id, so the fill goes through a generic
            // visitor instead of a switch over the accessors. The visitor must return an int; 0
            // reports success.
            response.manipulateSelection([&](auto& selection, const qvlink::api::SelectionInfo&) {
                filler.fill(selection);
                return 0;
            });
            EXPECT_TRUE(api_test::findForeignMemory(response, allocator).empty())
                << testing::PrintToString(api_test::findForeignMemory(response, allocator));
        }
        // Read after the inner block has ended, when the response's destructor has had to return
        // what the filler made it allocate.
        EXPECT_EQ(0u, allocator.outstanding());
        EXPECT_EQ(0, allocator.foreignFrees());
    }
}

TEST(PellixMemoryTest, ConfigurationTakesOnlyFromItsAllocatorAndResetEmptiesIt)
{
    CountingAllocator allocator;
    {
        playlist::Configuration configuration(&allocator);
        api_test::Filler().fill(configuration);
        // The sizes are asserted before element 1 is used. They also show that the filler reached
        // the nested hosts, so the memory search below covers both levels of lists.
        ASSERT_EQ(2u, configuration.playlist().size());
        ASSERT_EQ(2u, configuration.playlist()[1].host().size());
        EXPECT_FALSE(configuration.playlistId().empty());
        EXPECT_TRUE(api_test::findForeignMemory(configuration, allocator).empty())
            << testing::PrintToString(api_test::findForeignMemory(configuration, allocator));

        configuration.reset();
        EXPECT_TRUE(configuration.playlist().empty());
        EXPECT_EQ("", configuration.playlistId());
        EXPECT_EQ("", configuration.source());
        // The member checks above make a failure easy to place; this comparison with a new object
        // covers the whole record at once.
        EXPECT_EQ(playlist::Configuration(), configuration);
    }
    EXPECT_EQ(0u, allocator.outstanding());
    EXPECT_EQ(0, allocator.foreignFrees());

    // A new group, and one appended as the decoder appends it.
    const playlist::HostGroup group;
    // The default is -1, not 0, so a group whose storage was merely zeroed would be wrong.
    EXPECT_EQ(-1, group.maxNumConnections());
    EXPECT_TRUE(group.host().empty());
    playlist::Configuration configuration;
    // An element appended to a list must get the member defaults too. This checks that the append
    // helper yields -1 for maxNumConnections, just as direct construction does.
    playlist::HostGroup& appended =
        qvlink::foundation::CodecValueUtil::appendDefault(&configuration.playlist());
    EXPECT_EQ(-1, appended.maxNumConnections());
    EXPECT_TRUE(appended.host().empty());
    const playlist::Host host;
    EXPECT_EQ("", host.name());
    EXPECT_EQ("", host.hostname());
    EXPECT_EQ(0, host.port());
    EXPECT_EQ(0, host.priority());
}

TEST(PellixMemoryTest, ACopiedHostTakesOnlyFromItsOwnAllocatorAndStandsAlone)
{
    // Two lengths are used because short text may be stored inside the string object while 100
    // characters need a separate block. Copying has to work in both situations.
    for (const std::string& hostname : {std::string("h.x"), std::string(100, 'h')}) {
        SCOPED_TRACE(hostname.size());
        CountingAllocator sourceAllocator;
        CountingAllocator copyAllocator;
        playlist::Host source(&sourceAllocator);
        source.name() = "a host name well outside the string object";
        source.hostname() = hostname.c_str();
        // 65535 is the largest uint16 and -3 a negative int32, so a copy through a narrower or
        // differently signed type would change them.
        source.port() = 65535;
        source.priority() = -3;
        // A baseline of requests, not of live blocks: even a temporary allocation from the
        // source's allocator during the copy would raise it.
        const std::size_t sourceRequests = sourceAllocator.allocations();
        {
            // The allocator is passed explicitly, and the checks that follow require the copy's
            // memory to come from it and not from the source's.
            playlist::Host copy(source, &copyAllocator);
            EXPECT_EQ(sourceRequests, sourceAllocator.allocations());
            EXPECT_EQ(source, copy);
            EXPECT_TRUE(api_test::findForeignMemory(copy, copyAllocator).empty())
                << testing::PrintToString(api_test::findForeignMemory(copy, copyAllocator));

            copy.hostname() = std::string(120, 'c').c_str();
            // Writing a single character changes the text in place. If the two hosts shared
            // storage, the source would show it on the next line.
            copy.hostname()[0] = 'd';
            EXPECT_EQ(hostname, source.hostname().c_str());
            // Assignment copies the values but leaves the target on its own allocator: the
            // source's count must not move, and the copy must still hold no foreign memory.
            copy = source;
            EXPECT_EQ(source, copy);
            EXPECT_EQ(sourceRequests, sourceAllocator.allocations());
            EXPECT_TRUE(api_test::findForeignMemory(copy, copyAllocator).empty());
            copy.hostname().clear();
            EXPECT_EQ(hostname, source.hostname().c_str());
        }
        // The copy is gone by now while its source still lives, so anything left here would belong
        // to the copy.
        EXPECT_EQ(0u, copyAllocator.outstanding());

        // Assigning a host to itself changes nothing.
        const playlist::Host before(source);
        // The reference names the same object, so the next statement is a true self-assignment
        // without the warning compilers may give for writing source = source. An assignment that
        // freed its old text before copying would lose the data here.
        playlist::Host& alias = source;
        source = alias;
        EXPECT_EQ(before, source);
        EXPECT_TRUE(api_test::findForeignMemory(source, sourceAllocator).empty());
    }
}

}  // namespace
}  // namespace pellixtypes_test
