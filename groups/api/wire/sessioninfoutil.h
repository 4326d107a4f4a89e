#ifndef GROUPS_API_WIRE_SESSIONINFOUTIL_H
#define GROUPS_API_WIRE_SESSIONINFOUTIL_H

// The parser of the feature text that each end of a platform connection
// sends in the connect message of the session negotiation: header-style
// fields, one a line,
//
//     field = name, optional SPACE or TAB, ":", value, CR LF
//     name  = one or more bytes other than TAB, LF, CR, SPACE, "(" and ":"
//     value = the bytes of the line up to CR LF (a CR not followed by LF
//             belongs to the value); a line that begins with SPACE or TAB
//             continues the value, which then holds CR LF and the whole
//             continuation line
//
// and an empty line (CR LF where a name would begin) ends the text.
//
// Every stored field goes into the session information's features under
// its name as written, with its value trimmed of white space at both ends.
// Four names, compared without regard to ASCII letter case, also fill
// dedicated fields: "InstanceHandleNotification" (a value of "True" in any
// letter case sets the instance-handle notification), "HOSTNAME" (the
// reported host name), "TASKNAME" (the reported task name) and "HOSTIPPORT"
// (the reported peer address, from a dotted address, ":" and a decimal
// port, when the address is valid and the port not negative).
//
// Malformed text never fails the parse: it stops at the first byte that
// does not fit (the field being read is dropped) and what was stored stays.
// A field with an empty value is logged at ERROR and skipped. Logs under
// the category "SessionInfoUtil::addFeatures".

#include "foundation/memory/allocator.h"
#include "groups/api/wire/sessioninfo.h"

namespace qvlink::api {

struct SessionInfoUtil {
    // The most characters one parse reads: the field being read when the
    // count passes it is dropped and the parse stops.
    static constexpr int k_MAX_CONSUMED = 8192;

    // Parses the zero-terminated `text` into `sessionInfo` and returns the
    // number of fields stored. Fields are read while fewer than `length`
    // characters have been consumed (a field begun below that count is
    // read to its end); a `length` below 1 reads nothing. `allocator` backs
    // the scratch memory of the parse (the default allocator when null).
    // A null `sessionInfo` or `text` stores nothing: 0.
    static int addFeatures(SessionInfo* sessionInfo, const char* text, int length,
                           foundation::Allocator* allocator = nullptr);
};

}  // namespace qvlink::api

#endif
