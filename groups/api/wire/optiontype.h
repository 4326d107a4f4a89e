#ifndef GROUPS_API_WIRE_OPTIONTYPE_H
#define GROUPS_API_WIRE_OPTIONTYPE_H

// The numbers of the option types that a message prolog may carry, and
// their printable names. Option types are unsigned 16-bit numbers in four
// ranges, delimited by markers that are never sent as options:
//     1-1023       protocol options            (end marker 1024)
//     1025-2047    tails of the legacy V0 layout, 1025 + the V0 tail type
//                  (start marker 1025, end marker 2048)
//     2049-3071    fields of the legacy V0 header (end marker 3072)
//     4097 and up  application options         (start marker 4097)
// Type 20 (a 64-bit value that the request manager adds to requests) has no
// name. A prolog keeps, walks, removes and copies options of any type alike.

namespace qvlink::api {

struct OptionType {
    enum Value {
        PROTOCOL_OPTION_ADDR_PAIR = 1,
        PROTOCOL_OPTION_TIMEOUT = 2,
        PROTOCOL_OPTION_SERVICE_KEY = 3,
        PROTOCOL_ENCRYPTED_AUTH_INFO = 4,
        PROTOCOL_OPTION_SRC_ADDR = 5,
        PROTOCOL_OPTION_DEST_ADDR = 6,
        PROTOCOL_OPTION_INSTANCE_HANDLE = 7,
        PROTOCOL_OPTION_REQUEST_INFO = 8,
        PROTOCOL_OPTION_USER_AGENT_INFO = 9,
        PROTOCOL_OPTION_SUPPORTED_ENCODINGS = 10,
        PROTOCOL_OPTION_RETRY_INFO = 11,
        PROTOCOL_OPTION_PROGRESS_INDICATOR = 12,
        PROTOCOL_OPTION_AUTH_USER_INFO = 13,
        PROTOCOL_OPTION_ADD_TRACE = 14,
        PROTOCOL_OPTION_TRACE = 15,
        PROTOCOL_OPTION_ELEMENT_CAPS = 16,
        PROTOCOL_OPTION_NUVREL_PROXY_AUTH = 17,
        PROTOCOL_OPTION_RESULT_CODE = 18,
        PROTOCOL_OPTION_PUBLISHER_GROUP_ID = 19,
        PROTOCOL_OPTION_IDENTIFICATION = 21,
        PROTOCOL_OPTION_TIMESTAMP = 22,
        PROTOCOL_OPTION_FAILOVER_INFO = 23,
        PROTOCOL_OPTION_SVC_IDENTIFICATION = 24,
        PROTOCOL_OPTION_API_KEY = 25,
        PROTOCOL_OPTION_GUID = 26,
        PROTOCOL_OPTION_KESK_APP_INFO = 27,
        PROTOCOL_OPTIONTYPE_END = 1024,
        TAIL_OPTIONTYPE_START = 1025,
        TAIL_OPTION_V0TAIL4 = 1029,
        TAIL_OPTION_QUIMBO = 1030,
        TAIL_OPTION_USER_NUM = 1031,
        TAIL_OPTION_QUIMBO_TS = 1032,
        TAIL_OPTION_V0TAIL9 = 1034,
        TAIL_OPTION_NODE_ID = 1039,
        TAIL_OPTION_CLIENT_IDENT = 1042,
        TAIL_OPTION_UUID = 1043,
        TAIL_OPTION_TOOL = 1044,
        TAIL_OPTION_API_IDENT = 1045,
        TAIL_OPTION_FEATURE_USAGE = 1047,
        TAIL_OPTIONTYPE_END = 2048,
        APP_V0HDR_OPTIONTYPE_MISCVALUE = 2049,
        APP_V0HDR_OPTIONTYPE_CPUSERID1 = 2050,
        APP_V0HDR_MISCFLAGS = 2051,
        APP_V0HDR_OPTIONTYPE_END = 3072,
        APP_OPTIONTYPE_START = 4097,
        APP_OPTION_ZORM_FLAGS = 4098,
        APP_OPTION_APIAUTH_USERNAME = 4099,
        APP_OPTION_ZORM_DEBUG_REQUEST = 4104,
        APP_OPTION_ZORM_DEBUG_INFO_IN_RESPONSE = 4105,
        APP_OPTION_ZORM_RETRY_INFO = 4106,
    };

    // The printable name of  (the text of its identifier above), or
    // "UNKNOWN" for every other number, negative numbers included. The
    // text is static and never freed.
    static const char* toString(int type);
};

}  // namespace qvlink::api

#endif
