/*
 * Answers who the process runs as and on which domain, from the user database, the HOME variable,
 * the resolver and a replaceable lookup function. The account name and the fallback home folder
 * both go through one helper, which queries the effective user's entry and hands it to a callback.
 * The installed directory lookup is the one piece of shared state, held in an atomic pointer so
 * that reading and replacing it need no lock.
 */
#include "foundation/platform/identity.h"

#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qvlink::foundation::platform {

namespace {

std::atomic<DirectoryAttributeLookup> g_directoryLookup{nullptr};

// Calls `body(entry)` with the user database's entry of the effective user:
// 0, or the errno value of the failed query (ENOENT when there is no entry).
template <class BODY>
int withPasswordEntry(BODY body)
{
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = hint > 0 ? std::size_t(hint) : 1024;
    // The buffer grows fourfold while the entry does not fit: from 1024 bytes, the eighth and last
    // try has 16 MiB, after which ERANGE is returned.
    for (int attempt = 0; attempt < 8; ++attempt, size *= 4) {
        std::vector<char> buffer(size);
        passwd entry;
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE) {
            continue;
        }
        if (rc != 0) {
            return rc;
        }
        if (!found) {
            return ENOENT;
        }
        // The entry's strings lie in `buffer`, which is destroyed on return, so the body must copy
        // what it wants to keep.
        body(*found);
        return 0;
    }
    return ERANGE;
}

// The part of `name` after its first '.', or "" when it has none.
std::string domainPart(const char* name)
{
    const char* dot = std::strchr(name, '.');
    return dot ? std::string(dot + 1) : std::string();
}

}  // namespace

unsigned effectiveUserId()
{
    return unsigned(::geteuid());
}

int effectiveUserName(std::string* result)
{
    std::string name;
    const int rc = withPasswordEntry([&](const passwd& entry) {
        name = entry.pw_name ? entry.pw_name : "";
    });
    if (rc == 0) {
        *result = name;
    }
    return rc;
}

int homeFolder(std::string* result)
{
    const char* home = std::getenv("HOME");
    if (home && *home) {
        *result = home;
        return 0;
    }
    std::string folder;
    const int rc = withPasswordEntry([&](const passwd& entry) {
        folder = entry.pw_dir ? entry.pw_dir : "";
    });
    if (rc != 0 || folder.empty()) {
        return -1;
    }
    *result = folder;
    return 0;
}

void hostDomainName(std::string* result)
{
    result->clear();
    char host[256];
    if (::gethostname(host, sizeof host) != 0) {
        return;
    }
    // A name cut to fit may come back without a terminating zero.
    host[sizeof host - 1] = '\0';
    if (std::strchr(host, '.')) {
        *result = domainPart(host);
        return;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    // Without this flag the resolver gives no canonical name; with it, the name is in the first
    // entry, so the list need not be walked.
    hints.ai_flags = AI_CANONNAME;
    addrinfo* entries = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &entries) != 0) {
        return;
    }
    if (entries && entries->ai_canonname) {
        *result = domainPart(entries->ai_canonname);
    }
    ::freeaddrinfo(entries);
}

int lookupDirectoryAttribute(std::string* value, const char* name)
{
    const DirectoryAttributeLookup lookup = g_directoryLookup.load(std::memory_order_acquire);
    return lookup ? lookup(value, name) : e_DIRECTORY_NO_SUCH_ATTRIBUTE;
}

DirectoryAttributeLookup setDirectoryAttributeLookup(DirectoryAttributeLookup lookup)
{
    return g_directoryLookup.exchange(lookup, std::memory_order_acq_rel);
}

}  // namespace qvlink::foundation::platform
