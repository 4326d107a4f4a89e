/*
 * Checks that an address made of a host and a port streams and prints as expected, behaves as a
 * value and takes its memory from the allocator it is given. Two helpers turn an address into text
 * through a string stream, so the format tests can compare whole strings. The allocator test
 * instead counts allocations as addresses are built and copied.
 */
#include "src/platform/serveraddress.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/countingallocator.h"

namespace qvlink::serverAddressTest {
namespace {

std::string streamed(const ServerAddress& address)
{
    std::ostringstream stream;
    stream << address;
    return stream.str();
}

std::string printed(const ServerAddress& address, int level, int spacesPerLevel)
{
    std::ostringstream stream;
    address.print(stream, level, spacesPerLevel);
    return stream.str();
}

TEST(ServerAddressTest, StreamsAsHostColonPort)
{
    struct Case {
        std::string host;
        std::uint16_t port;
        const char* expected;
    };
    const Case cases[] = {
        {"localhost", 8194, "localhost:8194"},
        {"", 8194, ":8194"},
        {"10.0.0.1", 65535, "10.0.0.1:65535"},
        {"host", 0, "host:0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, streamed(ServerAddress(c.host, c.port)));
    }
    // The host is taken as a range of characters, not up to a zero byte.
    EXPECT_EQ(std::string("a\0b:1", 5), streamed(ServerAddress(std::string_view("a\0b", 3), 1)));
}

TEST(ServerAddressTest, PrintsHostAndPortInEachForm)
{
    const ServerAddress address("127.0.0.1", 8194);
    // Fields are indented by (level + 1) * spacesPerLevel, here 1 * 4 = 4 spaces. The next check
    // passes level -2: its size sets the indentation, with fields at 3 * 4 = 12 and the closing
    // bracket at 2 * 4 = 8, while the minus sign leaves the opening bracket unindented.
    EXPECT_EQ("[\n"
              "    host = \"127.0.0.1\"\n"
              "    port = 8194\n"
              "]\n",
              printed(address, 0, 4));
    // As one entry of a list printed inside another record.
    EXPECT_EQ("[\n"
              "            host = \"127.0.0.1\"\n"
              "            port = 8194\n"
              "        ]\n",
              printed(address, -2, 4));
    // A negative spacesPerLevel puts the record on one line without a final newline, whether the
    // level is -2 or 0.
    EXPECT_EQ("[ host = \"127.0.0.1\" port = 8194 ]", printed(address, -2, -1));
    EXPECT_EQ("[ host = \"h\" port = 65535 ]", printed(ServerAddress("h", 65535), 0, -1));
}

TEST(ServerAddressTest, ValueSemantics)
{
    ServerAddress first("localhost", 8194);
    ServerAddress second = first;
    EXPECT_EQ(first, second);
    second.setPort(8196);
    EXPECT_NE(first, second);
    second.setPort(8194);
    second.setHost("otherhost");
    EXPECT_NE(first, second);
    EXPECT_EQ("localhost", first.host());
    first = second;
    EXPECT_EQ("otherhost:8194", streamed(first));

    std::vector<ServerAddress> list = {first, ServerAddress("b", 2)};
    // Erasing the first element assigns the second one over it, so assignment inside a container
    // is covered too.
    list.erase(list.begin());
    EXPECT_EQ("b:2", streamed(list.front()));
}

TEST(ServerAddressTest, HostTakesItsMemoryFromTheGivenAllocator)
{
    testing_support::CountingAllocator allocator;
    const std::string longHost(100, 'h');  // beyond any small-string buffer
    {
        ServerAddress address(longHost, 1, &allocator);
        EXPECT_EQ(1u, allocator.allocations());
        ServerAddress copy(address, &allocator);
        EXPECT_EQ(2u, allocator.allocations());
        // Made without an allocator, this copy does not take over the source's, so the count stays
        // at 2.
        ServerAddress defaultCopy(address);
        EXPECT_EQ(2u, allocator.allocations());
        EXPECT_EQ(std::string_view(longHost), std::string_view(defaultCopy.host()));
    }
    EXPECT_EQ(0u, allocator.outstanding());
}

}  // namespace
}  // namespace qvlink::serverAddressTest
