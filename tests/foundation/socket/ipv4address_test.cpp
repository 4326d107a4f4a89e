/*
 * Checks how IPv4Address turns text into an address and back, and how it compares and hashes. The
 * address is held in network order, so the first number of the text is the first byte in memory
 * whatever the host. The all-ones address gets tests of its own because a refused text also leaves
 * all ones behind in setIpAddress and the constructor, so the stored value cannot tell success
 * from failure. Other texts are compared with the verdicts of the system's inet_aton, obtained
 * through a helper.
 */
#include "foundation/socket/ipv4address.h"

#include "testing/inetatonjudge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace qvlink::foundation {
namespace {

// Reads the same in either byte order, so it can be compared with a stored address without
// conversion.
constexpr std::uint32_t k_ALL_ONES = 0xffffffffu;

std::string printed(const IPv4Address& address)
{
    std::ostringstream out;
    out << address;
    return out.str();
}

// The address as the four numbers of its dotted text.
std::string dotted(std::uint32_t networkAddress)
{
    unsigned char b[4];
    std::memcpy(b, &networkAddress, 4);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

TEST(IPv4AddressTest, DefaultAndFormattedForms)
{
    EXPECT_EQ("0.0.0.0:0", printed(IPv4Address()));

    const IPv4Address address("127.0.0.1", 8194);
    EXPECT_EQ("127.0.0.1:8194", printed(address));
    EXPECT_EQ(8194, address.portNumber());

    char text[IPv4Address::k_MAX_IP_TEXT];
    // The returned length counts the terminating null: 9 characters of text give 10.
    EXPECT_EQ(10, address.formatIpAddress(text));
    EXPECT_STREQ("127.0.0.1", text);

    char both[IPv4Address::k_MAX_ADDRESS_AND_PORT_TEXT];
    EXPECT_EQ(15, address.formatAddressAndPort(both));
    EXPECT_STREQ("127.0.0.1:8194", both);

    // The longest forms fit their buffers exactly.
    const IPv4Address widest("255.255.255.254", 65535);
    EXPECT_EQ(16, widest.formatIpAddress(text));
    // 15 characters of address, a colon, 5 digits of port and the null make 22.
    EXPECT_EQ(22, widest.formatAddressAndPort(both));
    EXPECT_STREQ("255.255.255.254:65535", both);

    // The first number of the text is the first byte in memory.
    const unsigned char expected[4] = {127, 0, 0, 1};
    const std::uint32_t stored = address.ipAddress();
    EXPECT_EQ(0, std::memcmp(expected, &stored, 4));
}

TEST(IPv4AddressTest, AllOnesTextsAreAcceptedOthersRefused)
{
    struct Case {
        int line;
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {__LINE__, "255.255.255.255", true},
        {__LINE__, "0xffffffff", true},
        {__LINE__, "255.0xffffff", true},
        {__LINE__, "256.255.255.255", false},
        {__LINE__, "1.2.x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        IPv4Address address("10.1.2.3", 80);
        EXPECT_EQ(c.accepted, address.setIpAddress(c.text));
        // Either way the stored address is all ones; the port is untouched.
        EXPECT_EQ(k_ALL_ONES, address.ipAddress());
        EXPECT_EQ(80, address.portNumber());

        // 7 is neither outcome, so a call that wrote nothing would show. On refusal parseIpAddress
        // writes 0, unlike setIpAddress, which leaves all ones.
        std::uint32_t parsed = 7;
        EXPECT_EQ(c.accepted ? 0 : -1, IPv4Address::parseIpAddress(&parsed, c.text));
        EXPECT_EQ(c.accepted ? k_ALL_ONES : 0u, parsed);

        // The constructor ignores the outcome.
        const IPv4Address constructed(c.text, 8194);
        EXPECT_EQ(k_ALL_ONES, constructed.ipAddress());
        EXPECT_EQ(8194, constructed.portNumber());
    }
}

TEST(IPv4AddressTest, BroadcastTextGrammar)
{
    // 1 to 4 numbers with automatic base, equal by count to 0xffffffff;
    // 0xff, 0xffffff; 0xff, 0xff, 0xffff; 0xff x 4. A number beyond 32 bits
    // reads as 0xffffffff.
    struct Case {
        int line;
        const char* text;
        bool expected;
    };
    // The base follows the prefix: 0377 is octal, 3 * 64 + 7 * 8 + 7 = 255, while 0400 is 256 and
    // 0378 holds a digit octal lacks. The last number fills the bytes that remain, so
    // 255.255.65535 matches but 255.255.255 does not. 4294967296 is 2 to the power 32, one too
    // large for 32 bits, and still counts as all ones.
    const Case cases[] = {
        {__LINE__, "255.255.255.255", true},
        {__LINE__, "0xff.0xff.0xff.0xff", true},
        {__LINE__, "0XFF.0377.255.0xFf", true},
        {__LINE__, "0377.0377.0377.0377", true},
        {__LINE__, "255.255.0xffff", true},
        {__LINE__, "255.255.65535", true},
        {__LINE__, "255.16777215", true},
        {__LINE__, "4294967295", true},
        {__LINE__, "037777777777", true},
        {__LINE__, "4294967296", true},
        {__LINE__, "99999999999999999999999", true},
        {__LINE__, "255.255.255", false},
        {__LINE__, "255.255.255.254", false},
        {__LINE__, "255.255.255.255.255", false},
        {__LINE__, "255..255.255", false},
        {__LINE__, "255.255.255.255.", false},
        {__LINE__, ".255.255.255.255", false},
        {__LINE__, "+255.255.255.255", false},
        {__LINE__, " 255.255.255.255", false},
        {__LINE__, "255.255.255.255 ", false},
        {__LINE__, "255,255,255,255", false},
        {__LINE__, "0x", false},
        {__LINE__, "0xffffffffg", false},
        {__LINE__, "0400.255.255.255", false},
        {__LINE__, "0378.255.255.255", false},
        {__LINE__, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.expected, IPv4Address::isBroadcastText(c.text)) << c.text;
    }
}

TEST(IPv4AddressTest, OtherTextsAgreeWithPythonInetAton)
{
    // Texts that are not all-ones forms, judged by the system's conversion
    // as Python exposes it.
    const std::vector<std::string> texts = {
        "127.0.0.1", "1.2.3.4",   "0.0.0.0",     "10.0.0.255", "0x7f.1",   "0177.0.0.1",
        "1",         "1.2",       "1.2.3",       "1.0x20304",  "0x1020304", "255.255.255.254",
        "256.1.1.1", "1.2.3.256", "1.2.3.4.5",   "1..2.3",     "1.2.x",    "a.b.c.d",
        "",          "08.1.1.1",  "1.2.3.0x100", "0x",         "-1.2.3.4", "1.2.3.4."};
    std::vector<std::string> verdicts;
    // Asserted because the loop reads the verdicts by the index of the texts and relies on one
    // verdict per text, in the same order.
    ASSERT_TRUE(testing_support::inetAtonVerdicts(texts, &verdicts));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        const std::string& expected = verdicts[i];
        SCOPED_TRACE(text);
        std::uint32_t parsed = 0;
        const int rc = IPv4Address::parseIpAddress(&parsed, text.c_str());
        if (expected == "ERR") {
            EXPECT_EQ(-1, rc);
            EXPECT_EQ(0u, parsed);
        }
        else {
            EXPECT_EQ(0, rc);
            EXPECT_EQ(expected, dotted(parsed));
        }
    }
}

TEST(IPv4AddressTest, EqualityAndHashAreFieldByField)
{
    const IPv4Address a("10.0.0.1", 80);
    const IPv4Address sameAddressOtherPort("10.0.0.1", 81);
    const IPv4Address otherAddressSamePort("10.0.0.2", 80);
    EXPECT_EQ(a, IPv4Address("10.0.0.1", 80));
    EXPECT_NE(a, sameAddressOtherPort);
    EXPECT_NE(a, otherAddressSamePort);

    std::unordered_set<IPv4Address> set = {a, IPv4Address("10.0.0.1", 80), sameAddressOtherPort,
                                           otherAddressSamePort};
    // Four addresses go in and one repeats the first, leaving 3; those that differ from it in a
    // single field must stay apart.
    EXPECT_EQ(3u, set.size());

    // The port keeps 16 bits.
    const IPv4Address wide("1.2.3.4", 65536 + 5);
    EXPECT_EQ(5, wide.portNumber());
}

}  // namespace
}  // namespace qvlink::foundation
