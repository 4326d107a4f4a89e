// The connector configuration records: defaults, copies with allocators,
// the structured print forms, the socket-connector settings as seen by the
// generic codecs, and the features hook.

#include "groups/api/connectors/connectionsite.h"

#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/codec/xml/xmlencoder.h"
#include "groups/api/connectors/connectorconfiguration.h"
#include "groups/api/connectors/featureoverrider.h"
#include "testing/countingallocator.h"
#include "testing/judge.h"

namespace {

using qvlink::api::ConnectionSite;
using qvlink::api::ConnectorConfig;
using qvlink::api::ConnectorConfiguration;
using qvlink::api::ConnectorDirection;
using qvlink::api::KeepAliveConfig;
using qvlink::api::Socks5Configuration;

// Renders a site through its own print method, so that a test can compare the whole text, with its
// spacing and line ends, in one string. Level and spaces per level are passed on unchanged: 0 and
// -1 give the one-line form, 2 and 4 the indented form that starts eight columns in.
std::string printed(const ConnectionSite& site, int level, int spacesPerLevel)
{
    std::ostringstream stream;
    site.print(stream, level, spacesPerLevel);
    return stream.str();
}

// A default-constructed site is checked field by field, down into the nested connector and
// keep-alive records. The same numbers (10, 10, 10000, 3000) also stand in the expected text of
// the one-line print test and the nested print test, so a changed default has to be changed in all
// three.
TEST(ConnectionSite, DefaultsAreThoseOfTheDataModel)
{
    const ConnectionSite site;
    EXPECT_EQ("", site.name());
    EXPECT_EQ("", site.host());
    EXPECT_EQ(0, site.port());
    EXPECT_EQ(0, site.siteId());
    EXPECT_EQ(0, site.priority());
    const ConnectorConfig& config = site.connectionParameters();
    EXPECT_EQ("", config.features());
    EXPECT_EQ(10, config.negotiationTimeout());
    EXPECT_EQ(10, config.sslHandshakeTimeout());
    EXPECT_EQ(ConnectorDirection::CLIENT, config.direction());
    EXPECT_FALSE(config.supportSsl());
    const KeepAliveConfig& keepAlive = config.keepAlive();
    EXPECT_EQ(0, keepAlive.sendAliveTimeout());
    EXPECT_EQ(0, keepAlive.recvAliveTimeout());
    EXPECT_EQ(10000, keepAlive.inactivityInterval());
    EXPECT_EQ(3000, keepAlive.aliveResponseTmout());
    EXPECT_EQ(0, keepAlive.inactivityRetries());
    EXPECT_FALSE(keepAlive.disable());
}

// The one-line form in which the platform connector logs a new site.
TEST(ConnectionSite, DefaultPrintsOnOneLine)
{
    // A negative number of spaces per level selects the one-line form: members are separated by
    // single spaces, and no newline follows the last bracket. The multi-line form does end with a
    // newline.
    EXPECT_EQ("[ name = \"\" host = \"\" port = 0 siteId = 0 priority = 0 "
              "connectionParameters = [ features = \"\" keepAlive = [ disable = false "
              "sendAliveTimeout = 0 recvAliveTimeout = 0 inactivityInterval = 10000 "
              "aliveResponseTmout = 3000 inactivityRetries = 0 ] direction = CLIENT "
              "negotiationTimeout = 10 sslHandshakeTimeout = 10 supportSsl = false ] ]",
              printed(ConnectionSite(), 0, -1));
}

TEST(ConnectionSite, PrintsAtLevelTwoWithFourSpacesPerLevel)
{
    // Each field gets a value other than its default, and the numbers all differ from one another.
    // A member that print skips, swaps with a neighbour or reads from the wrong record therefore
    // shows up in the text.
    ConnectionSite site;
    site.name() = "primary";
    site.host() = "10.1.2.3";
    site.port() = 8194;
    site.siteId() = 7;
    // A negative value, so the expected text also covers the sign.
    site.priority() = -1;
    ConnectorConfig& config = site.connectionParameters();
    config.features() = "HOSTNAME: h";
    config.keepAlive().disable() = true;
    config.keepAlive().sendAliveTimeout() = 1;
    config.keepAlive().recvAliveTimeout() = 2;
    config.keepAlive().inactivityInterval() = 3;
    config.keepAlive().aliveResponseTmout() = 4;
    config.keepAlive().inactivityRetries() = 5;
    config.direction() = ConnectorDirection::SERVER;
    config.negotiationTimeout() = 6;
    config.sslHandshakeTimeout() = 8;
    config.supportSsl() = true;

    // Indentation is level times spaces per level: the outer brackets stand at 2 * 4 = 8 columns
    // and the members of the site at 3 * 4 = 12. Each nested record prints one level deeper, so
    // the connector's members start at 16 and the keep-alive members at 20.
    EXPECT_EQ("        [\n"
              "            name = \"primary\"\n"
              "            host = \"10.1.2.3\"\n"
              "            port = 8194\n"
              "            siteId = 7\n"
              "            priority = -1\n"
              "            connectionParameters = [\n"
              "                features = \"HOSTNAME: h\"\n"
              "                keepAlive = [\n"
              "                    disable = true\n"
              "                    sendAliveTimeout = 1\n"
              "                    recvAliveTimeout = 2\n"
              "                    inactivityInterval = 3\n"
              "                    aliveResponseTmout = 4\n"
              "                    inactivityRetries = 5\n"
              "                ]\n"
              "                direction = SERVER\n"
              "                negotiationTimeout = 6\n"
              "                sslHandshakeTimeout = 8\n"
              "                supportSsl = true\n"
              "            ]\n"
              "        ]\n",
              printed(site, 2, 4));
}

// The nested records have a print of their own, which must give the same form as when a site
// prints them as members.
TEST(ConnectionSite, NestedRecordsPrintOnTheirOwn)
{
    std::ostringstream keepAlive;
    KeepAliveConfig().print(keepAlive, 0, -1);
    EXPECT_EQ("[ disable = false sendAliveTimeout = 0 recvAliveTimeout = 0 "
              "inactivityInterval = 10000 aliveResponseTmout = 3000 inactivityRetries = 0 ]",
              keepAlive.str());

    // A negative level suppresses the first indentation only.
    std::ostringstream config;
    // Apart from the first line, the level counts by its magnitude. With -1 and 2 the opening
    // bracket has no indentation, the members stand at (1 + 1) * 2 = 4 columns, the keep-alive
    // members at 6, and the closing bracket at 1 * 2 = 2. This lets a caller write a label in
    // front of the record on the same line.
    ConnectorConfig().print(config, -1, 2);
    EXPECT_EQ("[\n"
              "    features = \"\"\n"
              "    keepAlive = [\n"
              "      disable = false\n"
              "      sendAliveTimeout = 0\n"
              "      recvAliveTimeout = 0\n"
              "      inactivityInterval = 10000\n"
              "      aliveResponseTmout = 3000\n"
              "      inactivityRetries = 0\n"
              "    ]\n"
              "    direction = CLIENT\n"
              "    negotiationTimeout = 10\n"
              "    sslHandshakeTimeout = 10\n"
              "    supportSsl = false\n"
              "  ]\n",
              config.str());
}

// Two counting allocators show where the memory of a copy comes from: the pointer returned by
// allocator() tells which one the object holds, and the counts tell which one was really used.
TEST(ConnectionSite, CopiesUseTheAllocatorOfTheCopy)
{
    testing_support::CountingAllocator first;
    testing_support::CountingAllocator second;
    // Long enough that each string has to allocate. The exact counts below rest on this.
    const std::string longText(100, 'x');

    ConnectionSite site(&first);
    site.name() = longText;
    site.host() = longText;
    site.connectionParameters().features() = longText;
    site.port() = 1;
    site.siteId() = 2;
    site.priority() = 3;
    site.connectionParameters().keepAlive().inactivityRetries() = 4;
    EXPECT_EQ(&first, site.allocator());
    // One allocation each for name, host and features; the integer fields take none.
    EXPECT_EQ(3u, first.allocations());

    // The copy makes its three allocations from the second allocator, while the count of the first
    // stays at 3. The allocator has to reach the nested connector record too, or the features
    // string would be taken from elsewhere.
    const ConnectionSite copy(site, &second);
    EXPECT_EQ(&second, copy.allocator());
    EXPECT_EQ(&second, copy.connectionParameters().allocator());
    EXPECT_EQ(3u, second.allocations());
    EXPECT_EQ(3u, first.allocations());
    EXPECT_TRUE(copy == site);

    // Assignment carries over the value but not the allocator: the target keeps the one it was
    // constructed with.
    ConnectionSite assigned(&second);
    assigned = site;
    EXPECT_EQ(&second, assigned.allocator());
    EXPECT_TRUE(assigned == site);

    // The nested record can also be copied on its own with a chosen allocator, independent of the
    // site that holds the source.
    ConnectorConfig config(site.connectionParameters(), &second);
    EXPECT_EQ(&second, config.allocator());
    EXPECT_TRUE(config == site.connectionParameters());
}

// A value outside the enumeration gives a placeholder text and not a null pointer, so the result
// can be printed without a check.
TEST(ConnectorDirection, PrintedNames)
{
    EXPECT_STREQ("CLIENT", ConnectorDirection::toAscii(0));
    EXPECT_STREQ("SERVER", ConnectorDirection::toAscii(1));
    EXPECT_STREQ("(* UNKNOWN *)", ConnectorDirection::toAscii(2));
}

// --- ConnectorConfiguration ---------------------------------------------------

TEST(ConnectorConfiguration, AttributeTables)
{
    // Each row looks a member up by name and length, the length being that of the name without its
    // terminator (13 for MinSourcePort, 6 for Socks5). Ids count from 0 within each record. The
    // nested record has the DEFAULT formatting mode, the integers DEC.
    const struct {
        const qvlink::foundation::MemberInfo* d_info;
        int d_id;
        const char* d_name;
        int d_formattingMode;
    } k_CASES[] = {
        {Socks5Configuration::findMemberInfo("MinSourcePort", 13), 0, "MinSourcePort",
         qvlink::foundation::FormattingMode::DEC},
        {Socks5Configuration::findMemberInfo("MaxSourcePort", 13), 1, "MaxSourcePort",
         qvlink::foundation::FormattingMode::DEC},
        {Socks5Configuration::findMemberInfo("ProxyTimeoutSeconds", 19), 2,
         "ProxyTimeoutSeconds", qvlink::foundation::FormattingMode::DEC},
        {Socks5Configuration::findMemberInfo("TotalTimeoutSeconds", 19), 3,
         "TotalTimeoutSeconds", qvlink::foundation::FormattingMode::DEC},
        {ConnectorConfiguration::findMemberInfo("Socks5", 6), 0, "Socks5",
         qvlink::foundation::FormattingMode::DEFAULT},
        {ConnectorConfiguration::findMemberInfo("ConnectionTimeout", 17), 1, "ConnectionTimeout",
         qvlink::foundation::FormattingMode::DEC},
    };
    for (const auto& c : k_CASES) {
        // This has to be an ASSERT, because the lines after it dereference the pointer. A failed
        // lookup ends the whole test, so later rows are then not checked.
        ASSERT_NE(nullptr, c.d_info) << c.d_name;
        EXPECT_EQ(c.d_id, c.d_info->id());
        EXPECT_STREQ(c.d_name, c.d_info->name());
        EXPECT_EQ(c.d_formattingMode, c.d_info->formattingMode());
    }
    EXPECT_EQ(4, Socks5Configuration::NUM_MEMBERS);
    EXPECT_EQ(2, ConnectorConfiguration::NUM_MEMBERS);
    EXPECT_STREQ("Socks5Configuration", Socks5Configuration::TYPE_NAME);
    EXPECT_STREQ("ConnectorConfiguration", ConnectorConfiguration::TYPE_NAME);
}

TEST(ConnectorConfiguration, DefaultsToZeroAndCopies)
{
    const ConnectorConfiguration zero;
    EXPECT_EQ(0, zero.socks5().minSourcePort());
    EXPECT_EQ(0, zero.socks5().maxSourcePort());
    EXPECT_EQ(0, zero.socks5().proxyTimeoutSeconds());
    EXPECT_EQ(0, zero.socks5().totalTimeoutSeconds());
    EXPECT_EQ(0, zero.connectionTimeout());

    // Nonzero values in all five fields make the comparisons meaningful: the copy has to equal its
    // source and differ from the zero record. After reset the source has to equal the zero record
    // again, nested part included.
    ConnectorConfiguration configuration;
    configuration.socks5().minSourcePort() = 40000;
    configuration.socks5().maxSourcePort() = 40002;
    configuration.socks5().proxyTimeoutSeconds() = 3;
    configuration.socks5().totalTimeoutSeconds() = 9;
    configuration.connectionTimeout() = 6;
    const ConnectorConfiguration copy(configuration);
    EXPECT_TRUE(copy == configuration);
    EXPECT_FALSE(copy == zero);
    configuration.reset();
    EXPECT_TRUE(configuration == zero);
}

// The generic XML encoder writes the record by its attribute table; Python's
// ElementTree reads the names and values back.
TEST(ConnectorConfiguration, EncodesThroughTheGenericCodecs)
{
    ConnectorConfiguration configuration;
    configuration.socks5().minSourcePort() = 40000;
    configuration.socks5().maxSourcePort() = 40002;
    configuration.socks5().proxyTimeoutSeconds() = 3;
    configuration.socks5().totalTimeoutSeconds() = 9;
    configuration.connectionTimeout() = 6;

    qvlink::foundation::EncoderOptions options;
    qvlink::foundation::Encoder encoder(&options);
    std::stringbuf buffer;
    ASSERT_EQ(0, encoder.encode(&buffer, configuration));

    // The XML is pasted into a raw triple-quoted Python literal, so backslashes stay as they are,
    // but the text must not contain three single quotes in a row. ElementTree writes a namespaced
    // tag as {uri}name; splitting at the brace keeps the bare name. Only elements without children
    // are printed, with their path: the root adds "ConnectorConfiguration/", then "Socks5/", which
    // gives "ConnectorConfiguration/Socks5/MinSourcePort 40000".
    const std::string script =
        "import xml.etree.ElementTree as ET\n"
        "root = ET.fromstring(r'''" + buffer.str() + "''')\n"
        "def walk(e, path):\n"
        "    tag = e.tag.split('}')[-1]\n"
        "    children = list(e)\n"
        "    if not children:\n"
        "        print(path + tag, e.text)\n"
        "    for c in children:\n"
        "        walk(c, path + tag + '/')\n"
        "walk(root, '')\n";
    std::string output;
    ASSERT_TRUE(testing_support::runPython(script, &output)) << output;
    // The lines come in document order, so this checks the order of the elements as well as names
    // and values: the members of Socks5 first, then ConnectionTimeout, as their ids run.
    EXPECT_EQ("ConnectorConfiguration/Socks5/MinSourcePort 40000\n"
              "ConnectorConfiguration/Socks5/MaxSourcePort 40002\n"
              "ConnectorConfiguration/Socks5/ProxyTimeoutSeconds 3\n"
              "ConnectorConfiguration/Socks5/TotalTimeoutSeconds 9\n"
              "ConnectorConfiguration/ConnectionTimeout 6\n",
              output)
        << buffer.str();
}

// --- FeatureOverrider -----------------------------------------------------------

class AppendingOverrider : public qvlink::api::FeatureOverrider {
  public:
    // Leaves two traces for the test: the channel it was given and a line appended behind the
    // existing features.
    void overrideFeatures(qvlink::api::String* features, qvlink::api::AsyncChannel* channel) override
    {
        d_channel_p = channel;
        features->append("HOSTNAME: test\r\n");
    }
    // Starts as a non-null marker that is never dereferenced. The test passes a null channel, so
    // finding null here afterwards proves that the override ran and stored its argument; a null
    // start value would prove nothing.
    qvlink::api::AsyncChannel* d_channel_p = reinterpret_cast<qvlink::api::AsyncChannel*>(1);
};

// One features string goes through both halves. The base must leave it untouched, so the second
// half can expect the original line followed by the appended one.
TEST(FeatureOverrider, TheBaseChangesNothingAndTheChannelFormCallsTheOverride)
{
    qvlink::api::FeatureOverrider base;
    qvlink::api::String features("A: 1\r\n");
    base.overrideChannelFeatures(&features, nullptr);
    EXPECT_EQ("A: 1\r\n", features);

    AppendingOverrider derived;
    // The call goes through a base reference, and the derived class defines only overrideFeatures.
    // The appended line can thus appear only if the channel form in the base dispatches to the
    // virtual method.
    qvlink::api::FeatureOverrider& asBase = derived;
    asBase.overrideChannelFeatures(&features, nullptr);
    EXPECT_EQ("A: 1\r\nHOSTNAME: test\r\n", features);
    EXPECT_EQ(nullptr, derived.d_channel_p);
}

}  // namespace
