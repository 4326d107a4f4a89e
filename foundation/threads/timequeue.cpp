#include "foundation/threads/timequeue.h"

// The time queue is a class template; this file checks that its header
// compiles on its own.
