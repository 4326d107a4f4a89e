#ifndef FOUNDATION_PLATFORM_IDENTITY_H
#define FOUNDATION_PLATFORM_IDENTITY_H

// Who runs the process and on which machine, as token requests describe
// them: the effective user's account name and home folder, the host's
// domain, and one attribute of the user's entry in a directory service.
//
// Linux has no directory service in reach of the library: a lookup finds
// no attribute unless a lookup function was installed (tests install one).

#include <string>

namespace qvlink::foundation::platform {

// The effective user's numeric id.
unsigned effectiveUserId();

// Stores the account name of the effective user: 0, or an errno value when
// the user database has no entry for the user (ENOENT) or cannot be read.
// `*result` is changed only on success.
int effectiveUserName(std::string* result);

// Stores the effective user's home folder: the value of HOME when it is set
// and not empty, else the folder of the user's entry in the user database.
// 0, or -1 when neither gives a folder (`*result` is then unchanged).
int homeFolder(std::string* result);

// Stores the host's DNS domain: what follows the first '.' of the host's
// fully qualified name (the host name itself when it holds a '.', else the
// canonical name the resolver gives for it). Empty when the host has no
// domain.
void hostDomainName(std::string* result);

// The outcome of a directory attribute lookup.
enum DirectoryLookupStatus {
    e_DIRECTORY_ATTRIBUTE_FOUND = 0,     // `*value` holds its first value ("" for none)
    e_DIRECTORY_NO_SUCH_ATTRIBUTE = 1,   // the user's entry has no such attribute
    e_DIRECTORY_NOT_A_STRING = 2         // the attribute is not a case-ignore string
};

// (value, attribute name as UTF-8) -> a DirectoryLookupStatus.
using DirectoryAttributeLookup = int (*)(std::string* value, const char* name);

// Looks `name` up in the user's directory entry through the installed
// lookup; without one, e_DIRECTORY_NO_SUCH_ATTRIBUTE.
int lookupDirectoryAttribute(std::string* value, const char* name);

// Installs `lookup` (null restores "no directory service") and returns the
// one installed before. Meant for tests; safe to call from any thread.
DirectoryAttributeLookup setDirectoryAttributeLookup(DirectoryAttributeLookup lookup);

}  // namespace qvlink::foundation::platform

#endif
