#ifndef TESTING_SOCKS5PROXIES_H
#define TESTING_SOCKS5PROXIES_H

// SOCKS5 proxies on loopback as child processes of a test, each stopped in
// its destructor (SIGTERM, a bounded wait, then SIGKILL):
//   MicrosocksProcess     the real proxy /usr/bin/microsocks, optionally
//                         with a user name and password (RFC 1929);
//   ScriptedSocks5Proxy   testing/socks5proxy.py, which records what it
//                         receives and answers from a script (bytes,
//                         pieces, delays, silence, close, forwarding).
// A target that uses the scripted proxy links `qv_socks5proxy`, which names
// the script.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback.h"

extern char** environ;

namespace testing_support {

// A child process whose standard output is a pipe read by lines.
class ProxyChildProcess {
  public:
    static constexpr std::chrono::milliseconds k_PATIENCE{20000};
    static constexpr std::chrono::milliseconds k_STOP_TIMEOUT{5000};

    explicit ProxyChildProcess(std::vector<std::string> words)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        if (::posix_spawn(&d_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            d_pid = -1;
        }
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        d_stdout = fds[0];
    }

    ~ProxyChildProcess()
    {
        stop();
        if (d_stdout >= 0) {
            ::close(d_stdout);
        }
    }

    ProxyChildProcess(const ProxyChildProcess&) = delete;
    ProxyChildProcess& operator=(const ProxyChildProcess&) = delete;

    bool running() const { return d_pid > 0; }

    // One line of output without its line feed; "" when none comes within
    // `timeout`.
    std::string readLine(std::chrono::milliseconds timeout = k_PATIENCE)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const std::size_t end = d_pending.find('\n');
            if (end != std::string::npos) {
                std::string line = d_pending.substr(0, end);
                d_pending.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd entry{d_stdout, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) != 1) {
                return std::string();
            }
            char buffer[4096];
            const ssize_t got = ::read(d_stdout, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return std::string();
            }
            d_pending.append(buffer, static_cast<std::size_t>(got));
        }
    }

    void stop()
    {
        if (d_pid <= 0) {
            return;
        }
        ::kill(d_pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + k_STOP_TIMEOUT;
        int status = 0;
        for (;;) {
            const pid_t got = ::waitpid(d_pid, &status, WNOHANG);
            if (got == d_pid || (got < 0 && errno != EINTR)) {
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(d_pid, SIGKILL);
                while (::waitpid(d_pid, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        d_pid = -1;
    }

  private:
    pid_t d_pid = -1;
    int d_stdout = -1;
    std::string d_pending;
};

// A loopback port that was free a moment ago; 0 when none could be had.
inline int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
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

// True once a TCP connect to 127.0.0.1:`port` succeeds, within `timeout`.
inline bool waitUntilListening(int port, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(static_cast<std::uint16_t>(port));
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
    static constexpr const char* k_PATH = "/usr/bin/microsocks";

    static bool available() { return ::access(k_PATH, X_OK) == 0; }

    // A proxy on a free loopback port; with a user name it demands
    // username/password authentication.
    explicit MicrosocksProcess(const std::string& username = std::string(),
                               const std::string& password = std::string())
    {
        for (int tries = 0; tries < 5 && !ok(); ++tries) {
            const int port = freeLoopbackPort();
            if (port == 0) {
                continue;
            }
            std::vector<std::string> words = {k_PATH, "-i", "127.0.0.1", "-p",
                                              std::to_string(port)};
            if (!username.empty()) {
                words.insert(words.end(), {"-u", username, "-P", password});
            }
            d_process = std::make_unique<ProxyChildProcess>(words);
            if (d_process->running() &&
                waitUntilListening(port, std::chrono::milliseconds(10000))) {
                d_port = port;
            }
            else {
                d_process.reset();
            }
        }
    }

    bool ok() const { return d_port > 0; }
    int port() const { return d_port; }

  private:
    std::unique_ptr<ProxyChildProcess> d_process;
    int d_port = 0;
};

#ifdef QV_SOCKS5PROXY_SCRIPT
class ScriptedSocks5Proxy {
  public:
    // Runs the proxy with `script` (JSON, see testing/socks5proxy.py).
    explicit ScriptedSocks5Proxy(const std::string& script)
    : d_process({"/usr/bin/python3", "-B", QV_SOCKS5PROXY_SCRIPT, script})
    {
        if (d_process.running()) {
            d_port = std::atoi(d_process.readLine().c_str());
        }
    }

    bool ok() const { return d_port > 0; }
    int port() const { return d_port; }

    // The bytes the proxy read on its connection `index` (in hexadecimal),
    // once that connection is done; "?" when no report comes in time.
    // Reports of other connections that arrive meanwhile are kept.
    std::string received(int index)
    {
        const std::string prefix = "conn " + std::to_string(index) + " ";
        for (;;) {
            for (std::size_t i = 0; i < d_reports.size(); ++i) {
                if (d_reports[i].rfind(prefix, 0) == 0) {
                    return d_reports[i].substr(prefix.size());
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
    ProxyChildProcess d_process;
    int d_port = 0;
    std::vector<std::string> d_reports;
};
#endif

}  // namespace testing_support

#endif
