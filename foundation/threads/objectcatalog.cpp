#include "foundation/threads/objectcatalog.h"

// The object catalog is a class template; this file checks that its header
// compiles on its own.
