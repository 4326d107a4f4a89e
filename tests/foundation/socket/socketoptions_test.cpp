#include "foundation/socket/socketoptions.h"

#include "testing/judge.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qvlink::foundation {
namespace {

// ---------------------------------------------------------------------------
// Traced calls: strace, an independent tool, records the setsockopt calls
// that the helper program makes.

struct TracedCall {
    std::string level;
    std::string option;
    std::string value;
    int result;
};

struct Trace {
    bool ran = false;
    std::string output;  // what the helper printed: apply's result
    std::vector<TracedCall> calls;
};

// Whether strace is installed and may trace here.
bool haveStrace()
{
    if (::access("/usr/bin/strace", X_OK) != 0) {
        return false;
    }
    int status = -1;
    testing_support::runCommand("/usr/bin/strace -qq -e trace=none -o /dev/null /bin/true",
                                &status);
    return status == 0;
}

Trace traceApply(const std::vector<std::string>& options)
{
    Trace trace;
    char path[] = "/tmp/qv_strace_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        return trace;
    }
    ::close(fd);
    // The leak checker of a sanitized build cannot run under a tracer.
    std::string command =
        std::string("ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" "
                    "/usr/bin/strace -qq -e signal=none -e trace=setsockopt -o ") +
        path + " " + QV_SOCKET_OPTIONS_HELPER;
    for (const std::string& option : options) {
        command += " " + option;
    }
    int status = -1;
    trace.output = testing_support::runCommand(command, &status);
    trace.ran = status == 0;
    std::ifstream in(path);
    // Lines read "setsockopt(FD, LEVEL, OPTION, VALUE, LENGTH) = RESULT ...".
    const std::string prefix = "setsockopt(";
    std::string text;
    while (std::getline(in, text)) {
        const std::size_t close = text.rfind(") = ");
        if (text.compare(0, prefix.size(), prefix) != 0 || close == std::string::npos) {
            continue;
        }
        std::string inner = text.substr(prefix.size(), close - prefix.size());
        std::vector<std::string> fields;
        for (int i = 0; i < 3; ++i) {
            const std::size_t comma = inner.find(", ");
            fields.push_back(inner.substr(0, comma));
            inner.erase(0, comma == std::string::npos ? inner.size() : comma + 2);
        }
        const std::size_t lengthComma = inner.rfind(", ");
        const std::string value = inner.substr(0, lengthComma);
        // The tracer names the time-outs by their old names and the TCP
        // level by its other name.
        std::string option = fields[2];
        if (option.size() > 4 && option.compare(option.size() - 4, 4, "_OLD") == 0) {
            option.resize(option.size() - 4);
        }
        const std::string level = fields[1] == "SOL_TCP" ? "IPPROTO_TCP" : fields[1];
        trace.calls.push_back({level, option, value, std::stoi(text.substr(close + 4))});
    }
    ::unlink(path);
    return trace;
}

// Option name as passed to the helper, and the call it must make.
struct Expected {
    const char* name;
    const char* level;
    const char* option;
    const char* value;  // as the tracer prints it; null: not compared
};

// The order in which `apply` visits the options.
const Expected k_ORDER[] = {
    {"debugFlag", "SOL_SOCKET", "SO_DEBUG", "[1]"},
    {"allowBroadcasting", "SOL_SOCKET", "SO_BROADCAST", "[1]"},
    {"reuseAddress", "SOL_SOCKET", "SO_REUSEADDR", "[1]"},
    {"keepAlive", "SOL_SOCKET", "SO_KEEPALIVE", "[1]"},
    {"bypassNormalRouting", "SOL_SOCKET", "SO_DONTROUTE", "[1]"},
    {"linger", "SOL_SOCKET", "SO_LINGER", "{l_onoff=1, l_linger=7}"},
    {"leaveOutOfBandDataInline", "SOL_SOCKET", "SO_OOBINLINE", "[1]"},
    {"sendBufferSize", "SOL_SOCKET", "SO_SNDBUF", "[65536]"},
    {"receiveBufferSize", "SOL_SOCKET", "SO_RCVBUF", "[32768]"},
    {"minimumSendBufferSize", "SOL_SOCKET", "SO_SNDLOWAT", "[1]"},
    {"minimumReceiveBufferSize", "SOL_SOCKET", "SO_RCVLOWAT", "[2]"},
    {"sendTimeout", "SOL_SOCKET", "SO_SNDTIMEO", nullptr},
    {"receiveTimeout", "SOL_SOCKET", "SO_RCVTIMEO", nullptr},
    {"tcpNoDelay", "IPPROTO_TCP", "TCP_NODELAY", "[1]"},
};

TEST(SocketOptionsTest, ApplyCallsInOrderOnSubsets)
{
    if (!haveStrace()) {
        GTEST_SKIP() << "strace is not installed or may not trace";
    }
    // Each subset is named in an order other than the call order.
    const std::vector<std::vector<std::string>> subsets = {
        {},
        {"tcpNoDelay"},
        {"receiveTimeout", "keepAlive", "linger", "sendBufferSize"},
        {"tcpNoDelay", "minimumReceiveBufferSize", "sendTimeout", "reuseAddress",
         "leaveOutOfBandDataInline", "bypassNormalRouting", "allowBroadcasting",
         "receiveBufferSize"},
    };
    for (const auto& subset : subsets) {
        SCOPED_TRACE(subset.size());
        const Trace trace = traceApply(subset);
        ASSERT_TRUE(trace.ran) << trace.output;
        EXPECT_EQ("0\n", trace.output);
        // Expected: the subset's options in the order of k_ORDER.
        std::vector<const Expected*> expected;
        for (const Expected& entry : k_ORDER) {
            for (const std::string& name : subset) {
                if (name == entry.name) {
                    expected.push_back(&entry);
                }
            }
        }
        ASSERT_EQ(expected.size(), trace.calls.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(expected[i]->level, trace.calls[i].level);
            EXPECT_EQ(expected[i]->option, trace.calls[i].option);
            if (expected[i]->value) {
                EXPECT_EQ(expected[i]->value, trace.calls[i].value);
            }
            EXPECT_EQ(0, trace.calls[i].result);
        }
    }
}

// True when this 32-bit program runs under the user-mode emulator: the
// tracer then sees the emulator's calls, and the emulator refuses some
// options itself without asking the kernel.
bool underEmulator()
{
    return sizeof(void*) == 4 && ::access("/proc/sys/fs/binfmt_misc/qemu-i386", F_OK) == 0;
}

TEST(SocketOptionsTest, ApplyStopsAtTheFirstFailure)
{
    if (!haveStrace()) {
        GTEST_SKIP() << "strace is not installed or may not trace";
    }
    if (underEmulator()) {
        GTEST_SKIP() << "the tracer would see the emulator's calls";
    }
    std::vector<std::string> all;
    for (const Expected& entry : k_ORDER) {
        all.insert(all.begin(), entry.name);  // named in reverse
    }
    const Trace trace = traceApply(all);
    ASSERT_TRUE(trace.ran);
    ASSERT_FALSE(trace.calls.empty());
    // The calls follow the order and end with the first failing one, whose
    // result `apply` returns unchanged.
    for (std::size_t i = 0; i < trace.calls.size(); ++i) {
        EXPECT_EQ(k_ORDER[i].option, trace.calls[i].option);
        EXPECT_EQ(i + 1 == trace.calls.size() ? -1 : 0, trace.calls[i].result) << i;
    }
    EXPECT_EQ("-1\n", trace.output);
    if (::geteuid() == 0) {
        // Everything up to the minimum send buffer size, which this platform
        // refuses.
        EXPECT_EQ("SO_SNDLOWAT", trace.calls.back().option);
    }

    // Without the refused option, and without the one that needs privilege,
    // every option is set.
    std::vector<std::string> settable;
    for (const std::string& name : all) {
        if (name != "minimumSendBufferSize" && name != "debugFlag") {
            settable.push_back(name);
        }
    }
    const Trace full = traceApply(settable);
    EXPECT_EQ("0\n", full.output);
    EXPECT_EQ(settable.size(), full.calls.size());
    EXPECT_EQ("TCP_NODELAY", full.calls.back().option);
}

// ---------------------------------------------------------------------------
// In-process: the values the socket ends up with.

class SocketFixture : public ::testing::Test {
  protected:
    void SetUp() override { d_fd = ::socket(AF_INET, SOCK_STREAM, 0); }
    void TearDown() override { ::close(d_fd); }

    int intOption(int level, int option) const
    {
        int value = -1;
        socklen_t length = sizeof value;
        ::getsockopt(d_fd, level, option, &value, &length);
        return value;
    }
    timeval timeOption(int option) const
    {
        timeval value{};
        socklen_t length = sizeof value;
        ::getsockopt(d_fd, SOL_SOCKET, option, &value, &length);
        return value;
    }

    int d_fd = -1;
};

TEST_F(SocketFixture, AppliedValues)
{
    SocketOptions options;
    options.keepAlive() = true;
    options.reuseAddress() = false;
    options.tcpNoDelay() = true;
    options.linger() = LingerOptions{7, true};
    options.sendTimeout() = 1500;
    options.receiveTimeout() = 500;
    options.minimumReceiveBufferSize() = 3;
    ASSERT_EQ(0, options.apply(d_fd));

    EXPECT_EQ(1, intOption(SOL_SOCKET, SO_KEEPALIVE));
    EXPECT_EQ(0, intOption(SOL_SOCKET, SO_REUSEADDR));
    EXPECT_EQ(1, intOption(IPPROTO_TCP, TCP_NODELAY));
    EXPECT_EQ(3, intOption(SOL_SOCKET, SO_RCVLOWAT));
    ::linger lingerValue{};
    socklen_t length = sizeof lingerValue;
    ASSERT_EQ(0, ::getsockopt(d_fd, SOL_SOCKET, SO_LINGER, &lingerValue, &length));
    EXPECT_EQ(1, lingerValue.l_onoff);
    EXPECT_EQ(7, lingerValue.l_linger);
    // Milliseconds become whole seconds and microseconds.
    const timeval send = timeOption(SO_SNDTIMEO);
    EXPECT_EQ(1, send.tv_sec);
    EXPECT_EQ(500000, send.tv_usec);
    const timeval receive = timeOption(SO_RCVTIMEO);
    EXPECT_EQ(0, receive.tv_sec);
    EXPECT_EQ(500000, receive.tv_usec);

    // Only the low 16 bits of the linger time are used.
    SocketOptions wide;
    wide.linger() = LingerOptions{0x10005, true};
    ASSERT_EQ(0, wide.apply(d_fd));
    ASSERT_EQ(0, ::getsockopt(d_fd, SOL_SOCKET, SO_LINGER, &lingerValue, &length));
    EXPECT_EQ(1, lingerValue.l_onoff);
    EXPECT_EQ(5, lingerValue.l_linger);
}

TEST_F(SocketFixture, FailureReturnsTheCallsResultAndKeepsEarlierOptions)
{
    SocketOptions options;
    options.keepAlive() = true;
    options.minimumSendBufferSize() = 1;  // refused by this platform
    options.tcpNoDelay() = true;
    EXPECT_EQ(-1, options.apply(d_fd));
    EXPECT_EQ(1, intOption(SOL_SOCKET, SO_KEEPALIVE));
    EXPECT_EQ(0, intOption(IPPROTO_TCP, TCP_NODELAY));

    // A handle that is not open fails at the first option.
    SocketOptions one;
    one.keepAlive() = true;
    EXPECT_EQ(-1, one.apply(-1));
    EXPECT_EQ(0, SocketOptions().apply(-1));
}

TEST(SocketOptionsTest, CopyAssignAndReset)
{
    SocketOptions source;
    source.linger() = LingerOptions{3, true};
    source.keepAlive() = false;

    const SocketOptions copy(source);
    ASSERT_TRUE(copy.linger().has_value());
    EXPECT_EQ((LingerOptions{3, true}), *copy.linger());
    ASSERT_TRUE(copy.keepAlive().has_value());
    EXPECT_FALSE(*copy.keepAlive());
    EXPECT_FALSE(copy.sendBufferSize() || copy.receiveBufferSize() ||
                 copy.minimumSendBufferSize() || copy.minimumReceiveBufferSize() ||
                 copy.sendTimeout() || copy.receiveTimeout() || copy.debugFlag() ||
                 copy.allowBroadcasting() || copy.reuseAddress() || copy.bypassNormalRouting() ||
                 copy.leaveOutOfBandDataInline() || copy.tcpNoDelay());

    // Assignment makes absent what the source lacks.
    SocketOptions target;
    target.tcpNoDelay() = true;
    target.keepAlive() = true;
    target = source;
    EXPECT_FALSE(target.tcpNoDelay().has_value());
    EXPECT_EQ(std::optional<bool>(false), target.keepAlive());
    EXPECT_TRUE(target.linger().has_value());

    target.reset();
    EXPECT_FALSE(target.linger().has_value());
    EXPECT_FALSE(target.keepAlive().has_value());
}

}  // namespace
}  // namespace qvlink::foundation
