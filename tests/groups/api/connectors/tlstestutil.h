#ifndef TESTS_GROUPS_API_CONNECTORS_TLSTESTUTIL_H
#define TESTS_GROUPS_API_CONNECTORS_TLSTESTUTIL_H

// Fixtures of the TLS tests: the certificates made by
// testing/tlscertificates.py (once, into the test's working directory), the
// output of a command (the openssl judge), and TLS peers on loopback:
// `openssl s_server` and Python scripts (with Python's ssl module).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "testing/hexbytes.h"
#include "testing/judge.h"
#include "tests/groups/api/connectors/channeltestutil.h"

namespace tls_test {

// The directory (with a trailing '/') that holds the test certificates;
// empty when they could not be made.
inline const std::string& certificateDirectory()
{
    static const std::string directory = [] {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd)) {
            return std::string();
        }
        const std::string path = std::string(cwd) + "/tlscertificates";
        const std::string command =
            std::string("python3 ") + QV_TLSCERTIFICATES_SCRIPT + " '" + path + "'";
        int status = -1;
        testing_support::runCommand(command, &status);
        return status == 0 ? path + "/" : std::string();
    }();
    return directory;
}

inline std::string certificate(const std::string& name)
{
    return certificateDirectory() + name;
}

// What `command` writes to standard output.
inline std::string commandOutput(const std::string& command)
{
    return testing_support::runCommand(command);
}

// A blocking TCP connection to the loopback port, or -1.
inline int connectToLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return -1;
}

// Whether something accepts connections on the loopback port, tried for a
// few seconds.
inline bool waitUntilListening(int port)
{
    for (int i = 0; i < 200; ++i) {
        const int fd = connectToLoopback(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        ::usleep(20000);
    }
    return false;
}

// `openssl s_server` on a free loopback port for one connection, echoing
// every line reversed (-rev); `arguments` are added (certificate, key,
// versions, ciphers). The probe connection of `waitUntilListening` would
// use the only accept, so the server accepts two.
class OpensslServer {
  public:
    explicit OpensslServer(const std::string& arguments)
    {
        for (int tries = 0; tries < 5 && d_port == 0; ++tries) {
            d_process = std::make_unique<channel_test::PythonPeer>(
                "import os, shlex, socket\n"
                "probe = socket.socket()\n"
                "probe.bind(('127.0.0.1', 0))\n"
                "port = probe.getsockname()[1]\n"
                "probe.close()\n"
                "print(port, flush=True)\n"
                "devnull = os.open('/dev/null', os.O_WRONLY)\n"
                "os.dup2(devnull, 1)\n"
                "os.dup2(devnull, 2)\n"
                "os.execvp('openssl', ['openssl', 's_server', '-accept', '127.0.0.1:%d' % port,"
                " '-naccept', '2', '-rev', '-quiet'] + shlex.split(bytes.fromhex('" +
                testing_support::hexFromBytes(arguments) + "').decode()))\n");
            if (d_process->port() > 0 && waitUntilListening(d_process->port())) {
                d_port = d_process->port();
            }
        }
    }

    bool ok() const { return d_port > 0; }
    int port() const { return d_port; }

  private:
    std::unique_ptr<channel_test::PythonPeer> d_process;
    int d_port = 0;
};

// A Python TLS peer: k_PYTHON_LISTENER, then `body`, which finds the
// certificate directory in `certs` and the listener in `listener`.
inline std::unique_ptr<channel_test::PythonPeer> pythonPeer(const std::string& body)
{
    return std::make_unique<channel_test::PythonPeer>(
        std::string(channel_test::k_PYTHON_LISTENER) + "import ssl, time\n" + "certs = '" +
        certificateDirectory() + "'\n" + body);
}

}  // namespace tls_test

#endif
