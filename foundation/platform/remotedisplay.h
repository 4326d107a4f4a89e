#ifndef FOUNDATION_PLATFORM_REMOTEDISPLAY_H
#define FOUNDATION_PLATFORM_REMOTEDISPLAY_H

// The queries behind the detection of a remote display: the client of the
// current terminal session (its protocol and address), and the client
// address that a Citrix session library reports.
//
// On Linux neither exists: the session is always the local console
// (protocol type 0) and no Citrix session library is found. The queries go
// through a replaceable table so that tests can stand in for a remote
// session.

namespace qvlink::foundation::platform {

// What looking for the Citrix session library found.
enum CitrixLibraryState {
    e_CITRIX_READY = 0,              // loaded, with both functions
    e_CITRIX_NOT_FOUND = 1,          // not on the library search path
    e_CITRIX_NOT_LOADED = 2,         // found, but it could not be loaded
    e_CITRIX_MISSING_FUNCTIONS = 3   // loaded, but a required function is missing
};

struct RemoteDisplayQueries {
    // Stores the protocol type of the current session's client (0 the
    // local console): 0, or the system error code of the failed query.
    int (*sessionProtocolType)(int* protocolType);

    // Stores the address family of the current session's client (2 IPv4)
    // and, for IPv4, its four address bytes in network order: 0, or the
    // system error code of the failed query.
    int (*sessionClientAddress)(int* family, unsigned char* ipv4Bytes);

    // Finds and loads the Citrix session library once: a CitrixLibraryState.
    int (*citrixLibrary)();

    // Stores the four address bytes of the Citrix session's client: 0, or
    // non-zero when the session is not a Citrix session.
    int (*citrixClientAddress)(unsigned char* ipv4Bytes);
};

// The table in force: the Linux stand-ins unless a test installed another.
const RemoteDisplayQueries& remoteDisplayQueries();

// Installs `queries` (null restores the stand-ins; the table must outlive
// its use) and returns the table installed before.
const RemoteDisplayQueries* setRemoteDisplayQueries(const RemoteDisplayQueries* queries);

}  // namespace qvlink::foundation::platform

#endif
