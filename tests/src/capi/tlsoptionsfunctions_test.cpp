// The TlsOptions functions of the C interface: creation from files and from
// bytes (copied, so the caller's buffers may go at once), the time-out
// setters with their defaults, duplicates and copies.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/capi/capi.h"
#include "src/platform/tlsoptionsimpl.h"

namespace qvlink::tlsOptionsFunctionsTest {
namespace {

// A TLS options handle is the record.
const TlsOptionsImpl& recordOf(const qvlink_TlsOptions* options)
{
    // The cast has no null check, so a caller must pass a live handle, and the reference is good
    // only until that handle is destroyed.
    return *reinterpret_cast<const TlsOptionsImpl*>(options);
}

std::string printed(const qvlink_TlsOptions* options)
{
    std::ostringstream stream;
    // These arguments give the one-line form that the expected texts below are written in.
    recordOf(options).print(stream, 0, -1);
    return stream.str();
}

TEST(TlsOptionsFunctions, CreatedRecordsPrintTheirFilesAndSizesButNoPassword)
{
    qvlink_TlsOptions* fresh = qvlink_TlsOptions_create();
    ASSERT_NE(nullptr, fresh);
    // The two time-outs start at different defaults, 10000 and 20000, so a mix-up of the fields
    // would show in this text.
    EXPECT_EQ("[ tlsHandshakeTimeoutMs = 10000 crlFetchTimeoutMs = 20000 "
              "clientCredentialsFilename = \"\" trustedCertificatesFilename = \"\" "
              "clientCredentialsRawData = 0 trustedCertificatesRawData = 0 ]",
              printed(fresh));

    qvlink_TlsOptions* files = qvlink_TlsOptions_createFromFiles("client.p12", "pa55", "trust.p7");
    ASSERT_NE(nullptr, files);
    EXPECT_EQ("[ tlsHandshakeTimeoutMs = 10000 crlFetchTimeoutMs = 20000 "
              "clientCredentialsFilename = \"client.p12\" trustedCertificatesFilename = "
              "\"trust.p7\" clientCredentialsRawData = 0 trustedCertificatesRawData = 0 ]",
              printed(files));
    // The printed text has no password field, so the stored password can only be checked through
    // the record's accessor.
    EXPECT_EQ("pa55", recordOf(files).clientCredentialsPassword());

    // Bytes with zeros among them, in buffers freed right after the call;
    // a password is taken up to its first zero byte.
    std::string credentials;
    std::string trust;
    // Declared outside the block so that the handle outlives the buffers it was made from.
    qvlink_TlsOptions* blobs = nullptr;
    {
        // Both buffers are on the heap and end with the block, so the checks after it can pass
        // reliably only if the record holds its own copy.
        auto credentialBuffer = std::make_unique<std::vector<char>>(1234);
        auto trustBuffer = std::make_unique<std::vector<char>>(56);
        // The cast keeps the low eight bits, so a zero comes at index 0 and again at every 256th
        // index (256 * 7 = 1792 = 7 * 256). A copy that stopped at a zero byte would come out
        // empty.
        for (std::size_t i = 0; i < credentialBuffer->size(); ++i) {
            (*credentialBuffer)[i] = static_cast<char>(i * 7);
        }
        // The values run from 255 down to 200, so bytes with the top bit set are covered too.
        for (std::size_t i = 0; i < trustBuffer->size(); ++i) {
            (*trustBuffer)[i] = static_cast<char>(255 - i);
        }
        // The expected bytes are saved while the buffers still exist; assigning from a range keeps
        // the zeros.
        credentials.assign(credentialBuffer->begin(), credentialBuffer->end());
        trust.assign(trustBuffer->begin(), trustBuffer->end());
        // The length 9 counts two letters, the zero and six more letters. Without it the string
        // would end at the zero and the hidden part would never reach the call.
        const std::string password("pw\0hidden", 9);
        blobs = qvlink_TlsOptions_createFromBlobs(credentialBuffer->data(), 1234, password.c_str(),
                                                  trustBuffer->data(), 56);
    }
    ASSERT_NE(nullptr, blobs);
    const std::string text = printed(blobs);
    EXPECT_EQ("[ tlsHandshakeTimeoutMs = 10000 crlFetchTimeoutMs = 20000 "
              "clientCredentialsFilename = \"\" trustedCertificatesFilename = \"\" "
              "clientCredentialsRawData = 1234 trustedCertificatesRawData = 56 ]",
              text);
    EXPECT_EQ(std::string::npos, text.find("pw"));
    // Strings compare by their full length, so the bytes after the first zero count as well.
    EXPECT_EQ(credentials, recordOf(blobs).clientCredentialsRawData());
    EXPECT_EQ(trust, recordOf(blobs).trustedCertificatesRawData());
    EXPECT_EQ("pw", recordOf(blobs).clientCredentialsPassword());

    // No bytes at all: empty ranges.
    qvlink_TlsOptions* empty = qvlink_TlsOptions_createFromBlobs(nullptr, 0, "", nullptr, 0);
    // Null pointers are accepted with a length of zero, and the result prints like a record from
    // the plain create function.
    EXPECT_EQ(printed(fresh), printed(empty));

    for (qvlink_TlsOptions* options : {fresh, files, blobs, empty}) {
        qvlink_TlsOptions_destroy(options);
    }
    // Destroying null must do nothing; the test passes this step simply by returning from it.
    qvlink_TlsOptions_destroy(nullptr);
}

TEST(TlsOptionsFunctions, TimeoutsOfZeroOrLessStoreTheirDefaults)
{
    // Each setter has its own expected value, because the two fall back to different defaults.
    struct Case {
        int value;
        int handshake;
        int crlFetch;
    };
    // The rows sit on both sides of the limit: 0 still gives the defaults, while 1 is the smallest
    // value stored as given.
    const Case cases[] = {
        {-5, 10000, 20000},
        {0, 10000, 20000},
        {1, 1, 1},
        {45000, 45000, 45000},
    };
    qvlink_TlsOptions* options = qvlink_TlsOptions_create();
    for (const Case& c : cases) {
        // From a value that is no default, so that a stored default shows.
        qvlink_TlsOptions_setTlsHandshakeTimeoutMs(options, 3);
        qvlink_TlsOptions_setCrlFetchTimeoutMs(options, 3);
        qvlink_TlsOptions_setTlsHandshakeTimeoutMs(options, c.value);
        qvlink_TlsOptions_setCrlFetchTimeoutMs(options, c.value);
        EXPECT_EQ(c.handshake, recordOf(options).tlsHandshakeTimeoutMs()) << c.value;
        EXPECT_EQ(c.crlFetch, recordOf(options).crlFetchTimeoutMs()) << c.value;
    }
    qvlink_TlsOptions_destroy(options);
}

TEST(TlsOptionsFunctions, DuplicatesAndCopiesAreIndependent)
{
    qvlink_TlsOptions* source = qvlink_TlsOptions_createFromFiles("a.p12", "pw", "a.p7");
    qvlink_TlsOptions* duplicate = qvlink_TlsOptions_duplicate(source);
    ASSERT_NE(nullptr, duplicate);
    ASSERT_NE(source, duplicate);
    // The text is taken before the duplicate changes, so it can show later that the source stayed
    // as it was.
    const std::string before = printed(source);
    EXPECT_EQ(before, printed(duplicate));

    // The new values differ from the defaults and from each other, so a write to the source or to
    // the wrong field would be seen.
    qvlink_TlsOptions_setTlsHandshakeTimeoutMs(duplicate, 1500);
    qvlink_TlsOptions_setCrlFetchTimeoutMs(duplicate, 2500);
    EXPECT_EQ(before, printed(source));
    EXPECT_EQ(1500, recordOf(duplicate).tlsHandshakeTimeoutMs());

    // Copy over a record of bytes: every field follows the source.
    qvlink_TlsOptions* target = qvlink_TlsOptions_createFromBlobs("xyz", 3, "other", "uvw", 3);
    // The target comes first, the source second. The target held three bytes in each range and no
    // file names; afterwards it must print both names and two sizes of 0.
    qvlink_TlsOptions_copy(target, duplicate);
    EXPECT_EQ(printed(duplicate), printed(target));
    // Equal printed texts say nothing of the password, so its change from "other" to "pw" is
    // checked apart.
    EXPECT_EQ("pw", recordOf(target).clientCredentialsPassword());
    // A copy onto itself must leave the record whole, which would fail if the target were cleared
    // before the source was read.
    qvlink_TlsOptions_copy(target, target);
    EXPECT_EQ(printed(duplicate), printed(target));
    // The change goes to the target this time, to show that the copy left it sharing nothing with
    // its source: the duplicate keeps 2500.
    qvlink_TlsOptions_setCrlFetchTimeoutMs(target, 9);
    EXPECT_EQ(2500, recordOf(duplicate).crlFetchTimeoutMs());

    for (qvlink_TlsOptions* options : {source, duplicate, target}) {
        qvlink_TlsOptions_destroy(options);
    }
}

}  // namespace
}  // namespace qvlink::tlsOptionsFunctionsTest
