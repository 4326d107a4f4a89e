#ifndef TESTS_GROUPS_API_CONNECTORS_CHANNELTESTUTIL_H
#define TESTS_GROUPS_API_CONNECTORS_CHANNELTESTUTIL_H

// Fixtures of the channel, connector and negotiator tests: a running
// timer-and-socket event manager with a way to wait for its dispatcher, a
// loopback TCP pair (one end for the code under test, the other a raw peer
// driven by the test), a Python peer process on a loopback port (the
// independent side of a conversation), and bounded waits.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/socket/socketimputil.h"
#include "foundation/socket/tcptimereventmanager.h"
#include "testing/threadfixtures.h"

extern char** environ;

namespace channel_test {

// Bound of every wait; reached only when something is wrong.
inline constexpr std::chrono::milliseconds k_PATIENCE{20000};

inline bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

// Waits until `fd` is ready for `events`, at most `ms` milliseconds.
inline bool waitFor(int fd, short events, int ms = static_cast<int>(k_PATIENCE.count()))
{
    pollfd entry{fd, events, 0};
    return ::poll(&entry, 1, ms) == 1;
}

// Reads exactly `n` bytes from the blocking or non-blocking `fd`, each wait
// bounded; fewer when the stream ends or a wait runs out.
inline std::string readBytes(int fd, std::size_t n)
{
    std::string bytes;
    char buffer[65536];
    while (bytes.size() < n) {
        if (!waitFor(fd, POLLIN)) {
            break;
        }
        const ssize_t got =
            ::recv(fd, buffer, std::min(sizeof buffer, n - bytes.size()), MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

// Reads until the peer ends the stream (or a wait runs out).
inline std::string readToEnd(int fd)
{
    std::string bytes;
    char buffer[65536];
    for (;;) {
        if (!waitFor(fd, POLLIN)) {
            break;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

// Writes every byte of `bytes` to `fd`.
inline bool writeAll(int fd, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (!waitFor(fd, POLLOUT)) {
            return false;
        }
        const ssize_t n =
            ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

using testing_support::Latch;

// A list of events recorded from any thread, with a bounded wait for a
// count.
template <class T>
class Recorder {
  public:
    void add(const T& value)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_values.push_back(value);
        d_condition.notify_all();
    }
    bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = k_PATIENCE)
    {
        std::unique_lock<std::mutex> guard(d_mutex);
        return d_condition.wait_for(guard, timeout,
                                    [&] { return d_values.size() >= count; });
    }
    std::vector<T> values()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_values;
    }
    std::size_t size()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_values.size();
    }

  private:
    std::mutex d_mutex;
    std::condition_variable d_condition;
    std::vector<T> d_values;
};

// A running `TcpTimerEventManager`.
class RunningEventManager {
  public:
    RunningEventManager() { d_ok = d_manager.enable() == 0; }
    ~RunningEventManager() { d_manager.disable(); }

    bool ok() const { return d_ok; }
    qvlink::foundation::TcpTimerEventManager* get() { return &d_manager; }

    // Runs `function` on the dispatcher thread and waits until it ran.
    bool run(const std::function<void()>& function)
    {
        auto done = std::make_shared<Latch>();
        if (d_manager.execute([function, done] {
                function();
                done->set();
            }) != 0) {
            return false;
        }
        return done->wait();
    }

    // Waits until every function queued so far has run; two rounds, so
    // that what those functions queued has run too.
    bool drain() { return run([] {}) && run([] {}); }

  private:
    qvlink::foundation::TcpTimerEventManager d_manager;
    bool d_ok = false;
};

// Two connected loopback TCP sockets: `local()` for the code under test
// (which may take it over) and `peer()` for the test.
class SocketPair {
  public:
    SocketPair()
    {
        qvlink::foundation::SocketHandle ends[2] = {-1, -1};
        if (qvlink::foundation::SocketImpUtil::socketPair(ends, qvlink::foundation::SocketImpUtil::e_STREAM, 0) ==
            0) {
            d_local = ends[0];
            d_peer = ends[1];
        }
    }
    ~SocketPair()
    {
        if (d_peer >= 0) {
            ::close(d_peer);
        }
        if (d_local >= 0 && d_ownsLocal) {
            ::close(d_local);
        }
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    bool ok() const { return d_local >= 0 && d_peer >= 0; }
    int local() const { return d_local; }
    int peer() const { return d_peer; }

    // The local end now belongs to someone else (who closes it).
    int releaseLocal()
    {
        d_ownsLocal = false;
        return d_local;
    }
    // Closes the peer end at once; with `reset`, with linger {on, 0}.
    void closePeer(bool reset = false)
    {
        if (reset) {
            const linger value{1, 0};
            ::setsockopt(d_peer, SOL_SOCKET, SO_LINGER, &value, sizeof value);
        }
        ::close(d_peer);
        d_peer = -1;
    }

  private:
    int d_local = -1;
    int d_peer = -1;
    bool d_ownsLocal = true;
};

// A Python script run as a child process: it prints the loopback port it
// listens on as its first line; `finish` returns the rest of its output.
// The script must bound its own waits (socket time-outs); the destructor
// kills it if it still runs.
class PythonPeer {
  public:
    explicit PythonPeer(const std::string& script)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<std::string> words = {"/usr/bin/python3", "-B", "-c", script};
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        const int rc = ::posix_spawn(&d_pid, argv[0], &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        d_stdout = fds[0];
        if (rc != 0) {
            d_pid = -1;
            return;
        }
        const std::string line = readLine();
        d_port = line.empty() ? 0 : std::atoi(line.c_str());
    }

    ~PythonPeer()
    {
        if (d_pid > 0) {
            ::kill(d_pid, SIGKILL);
            reap();
        }
        if (d_stdout >= 0) {
            ::close(d_stdout);
        }
    }

    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    int port() const { return d_port; }

    // One line of the script's output (without its line feed), or "" when
    // none comes within the patience.
    std::string readLine()
    {
        const auto deadline = std::chrono::steady_clock::now() + k_PATIENCE;
        for (;;) {
            const std::size_t end = d_pending.find('\n');
            if (end != std::string::npos) {
                std::string line = d_pending.substr(0, end);
                d_pending.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !waitFor(d_stdout, POLLIN, static_cast<int>(left.count()))) {
                return std::string();
            }
            char buffer[4096];
            const ssize_t got = ::read(d_stdout, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                std::string rest;
                rest.swap(d_pending);
                return rest;
            }
            d_pending.append(buffer, static_cast<std::size_t>(got));
        }
    }

    // Waits for the script to end and returns the exit status (-1 when it
    // had to be killed).
    int finish()
    {
        const auto deadline = std::chrono::steady_clock::now() + k_PATIENCE;
        while (d_pid > 0) {
            int status = 0;
            const pid_t got = ::waitpid(d_pid, &status, WNOHANG);
            if (got == d_pid) {
                d_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(d_pid, SIGKILL);
                reap();
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

  private:
    void reap()
    {
        int status = 0;
        while (::waitpid(d_pid, &status, 0) < 0 && errno == EINTR) {
        }
        d_pid = -1;
    }

    pid_t d_pid = -1;
    int d_stdout = -1;
    int d_port = 0;
    std::string d_pending;
};

// The Python lines that start every peer script: a listener on a free
// loopback port, printed first.
inline const char* const k_PYTHON_LISTENER =
    "import socket, struct, sys, os\n"
    "listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)\n"
    "listener.bind(('127.0.0.1', 0))\n"
    "listener.listen(1)\n"
    "listener.settimeout(20)\n"
    "print(listener.getsockname()[1], flush=True)\n";

// Severities by number, as the log records carry them.
inline constexpr int k_ERROR = 64;
inline constexpr int k_WARN = 96;
inline constexpr int k_INFO = 128;
inline constexpr int k_DEBUG = 160;
inline constexpr int k_TRACE = 192;

}  // namespace channel_test

#endif
