// The TLS utilities and certificate summaries, on certificates, bundles and
// PKCS#7 files made by openssl at test time; `openssl x509` judges the
// summaries.

#include "groups/api/connectors/sslutil.h"

#include <cerrno>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "foundation/time/datetime.h"
#include "groups/api/connectors/certificateutil.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "tests/groups/api/connectors/tlstestutil.h"

namespace sslutil_test {
namespace {

using qvlink::api::CertificateInfo;
using qvlink::api::CertificateUtil;
using qvlink::api::SslUtil;
using testing_support::LogCapture;
using testing_support::runInChild;
using tls_test::certificate;

// Lets unique_ptr give the context back with SSL_CTX_free, so a test that leaves early through an
// ASSERT still releases it.
struct ContextDeleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using Context = std::unique_ptr<SSL_CTX, ContextDeleter>;

// Protocol 1 is one of the two values that ProtocolChoices shows to be accepted. The second
// argument is the log category: the same test finds it at the head of the record for a refused
// protocol.
Context newContext()
{
    return Context(SslUtil::createContext(1, "X_TLSAD.SOCKET"));
}

// Counts the objects of the trust store itself, not those of the chain sent to a peer. Both
// getters hand out borrowed pointers, so nothing is freed here.
int storeSize(SSL_CTX* ctx)
{
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx)));
}

// Returns the first PEM certificate of the file, which the caller must give to X509_free. The
// result is null both when the file cannot be opened and when it holds no certificate, so callers
// assert on it before use.
X509* readCertificate(const std::string& file)
{
    FILE* in = std::fopen(file.c_str(), "r");
    if (!in) {
        return nullptr;
    }
    X509* result = PEM_read_X509(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    return result;
}

// `openssl x509`'s answers for a certificate: "subject", "issuer",
// "serial", "notBefore", "notAfter" (ISO 8601), "version".
std::map<std::string, std::string> judgeOf(const std::string& file)
{
    std::map<std::string, std::string> result;
    // The options make the answers comparable as plain text: "compat" writes names in the slash
    // form "/CN=x" that the summaries use, and iso_8601 writes dates the way isoOf does. The path
    // goes between single quotes, so it must not contain one.
    std::istringstream lines(tls_test::commandOutput(
        "openssl x509 -noout -subject -issuer -serial -dates -dateopt iso_8601 -nameopt compat "
        "-in '" + file + "'"));
    for (std::string line; std::getline(lines, line);) {
        // Only the first '=' separates key from value, because names contain more of them:
        // "subject=/CN=x" gives the key "subject" and the value "/CN=x".
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos) {
            result[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    const std::string text = tls_test::commandOutput("openssl x509 -noout -text -in '" + file + "'");
    // The version appears only in the text dump, as in "Version: 3 (0x2)". Skipping the 9
    // characters of "Version: " and taking one leaves "3", the human number and not the encoded
    // one in parentheses.
    const std::size_t version = text.find("Version: ");
    if (version != std::string::npos) {
        result["version"] = text.substr(version + 9, 1);
    }
    return result;
}

// "YYYY-MM-DD HH:MM:SSZ" of a UTC date-time.
std::string isoOf(const qvlink::foundation::DatetimeTz& value)
{
    // Takes the local part and ignores the offset, so the closing Z is true only for a value with
    // offset 0. The tests therefore check the offset separately.
    const qvlink::foundation::Datetime& d = value.localDatetime();
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02dZ", d.date().year(),
                  d.date().month(), d.date().day(), d.hour(), d.minute(), d.second());
    return text;
}

TEST(SslUtilTest, ErrorQueueTextDrainsTheQueue)
{
    // OpenSSL keeps its error queue per thread, so entries left by earlier code in the same
    // process would spoil the check for empty output below.
    ERR_clear_error();
    std::ostringstream empty;
    SslUtil::appendErrorQueue(empty);
    EXPECT_EQ("", empty.str());

    // Two failed reads queue two errors.
    const char garbage[] = "not a certificate";
    for (int i = 0; i < 2; ++i) {
        // The size leaves out the terminating null. The BIO reads the array in place, and it is
        // freed in the same round, while the array is still alive.
        BIO* bio = BIO_new_mem_buf(garbage, sizeof garbage - 1);
        EXPECT_EQ(nullptr, d2i_X509_bio(bio, nullptr));
        BIO_free(bio);
    }
    std::ostringstream text;
    SslUtil::appendErrorQueue(text);
    const std::string s = text.str();
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    ASSERT_EQ(0u, s.rfind("SSL error queue: [error:", 0)) << s;
    // Entries are bracketed and followed by a space, which lets a caller append more text
    // directly. The next check finds a second entry right behind a first one.
    EXPECT_EQ("] ", s.substr(s.size() - 2)) << s;
    EXPECT_NE(std::string::npos, s.find("] [error:")) << s;
    // The text must have been taken out of the queue and not merely read; otherwise a later
    // failure on this thread would be reported together with these old errors.
    EXPECT_EQ(0ul, ERR_peek_error());

    std::ostringstream again;
    SslUtil::appendErrorQueue(again);
    EXPECT_EQ("", again.str());
}

TEST(SslUtilDeathTest, ProtocolChoices)
{
    runInChild([] {
        // The capture has to exist before createContext runs, as the refused protocols below are
        // recognised by their log records.
        LogCapture log;
        // Both accepted values give the same limits: TLS 1.2 as the minimum and 0 as the maximum,
        // which in OpenSSL means the highest version the library supports.
        for (const int protocol : {1, 2}) {
            Context ctx(SslUtil::createContext(protocol, "X_TLSAD.SOCKET"));
            ASSERT_TRUE(ctx) << protocol;
            EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_min_proto_version(ctx.get())) << protocol;
            EXPECT_EQ(0, SSL_CTX_get_max_proto_version(ctx.get())) << protocol;
        }
        // The neighbours of the accepted values 1 and 2, and a negative one. A refusal has two
        // visible parts, the null result and a record that carries the number.
        for (const int protocol : {0, 3, -1}) {
            EXPECT_EQ(nullptr, SslUtil::createContext(protocol, "X_TLSAD.SOCKET")) << protocol;
            EXPECT_TRUE(log.observer().contains("X_TLSAD.SOCKET|64|Invalid protocol " +
                                                std::to_string(protocol)))
                << protocol;
        }
    });
}

TEST(SslUtilTest, CertificateBundles)
{
    ASSERT_FALSE(tls_test::certificateDirectory().empty());
    // The results keep the failing steps apart: -2 for a file that is not PKCS#12, -3 for a
    // password that does not fit and -5 for a key that does not belong to the certificate. The
    // text names the OpenSSL call that failed. An empty password is a valid input, as the row of
    // client-nopass.p12 shows.
    const struct {
        const char* d_file;
        const char* d_password;
        int d_result;
        const char* d_text;  // the beginning of the error stream
    } k_CASES[] = {
        {"client.p12", "secret", 0, ""},
        {"client-legacy.p12", "secret", 0, ""},
        {"client-nopass.p12", "", 0, ""},
        {"client.p12", "wrong", -3,
         "PKCS12_verify_mac failed, incorrect password or corrupted bundle?"},
        {"mismatched.p12", "secret", -5, "X509_check_private_key failed"},
        {"ca.pem", "secret", -2, "d2i_PKCS12_bio failed"},
    };
    for (const auto& c : k_CASES) {
        // A new context for every row, so that a certificate or chain loaded by an earlier row
        // cannot make a later one pass.
        Context ctx = newContext();
        std::ostringstream errors;
        const std::string file = certificate(c.d_file);
        EXPECT_EQ(c.d_result, SslUtil::loadCertificateBundle(ctx.get(), errors, file,
                                                             c.d_password))
            << c.d_file << " " << c.d_password;
        if (c.d_result == 0) {
            EXPECT_EQ("", errors.str()) << c.d_file;
            // A borrowed pointer: the certificate stays with the context and must not be freed
            // here.
            X509* loaded = SSL_CTX_get0_certificate(ctx.get());
            ASSERT_NE(nullptr, loaded) << c.d_file;
            std::string subject;
            CertificateUtil::nameToString(&subject, X509_get_subject_name(loaded));
            // The three good bundles are all compared with client.pem, so the way a bundle was
            // encrypted must not change what is loaded from it.
            EXPECT_EQ(judgeOf(certificate("client.pem"))["subject"], subject) << c.d_file;
            EXPECT_EQ(1, SSL_CTX_check_private_key(ctx.get())) << c.d_file;
            // The CA of the bundle went into the chain.
            STACK_OF(X509)* chain = nullptr;
            // When there are no extra certificates, OpenSSL returns the chain of the current
            // certificate instead, so the check holds wherever the loader put the CA. The stack is
            // borrowed too.
            SSL_CTX_get_extra_chain_certs(ctx.get(), &chain);
            EXPECT_EQ(1, sk_X509_num(chain)) << c.d_file;
        }
        else {
            // The part compared ends with d_text, as what follows may be text from the OpenSSL
            // error queue. 28 is the 26 characters of "Failed to use cert bundle " plus the 2 of
            // ". ", to which the lengths of the path and of d_text are added.
            EXPECT_EQ(std::string("Failed to use cert bundle ") + file + ". " + c.d_text,
                      errors.str().substr(0, file.size() + 28 + std::strlen(c.d_text)))
                << c.d_file;
        }
    }

    // A missing file; the bundle from memory.
    Context ctx = newContext();
    std::ostringstream errors;
    // The overload that takes a path reports a file it cannot open with -1 and puts errno, as
    // number and as text, into the stream; 2 is ENOENT.
    EXPECT_EQ(-1, SslUtil::loadCertificateBundle(ctx.get(), errors, certificate("absent.p12"),
                                                 "secret"));
    EXPECT_EQ(0u, errors.str().rfind("Failed to open file '" + certificate("absent.p12") +
                                     "'. errno = 2: No such file or directory. ",
                                     0))
        << errors.str();
    const std::string bytes = testing_support::readWholeFile(certificate("client.p12"));
    std::ostringstream memoryErrors;
    // The overload that takes a BIO needs no file. It uses the context of the failed load above,
    // which must still be usable after that failure.
    EXPECT_EQ(0, SslUtil::loadCertificateBundle(ctx.get(), memoryErrors,
                                                SslUtil::memoryBio(bytes.data(), bytes.size()),
                                                "secret"));
    // An empty BIO is refused with -1, the same result as for a file that cannot be opened.
    EXPECT_EQ(-1, SslUtil::loadCertificateBundle(ctx.get(), memoryErrors, qvlink::api::SharedBio(),
                                                 "secret"));
}

TEST(SslUtilTest, TrustMaterial)
{
    ASSERT_FALSE(tls_test::certificateDirectory().empty());
    // One file under several formats shows that the format decides: three.pem adds three
    // certificates under 0 and 5 but gives -2 under 4. Under format 3, ca.pem gives -3 and data.p7
    // gives -4, so input that cannot be read stays distinct from a PKCS#7 file that yields no
    // certificates.
    const struct {
        const char* d_file;
        int d_format;
        int d_result;
        int d_added;
    } k_CASES[] = {
        {"three.pem", 0, 0, 3},      {"three.pem", 5, 0, 3},   {"none.pem", 0, -1, 0},
        {"three.pem", 4, -2, 0},     {"chain.p7b", 3, 0, 3},   {"chain.p7b.pem", 2, 0, 3},
        {"data.p7", 3, -4, 0},       {"ca.pem", 3, -3, 0},     {"ca.pem", 1, -3, 0},
    };
    for (const auto& c : k_CASES) {
        Context ctx = newContext();
        std::ostringstream errors;
        // Asserted before use, because addTrustMaterial answers an empty BIO with -1, which in the
        // row of none.pem would look like the expected result.
        const qvlink::api::SharedBio bio = SslUtil::openFile(errors, certificate(c.d_file));
        ASSERT_TRUE(bio) << c.d_file;
        EXPECT_EQ(c.d_result, SslUtil::addTrustMaterial(ctx.get(), bio, c.d_format, nullptr))
            << c.d_file << " " << c.d_format;
        // Checked for the failing rows as well, where the store has to stay empty.
        EXPECT_EQ(c.d_added, storeSize(ctx.get())) << c.d_file << " " << c.d_format;
        // No row may leave an error behind, not even a successful one: reading PEM blocks until
        // none is left normally ends with a "no start line" error, which has to be cleared.
        EXPECT_EQ(0ul, ERR_peek_error()) << c.d_file << " " << c.d_format;
    }

    // The same certificate twice; an empty BIO.
    Context ctx = newContext();
    X509* ca = readCertificate(certificate("ca.pem"));
    ASSERT_NE(nullptr, ca);
    EXPECT_EQ(0, SslUtil::addCertificate(ctx.get(), ca));
    // Adding a certificate that is already there counts as success, and the store still holds one
    // object afterwards. Bundles that share a CA can thus be loaded one after the other.
    EXPECT_EQ(0, SslUtil::addCertificate(ctx.get(), ca));
    EXPECT_EQ(1, storeSize(ctx.get()));
    // addCertificate leaves the caller's reference with the caller, so the test gives it back
    // itself.
    X509_free(ca);
    EXPECT_EQ(-1, SslUtil::addTrustMaterial(ctx.get(), qvlink::api::SharedBio(), 0, nullptr));
}

TEST(SslUtilTest, CredentialsFromMemory)
{
    ASSERT_FALSE(tls_test::certificateDirectory().empty());
    Context ctx = newContext();
    const std::string pem = testing_support::readWholeFile(certificate("client.pem"));
    const std::string key = testing_support::readWholeFile(certificate("client.key"));
    // The certificate goes in before the key, so OpenSSL can compare the key with it;
    // SSL_CTX_check_private_key then confirms that the two belong together.
    EXPECT_EQ(0, SslUtil::useCertificate(ctx.get(), pem.data(), pem.size(), nullptr));
    EXPECT_EQ(0, SslUtil::usePrivateKey(ctx.get(), key.data(), key.size(), nullptr));
    EXPECT_EQ(1, SSL_CTX_check_private_key(ctx.get()));
    // The two inputs swapped: valid PEM with the wrong kind of block must fail just as unreadable
    // bytes would.
    EXPECT_EQ(-1, SslUtil::useCertificate(ctx.get(), key.data(), key.size(), nullptr));
    EXPECT_EQ(-1, SslUtil::usePrivateKey(ctx.get(), pem.data(), pem.size(), nullptr));
}

TEST(SslUtilTest, ErrnoText)
{
    // The wordings are those of glibc's strerror. A number it does not know still gives a text,
    // with the number in it.
    EXPECT_EQ("No such file or directory", qvlink::api::errnoText(ENOENT));
    EXPECT_EQ("Unknown error 99999", qvlink::api::errnoText(99999));
}

TEST(CertificateUtilTest, SummaryAgreesWithOpenssl)
{
    ASSERT_FALSE(tls_test::certificateDirectory().empty());
    const struct {
        const char* d_file;
        const char* d_hashFile;  // null: no independent hash
    } k_CASES[] = {
        {"server.pem", "rsa.hash"},
        {"ec.pem", "ec.hash"},
        {"client.pem", nullptr},
        {"ca.pem", nullptr},
    };
    for (const auto& c : k_CASES) {
        X509* x509 = readCertificate(certificate(c.d_file));
        ASSERT_NE(nullptr, x509) << c.d_file;
        CertificateInfo info;
        EXPECT_EQ(0, CertificateUtil::getCertificateInfo(&info, x509)) << c.d_file;
        // Not const, because operator[] adds an empty string for an answer openssl did not give.
        // The comparison with a filled field then fails instead of stopping the test.
        std::map<std::string, std::string> judge = judgeOf(certificate(c.d_file));
        EXPECT_EQ(judge["subject"], info.d_subject) << c.d_file;
        EXPECT_EQ(judge["issuer"], info.d_issuer) << c.d_file;
        EXPECT_EQ(judge["serial"], info.d_serialNumber) << c.d_file;
        EXPECT_EQ(judge["notBefore"], isoOf(info.d_validFrom)) << c.d_file;
        EXPECT_EQ(judge["notAfter"], isoOf(info.d_validThrough)) << c.d_file;
        // Needed beside the two date checks, since isoOf would print a shifted local time with the
        // same Z.
        EXPECT_EQ(0, info.d_validFrom.offset()) << c.d_file;
        EXPECT_EQ("3", judge["version"]) << c.d_file;
        // X.509 stores the version as one less than its usual name, so the summary holds 2 where
        // openssl prints 3.
        EXPECT_EQ(2, info.d_version) << c.d_file;
        // A SHA-1 hash has 20 bytes, written as two hex digits each. For the rows without a hash
        // file this length is the only check of the hash.
        EXPECT_EQ(40u, info.d_certificateHash.size()) << c.d_file;
        if (c.d_hashFile) {
            // The whole file is compared, so it must hold exactly the 40 digits, without a line
            // end.
            EXPECT_EQ(testing_support::readWholeFile(certificate(c.d_hashFile)),
                      info.d_certificateHash)
                << c.d_file;
        }

        std::ostringstream line;
        line << info;
        // 52 is the length of the fixed text: 29 for "[ Version = 2 SerialNumber = ", 10 for "
        // Issuer = " and 13 for " ValidFrom = ". Adding the serial and the issuer gives the part
        // before the first date.
        EXPECT_EQ("[ Version = 2 SerialNumber = " + judge["serial"] + " Issuer = " +
                      judge["issuer"] + " ValidFrom = ",
                  line.str().substr(0, 52 + judge["serial"].size() + judge["issuer"].size()))
            << c.d_file;
        // The comparison starts again at the subject, which leaves out the two dates between:
        // their values were checked above, their printed form is not.
        EXPECT_EQ(" Subject = " + judge["subject"] + " CertificateHash = " +
                      info.d_certificateHash + " ]",
                  line.str().substr(line.str().find(" Subject = ")))
            << c.d_file;
        X509_free(x509);
    }

    // The serial of server.pem was chosen by the script; a key's hash does
    // not depend on the certificate around it.
    X509* server = readCertificate(certificate("server.pem"));
    std::string serial;
    // The serial is borrowed from the certificate, so the certificate may be freed only after the
    // conversion. The result is upper-case hex without prefix or separators, ten digits for five
    // bytes.
    CertificateUtil::serialNumberToString(&serial, X509_get0_serialNumber(server));
    EXPECT_EQ("1A2B3C4D5E", serial);
    X509_free(server);

    CertificateInfo none;
    // A null certificate gives an error code and is not dereferenced.
    EXPECT_EQ(-3, CertificateUtil::getCertificateInfo(&none, nullptr));
}

TEST(CertificateUtilTest, MultiLinePrint)
{
    CertificateInfo info;
    info.d_version = 2;
    info.d_serialNumber = "0F";
    info.d_issuer = "/CN=i";
    info.d_subject = "/CN=s";
    info.d_certificateHash = "ab";
    std::ostringstream text;
    // Level 1 with 2 spaces per level: the brackets are indented by 1 * 2 = 2 and the fields, one
    // level deeper, by 2 * 2 = 4.
    info.print(text, 1, 2);
    const std::string s = text.str();
    EXPECT_EQ(0u, s.rfind("  [\n    Version = 2\n    SerialNumber = 0F\n    Issuer = /CN=i\n"
                          "    ValidFrom = ",
                          0))
        << s;
    // The dates were never set, so the text between "ValidFrom = " and the subject is left
    // unchecked. The closing bracket has to end its line.
    EXPECT_NE(std::string::npos,
              s.find("    Subject = /CN=s\n    CertificateHash = ab\n  ]\n"))
        << s;
}

TEST(CertificateUtilDeathTest, UnsupportedKeyAndTimes)
{
    runInChild([] {
        ASSERT_FALSE(tls_test::certificateDirectory().empty());
        LogCapture log;
        X509* dsa = readCertificate(certificate("dsa.pem"));
        ASSERT_NE(nullptr, dsa);
        CertificateInfo info;
        // A key type without a hash makes the call fail, leaves the hash empty and logs OpenSSL's
        // number for the type; 116 is EVP_PKEY_DSA.
        EXPECT_EQ(253, CertificateUtil::getCertificateInfo(&info, dsa));
        EXPECT_EQ("", info.d_certificateHash);
        EXPECT_TRUE(log.observer().contains(
            "X_TLSAD.CERTIFICATEUTIL|64|Error getting SHA-1 Hash: Unsupported key type : "
            "base_id: 116"));
        X509_free(dsa);

        // A UTCTime has a two-digit year: 00 to 49 mean 20xx and 50 to 99 mean 19xx, so "49"
        // becomes 2049 and "50" becomes 1950. A GeneralizedTime has four digits and no such
        // window, hence 2050 and 1949 just outside it. The failing rows hold a month 13, a 30
        // February, missing seconds and a letter among the digits.
        const struct {
            int d_type;
            const char* d_text;
            const char* d_expected;  // null: the default and an ERROR record
        } k_CASES[] = {
            {V_ASN1_UTCTIME, "491231235959Z", "2049-12-31 23:59:59Z"},
            {V_ASN1_UTCTIME, "500101000000Z", "1950-01-01 00:00:00Z"},
            {V_ASN1_UTCTIME, "991231235959Z", "1999-12-31 23:59:59Z"},
            {V_ASN1_UTCTIME, "000229120000Z", "2000-02-29 12:00:00Z"},
            {V_ASN1_GENERALIZEDTIME, "20500101000000Z", "2050-01-01 00:00:00Z"},
            {V_ASN1_GENERALIZEDTIME, "19491231235959Z", "1949-12-31 23:59:59Z"},
            {V_ASN1_UTCTIME, "491331000000Z", nullptr},
            {V_ASN1_UTCTIME, "490230000000Z", nullptr},
            {V_ASN1_UTCTIME, "4912312359Z", nullptr},
            {V_ASN1_UTCTIME, "49123123595xZ", nullptr},
            {V_ASN1_GENERALIZEDTIME, "205001010000Z", nullptr},
        };
        for (const auto& c : k_CASES) {
            ASN1_STRING* time = ASN1_STRING_type_new(c.d_type);
            // ASN1_STRING_set copies the text without judging it, which is how the malformed times
            // get as far as the parser. With -1 it measures the length itself.
            ASSERT_EQ(1, ASN1_STRING_set(time, c.d_text, -1));
            // The start value is neither an expected time nor the default, and its offset is 60,
            // so a parser that leaves the output untouched fails in both kinds of row.
            qvlink::foundation::DatetimeTz value(qvlink::foundation::Datetime(2001, 2, 3), 60);
            CertificateUtil::parseAsn1Time(&value, time);
            if (c.d_expected) {
                EXPECT_EQ(c.d_expected, isoOf(value)) << c.d_text;
                EXPECT_EQ(0, value.offset()) << c.d_text;
            }
            else {
                // A failure resets the output to the default value, so a caller never keeps its
                // earlier time by mistake.
                EXPECT_EQ(qvlink::foundation::DatetimeTz(), value) << c.d_text;
                EXPECT_TRUE(log.observer().contains(
                    std::string("X_TLSAD.CERTIFICATEUTIL|64|Failed to parse ASN1_TIME value '") +
                    c.d_text + "'"))
                    << c.d_text;
            }
            ASN1_STRING_free(time);
        }
    });
}

}  // namespace
}  // namespace sslutil_test
