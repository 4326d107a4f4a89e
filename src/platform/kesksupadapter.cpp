/*
 * Loads the desktop support library, has it start the local communication process and rewrites the
 * caller's host and port to match. `DesktopLibrary` holds the library for one call and ends up
 * with both functions or with nothing, so callers test `loaded` once. `startNuvrelIfNeeded`
 * chooses the path by client mode and changes the address just after a successful start, while
 * `searchReport` builds the text logged when the library is not usable.
 */
#include "src/platform/kesksupadapter.h"

#include <sstream>

#include "foundation/logging/log.h"
#include "foundation/logging/severity.h"
#include "foundation/platform/dynamicloading.h"

namespace qvlink {
namespace {

using DefaultPortFunction = int (*)();
using StartFunction = int (*)(int);

// The loaded library and its two functions; unloaded on destruction.
class DesktopLibrary {
  public:
    DesktopLibrary()
    {
        QV_LOG_SET_CATEGORY("KeskSupAdapter");
        d_library_p = foundation::platform::loadLibrary(KeskSupAdapter::k_LIBRARY_NAME);
        if (!d_library_p) {
            return;
        }
        d_defaultPort = reinterpret_cast<DefaultPortFunction>(foundation::platform::findSymbol(
            d_library_p, KeskSupAdapter::k_DEFAULT_PORT_FUNCTION));
        if (!d_defaultPort) {
            fail(KeskSupAdapter::k_DEFAULT_PORT_FUNCTION);
            return;
        }
        d_start = reinterpret_cast<StartFunction>(
            foundation::platform::findSymbol(d_library_p, KeskSupAdapter::k_START_FUNCTION));
        if (!d_start) {
            fail(KeskSupAdapter::k_START_FUNCTION);
        }
    }

    ~DesktopLibrary() { foundation::platform::unloadLibrary(d_library_p); }

    DesktopLibrary(const DesktopLibrary&) = delete;
    DesktopLibrary& operator=(const DesktopLibrary&) = delete;

    // Has to be true before `defaultPort` or `start` is called, as these call through their
    // pointers without a check.
    bool loaded() const { return d_library_p != nullptr; }
    int defaultPort() const { return d_defaultPort(); }
    int start() const { return d_start(15); }

  private:
    void fail(const char* function)
    {
        QV_LOG_SET_CATEGORY("KeskSupAdapter");
        QV_LOG_ERROR << "Failed to find the function " << function << " in the "
                     << KeskSupAdapter::k_LIBRARY_NAME << ".";
        foundation::platform::unloadLibrary(d_library_p);
        // Cleared so that `loaded` is false and the destructor does not unload the same handle
        // again.
        d_library_p = nullptr;
    }

    void* d_library_p = nullptr;
    DefaultPortFunction d_defaultPort = nullptr;
    StartFunction d_start = nullptr;
};

}  // namespace

std::string KeskSupAdapter::searchReport()
{
    std::ostringstream text;
    text << "Failed to load the library: '" << k_LIBRARY_NAME
         << "', the following paths were searched:\n";
    for (const std::string& directory : foundation::platform::librarySearchPath()) {
        text << "\tSearch path: '" << directory << "'\n";
    }
    text << "\tLoader cache: '" << foundation::platform::loaderCacheFile() << "'\n";
    text << "\n\n";
    std::string module;
    // The address of this function identifies the module that contains it. Result 0 brings a path
    // and 1 means not found; other results add no line.
    const int found =
        foundation::platform::moduleFileName(reinterpret_cast<const void*>(&searchReport), &module);
    if (found == 0) {
        text << "qvlink library is loaded from: " << module << ".\n";
    }
    else if (found == 1) {
        text << "Failed to find qvlink library location.\n";
    }
    return text.str();
}

// A mode other than the two known ones leaves the address alone.
void KeskSupAdapter::startNuvrelIfNeeded(std::string* host, int* port, int clientMode)
{
    QV_LOG_SET_CATEGORY("KeskSupAdapter::startNuvrelIfNeeded");
    const bool local = *host == "localhost" || *host == "127.0.0.1";
    if (clientMode == e_AUTOMATIC) {
        if (!local) {
            return;
        }
        DesktopLibrary library;
        if (!library.loaded()) {
            QV_LOG_INFO << "Client mode: QVLINK_CLIENTMODE_AUTO\n" << searchReport();
            return;
        }
        // Compared before the start, so a local address on another port starts nothing. With
        // default port 100 and a start that returns 200, an address on 100 moves to 200 and one on
        // 101 stays.
        if (library.defaultPort() != *port) {
            return;
        }
        const int started = library.start();
        if (started <= 0) {
            QV_LOG_ERROR << "Fail to start nuvrel.";
        }
        else {
            *port = started;
        }
    }
    else if (clientMode == e_DESKTOP) {
        DesktopLibrary library;
        if (!library.loaded()) {
            QV_LOG_WARN << "Client mode: QVLINK_CLIENTMODE_KESK\n" << searchReport();
            return;
        }
        const int started = library.start();
        if (started <= 0) {
            QV_LOG_ERROR << "Fail to start nuvrel.";
        }
        else {
            *port = started;
            // Reached after a successful start, so a failure keeps the caller's host. Both local
            // spellings stay as written.
            if (!local) {
                *host = "127.0.0.1";
            }
        }
    }
}

}  // namespace qvlink
