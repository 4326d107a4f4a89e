/*
 * Checks how TlsOptionsImpl prints itself, replaces unusable timeouts and keeps its own data. The
 * options are built by default, from file names or from blobs, then changed through the setters
 * and read back through the accessors and the printed text. Expected texts are compared exactly
 * where layout matters and searched for fragments where only one value does. The password may be
 * read through its accessor but must not appear in printed text.
 */
#include "src/platform/tlsoptionsimpl.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace qvlink::tlsOptionsImplTest {
namespace {

std::string printed(const TlsOptionsImpl& options)
{
    std::ostringstream stream;
    // Level 0 with 4 spaces per level is the multi-line form: members are indented by 4 and the
    // closing bracket by 0, followed by a newline.
    options.print(stream, 0, 4);
    return stream.str();
}

TEST(TlsOptionsImplTest, NewRecordPrintsDefaults)
{
    EXPECT_EQ("[\n"
              "    tlsHandshakeTimeoutMs = 10000\n"
              "    crlFetchTimeoutMs = 20000\n"
              "    clientCredentialsFilename = \"\"\n"
              "    trustedCertificatesFilename = \"\"\n"
              "    clientCredentialsRawData = 0\n"
              "    trustedCertificatesRawData = 0\n"
              "]\n",
              printed(TlsOptionsImpl()));
}

TEST(TlsOptionsImplTest, PrintsNestedAndOnOneLineAsInsideTheSessionOptions)
{
    TlsOptionsImpl options = TlsOptionsImpl::fromFiles("c.p12", "pw", "t.p7");
    options.setCrlFetchTimeoutMs(7);
    std::ostringstream nested;
    // A negative level leaves the first bracket unindented, because it follows a name already on
    // the line, but its magnitude still sets the depth. For -1, members get (1 + 1) * 4 = 8 spaces
    // and the closing bracket 1 * 4 = 4.
    options.print(nested, -1, 4);
    EXPECT_EQ("[\n"
              "        tlsHandshakeTimeoutMs = 10000\n"
              "        crlFetchTimeoutMs = 7\n"
              "        clientCredentialsFilename = \"c.p12\"\n"
              "        trustedCertificatesFilename = \"t.p7\"\n"
              "        clientCredentialsRawData = 0\n"
              "        trustedCertificatesRawData = 0\n"
              "    ]\n",
              nested.str());
    std::ostringstream oneLine;
    // A negative number of spaces per level selects the one-line form, which also ends without a
    // newline.
    options.print(oneLine, -1, -1);
    EXPECT_EQ("[ tlsHandshakeTimeoutMs = 10000 crlFetchTimeoutMs = 7 clientCredentialsFilename = "
              "\"c.p12\" trustedCertificatesFilename = \"t.p7\" clientCredentialsRawData = 0 "
              "trustedCertificatesRawData = 0 ]",
              oneLine.str());
}

TEST(TlsOptionsImplTest, TimeoutsOfZeroOrLessStoreTheDefaults)
{
    struct Case {
        int value;
        int handshake;
        int crlFetch;
    };
    // Both setters get the same value, so 0 and -5 show that each falls back to its own default,
    // while 1 shows that the smallest positive value is kept.
    const Case cases[] = {{0, 10000, 20000}, {-5, 10000, 20000}, {1, 1, 1}, {7500, 7500, 7500}};
    for (const Case& c : cases) {
        TlsOptionsImpl options;
        options.setTlsHandshakeTimeoutMs(c.value);
        options.setCrlFetchTimeoutMs(c.value);
        EXPECT_EQ(c.handshake, options.tlsHandshakeTimeoutMs()) << c.value;
        EXPECT_EQ(c.crlFetch, options.crlFetchTimeoutMs()) << c.value;
    }
}

TEST(TlsOptionsImplTest, BlobsPrintTheirSizesAndNeverThePassword)
{
    std::string credentials(1234, '\x30');
    std::string trust(56, '\0');
    const std::string password = "s3cr3t-Pa55";
    TlsOptionsImpl options = TlsOptionsImpl::fromBlobs(credentials, password, trust);
    // Changing the source strings after construction must not reach the options: the sizes below
    // are still 1234 and 56, not 3 and 0.
    credentials.assign(3, 'x');
    trust.clear();

    const std::string text = printed(options);
    EXPECT_NE(std::string::npos, text.find("clientCredentialsRawData = 1234\n"));
    EXPECT_NE(std::string::npos, text.find("trustedCertificatesRawData = 56\n"));
    EXPECT_EQ(std::string::npos, text.find(password));
    EXPECT_EQ(1234u, options.clientCredentialsRawData().size());
    EXPECT_EQ(password, options.clientCredentialsPassword());
    EXPECT_TRUE(options.clientCredentialsFilename().empty());

    std::ostringstream oneLine;
    // The stream operator is another way into a log, so it is checked for the password separately
    // from print().
    oneLine << options;
    EXPECT_EQ(std::string::npos, oneLine.str().find(password));
}

TEST(TlsOptionsImplTest, FilesAndIndependentCopies)
{
    TlsOptionsImpl source = TlsOptionsImpl::fromFiles("client.p12", "pw", "trust.p7");
    TlsOptionsImpl copy = source;
    // The copy is changed first through a setter and then by assigning it whole; neither may show
    // in the source, which must keep the default 10000 and its own file names.
    copy.setTlsHandshakeTimeoutMs(5);
    copy = TlsOptionsImpl::fromFiles("other.p12", "pw2", "other.p7");

    EXPECT_EQ(10000, source.tlsHandshakeTimeoutMs());
    EXPECT_EQ("client.p12", source.clientCredentialsFilename());
    EXPECT_EQ("trust.p7", source.trustedCertificatesFilename());
    EXPECT_TRUE(source.trustedCertificatesRawData().empty());
    const std::string text = printed(source);
    EXPECT_NE(std::string::npos, text.find("clientCredentialsFilename = \"client.p12\"\n"));
    EXPECT_NE(std::string::npos, text.find("trustedCertificatesFilename = \"trust.p7\"\n"));
    // This search works only because neither the file names nor the printed member names contain
    // "pw".
    EXPECT_EQ(std::string::npos, text.find("pw"));
}

}  // namespace
}  // namespace qvlink::tlsOptionsImplTest
