#include "groups/api/wire/messageutil.h"

// Every function of `MessageUtil` is a template, instantiated by the users
// of each message type; this source checks that the header stands alone.
