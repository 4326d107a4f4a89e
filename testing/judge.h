#ifndef TESTING_JUDGE_H
#define TESTING_JUDGE_H

// Runs an independent judge (a Python script using only the standard
// library, pcre2test, openssl, ...) and returns what it printed, so that
// tests take their expectations from a tool other than the code under test.

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

// Judges run as child processes of a helper process that the test
// executable forks in `main` before anything else (`startJudgeRunner`), while
// it still has one thread: a child started from a process whose other
// threads run can hang before it executes under user-mode emulation (how a
// 32-bit build runs on a kernel without 32-bit support), and tests often ask
// their judge while a pool, a dispatcher or a timer thread of theirs runs.
// Each request carries the caller's working folder and environment, so a
// command sees what it would see if the test had started it itself. Without
// the helper (executables with their own `main`), commands run directly.

namespace judgeRunnerDetail {

// The test process's end of the socket to the helper, or -1.
inline int& socketFd()
{
    static int fd = -1;
    return fd;
}

inline std::mutex& requestMutex()
{
    static std::mutex mutex;
    return mutex;
}

inline bool writeAll(int fd, const void* data, std::size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

inline bool readAll(int fd, void* data, std::size_t size)
{
    char* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, bytes, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

inline bool writeText(int fd, const std::string& text)
{
    const std::uint64_t size = text.size();
    return writeAll(fd, &size, sizeof size) && writeAll(fd, text.data(), text.size());
}

inline bool readText(int fd, std::string* text)
{
    std::uint64_t size = 0;
    if (!readAll(fd, &size, sizeof size) || size > (std::uint64_t(1) << 31)) {
        return false;
    }
    text->resize(static_cast<std::size_t>(size));
    return readAll(fd, text->data(), text->size());
}

// Runs `command` through the shell in this process; returns its standard
// output and sets `*status` to pclose's status (-1 when it did not start).
inline std::string runHere(const std::string& command, int* status)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        *status = -1;
        return output;
    }
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, n);
    }
    *status = ::pclose(pipe);
    return output;
}

// The helper's loop: one request (command, working folder, environment) at a
// time until the test process closes its end.
[[noreturn]] inline void serve(int fd)
{
    for (;;) {
        std::string command;
        std::string folder;
        std::uint64_t count = 0;
        if (!readText(fd, &command) || !readText(fd, &folder) ||
            !readAll(fd, &count, sizeof count) || count > 100000) {
            ::_exit(0);
        }
        std::vector<std::string> environment(static_cast<std::size_t>(count));
        for (std::string& entry : environment) {
            if (!readText(fd, &entry)) {
                ::_exit(0);
            }
        }
        ::clearenv();
        for (std::string& entry : environment) {
            const std::size_t equals = entry.find('=');
            if (equals != std::string::npos) {
                ::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
            }
        }
        int status = -1;
        std::string output;
        if (::chdir(folder.c_str()) == 0) {
            output = runHere(command, &status);
        }
        const std::int64_t wideStatus = status;
        if (!writeAll(fd, &wideStatus, sizeof wideStatus) || !writeText(fd, output)) {
            ::_exit(0);
        }
    }
}

// Asks the helper to run `command`; false when the helper is gone.
inline bool runThroughRunner(int fd, const std::string& command, std::string* output, int* status)
{
    std::string folder;
    if (char* path = ::getcwd(nullptr, 0)) {
        folder = path;
        std::free(path);
    }
    std::uint64_t count = 0;
    while (environ && environ[count]) {
        ++count;
    }
    bool sent = writeText(fd, command) && writeText(fd, folder) &&
                writeAll(fd, &count, sizeof count);
    for (std::uint64_t i = 0; sent && i < count; ++i) {
        sent = writeText(fd, environ[i]);
    }
    std::int64_t wideStatus = -1;
    if (!sent || !readAll(fd, &wideStatus, sizeof wideStatus) || !readText(fd, output)) {
        return false;
    }
    *status = static_cast<int>(wideStatus);
    return true;
}

}  // namespace judgeRunnerDetail

// Forks the helper that runs judges; called by the tests' `main` before any
// thread starts. Without it (or if it cannot start) commands run directly.
inline void startJudgeRunner()
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return;
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    if (child == 0) {
        ::close(fds[0]);
        judgeRunnerDetail::serve(fds[1]);
    }
    ::close(fds[1]);
    judgeRunnerDetail::socketFd() = fds[0];
}

// Runs `command` through the shell and returns its standard output; sets
// `*exitCode` to pclose's status when given (-1 when it did not start).
inline std::string runCommand(const std::string& command, int* exitCode = nullptr)
{
    std::string output;
    int status = -1;
    {
        std::lock_guard<std::mutex> lock(judgeRunnerDetail::requestMutex());
        int& fd = judgeRunnerDetail::socketFd();
        if (fd >= 0 && !judgeRunnerDetail::runThroughRunner(fd, command, &output, &status)) {
            ::close(fd);
            fd = -1;
        }
        if (fd < 0) {
            output = judgeRunnerDetail::runHere(command, &status);
        }
    }
    if (exitCode) {
        *exitCode = status;
    }
    return output;
}

// Runs `script` with /usr/bin/python3; true when it exited with 0.
inline bool runPython(const std::string& script, std::string* output)
{
    char path[] = "/tmp/qv_judge_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        output->clear();
        return false;
    }
    ::close(fd);
    {
        std::ofstream out(path);
        out << script;
    }
    int status = -1;
    *output = runCommand(std::string("/usr/bin/python3 ") + path, &status);
    ::unlink(path);
    return status == 0;
}

// Runs `script` with /usr/bin/python3 and returns its standard output.
inline std::string runPython(const std::string& script)
{
    std::string output;
    runPython(script, &output);
    return output;
}

// What Python prints, as compact JSON, of `expression` over the value `r`
// loaded from the JSON file at `path`, without the final line feed; a
// text starting "<python failed: " when Python fails.
inline std::string fromJsonRecord(const std::string& path, const std::string& expression)
{
    std::string output;
    if (!runPython("import json\n"
                   "r = json.load(open('" + path + "'))\n"
                   "print(json.dumps(" + expression + ", separators=(',', ':')))\n",
                   &output)) {
        return "<python failed: " + output + ">";
    }
    while (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    return output;
}

// The lines of `text`, without their line feeds.
inline std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The output split into lines of whitespace-separated fields.
inline std::vector<std::vector<std::string>> splitLines(const std::string& output)
{
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> row;
        std::string field;
        while (fields >> field) {
            row.push_back(field);
        }
        lines.push_back(row);
    }
    return lines;
}

// Lower-case hexadecimal of a byte string.
inline std::string toHex(const std::string& bytes)
{
    static const char k_DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex.push_back(k_DIGITS[c >> 4]);
        hex.push_back(k_DIGITS[c & 15]);
    }
    return hex;
}

}  // namespace testing_support

#endif
