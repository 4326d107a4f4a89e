#ifndef GROUPS_API_WIRE_GUIDOPTION_H
#define GROUPS_API_WIRE_GUIDOPTION_H

// The GUID option of a message prolog: option type 26 (PROTOCOL_OPTION_GUID)
// whose length field says 5 words, its own header word and the 16 bytes of
// a `foundation::Guid`.

#include "foundation/system/guid.h"
#include "groups/api/wire/messageprolog.h"

namespace qvlink::api {

// 0 when the first option of type 26 in `prolog` is 5 words long: its 16
// bytes are copied into `*guid` unless `guid` is null. 1 when that option
// has another length, 2 when the prolog has no option of type 26; `*guid`
// is untouched in both cases.
int loadGuidOption(foundation::Guid* guid, const MessageProlog& prolog);

// Removes every option of type 26 from `*prolog` and appends one holding
// `*guid`, or a freshly generated random GUID when `guid` is null: 0. When
// the new option would not fit the prolog's 65535 words even without the
// old ones, the prolog is left unchanged: -1.
int setGuidOption(MessageProlog* prolog, const foundation::Guid* guid);

}  // namespace qvlink::api

#endif
