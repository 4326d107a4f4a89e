/*
 * Checks the text forms of Endpoint and which allocator stands behind an Endpoint,
 * ProxyCredentials, ProxyEntry or ProxyNetwork after a copy or an assignment. The allocator tests
 * build a source on one counting allocator and the target on another, then compare counts and ask
 * who owns a block. Texts are padded beyond what a string object can hold in place, since a short
 * one would need no allocation and prove nothing. Counters are declared before the objects that
 * use them, because those return their memory on destruction.
 */
#include "foundation/socket/endpoint.h"
#include "foundation/socket/proxynetwork.h"

#include "testing/countingallocator.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace qvlink::foundation {
namespace {

std::string streamed(const Endpoint& endpoint)
{
    std::ostringstream out;
    out << endpoint;
    return out.str();
}

// The rows below pass -1 for spacesPerLevel to get the one-line form, and 2 or 4 for the form over
// several lines.
std::string printed(const Endpoint& endpoint, int level, int spacesPerLevel)
{
    std::ostringstream out;
    endpoint.print(out, level, spacesPerLevel);
    return out.str();
}

TEST(EndpointTest, StreamAndPrintForms)
{
    const Endpoint endpoint("127.0.0.1", 1080);
    const Endpoint none;
    struct Case {
        // The row's own source line, fed to SCOPED_TRACE so that a failure in the shared loop
        // names the row it came from.
        int line;
        std::string text;
        std::string expected;
    };
    // Over several lines the bracket is indented by level * spacesPerLevel and the attributes by
    // one level more: level 1 with 2 blanks puts the bracket at 2 and the attributes at 4. Level
    // -1 drops only the indentation before the opening bracket and otherwise acts as level 1.
    const Case cases[] = {
        {__LINE__, streamed(endpoint), "127.0.0.1:1080"},
        {__LINE__, streamed(none), ":0"},
        {__LINE__, streamed(Endpoint("proxy.example", -5)), "proxy.example:-5"},
        {__LINE__, printed(endpoint, 0, -1), "[ hostname = \"127.0.0.1\" port = 1080 ]"},
        {__LINE__, printed(none, 0, -1), "[ hostname = \"\" port = 0 ]"},
        {__LINE__, printed(endpoint, 1, 2),
         "  [\n    hostname = \"127.0.0.1\"\n    port = 1080\n  ]\n"},
        {__LINE__, printed(endpoint, 0, 4),
         "[\n    hostname = \"127.0.0.1\"\n    port = 1080\n]\n"},
        // Nothing before the bracket; attributes 8 blanks in, the bracket 4.
        {__LINE__, printed(endpoint, -1, 4),
         "[\n        hostname = \"127.0.0.1\"\n        port = 1080\n    ]\n"},
        // One line: the level's indentation, then single blanks.
        {__LINE__, printed(none, 2, -1), "  [ hostname = \"\" port = 0 ]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.expected, c.text);
    }
    // The print returns the stream.
    std::ostringstream out;
    EXPECT_EQ(&out, &endpoint.print(out, 0, -1));
}

TEST(EndpointTest, CopiesUseTheirOwnAllocator)
{
    testing_support::CountingAllocator a;
    testing_support::CountingAllocator b;
    const std::string longName(100, 'h');  // beyond any in-place text
    const Endpoint source(longName, 1080, &b);
    EXPECT_EQ(&b, source.allocator());
    // Taken after the source is built, so that an unchanged count further down shows the copies
    // drew nothing from the source's allocator.
    const std::size_t fromB = b.allocations();

    const Endpoint copy(source, &a);
    EXPECT_EQ(&a, copy.allocator());
    EXPECT_EQ(longName, std::string(copy.hostname()));
    EXPECT_EQ(1080, copy.port());
    EXPECT_EQ(1u, a.allocations());
    EXPECT_EQ(fromB, b.allocations());

    // No allocator: the default, never the source's.
    const Endpoint byDefault(source);
    EXPECT_EQ(AllocatorDefaults::defaultAllocator(), byDefault.allocator());
    EXPECT_EQ(fromB, b.allocations());
}

// Gives the same allocator to the two temporaries and to the entry built from them, so a count on
// it covers building the parts as well as the result.
ProxyEntry entry(const std::string& host, int port, const std::string& user,
                 const std::string& password, Allocator* allocator)
{
    return ProxyEntry(Endpoint(host, port, allocator), ProxyCredentials(user, password, allocator),
                      allocator);
}

TEST(ProxyNetworkTest, CopyTakesEverythingFromTheGivenAllocator)
{
    testing_support::CountingAllocator a;
    testing_support::CountingAllocator b;
    const std::string pad(40, 'x');  // beyond any in-place text
    {
        // Lives in an inner block so that it is destroyed before the last check, which expects b
        // to have no block outstanding.
        ProxyNetwork source(&b);
        EXPECT_EQ(0, source.numLevels());
        EXPECT_EQ(0, source.addLevel());
        EXPECT_EQ(1, source.addLevel());
        source.addProxy(0, entry("first" + pad, 1080, "alice" + pad, "secret" + pad, &b));
        // An empty user name does not discard the password: the copy is expected to carry both as
        // given.
        source.addProxy(0, entry("second" + pad, 1081, "", "ignored" + pad, &b));
        source.addProxy(1, entry("third" + pad, 1082, "carol" + pad, "pw" + pad, &b));
        const std::size_t fromB = b.allocations();
        {
            const ProxyNetwork copy(source, &a);
            EXPECT_EQ(fromB, b.allocations());
            EXPECT_EQ(&a, copy.allocator());
            // These counts are asserted, not just expected, because the loop below indexes that
            // far and would read past the end if a level or an entry were absent.
            ASSERT_EQ(2, copy.numLevels());
            ASSERT_EQ(2, copy.numProxies(0));
            ASSERT_EQ(1, copy.numProxies(1));
            struct Expected {
                int level;
                int index;
                std::string host;
                int port;
                std::string user;
                std::string password;
            };
            const Expected expected[] = {
                {0, 0, "first" + pad, 1080, "alice" + pad, "secret" + pad},
                {0, 1, "second" + pad, 1081, "", "ignored" + pad},
                {1, 0, "third" + pad, 1082, "carol" + pad, "pw" + pad},
            };
            for (const Expected& e : expected) {
                const ProxyEntry& proxy =
                    copy.level(e.level)[static_cast<std::size_t>(e.index)];
                EXPECT_EQ(e.host, std::string(proxy.address().hostname()));
                EXPECT_EQ(e.port, proxy.address().port());
                EXPECT_EQ(e.user, std::string(proxy.credentials().username()));
                EXPECT_EQ(e.password, std::string(proxy.credentials().password()));
                EXPECT_EQ(&a, proxy.address().allocator());
                EXPECT_EQ(&a, proxy.credentials().allocator());
            }
            // Everything of the copy lives in blocks of `a`.
            EXPECT_TRUE(a.owns(copy.level(1)[0].credentials().password().data(), 42));
            // Asks about the entry object itself, so the array that holds a level's entries is
            // covered and not only their strings.
            EXPECT_TRUE(a.owns(&copy.level(0)[1], sizeof(ProxyEntry)));
        }
        // The copy has just gone out of scope, so zero means that the blocks it took from a were
        // returned there.
        EXPECT_EQ(0u, a.outstanding());

        // No allocator: the process default.
        const ProxyNetwork byDefault(source);
        EXPECT_EQ(AllocatorDefaults::defaultAllocator(), byDefault.allocator());
        EXPECT_EQ(AllocatorDefaults::defaultAllocator(),
                  byDefault.level(0)[0].credentials().allocator());
        EXPECT_EQ(fromB, b.allocations());
    }
    EXPECT_EQ(0u, b.outstanding());
}

TEST(ProxyNetworkTest, EmptyNetworksAndLevelsAllocateNothing)
{
    testing_support::CountingAllocator a;
    ProxyNetwork empty(&a);
    EXPECT_EQ(0u, a.allocations());
    const ProxyNetwork emptyCopy(empty, &a);
    EXPECT_EQ(0, emptyCopy.numLevels());
    EXPECT_EQ(0u, a.allocations());

    testing_support::CountingAllocator b;
    // Built on b so that the count on a measures the copy alone.
    ProxyNetwork oneEmptyLevel(&b);
    oneEmptyLevel.addLevel();
    const ProxyNetwork copy(oneEmptyLevel, &a);
    ASSERT_EQ(1, copy.numLevels());
    EXPECT_EQ(0, copy.numProxies(0));
    EXPECT_EQ(1u, a.allocations());  // the list of levels only
}

TEST(ProxyCredentialsTest, AssignmentKeepsTheTargetsAllocator)
{
    testing_support::CountingAllocator a;
    testing_support::CountingAllocator b;
    const std::string pad(40, 'x');
    const ProxyCredentials source("user" + pad, "pass" + pad, &b);
    ProxyCredentials target(&a);
    target = source;
    EXPECT_EQ("user" + pad, std::string(target.username()));
    EXPECT_EQ("pass" + pad, std::string(target.password()));
    EXPECT_EQ(&a, target.allocator());
    EXPECT_EQ(&a, target.password().get_allocator().allocator());
    // The 44 characters, 4 plus 40 of padding, must lie in a block of a; the reported allocator
    // alone would not show where the text is.
    EXPECT_TRUE(a.owns(target.password().data(), target.password().size()));

    const ProxyCredentials empty;
    EXPECT_TRUE(empty.username().empty());
    EXPECT_TRUE(empty.password().empty());
    EXPECT_EQ(AllocatorDefaults::defaultAllocator(), empty.allocator());

    // An entry copy hands its allocator on to the credentials.
    const ProxyEntry original(Endpoint("h", 1, &b), source, &b);
    const ProxyEntry copied(original, &a);
    EXPECT_EQ(&a, copied.credentials().allocator());
    EXPECT_EQ(&a, copied.address().allocator());
    EXPECT_EQ("user" + pad, std::string(copied.credentials().username()));
}

}  // namespace
}  // namespace qvlink::foundation
