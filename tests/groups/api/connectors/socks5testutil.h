#ifndef TESTS_GROUPS_API_CONNECTORS_SOCKS5TESTUTIL_H
#define TESTS_GROUPS_API_CONNECTORS_SOCKS5TESTUTIL_H

// SOCKS5 proxies on loopback for the connector tests, each a child process
// killed and reaped when the object goes:
//   MicrosocksProcess     the real proxy /usr/bin/microsocks, optionally
//                         demanding a user name and password (RFC 1929);
//   ScriptedSocks5Proxy   testing/socks5proxy.py, which records what it
//                         receives and answers from a script (bytes,
//                         pieces, delays, silence, close, forwarding); a
//                         target that uses it links `qv_socks5proxy`.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/hexbytes.h"
#include "testing/loopback.h"
#include "tests/groups/api/connectors/channeltestutil.h"

namespace channel_test {

// A loopback port that was free a moment ago; 0 when none could be had.
inline int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = testing_support::loopback(0);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

// True once a TCP connect to 127.0.0.1:`port` succeeds, within the
// patience.
inline bool waitUntilListening(int port)
{
    const auto deadline = std::chrono::steady_clock::now() + k_PATIENCE;
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = testing_support::loopback(static_cast<std::uint16_t>(port));
        const bool connected =
            fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        if (connected) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class MicrosocksProcess {
  public:
    static bool available() { return ::access("/usr/bin/microsocks", X_OK) == 0; }

    // A proxy on a free loopback port; with a user name it demands
    // username/password authentication. A Python stub picks the port,
    // prints it and becomes the proxy (same process).
    explicit MicrosocksProcess(const std::string& username = std::string(),
                               const std::string& password = std::string())
    {
        std::string arguments = "'-i', '127.0.0.1', '-p', str(port)";
        if (!username.empty()) {
            arguments += ", '-u', bytes.fromhex('" + testing_support::hexFromBytes(username) +
                         "').decode(), '-P', bytes.fromhex('" +
                         testing_support::hexFromBytes(password) + "').decode()";
        }
        for (int tries = 0; tries < 5 && d_port == 0; ++tries) {
            d_process = std::make_unique<PythonPeer>(
                "import os, socket\n"
                "probe = socket.socket()\n"
                "probe.bind(('127.0.0.1', 0))\n"
                "port = probe.getsockname()[1]\n"
                "probe.close()\n"
                "print(port, flush=True)\n"
                "os.execv('/usr/bin/microsocks', ['microsocks', " +
                arguments + "])\n");
            if (d_process->port() > 0 && waitUntilListening(d_process->port())) {
                d_port = d_process->port();
            }
        }
    }

    bool ok() const { return d_port > 0; }
    int port() const { return d_port; }

  private:
    std::unique_ptr<PythonPeer> d_process;
    int d_port = 0;
};

#ifdef QV_SOCKS5PROXY_SCRIPT
class ScriptedSocks5Proxy {
  public:
    // Runs the proxy with `script` (JSON, see testing/socks5proxy.py).
    explicit ScriptedSocks5Proxy(const std::string& script)
    : d_process("import runpy, sys\n"
                "sys.argv = ['socks5proxy.py', bytes.fromhex('" +
                testing_support::hexFromBytes(script) +
                "').decode()]\n"
                "runpy.run_path('" QV_SOCKS5PROXY_SCRIPT "', run_name='__main__')\n")
    {
    }

    bool ok() const { return d_process.port() > 0; }
    int port() const { return d_process.port(); }

    // The bytes the proxy read on its connection `index` (in hexadecimal),
    // once that connection is done; "?" when no report comes in time.
    // Reports of other connections that arrive meanwhile are kept.
    std::string received(int index)
    {
        const std::string prefix = "conn " + std::to_string(index) + " ";
        for (;;) {
            for (const std::string& report : d_reports) {
                if (report.rfind(prefix, 0) == 0) {
                    return report.substr(prefix.size());
                }
            }
            const std::string line = d_process.readLine();
            if (line.empty()) {
                return "?";
            }
            d_reports.push_back(line);
        }
    }

  private:
    PythonPeer d_process;
    std::vector<std::string> d_reports;
};
#endif

}  // namespace channel_test

#endif
