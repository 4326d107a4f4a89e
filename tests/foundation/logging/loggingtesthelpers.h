#ifndef TESTS_FOUNDATION_LOGGING_LOGGINGTESTHELPERS_H
#define TESTS_FOUNDATION_LOGGING_LOGGINGTESTHELPERS_H

// Helpers of the logging tests: an observer that records what it receives,
// the capture of a file descriptor's output (standard output or error) in a
// temporary file, a temporary directory, and a runner of test bodies in a
// fresh child process (for the logger manager singleton).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "foundation/logging/observer.h"
#include "foundation/logging/record.h"

namespace foundation::testing {

// What an observer saw of one publication.
struct Publication {
    std::string d_message;
    std::string d_category;
    int d_severity;
    Context d_context;
    const Record* d_record_p;
};

class RecordingObserver : public Observer {
  public:
    using Observer::publish;

    void publish(const std::shared_ptr<const Record>& record, const Context& context) override
    {
        const RecordAttributes& fields = record->fixedFields();
        std::lock_guard<std::mutex> guard(d_mutex);
        d_publications.push_back(Publication{std::string(fields.messageText()), fields.category(),
                                             fields.severity(), context, record.get()});
        if (d_keepRecords) {
            d_kept.push_back(record);
        }
    }

    void releaseRecords() override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        ++d_releaseCount;
        d_kept.clear();
    }

    // Keeps a shared reference to every record received, until
    // `releaseRecords`.
    void keepRecords() { d_keepRecords = true; }

    std::vector<Publication> publications() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_publications;
    }
    std::vector<std::string> messages() const
    {
        std::vector<std::string> result;
        for (const Publication& p : publications()) {
            result.push_back(p.d_message);
        }
        return result;
    }
    int releaseCount() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_releaseCount;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_publications.clear();
    }

  private:
    mutable std::mutex d_mutex;
    std::vector<Publication> d_publications;
    std::vector<std::shared_ptr<const Record>> d_kept;
    bool d_keepRecords = false;
    int d_releaseCount = 0;
};

// The contents of a file, or "" when it cannot be read.
inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

inline bool pathExists(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// Sends everything written to `fd` (1 or 2) into a temporary file until
// `text` is called, which restores the descriptor and returns what was
// written.
class CapturedFd {
  public:
    explicit CapturedFd(int fd)
    : d_fd(fd)
    {
        std::fflush(nullptr);
        char path[] = "/tmp/qv_logging_capture_XXXXXX";
        d_file = ::mkstemp(path);
        d_path = path;
        d_saved = ::dup(fd);
        ::dup2(d_file, fd);
    }
    ~CapturedFd()
    {
        restore();
        ::close(d_file);
        ::unlink(d_path.c_str());
    }
    CapturedFd(const CapturedFd&) = delete;
    CapturedFd& operator=(const CapturedFd&) = delete;

    std::string text()
    {
        restore();
        return readFile(d_path);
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
class TempDir {
  public:
    TempDir()
    {
        char path[] = "/tmp/qv_logging_XXXXXX";
        d_path = ::mkdtemp(path);
    }
    ~TempDir()
    {
        const std::string command = "rm -rf '" + d_path + "'";
        if (std::system(command.c_str()) != 0) {
            // Left behind in /tmp; nothing to fail on.
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return d_path; }
    std::string file(const std::string& name) const { return d_path + "/" + name; }

  private:
    std::string d_path;
};

// Runs `body` in a fresh child process (the test binary started again) and
// expects it to finish without a failed expectation and without a sanitizer
// report (ThreadSanitizer reports without ending the process). The child's
// failures are printed on its standard output.
// Runs `body` in a fresh child process (the test binary started again) and
// expects it to finish without a failed expectation and without a sanitizer
// report (ThreadSanitizer reports without ending the process). The child's
// failed expectations are printed on its standard error, which the parent
// shows.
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

}  // namespace foundation::testing

#endif
