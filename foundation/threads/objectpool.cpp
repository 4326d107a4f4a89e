#include "foundation/threads/objectpool.h"

// The object pool is a class template; this file checks that its header
// compiles on its own.
