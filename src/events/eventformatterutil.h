#ifndef SRC_EVENTS_EVENTFORMATTERUTIL_H
#define SRC_EVENTS_EVENTFORMATTERUTIL_H

// Helpers of the event formatter functions of the C interface.

#include "src/common/name.h"

namespace qvlink {

struct EventFormatterUtil {
    // The element name an event formatter function was given, as exactly
    // one of a text and a name: the name itself, or the text's name,
    // interned when the text is new (unlike the element functions, which
    // only look texts up). Returns 0 with `*result` set, or
    // QVLINK_ERROR_ILLEGAL_ARG with "Need to specify a name" when neither
    // is given and "Cannot specify both name and string" when both are
    // (even when they name the same thing); a refusal stores its text in
    // the calling thread's last-error record and leaves `*result` as it
    // was. A null `text` and a null `name` count as not given.
    static int resolveName(Name* result, const char* text, Name name);
};

}  // namespace qvlink

#endif
