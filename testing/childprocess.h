#ifndef TESTING_CHILDPROCESS_H
#define TESTING_CHILDPROCESS_H

// What tests of process-wide state need: a runner of test bodies in a fresh
// child process (singletons, values read once per process, environment
// variables), the capture of a file descriptor's output (standard output or
// error), and a temporary directory removed with its contents.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gmock/gmock.h>

#include "testing/judge.h"
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace testing_support {

// The contents of a file, or "" when it cannot be read.
inline std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeWholeFile(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

inline bool pathExists(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// Sends everything written to `fd` (1 or 2) into a temporary file until
// `text` is called, which restores the descriptor and returns what was
// written.
class CapturedOutput {
  public:
    explicit CapturedOutput(int fd)
    : d_fd(fd)
    {
        std::fflush(nullptr);
        char path[] = "/tmp/qv_capture_XXXXXX";
        d_file = ::mkstemp(path);
        d_path = path;
        d_saved = ::dup(fd);
        ::dup2(d_file, fd);
    }
    ~CapturedOutput()
    {
        restore();
        ::close(d_file);
        ::unlink(d_path.c_str());
    }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    std::string text()
    {
        restore();
        return readWholeFile(d_path);
    }

  private:
    void restore()
    {
        if (d_saved >= 0) {
            std::fflush(nullptr);
            ::dup2(d_saved, d_fd);
            ::close(d_saved);
            d_saved = -1;
        }
    }

    int d_fd;
    int d_file;
    int d_saved;
    std::string d_path;
};

// A fresh directory removed with its contents at the end.
class TemporaryDirectory {
  public:
    TemporaryDirectory()
    {
        char path[] = "/tmp/qv_test_XXXXXX";
        d_path = ::mkdtemp(path);
    }
    ~TemporaryDirectory()
    {
        // Through the judge runner: the test's own threads may still run.
        int status = 0;
        runCommand("rm -rf '" + d_path + "'", &status);
        if (status != 0) {
            // Left behind in /tmp; nothing to fail on.
        }
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& path() const { return d_path; }
    std::string file(const std::string& name) const { return d_path + "/" + name; }

  private:
    std::string d_path;
};

// Runs `body` in a fresh child process (the test binary started again) and
// expects it to finish without a failed expectation and without a sanitizer
// report. The child's failed expectations are printed on its standard
// error, which the parent shows.
inline void runInChild(const std::function<void()>& body)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::testing::TestPartResultArray results;
            {
                ::testing::ScopedFakeTestPartResultReporter reporter(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS,
                    &results);
                body();
            }
            int failures = 0;
            for (int i = 0; i < results.size(); ++i) {
                const ::testing::TestPartResult& result = results.GetTestPartResult(i);
                if (result.failed()) {
                    ++failures;
                    std::fprintf(stderr, "%s:%d: %s\n",
                                 result.file_name() ? result.file_name() : "?",
                                 result.line_number(), result.message());
                }
            }
            std::fflush(nullptr);
            std::_Exit(failures ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("Sanitizer")));
}

}  // namespace testing_support

#endif
