// The printable descriptions of the session layer's log lines: the peer of
// a session, a service code with its name, and the bounded dump of a
// buffer chain.

#include <ios>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/pooledbufferchain.h"
#include "groups/api/wire/sessiondescriptions.h"
#include "groups/api/wire/wirenames.h"
#include "testing/judge.h"

namespace {

using qvlink::api::ChainDump;
using qvlink::api::PeerDescription;
using qvlink::api::ServiceCodeDescription;
using qvlink::api::SessionInfo;

template <class T>
std::string text(const T& value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

TEST(PeerDescriptionTest, Forms)
{
    struct Case {
        const char* d_configured;
        const char* d_peer;
        int d_port;
        const char* d_host;  // reported host name, null when not reported
        const char* d_task;  // reported task name, null when not reported
        const char* d_expected;
    };
    const Case cases[] = {
        {"", "127.0.0.1", 8194, nullptr, nullptr, "localhost:8194"},
        {"h1", "10.0.0.5", 8196, "LOCALHOST", nullptr, "h1/10.0.0.5/localhost:8196"},
        {"localhost", "127.0.0.1", 8194, nullptr, "t1", "localhost:8194:t1"},
        {"", "10.0.0.5", 8194, "h2", "t2", "10.0.0.5/h2:8194:t2"},
        {"", "10.0.0.5", 8194, "10.0.0.5", nullptr, "10.0.0.5:8194"},
        {"h1", "10.0.0.5", 8194, "h1", nullptr, "h1/10.0.0.5:8194"},
        {"h1", "10.0.0.5", 8194, "H1", nullptr, "h1/10.0.0.5/H1:8194"},
        {"127.0.0.1", "127.0.0.1", 1, nullptr, nullptr, "localhost:1"},
        {"LocalHost", "10.0.0.5", 2, "127.0.0.1", "", "localhost/10.0.0.5:2"},
        {"h1", "127.0.0.1", 8194, "myhost", nullptr, "h1/localhost/myhost:8194"},
        {"", "127.0.0.1", 8194, "127.0.0.1", nullptr, "localhost:8194"},
        {"", "0.0.0.0", 0, "", "", "0.0.0.0:0"},
        {"127.0.0.2", "127.0.0.2", 65535, nullptr, nullptr, "127.0.0.2:65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_expected);
        SessionInfo info;
        info.peerAddress() = qvlink::foundation::IPv4Address(c.d_peer, c.d_port);
        if (c.d_host) {
            info.reportedHostName().makeValue(qvlink::api::String(c.d_host));
        }
        if (c.d_task) {
            info.reportedTaskName().makeValue(qvlink::api::String(c.d_task));
        }
        EXPECT_EQ(c.d_expected, text(PeerDescription(info, c.d_configured)));
    }
}

TEST(ServiceCodeDescriptionTest, NameHexadecimalAndDecimal)
{
    struct Case {
        int d_code;
        const char* d_numbers;
    };
    const Case cases[] = {
        {31, "(0X1F 31)"},
        {0, "(0X0 0)"},
        {255, "(0XFF 255)"},
        {-1, "(0XFFFFFFFF -1)"},
        {2147483647, "(0X7FFFFFFF 2147483647)"},
        {-2147483647 - 1, "(0X80000000 -2147483648)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_code);
        // The name is the name table's; the numbers are this form's own.
        EXPECT_EQ(std::string(qvlink::api::ServiceCode::toString(c.d_code)) + c.d_numbers,
                  text(ServiceCodeDescription(c.d_code)));
    }

    // The stream's own formatting flags neither change the form nor are
    // changed by it.
    std::ostringstream out;
    out << std::hex << std::showbase << std::nouppercase;
    out << ServiceCodeDescription(26) << ' ' << 26;
    EXPECT_EQ(std::string(qvlink::api::ServiceCode::toString(26)) + "(0X1A 26) 0x1a", out.str());
}

// A chain of `length` bytes, byte i equal to i mod 251, in buffers of 100
// bytes so that dumps cross buffer boundaries.
class ChainDumpTest : public ::testing::Test {
  protected:
    std::shared_ptr<qvlink::foundation::PooledBufferChain> chain(int length)
    {
        std::shared_ptr<qvlink::foundation::PooledBufferChain> result = d_factory.allocate(0);
        std::string bytes;
        for (int i = 0; i < length; ++i) {
            bytes.push_back(static_cast<char>(i % 251));
        }
        result->append(bytes.data(), length);
        return result;
    }

    // The dump of bytes [offset, offset + length) of the same pattern, from
    // an independent writer of the dump format.
    static std::string judgedDump(int offset, int length)
    {
        const std::string script =
            "import sys\n"
            "data = bytes((i % 251) for i in range(" + std::to_string(offset) + ", " +
            std::to_string(offset + length) + "))\n"
            "out = []\n"
            "for start in range(0, len(data), 16):\n"
            "    row = data[start:start + 16]\n"
            "    line = '%6d:   ' % start\n"
            "    for i in range(16):\n"
            "        line += ('%.2X' % row[i]) if i < len(row) else '  '\n"
            "        if i % 4 == 3:\n"
            "            line += ' '\n"
            "    line += '    |'\n"
            "    line += ''.join((chr(b) if 32 <= b <= 126 else '.') for b in row)\n"
            "    line += ' ' * (16 - len(row)) + '|\\n'\n"
            "    out.append(line)\n"
            "sys.stdout.write(''.join(out))\n";
        return testing_support::runPython(script);
    }

    qvlink::foundation::PooledBufferChainFactory d_factory{100};
};

TEST_F(ChainDumpTest, AtMost2048BytesOfTheWholeChain)
{
    const auto whole = chain(5000);
    const std::string dump = text(ChainDump(*whole));
    EXPECT_EQ(128 * 69U, dump.size());
    EXPECT_EQ(judgedDump(0, 2048), dump);

    const auto small = chain(37);
    EXPECT_EQ(judgedDump(0, 37), text(ChainDump(*small)));
}

TEST_F(ChainDumpTest, ARangeFromAnOffset)
{
    const auto source = chain(5000);
    struct Case {
        int d_offset;
        int d_length;
        int d_judgedOffset;
        int d_judgedLength;
    };
    const Case cases[] = {
        {250, 40, 250, 40},       // across a buffer boundary
        {99, 1, 99, 1},
        {1000, 4000, 1000, 2048},  // at most 2048 bytes
        {4990, 100, 4990, 10},     // cut at the end of the chain
        {4999, 1, 4999, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_offset);
        EXPECT_EQ(judgedDump(c.d_judgedOffset, c.d_judgedLength),
                  text(ChainDump(*source, c.d_offset, c.d_length)));
    }
}

TEST_F(ChainDumpTest, NothingOutsideTheChain)
{
    const auto source = chain(300);
    EXPECT_EQ("", text(ChainDump(*source, 300, 10)));
    EXPECT_EQ("", text(ChainDump(*source, 301, 10)));
    EXPECT_EQ("", text(ChainDump(*source, -1, 10)));
    EXPECT_EQ("", text(ChainDump(*source, 0, 0)));
    EXPECT_EQ("", text(ChainDump(*source, 0, -5)));
    const auto empty = chain(0);
    EXPECT_EQ("", text(ChainDump(*empty)));
}

}  // namespace
