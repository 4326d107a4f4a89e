// The name tables of the wire: message types (every number of the table
// and every gap), option types, compression schemes and service codes; and
// the high-precision time value of a tick field.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groups/api/wire/hptime.h"
#include "groups/api/wire/optiontype.h"
#include "groups/api/wire/wirenames.h"

namespace qvlink::api {
namespace {

// Compares the wire name lookups and two time decoders with tables written out by hand. The larger
// name tests load Row entries into a map and sweep a wide range of numbers, so that a number
// without a row has to give "UNKNOWN" and a missing or stray name stops the sweep. The time tests
// feed big-endian bytes to hpTimeNanoseconds and readHpTime, which differ in unit and in how they
// refuse a size: the first takes four bytes as seconds and gives 0 for a size it cannot read, the
// second takes them as milliseconds and returns false. The tests share no changing state, so they
// can run in any order.
struct Row {
    // The number handed to toString: a message type, an option type or a compression scheme,
    // depending on the table.
    int d_number;
    // The exact text expected back. The two large tables leave unnamed numbers out, while the
    // compression cases list "UNKNOWN" explicitly.
    const char* d_name;
};

// Every named message type.
const Row k_MESSAGE_TYPES[] = {
    {950, "CLIENTREQUEST"}, {951, "CONNECTASK"}, {952, "CONNECTGRANT"}, {953, "DISCONNECT"},
    {954, "NOTIFICATION"}, {955, "ECHOCOMM"}, {956, "ERRORCOMM"}, {957, "ERRORZORM"},
    {961, "RESETCOMM"}, {962, "SERVERRESPONSE"}, {963, "NOTIFY_LUW"}, {965, "TICKDATA"},
    {966, "COMPACT_TICKDATA"}, {970, "TRACEDB"}, {971, "TRACECOMM"}, {972, "LOOKUPADDRESS"},
    {973, "LOOKUPRESPONSE"}, {980, "HEARTBEAT"}, {981, "WAITSELECT"}, {982, "SENDACCUM"},
    {983, "PEERFLAGS"}, {984, "ALIVE"}, {986, "REPORTCOMM"}, {987, "REPORTDB"}, {988, "KILLUSER"},
    {990, "EXITCOMM"}, {991, "EXITDB"}, {993, "COMMPARMSET"}, {995, "ROUTEADD"},
    {996, "ROUTEDELETE"}, {997, "ROUTEREPLACE"}, {998, "ROUTEFILE"}, {999, "REROUTEREQUEST"},
    {1000, "SEND_TEST_WRAP_TICK"}, {1024, "CONTROLLER_HEARTBEAT"}, {1025, "CONTROLLER_VERSION"},
    {1026, "CONTROLLER_LUW"}, {1027, "CONTROLLER_TICKDATA"}, {1028, "CONTROLLER_SUBSCRIBE"},
    {1029, "CONTROLLER_UNSUBSCRIBE"}, {1030, "CONTROLLER_MISCTEXT"},
    {1031, "CONTROLLER_RESUBSCRIBE"}, {1032, "COOKIEON"}, {1033, "COOKIEOFF"},
    {1034, "COOKIESTATS"}, {1035, "COOKIEFLAGS"}, {1036, "GENERATE_TICK"},
    {1037, "TRACE_SVC_RT_REQUEST"}, {1038, "TRACE_SVC_RT_RESPONSE"}, {1050, "SOBSTATUS"},
    {1051, "CONTROLSOB"}, {1052, "WATCH_EVENT_REQUEST"}, {1053, "WATCH_EVENT_REPORT"},
    {1054, "RE_READ_WRAPFILE"}, {1055, "WRX_CONTROL_REQ"}, {1056, "WRX_CONTROL_RESP"},
    {1057, "NUVRELCONFIG"}, {1058, "DOWNSTREAM_SESSION_MSG"}, {1059, "UPSTREAM_SESSION_MSG"},
    {1060, "UPSTREAM_SESSION_DOWN_MSG"}, {1061, "CLIENT_SESSION_LOST_MSG"},
    {1062, "RETURN2SERVER_SESSION_MSG"}, {1063, "RETURN2CLIENT_SESSION_MSG"},
    {1064, "UPSTREAM_SESSION_UP_MSG"}, {1065, "NUVREL_QUERY_REQUEST"},
    {1066, "NUVREL_QUERY_RESPONSE"}, {1099, "RESUME_ON_DEMAND"}, {1200, "START_TLS"},
    {1201, "SSL_AUTH_RESPONSE"}, {1206, "RESOLVE_REQUEST"}, {1207, "RESOLVE_RESPONSE"},
    {1208, "SUBSCRIPTION_REQUEST"}, {1209, "SUBSCRIPTION_RESPONSE"},
    {1210, "UNSUBSCRIPTION_REQUEST"}, {1211, "UNSUBSCRIPTION_RESPONSE"},
    {1212, "SUBSCRIPTION_LOST"}, {1213, "SUBSCRIPTION_DATA"}, {1214, "REQUEST"},
    {1215, "RESPONSE"}, {1216, "RESUBSCRIPTION_REQUEST"}, {1217, "RESUBSCRIPTION_RESPONSE"},
    {1218, "SAP_REGISTRATION_REQUEST"}, {1219, "SAP_REGISTRATION_RESPONSE"},
    {1220, "SAP_DEREGISTRATION_REQUEST"}, {1221, "SAP_DEREGISTRATION_RESPONSE"},
    {1222, "SAP_SERVICESTATECHANGE_INDICATION"}, {1223, "SAP_REROUTE_INDICATION"},
    {1224, "SAP_LOAD_INDICATION"}, {1225, "RESUBMIT"}, {1226, "CANCEL"},
    {1227, "AUTHORIZATION_REQUEST"}, {1228, "AUTHORIZATION_RESPONSE"},
    {1229, "API_INSTANCEHANDLE_NOTIFICATION"}, {1230, "SSL_PROXY_AUTH_REQUEST"},
    {1231, "SSL_PROXY_AUTH_RESPONSE"}, {1232, "SSL_PROXY_UNAUTH_REQUEST"},
    {1233, "SSL_PROXY_UNAUTH_RESPONSE"}, {1234, "SSL_PROXY_REVOKE_NOTIFICATION"},
    {1235, "AUTHORIZATION_UPDATE"}, {1236, "NODE_STATUS"}, {1237, "ACK_MESSAGE"},
    {1238, "PING_REQUEST"}, {1239, "PING_RESPONSE"}, {1240, "APIAUTHSVC_PROTOCOL_MSG"},
    {1241, "SESSION_REVOCATION"}, {1242, "ENABLE_ADMIN_THREAD"},
    {1243, "COMPACT_SUBSCRIPTION_DATA"}, {1244, "AUTHORIZATION_V2_REQUEST"},
    {1245, "AUTHORIZATION_V2_RESPONSE"}, {1246, "TRACE_STATUS"}, {1247, "ECHO_REQUEST"},
    {1248, "ECHO_RESPONSE"}, {1249, "TRACE_SUBSCRIPTION_REQUEST"},
    {1250, "TRACE_SUBSCRIPTION_RESPONSE"}, {1252, "SERVICE_STATE_INDICATION"},
    {1253, "ADMIN_DATA"}, {1254, "ACTIVATE_TOPIC"}, {1255, "DEACTIVATE_TOPIC"},
    {1256, "CREATE_TOPIC_REQUEST"}, {1257, "DELETE_TOPIC"}, {1258, "LOOKUP_TOPIC"},
    {1259, "LOOKUP_TOPIC_RESPONSE"}, {1260, "RECAP_REQUEST_DEPRECATED"},
    {1261, "CREATE_TOPIC_RESPONSE"}, {1262, "REGISTER_SERVICE_REQUEST"},
    {1263, "REGISTER_SERVICE_RESPONSE"}, {1264, "DEREGISTER_SERVICE"},
    {1265, "PLATFORM_REPLICATION"}, {1266, "PLATFORM_REPLICATION_CACHECONTENT"},
    {1267, "TOPIC_SUBSCRIBED"}, {1268, "TOPIC_RESUBSCRIBED"}, {1269, "TOPIC_UNSUBSCRIBED"},
    {1270, "RECAP_REQUESTED"}, {1271, "REGISTER_PRE_SUBSCRIPTION_SERVICE_REQUEST"},
    {1272, "SUBSCRIPTION_REBALANCE"}, {1273, "SUB_SERVICE_CODE_STATUS"},
    {1274, "REGISTER_SUBSCRIPTION_SERVICE_REQUEST"},
    {1275, "REGISTER_SUBSCRIPTION_SERVICE_RESPONSE"}, {1276, "REGISTER_RESOLVE_SERVICE_REQUEST"},
    {1277, "REGISTER_RESOLVE_SERVICE_RESPONSE"}, {1278, "REGISTER_REQUEST_SERVICE_REQUEST"},
    {1279, "REGISTER_REQUEST_SERVICE_RESPONSE"}, {1280, "ALIVE_REQUEST"}, {1281, "ALIVE_RESPONSE"},
    {1282, "SYNC_REQUEST"}, {1283, "SYNC_RESPONSE"}, {1284, "RESOLUTION_REQUEST"},
    {1285, "RESOLUTION_RESPONSE"}, {1286, "ROUTE_REQUEST"}, {1287, "ROUTE_RESPONSE"},
    {1288, "RESOLVEANDROUTE_REQUEST"}, {1289, "RESOLVEANDROUTE_RESPONSE"}, {1290, "OPEN_REQUEST"},
    {1291, "OPEN_RESPONSE"}, {1292, "CLOSE"}, {1293, "UPDATE_STREAMS"}, {1294, "RECAP_REQUEST"},
    {1295, "RECAP_RESPONSE"}, {1999, "MAX_MESSAGE_TYPE"},
};

TEST(MessageTypeNames, EveryNumberHasItsRowsNameOrUnknown)
{
    // A map turns "has no row" into a plain failed lookup, which the sweep below translates to
    // "UNKNOWN".
    std::map<int, std::string> expected;
    for (const Row& row : k_MESSAGE_TYPES) {
        expected[row.d_number] = row.d_name;
    }
    // Rows that repeat a number collapse into one map entry, so this count also shows that the
    // numbers are distinct. Adding a message type means raising both this 159 and the one after
    // the sweep.
    ASSERT_EQ(159u, expected.size());

    // Every number of the 16-bit range and a margin on both sides.
    int named = 0;
    // ASSERT rather than EXPECT inside the loop ends the test at the first mismatch; a broken
    // lookup would otherwise report up to 140001 failures.
    for (int type = -70000; type <= 70000; ++type) {
        const auto it = expected.find(type);
        // Held as std::string so that the comparison with the returned C string is by content and
        // not by address.
        const std::string want = it == expected.end() ? "UNKNOWN" : it->second;
        ASSERT_EQ(want, MessageType::toString(type)) << type;
        // The comparison adds 1 for a number that has a row and 0 otherwise. A row numbered
        // outside the swept range would leave the total short of 159.
        named += it != expected.end();
    }
    EXPECT_EQ(159, named);
    // The smallest int is written as -2147483647 - 1 because 2147483648 does not fit an int: its
    // negation would have a wider type, and the list needs one common type. Both extremes lie
    // outside the sweep.
    for (int type : {-2147483647 - 1, -1, 0, 2147483647}) {
        // EXPECT_STREQ compares the characters. EXPECT_EQ on two const char* values, as in the
        // last check of this test, compares the addresses instead.
        EXPECT_STREQ("UNKNOWN", MessageType::toString(type)) << type;
    }
    // The gaps inside the blocks.
    for (int type : {958, 959, 960, 964, 967, 969, 974, 979, 985, 989, 992, 994, 1001, 1023,
                     1039, 1049, 1067, 1098, 1100, 1199, 1202, 1205, 1251, 1296, 1998}) {
        // These numbers were swept already, but there the expectation came from the table. Listed
        // by hand, they still fail if a number such as 958 is given a name in both the table and
        // the lookup.
        EXPECT_STREQ("UNKNOWN", MessageType::toString(type)) << type;
    }
    // The texts are static: the same address every time.
    EXPECT_EQ(MessageType::toString(951), MessageType::toString(951));
}

// The sweep passes plain integers, so it would not notice an enumerator with a wrong value; here a
// sample of them is held against literal numbers. ALIVE (984) and ALIVE_REQUEST (1280) are
// separate types despite their similar names.
TEST(MessageTypeNames, TheEnumerationCarriesTheTableNumbers)
{
    EXPECT_EQ(951, MessageType::CONNECTASK);
    EXPECT_EQ(984, MessageType::ALIVE);
    EXPECT_EQ(1280, MessageType::ALIVE_REQUEST);
    EXPECT_EQ(1281, MessageType::ALIVE_RESPONSE);
    EXPECT_EQ(1999, MessageType::MAX_MESSAGE_TYPE);
}

TEST(OptionTypeNames, NamedTypesMarkersAndUnknowns)
{
    // The START and END markers are ordinary rows: 1024 and 1025 close one block and open the
    // next, and the lookup returns their names like those of real options.
    const Row k_NAMED[] = {
        {1, "PROTOCOL_OPTION_ADDR_PAIR"},
        {2, "PROTOCOL_OPTION_TIMEOUT"},
        {3, "PROTOCOL_OPTION_SERVICE_KEY"},
        {4, "PROTOCOL_ENCRYPTED_AUTH_INFO"},
        {5, "PROTOCOL_OPTION_SRC_ADDR"},
        {6, "PROTOCOL_OPTION_DEST_ADDR"},
        {7, "PROTOCOL_OPTION_INSTANCE_HANDLE"},
        {8, "PROTOCOL_OPTION_REQUEST_INFO"},
        {9, "PROTOCOL_OPTION_USER_AGENT_INFO"},
        {10, "PROTOCOL_OPTION_SUPPORTED_ENCODINGS"},
        {11, "PROTOCOL_OPTION_RETRY_INFO"},
        {12, "PROTOCOL_OPTION_PROGRESS_INDICATOR"},
        {13, "PROTOCOL_OPTION_AUTH_USER_INFO"},
        {14, "PROTOCOL_OPTION_ADD_TRACE"},
        {15, "PROTOCOL_OPTION_TRACE"},
        {16, "PROTOCOL_OPTION_ELEMENT_CAPS"},
        {17, "PROTOCOL_OPTION_NUVREL_PROXY_AUTH"},
        {18, "PROTOCOL_OPTION_RESULT_CODE"},
        {19, "PROTOCOL_OPTION_PUBLISHER_GROUP_ID"},
        {21, "PROTOCOL_OPTION_IDENTIFICATION"},
        {22, "PROTOCOL_OPTION_TIMESTAMP"},
        {23, "PROTOCOL_OPTION_FAILOVER_INFO"},
        {24, "PROTOCOL_OPTION_SVC_IDENTIFICATION"},
        {25, "PROTOCOL_OPTION_API_KEY"},
        {26, "PROTOCOL_OPTION_GUID"},
        {27, "PROTOCOL_OPTION_KESK_APP_INFO"},
        {1024, "PROTOCOL_OPTIONTYPE_END"},
        {1025, "TAIL_OPTIONTYPE_START"},
        {1029, "TAIL_OPTION_V0TAIL4"},
        {1030, "TAIL_OPTION_QUIMBO"},
        {1031, "TAIL_OPTION_USER_NUM"},
        {1032, "TAIL_OPTION_QUIMBO_TS"},
        {1034, "TAIL_OPTION_V0TAIL9"},
        {1039, "TAIL_OPTION_NODE_ID"},
        {1042, "TAIL_OPTION_CLIENT_IDENT"},
        {1043, "TAIL_OPTION_UUID"},
        {1044, "TAIL_OPTION_TOOL"},
        {1045, "TAIL_OPTION_API_IDENT"},
        {1047, "TAIL_OPTION_FEATURE_USAGE"},
        {2048, "TAIL_OPTIONTYPE_END"},
        {2049, "APP_V0HDR_OPTIONTYPE_MISCVALUE"},
        {2050, "APP_V0HDR_OPTIONTYPE_CPUSERID1"},
        {2051, "APP_V0HDR_MISCFLAGS"},
        {3072, "APP_V0HDR_OPTIONTYPE_END"},
        {4097, "APP_OPTIONTYPE_START"},
        {4098, "APP_OPTION_ZORM_FLAGS"},
        {4099, "APP_OPTION_APIAUTH_USERNAME"},
        {4104, "APP_OPTION_ZORM_DEBUG_REQUEST"},
        {4105, "APP_OPTION_ZORM_DEBUG_INFO_IN_RESPONSE"},
        {4106, "APP_OPTION_ZORM_RETRY_INFO"},
    };
    // Same scheme as for the message types, but without a count: if two rows had the same number,
    // the later one would replace the earlier one here.
    std::map<int, std::string> expected;
    for (const Row& row : k_NAMED) {
        expected[row.d_number] = row.d_name;
    }
    // The upper end passes 65535, so the largest 16-bit number and values beyond it are looked up
    // too.
    for (int type = -1000; type <= 70000; ++type) {
        const auto it = expected.find(type);
        const std::string want = it == expected.end() ? "UNKNOWN" : it->second;
        ASSERT_EQ(want, OptionType::toString(type)) << type;
    }
    // Chosen next to named rows, where a table shifted by one would show: 20 sits between 19 and
    // 21, 28 follows the last name of the first run, and 4100 begins the gap before 4104.
    for (int type : {0, 20, 28, 1026, 2052, 4100, -1}) {
        EXPECT_STREQ("UNKNOWN", OptionType::toString(type)) << type;
    }
    // The enumerators are checked apart from the names, since toString above is called with bare
    // numbers.
    EXPECT_EQ(22, OptionType::PROTOCOL_OPTION_TIMESTAMP);
    EXPECT_EQ(1029, OptionType::TAIL_OPTION_V0TAIL4);
    EXPECT_EQ(1034, OptionType::TAIL_OPTION_V0TAIL9);
    EXPECT_EQ(4097, OptionType::APP_OPTIONTYPE_START);
}

TEST(CompressionSchemeNames, TheFourSchemesAndUnknown)
{
    // 4 is the first number past the named schemes, 255 the largest value of an unsigned byte and
    // -1 a number below the range. Each has to give the fallback text rather than run off the end
    // of the names.
    const Row k_CASES[] = {{0, "e_NONE"},  {1, "e_ZLIB"},    {2, "e_LZW"}, {3, "e_LZ4"},
                           {4, "UNKNOWN"}, {-1, "UNKNOWN"}, {255, "UNKNOWN"}};
    for (const Row& c : k_CASES) {
        EXPECT_STREQ(c.d_name, CompressionScheme::toString(c.d_number)) << c.d_number;
    }
}

TEST(ServiceCodeNames, CodesOutsideTheTableAreUnknown)
{
    // Pins the fallback text for zero, negative and very large codes as well as for small and
    // mid-range ones; names of known codes are not compared here.
    for (int code : {0, 9, 8200, -1, 2147483647}) {
        EXPECT_STREQ("UNKNOWN", ServiceCode::toString(code)) << code;
    }
}

TEST(HighPrecisionTime, FourByteSecondsAndEightByteNanoseconds)
{
    const struct {
        // Shorter initialisers are filled with zeros up to eight bytes. A decoder that ignored the
        // size would read 00 00 00 02 as 0x0000000200000000, or 8589934592, instead of 2 seconds.
        unsigned char d_bytes[8];
        // The field size passed to the decoder, which picks the unit: 4 for seconds, 8 for
        // nanoseconds. With 2 or 0 the expected result is 0.
        int d_size;
        // Both widths are signed, so FF FF FF FF is -1 second, or -1000000000 ns. The extreme
        // 4-byte values need the product in 64 bits: 2147483647 seconds is about 2.1e18 ns, far
        // beyond an int.
        std::int64_t d_expected;
    } k_CASES[] = {
        {{0x00, 0x00, 0x00, 0x02}, 4, 2000000000LL},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 4, -1000000000LL},
        {{0x80, 0x00, 0x00, 0x00}, 4, -2147483648LL * 1000000000LL},
        {{0x7F, 0xFF, 0xFF, 0xFF}, 4, 2147483647LL * 1000000000LL},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xE8}, 8, 1000},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, 8, -2},
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, 8, 0x0102030405060708LL},
        // A field of another size holds no readable time value.
        {{0x00, 0x00, 0x03, 0xE8}, 2, 0},
        {{0x00, 0x00, 0x03, 0xE8}, 0, 0},
    };
    for (const auto& c : k_CASES) {
        EXPECT_EQ(c.d_expected, hpTimeNanoseconds(c.d_bytes, c.d_size)) << c.d_size;
    }
}

TEST(HighPrecisionTime, ReadsMillisecondsOrPicosecondsAndRefusesOtherLengths)
{
    // The data sits in a buffer of exactly its length, so that a read past
    // the field shows under the address sanitizer.
    const struct {
        // Its length is the size argument as well, so a row of five bytes tests size 5 without a
        // separate field.
        std::vector<unsigned char> d_data;
        // Expected return value: true for exactly four bytes and for eight or more, false for the
        // lengths 0, 2, 5 and 7.
        bool d_read;
        // Four bytes are signed milliseconds, scaled by 1000000000: FF FF FF FF is -1 ms and gives
        // -1000000000. Eight bytes are taken as picoseconds unscaled. In a refused row this value
        // is not used.
        std::int64_t d_picoseconds;
    } k_CASES[] = {
        {{0x00, 0x00, 0x03, 0xE8}, true, 1000000000000LL},  // 1000 ms: 00:00:01
        {{0x05, 0x26, 0x5C, 0x00}, true, 86400000LL * 1000000000LL},
        {{0xFF, 0xFF, 0xFF, 0xFF}, true, -1000000000LL},
        {{0x00, 0x0D, 0x3A, 0x0D, 0x6B, 0x37, 0x3A, 0xB7}, true, 0x000D3A0D6B373AB7LL},
        // Longer data: the first eight bytes.
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0xAA, 0xBB, 0xCC, 0xDD}, true, 7},
        {{0x00, 0x00, 0x00, 0x00, 0x01}, false, 0},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, false, 0},
        {{0x01, 0x02}, false, 0},
        {{}, false, 0},
    };
    for (const auto& c : k_CASES) {
        // A vector may own more memory than its size, which would hide a short overrun; this array
        // has no spare bytes. For the empty row, new[] with size 0 is valid and still gives a
        // non-null pointer.
        std::unique_ptr<unsigned char[]> data(new unsigned char[c.d_data.size()]);
        std::copy(c.d_data.begin(), c.d_data.end(), data.get());
        // A starting value that no row expects, so that an untouched output can be told from one
        // set to 0.
        std::int64_t picoseconds = -42;
        EXPECT_EQ(c.d_read, readHpTime(&picoseconds, data.get(), int(c.d_data.size())))
            << c.d_data.size();
        // A refused read must leave the caller's variable as it was, hence -42 and not the row's
        // 0.
        EXPECT_EQ(c.d_read ? c.d_picoseconds : -42, picoseconds) << c.d_data.size();
    }
}

}  // namespace
}  // namespace qvlink::api
