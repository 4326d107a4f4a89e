#ifndef SRC_PLATFORM_KESKSUPADAPTER_H
#define SRC_PLATFORM_KESKSUPADAPTER_H

// On a desktop the platform is reached through a local communication
// process. Before every transport start, this adapter loads the desktop
// support library (by plain name, through the loader's search), learns the
// process's default port, starts the process and points the address at it:
//  - automatic mode (0): only for the host "localhost" or "127.0.0.1" (the
//    exact texts) on the library's default port; the port becomes the one
//    the started process listens on;
//  - desktop mode (1): always; the port becomes the process's, a remote host
//    becomes "127.0.0.1".
// Nothing fails the start: without the library (reported at INFO in
// automatic mode, at WARN in desktop mode, with the loader's search) or its
// functions, or when the process does not start, the address stays as it
// was. The library is unloaded at the end of every call.
//
// Logging: "KeskSupAdapter" (loading) and
// "KeskSupAdapter::startNuvrelIfNeeded".

#include <string>

#include "include/qvlink/qvlink.h"

namespace qvlink {

struct KeskSupAdapter {
    // The library and its two functions.
    static constexpr char k_LIBRARY_NAME[] = "liblanthor_64.so";
    static constexpr char k_DEFAULT_PORT_FUNCTION[] = "lanthor_getDefaultNuvrelPort";
    static constexpr char k_START_FUNCTION[] = "lanthor_startNuvrel";

    enum ClientMode {
        e_AUTOMATIC = QVLINK_CLIENTMODE_AUTOMATIC,
        e_DESKTOP = QVLINK_CLIENTMODE_DESKTOP
    };

    // May replace `*port` and `*host` as described above.
    static void startNuvrelIfNeeded(std::string* host, int* port, int clientMode);

    // The text logged when the library cannot be loaded.
    static std::string searchReport();
};

}  // namespace qvlink

#endif
