/*
 * Wraps the dlopen family and reports where the loader looks. Handles from loadLibrary go to
 * findSymbol and finally to unloadLibrary.
 */
#include "foundation/platform/dynamicloading.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <memory>

namespace qvlink::foundation::platform {

void* loadLibrary(const char* name)
{
    // dlopen would answer a null name with a handle to the program itself.
    if (!name || !*name) {
        return nullptr;
    }
    // RTLD_NOW resolves undefined symbols here, so a missing one fails the load and not a later
    // call. RTLD_LOCAL keeps the library's symbols from resolving references in libraries loaded
    // later.
    return ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

void* findSymbol(void* library, const char* symbol)
{
    return library ? ::dlsym(library, symbol) : nullptr;
}

void unloadLibrary(void* library)
{
    if (library) {
        ::dlclose(library);
    }
}

std::vector<std::string> librarySearchPath()
{
    std::vector<std::string> directories;
    void* program = ::dlopen(nullptr, RTLD_NOW);
    if (!program) {
        return directories;
    }
    // The list varies in length, so the first query yields the size and the second fills a buffer
    // of that size. The second needs the size and count from the first, hence the copy into the
    // buffer.
    Dl_serinfo size;
    if (::dlinfo(program, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
        std::unique_ptr<char[]> buffer(new char[size.dls_size]);
        auto* info = reinterpret_cast<Dl_serinfo*>(buffer.get());
        *info = size;
        if (::dlinfo(program, RTLD_DI_SERINFO, info) == 0) {
            for (unsigned int i = 0; i < info->dls_cnt; ++i) {
                directories.emplace_back(info->dls_serpath[i].dls_name);
            }
        }
    }
    ::dlclose(program);
    return directories;
}

const char* loaderCacheFile()
{
    return "/etc/ld.so.cache";
}

// `name` is written only when the result is 0.
int moduleFileName(const void* address, std::string* name)
{
    Dl_info info;
    if (::dladdr(address, &info) == 0) {
        return -1;
    }
    if (!info.dli_fname || !*info.dli_fname) {
        return 1;
    }
    *name = info.dli_fname;
    return 0;
}

}  // namespace qvlink::foundation::platform
