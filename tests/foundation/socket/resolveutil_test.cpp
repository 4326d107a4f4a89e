#include "foundation/socket/resolveutil.h"

#include "testing/countingallocator.h"
#include "testing/judge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace qvlink::foundation {
namespace {

// Only numeric host names: nothing here may reach a name server.

TEST(ResolveUtilTest, GetAddressKeepsThePort)
{
    IPv4Address result("1.2.3.4", 8194);
    EXPECT_EQ(0, ResolveUtil::getAddress(&result, "127.0.0.1"));
    EXPECT_EQ(IPv4Address("127.0.0.1", 8194), result);

    // A name with no IPv4 address gives an empty list: -1, result unchanged.
    IPv4Address untouched("1.2.3.4", 80);
    EXPECT_EQ(-1, ResolveUtil::getAddress(&untouched, "::1"));
    EXPECT_EQ(IPv4Address("1.2.3.4", 80), untouched);

    ResolveUtil::AddressList list;
    list.push_back(IPv4Address("9.9.9.9", 9));
    // For the list form, finding no address is success with an empty list; only the single-address
    // form above turns that into -1.
    EXPECT_EQ(0, ResolveUtil::getAddresses(&list, "::1"));
    EXPECT_TRUE(list.empty());
}

TEST(ResolveUtilTest, GetAddressesDropsDuplicates)
{
    // The system resolver answers a numeric name once per socket type.
    const std::string judged = testing_support::runPython(
        "import socket\n"
        "r = [a[4][0] for a in socket.getaddrinfo('127.0.0.1', None) if a[0] == socket.AF_INET]\n"
        "print(len(r), len(set(r)))\n");
    const auto fields = testing_support::splitLines(judged);
    ASSERT_EQ(1u, fields.size());
    ASSERT_EQ(2u, fields[0].size());
    // An output of "3 1", for example, means three answers but one distinct address. With a single
    // answer, the size check below would pass without any duplicate being dropped.
    EXPECT_GT(std::stoi(fields[0][0]), 1) << "the duplicates this test relies on";
    EXPECT_EQ("1", fields[0][1]);

    testing_support::CountingAllocator allocator;
    ResolveUtil::AddressList list(&allocator);
    EXPECT_EQ(0, ResolveUtil::getAddresses(&list, "127.0.0.1"));
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(IPv4Address("127.0.0.1", 0), list[0]);

    // The default resolver stops at its maximum.
    EXPECT_EQ(0, ResolveUtil::defaultResolveByName(&list, "127.0.0.1", 0, nullptr));
    EXPECT_TRUE(list.empty());
}

TEST(ResolveUtilTest, LocalAddressesAreUpAndNotLoopback)
{
    ResolveUtil::AddressList list;
    list.push_back(IPv4Address("9.9.9.9", 9));
    ASSERT_EQ(0, ResolveUtil::getLocalAddresses(&list, 64));
    for (const IPv4Address& address : list) {
        // The address is held in network byte order, so its first byte in memory is the first
        // dotted part on either kind of host, for example 10 for 10.1.2.3.
        unsigned char first;
        const std::uint32_t value = address.ipAddress();
        std::memcpy(&first, &value, 1);
        EXPECT_NE(127, first) << address;
        EXPECT_EQ(0, address.portNumber());
    }
    EXPECT_EQ(list.end(), std::find(list.begin(), list.end(), IPv4Address("9.9.9.9", 9)));

    ASSERT_EQ(0, ResolveUtil::getLocalAddresses(&list, 0));
    EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace qvlink::foundation
