#ifndef GROUPS_API_WIRE_ERRORCOMMUTIL_H
#define GROUPS_API_WIRE_ERRORCOMMUTIL_H

// `ErrorCommUtil`: recognises the miscellaneous value that the platform
// puts into an ERRORCOMM message (type 956) of service code 9, in the prolog
// option APP_V0HDR_OPTIONTYPE_MISCVALUE (2049) whose first value word is a
// big-endian signed 32-bit number. The request layer reports an ERRORCOMM
// answer carrying -2199 as a back-end time-out; the platform connection
// layer reads -2189 as a route change.
//
// The queries keep no state and may run on any thread.

#include "groups/api/wire/messageprolog.h"

namespace qvlink::api {

struct ErrorCommUtil {
    // The miscellaneous value of a back-end time-out.
    static constexpr int k_BACKEND_TIMEOUT = -2199;

    // True, with the value stored in `*value`, when `prolog` is an
    // ERRORCOMM message of service code 9 with an option 2049 that holds at
    // least one value word; false, with `*value` unchanged, otherwise. The
    // options are not looked at unless type and service code match.
    static bool miscValue(int* value, const MessageProlog& prolog);

    // True when `miscValue` succeeds with -2199.
    static bool isBackendTimeout(const MessageProlog& prolog);
};

}  // namespace qvlink::api

#endif
