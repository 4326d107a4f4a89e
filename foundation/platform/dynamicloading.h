#ifndef FOUNDATION_PLATFORM_DYNAMICLOADING_H
#define FOUNDATION_PLATFORM_DYNAMICLOADING_H

// Shared libraries loaded at run time by plain name, through the dynamic
// loader's own search (LD_LIBRARY_PATH, the program's run paths, the loader
// cache, the system directories; never the current directory), and what
// that search looks at.

#include <string>
#include <vector>

namespace qvlink::foundation::platform {

// The library `name` (a file name without directory), or null when the
// loader cannot find or load it.
void* loadLibrary(const char* name);

// The address of `symbol` in `library`, or null.
void* findSymbol(void* library, const char* symbol);

// Releases a library returned by `loadLibrary` (null does nothing).
void unloadLibrary(void* library);

// The directories the loader searches for the running program's libraries,
// in order (from `dlinfo` RTLD_DI_SERINFO); empty when they cannot be had.
std::vector<std::string> librarySearchPath();

// The loader cache file consulted after the search path.
const char* loaderCacheFile();

// The file of the loaded object that holds `address`: 0 and its name; -1
// when no object holds it; 1 when one does but its name is not known.
int moduleFileName(const void* address, std::string* name);

}  // namespace qvlink::foundation::platform

#endif
