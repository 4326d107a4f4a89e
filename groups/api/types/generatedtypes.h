#ifndef GROUPS_API_TYPES_GENERATEDTYPES_H
#define GROUPS_API_TYPES_GENERATEDTYPES_H

// Everything a generated message-type header needs: the member types and
// the bases of sequences, choices, enumerations and customized types.
//
// The message types themselves are generated at build time from the
// schemas in groups/api/schemas/ (one schema per service grouping, one
// namespace under `api` per grouping) into headers included as
// "groups/api/messages/<grouping>.h".

#include "groups/api/types/generatedchoice.h"
#include "groups/api/types/generatedcustomized.h"
#include "groups/api/types/generatedenumeration.h"
#include "groups/api/types/generatedsequence.h"
#include "groups/api/types/membertypes.h"

#endif
