/*
 * Turns numeric codes into printable names. MessageType looks its number up in a sorted table by
 * binary search, CompressionScheme uses a switch, and ServiceCode has no names and gives the same
 * answer for every number. Compile-time checks guard the table's size and order, on which the
 * search depends. Each function returns a pointer to a string literal, never null, which the
 * caller must not free; unmatched numbers give UNKNOWN.
 */
#include "groups/api/wire/wirenames.h"

#include <algorithm>
#include <iterator>

namespace qvlink::api {
namespace {

// One table row, kept a plain aggregate so the whole table can be a compile-time constant.
struct NamedNumber {
    int d_number;
    const char* d_name_p;
};

// Sorted by number.
constexpr NamedNumber k_MESSAGE_TYPES[] = {
    {950, "CLIENTREQUEST"},
    {951, "CONNECTASK"},
    {952, "CONNECTGRANT"},
    {953, "DISCONNECT"},
    {954, "NOTIFICATION"},
    {955, "ECHOCOMM"},
    {956, "ERRORCOMM"},
    {957, "ERRORZORM"},
    {961, "RESETCOMM"},
    {962, "SERVERRESPONSE"},
    {963, "NOTIFY_LUW"},
    {965, "TICKDATA"},
    {966, "COMPACT_TICKDATA"},
    {970, "TRACEDB"},
    {971, "TRACECOMM"},
    {972, "LOOKUPADDRESS"},
    {973, "LOOKUPRESPONSE"},
    {980, "HEARTBEAT"},
    {981, "WAITSELECT"},
    {982, "SENDACCUM"},
    {983, "PEERFLAGS"},
    {984, "ALIVE"},
    {986, "REPORTCOMM"},
    {987, "REPORTDB"},
    {988, "KILLUSER"},
    {990, "EXITCOMM"},
    {991, "EXITDB"},
    {993, "COMMPARMSET"},
    {995, "ROUTEADD"},
    {996, "ROUTEDELETE"},
    {997, "ROUTEREPLACE"},
    {998, "ROUTEFILE"},
    {999, "REROUTEREQUEST"},
    {1000, "SEND_TEST_WRAP_TICK"},
    {1024, "CONTROLLER_HEARTBEAT"},
    {1025, "CONTROLLER_VERSION"},
    {1026, "CONTROLLER_LUW"},
    {1027, "CONTROLLER_TICKDATA"},
    {1028, "CONTROLLER_SUBSCRIBE"},
    {1029, "CONTROLLER_UNSUBSCRIBE"},
    {1030, "CONTROLLER_MISCTEXT"},
    {1031, "CONTROLLER_RESUBSCRIBE"},
    {1032, "COOKIEON"},
    {1033, "COOKIEOFF"},
    {1034, "COOKIESTATS"},
    {1035, "COOKIEFLAGS"},
    {1036, "GENERATE_TICK"},
    {1037, "TRACE_SVC_RT_REQUEST"},
    {1038, "TRACE_SVC_RT_RESPONSE"},
    {1050, "SOBSTATUS"},
    {1051, "CONTROLSOB"},
    {1052, "WATCH_EVENT_REQUEST"},
    {1053, "WATCH_EVENT_REPORT"},
    {1054, "RE_READ_WRAPFILE"},
    {1055, "WRX_CONTROL_REQ"},
    {1056, "WRX_CONTROL_RESP"},
    {1057, "NUVRELCONFIG"},
    {1058, "DOWNSTREAM_SESSION_MSG"},
    {1059, "UPSTREAM_SESSION_MSG"},
    {1060, "UPSTREAM_SESSION_DOWN_MSG"},
    {1061, "CLIENT_SESSION_LOST_MSG"},
    {1062, "RETURN2SERVER_SESSION_MSG"},
    {1063, "RETURN2CLIENT_SESSION_MSG"},
    {1064, "UPSTREAM_SESSION_UP_MSG"},
    {1065, "NUVREL_QUERY_REQUEST"},
    {1066, "NUVREL_QUERY_RESPONSE"},
    {1099, "RESUME_ON_DEMAND"},
    {1200, "START_TLS"},
    {1201, "SSL_AUTH_RESPONSE"},
    {1206, "RESOLVE_REQUEST"},
    {1207, "RESOLVE_RESPONSE"},
    {1208, "SUBSCRIPTION_REQUEST"},
    {1209, "SUBSCRIPTION_RESPONSE"},
    {1210, "UNSUBSCRIPTION_REQUEST"},
    {1211, "UNSUBSCRIPTION_RESPONSE"},
    {1212, "SUBSCRIPTION_LOST"},
    {1213, "SUBSCRIPTION_DATA"},
    {1214, "REQUEST"},
    {1215, "RESPONSE"},
    {1216, "RESUBSCRIPTION_REQUEST"},
    {1217, "RESUBSCRIPTION_RESPONSE"},
    {1218, "SAP_REGISTRATION_REQUEST"},
    {1219, "SAP_REGISTRATION_RESPONSE"},
    {1220, "SAP_DEREGISTRATION_REQUEST"},
    {1221, "SAP_DEREGISTRATION_RESPONSE"},
    {1222, "SAP_SERVICESTATECHANGE_INDICATION"},
    {1223, "SAP_REROUTE_INDICATION"},
    {1224, "SAP_LOAD_INDICATION"},
    {1225, "RESUBMIT"},
    {1226, "CANCEL"},
    {1227, "AUTHORIZATION_REQUEST"},
    {1228, "AUTHORIZATION_RESPONSE"},
    {1229, "API_INSTANCEHANDLE_NOTIFICATION"},
    {1230, "SSL_PROXY_AUTH_REQUEST"},
    {1231, "SSL_PROXY_AUTH_RESPONSE"},
    {1232, "SSL_PROXY_UNAUTH_REQUEST"},
    {1233, "SSL_PROXY_UNAUTH_RESPONSE"},
    {1234, "SSL_PROXY_REVOKE_NOTIFICATION"},
    {1235, "AUTHORIZATION_UPDATE"},
    {1236, "NODE_STATUS"},
    {1237, "ACK_MESSAGE"},
    {1238, "PING_REQUEST"},
    {1239, "PING_RESPONSE"},
    {1240, "APIAUTHSVC_PROTOCOL_MSG"},
    {1241, "SESSION_REVOCATION"},
    {1242, "ENABLE_ADMIN_THREAD"},
    {1243, "COMPACT_SUBSCRIPTION_DATA"},
    {1244, "AUTHORIZATION_V2_REQUEST"},
    {1245, "AUTHORIZATION_V2_RESPONSE"},
    {1246, "TRACE_STATUS"},
    {1247, "ECHO_REQUEST"},
    {1248, "ECHO_RESPONSE"},
    {1249, "TRACE_SUBSCRIPTION_REQUEST"},
    {1250, "TRACE_SUBSCRIPTION_RESPONSE"},
    {1252, "SERVICE_STATE_INDICATION"},
    {1253, "ADMIN_DATA"},
    {1254, "ACTIVATE_TOPIC"},
    {1255, "DEACTIVATE_TOPIC"},
    {1256, "CREATE_TOPIC_REQUEST"},
    {1257, "DELETE_TOPIC"},
    {1258, "LOOKUP_TOPIC"},
    {1259, "LOOKUP_TOPIC_RESPONSE"},
    {1260, "RECAP_REQUEST_DEPRECATED"},
    {1261, "CREATE_TOPIC_RESPONSE"},
    {1262, "REGISTER_SERVICE_REQUEST"},
    {1263, "REGISTER_SERVICE_RESPONSE"},
    {1264, "DEREGISTER_SERVICE"},
    {1265, "PLATFORM_REPLICATION"},
    {1266, "PLATFORM_REPLICATION_CACHECONTENT"},
    {1267, "TOPIC_SUBSCRIBED"},
    {1268, "TOPIC_RESUBSCRIBED"},
    {1269, "TOPIC_UNSUBSCRIBED"},
    {1270, "RECAP_REQUESTED"},
    {1271, "REGISTER_PRE_SUBSCRIPTION_SERVICE_REQUEST"},
    {1272, "SUBSCRIPTION_REBALANCE"},
    {1273, "SUB_SERVICE_CODE_STATUS"},
    {1274, "REGISTER_SUBSCRIPTION_SERVICE_REQUEST"},
    {1275, "REGISTER_SUBSCRIPTION_SERVICE_RESPONSE"},
    {1276, "REGISTER_RESOLVE_SERVICE_REQUEST"},
    {1277, "REGISTER_RESOLVE_SERVICE_RESPONSE"},
    {1278, "REGISTER_REQUEST_SERVICE_REQUEST"},
    {1279, "REGISTER_REQUEST_SERVICE_RESPONSE"},
    {1280, "ALIVE_REQUEST"},
    {1281, "ALIVE_RESPONSE"},
    {1282, "SYNC_REQUEST"},
    {1283, "SYNC_RESPONSE"},
    {1284, "RESOLUTION_REQUEST"},
    {1285, "RESOLUTION_RESPONSE"},
    {1286, "ROUTE_REQUEST"},
    {1287, "ROUTE_RESPONSE"},
    {1288, "RESOLVEANDROUTE_REQUEST"},
    {1289, "RESOLVEANDROUTE_RESPONSE"},
    {1290, "OPEN_REQUEST"},
    {1291, "OPEN_RESPONSE"},
    {1292, "CLOSE"},
    {1293, "UPDATE_STREAMS"},
    {1294, "RECAP_REQUEST"},
    {1295, "RECAP_RESPONSE"},
    {1999, "MAX_MESSAGE_TYPE"},
};

// Stops the build when a row is added or lost by accident; a deliberate change to the table has to
// update this count too.
static_assert(std::size(k_MESSAGE_TYPES) == 159);

// Tells whether the numbers rise strictly from row to row. It is constexpr so that the check below
// can run while compiling and cost nothing at run time.
constexpr bool isSorted(const NamedNumber* begin, const NamedNumber* end)
{
    // Compares each row with the next and stops at the last, which has no successor; a single row
    // therefore counts as sorted.
    for (const NamedNumber* p = begin; p + 1 < end; ++p) {
        // Uses >= so that equal numbers fail as well: a second row for 1214 would leave one of the
        // two names unreachable.
        if (p[0].d_number >= p[1].d_number) {
            return false;
        }
    }
    return true;
}

// std::lower_bound needs this order; with a row out of place, numbers that are in the table could
// come back as UNKNOWN.
static_assert(isSorted(std::begin(k_MESSAGE_TYPES), std::end(k_MESSAGE_TYPES)));

// Shared fallback, so callers of the three functions see the same text for a number without a
// name.
constexpr const char* k_UNKNOWN = "UNKNOWN";

}  // namespace

const char* MessageType::toString(int type)
{
    // Finds the first row whose number is not below type, in about eight comparisons for 159 rows.
    // The row need not match: 958 lands on 961, and 2000 lands on the end.
    const NamedNumber* found =
        std::lower_bound(std::begin(k_MESSAGE_TYPES), std::end(k_MESSAGE_TYPES), type,
                         [](const NamedNumber& row, int number) { return row.d_number < number; });
    // The end test must come first, because the end pointer may not be read. 1214 meets its own
    // row and gives REQUEST, while 958 meets 961 and falls through to UNKNOWN.
    if (found != std::end(k_MESSAGE_TYPES) && found->d_number == type) {
        return found->d_name_p;
    }
    return k_UNKNOWN;
}

// The parameter is unnamed because the result does not depend on it.
const char* ServiceCode::toString(int)
{
    return k_UNKNOWN;
}

// Returns the enumerator's own spelling with its e_ prefix, unlike the message type names. A new
// scheme needs a case here, or it reads as UNKNOWN.
const char* CompressionScheme::toString(int scheme)
{
    switch (scheme) {
      case e_NONE:
        return "e_NONE";
      case e_ZLIB:
        return "e_ZLIB";
      case e_LZW:
        return "e_LZW";
      case e_LZ4:
        return "e_LZ4";
      default:
        return k_UNKNOWN;
    }
}

}  // namespace qvlink::api
