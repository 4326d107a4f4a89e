#ifndef TESTING_PLATFORMSIM_PLATFORMSIMPROCESS_H
#define TESTING_PLATFORMSIM_PLATFORMSIMPROCESS_H

// The platform simulator (testing/platformsim/platformsim.py) as a child
// process of a test: started on a free loopback port with the given
// arguments, its port read from the first line of its standard output, and
// stopped in the destructor (SIGTERM, a bounded wait, then SIGKILL).  Its
// standard error stays the test's, so its diagnostics show in a failing
// test's output.  A test target that uses it links `qv_platformsim`, which
// names the script.
//
//     testing_support::PlatformSimProcess sim({"--at", "alive-response=silent"});
//     ASSERT_TRUE(sim.ok()) << sim.error();
//     ... connect to 127.0.0.1:sim.port() ...

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifndef QV_PLATFORMSIM_SCRIPT
#error "link qv_platformsim to use platformsimprocess.h"
#endif

extern char** environ;

namespace testing_support {

class PlatformSimProcess {
  public:
    // Bound of the wait for the port line (the interpreter's start included).
    static constexpr std::chrono::milliseconds k_START_TIMEOUT{20000};
    // Bound of the wait after SIGTERM before SIGKILL.
    static constexpr std::chrono::milliseconds k_STOP_TIMEOUT{5000};

    // Starts `/usr/bin/python3 platformsim.py --port 0` followed by
    // `arguments`; `ok()` tells whether it runs and printed its port.
    explicit PlatformSimProcess(const std::vector<std::string>& arguments = {});

    // Stops the simulator if it still runs.
    ~PlatformSimProcess() { stop(); }

    PlatformSimProcess(const PlatformSimProcess&) = delete;
    PlatformSimProcess& operator=(const PlatformSimProcess&) = delete;

    bool ok() const { return d_port > 0; }
    // The loopback port the simulator listens on; 0 when it did not start.
    int port() const { return d_port; }
    // The child's process id; -1 when it could not be started.
    pid_t pid() const { return d_pid; }
    // Why the start failed; empty when it did not.
    const std::string& error() const { return d_error; }

    // Waits up to `timeout` for the simulator to end by itself; true, with
    // its wait status in `*status` when given, once it has ended.
    bool waitForExit(std::chrono::milliseconds timeout, int* status = nullptr);

    // Ends the simulator (SIGTERM, then SIGKILL after k_STOP_TIMEOUT) unless
    // it has ended already, and returns its wait status; -1 when no process
    // was started.  Later calls return the same status.
    int stop();

  private:
    void fail(const std::string& message);

    pid_t d_pid = -1;
    int d_port = 0;
    int d_stdout = -1;
    bool d_reaped = false;
    int d_status = -1;
    std::string d_error;
};

inline PlatformSimProcess::PlatformSimProcess(const std::vector<std::string>& arguments)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        d_error = std::string("pipe2: ") + std::strerror(errno);
        return;
    }
    std::vector<std::string> words = {"/usr/bin/python3", "-B", QV_PLATFORMSIM_SCRIPT, "--port", "0"};
    words.insert(words.end(), arguments.begin(), arguments.end());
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
        fail(std::string("posix_spawn: ") + std::strerror(rc));
        return;
    }

    // The first line is the port.
    const auto deadline = std::chrono::steady_clock::now() + k_START_TIMEOUT;
    std::string line;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            fail("no port from the simulator within the start time-out");
            return;
        }
        pollfd event = {d_stdout, POLLIN, 0};
        const int ready = ::poll(&event, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            continue;
        }
        char buffer[64];
        const ssize_t got = ::read(d_stdout, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            fail("the simulator ended before printing its port");
            return;
        }
        line.append(buffer, static_cast<std::size_t>(got));
    }
    line.resize(line.find('\n'));
    int port = 0;
    for (char c : line) {
        if (c < '0' || c > '9' || port > 65535) {
            port = 0;
            break;
        }
        port = port * 10 + (c - '0');
    }
    if (port <= 0 || port > 65535) {
        fail("the simulator's first line is not a port: " + line);
        return;
    }
    d_port = port;
}

inline void PlatformSimProcess::fail(const std::string& message)
{
    d_error = message;
    stop();
}

inline bool PlatformSimProcess::waitForExit(std::chrono::milliseconds timeout, int* status)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!d_reaped && d_pid > 0) {
        int waitStatus = 0;
        const pid_t got = ::waitpid(d_pid, &waitStatus, WNOHANG);
        if (got == d_pid) {
            d_reaped = true;
            d_status = waitStatus;
            break;
        }
        if (got < 0 && errno != EINTR) {
            // Not our child any more: nothing left to wait for.
            d_reaped = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (status) {
        *status = d_status;
    }
    return d_pid > 0;
}

inline int PlatformSimProcess::stop()
{
    if (d_pid > 0 && !d_reaped) {
        ::kill(d_pid, SIGTERM);
        if (!waitForExit(k_STOP_TIMEOUT)) {
            ::kill(d_pid, SIGKILL);
            int waitStatus = 0;
            pid_t got;
            do {
                got = ::waitpid(d_pid, &waitStatus, 0);
            } while (got < 0 && errno == EINTR);
            d_reaped = true;
            d_status = got == d_pid ? waitStatus : -1;
        }
    }
    if (d_stdout >= 0) {
        ::close(d_stdout);
        d_stdout = -1;
    }
    d_port = 0;
    return d_status;
}

}  // namespace testing_support

#endif
