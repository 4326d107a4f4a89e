/*
 * Turns an X.509 certificate into plain, printable values. `getCertificateInfo` drives the work:
 * it fetches the fields through OpenSSL accessors, passes names, serial number and times to their
 * converters, and ends with the key hash, whose result becomes its own. The converters write
 * through an output pointer and keep no state between calls. `print` then renders the gathered
 * values on one line or as an indented block.
 */
#include "groups/api/connectors/certificateutil.h"

#include <cstdio>
#include <ostream>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "foundation/logging/log.h"
#include "foundation/system/printer.h"
#include "foundation/time/datetime.h"
#include "groups/api/connectors/sslutil.h"

namespace qvlink::api {
namespace {

// Reads `count` decimal digits at `text`; -1 when one is not a digit.
int readAsn1Digits(const char* text, int count)
{
    // A single non-digit spoils the whole field: "07" gives 7, "7Z" gives -1. The caller must make
    // sure that `count` characters are there.
    int value = 0;
    for (int i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return -1;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// The unsigned big-endian bytes of `number` without leading zeros.
std::vector<unsigned char> unsignedBytesOf(const BIGNUM* number)
{
    // `BN_num_bytes` gives the exact size, so 65537 becomes the three bytes 01 00 01, and zero an
    // empty vector.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(number)));
    const int written = BN_bn2bin(number, bytes.data());
    bytes.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return bytes;
}

}  // namespace

std::ostream& CertificateInfo::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    using foundation::PrintUtil;
    // The sign of `level` only decides whether the opening bracket is indented: -2 skips that
    // indentation but, like 2, puts the fields at level 3 and the closing bracket at level 2.
    const int absLevel = level < 0 ? -level : level;
    if (level > 0) {
        PrintUtil::indent(stream, level, spacesPerLevel);
    }
    if (spacesPerLevel < 0) {
        if (stream.good()) {
            stream << "[ Version = " << d_version << " SerialNumber = " << d_serialNumber
                   << " Issuer = " << d_issuer << " ValidFrom = ";
            d_validFrom.print(stream, 0, -1);
            stream << " ValidThrough = ";
            d_validThrough.print(stream, 0, -1);
            stream << " Subject = " << d_subject;
            PrintUtil::indent(stream, absLevel + 1, spacesPerLevel);
            stream << "CertificateHash = " << d_certificateHash << " ]";
        }
    }
    else {
        const auto line = [&](const char* label) -> std::ostream& {
            PrintUtil::indent(stream, absLevel + 1, spacesPerLevel);
            return stream << label;
        };
        if (stream.good()) {
            stream << "[\n";
            line("Version = ") << d_version << '\n';
            line("SerialNumber = ") << d_serialNumber << '\n';
            line("Issuer = ") << d_issuer << '\n';
            line("ValidFrom = ");
            // The label already stands on this line, so the negated level asks for no indentation
            // before the date. No newline is added here.
            d_validFrom.print(stream, -(absLevel + 1), spacesPerLevel);
            line("ValidThrough = ");
            d_validThrough.print(stream, -(absLevel + 1), spacesPerLevel);
            line("Subject = ") << d_subject << '\n';
            line("CertificateHash = ") << d_certificateHash << '\n';
            PrintUtil::indent(stream, absLevel, spacesPerLevel);
            stream << "]\n";
        }
    }
    return stream << std::flush;
}

std::ostream& operator<<(std::ostream& stream, const CertificateInfo& info)
{
    return info.print(stream, 0, -1);
}

int CertificateUtil::getCertificateInfo(CertificateInfo* info, X509* certificate)
{
    if (!certificate) {
        SslUtil::logErrorQueue("X_TLSAD.CERTIFICATEUTIL", foundation::Severity::e_DEBUG);
        return -3;
    }
    // The accessors used here return pointers into the certificate, so nothing is freed and the
    // certificate must stay alive during the conversions.
    info->d_version = static_cast<int>(X509_get_version(certificate));
    serialNumberToString(&info->d_serialNumber, X509_get0_serialNumber(certificate));
    nameToString(&info->d_issuer, X509_get_issuer_name(certificate));
    parseAsn1Time(&info->d_validFrom, X509_get0_notBefore(certificate));
    parseAsn1Time(&info->d_validThrough, X509_get0_notAfter(certificate));
    nameToString(&info->d_subject, X509_get_subject_name(certificate));
    // Only the hash can still fail the call. By then the other fields are set, and a time that
    // could not be parsed shows only as the default date-time.
    return getPublicKeyHash(&info->d_certificateHash, certificate);
}

int CertificateUtil::getPublicKeyHash(std::string* hash, X509* certificate)
{
    QV_LOG_SET_CATEGORY("X_TLSAD.CERTIFICATEUTIL");

    // Unlike the accessors above, `X509_get_pubkey` hands out a counted reference, which is why
    // every path runs down to `EVP_PKEY_free`. An unreadable key gives null and type 0, which
    // enters neither branch.
    EVP_PKEY* key = X509_get_pubkey(certificate);
    const int type = key ? EVP_PKEY_get_base_id(key) : 0;
    // Stands until a hash has been written, so a failed parameter fetch reports 253 as well.
    int rc = 253;
    if (type == EVP_PKEY_RSA) {
        BIGNUM* modulus = nullptr;
        // With `modulus` null on entry OpenSSL allocates the number, so it is freed below;
        // `BN_free` accepts the null that a failure leaves.
        if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &modulus) == 1) {
            const std::vector<unsigned char> bytes = unsignedBytesOf(modulus);
            sha1Hex(hash, bytes.data(), bytes.size());
            rc = 0;
        }
        BN_free(modulus);
    }
    else if (type == EVP_PKEY_EC) {
        // The point in the key's conversion form, as a number: leading zero
        // bytes dropped.
        std::size_t length = 0;
        // Called without a buffer, this only reports the size of the encoded point; the second
        // call fills a buffer of that size.
        if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0,
                                            &length) == 1) {
            std::vector<unsigned char> bytes(length);
            if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                                bytes.data(), bytes.size(), &length) == 1) {
                bytes.resize(length);
                std::size_t skip = 0;
                while (skip < bytes.size() && bytes[skip] == 0) {
                    ++skip;
                }
                sha1Hex(hash, bytes.data() + skip, bytes.size() - skip);
                rc = 0;
            }
        }
    }
    if (rc != 0) {
        QV_LOG_ERROR << "Error getting SHA-1 Hash: " << "Unsupported key type : " << "base_id: "
                     << type;
    }
    EVP_PKEY_free(key);
    return rc;
}

void CertificateUtil::nameToString(std::string* result, const X509_NAME* name)
{
    // Zero-filled so that a null name gives an empty string. Because a buffer is passed in,
    // OpenSSL allocates nothing and cuts a longer name to fit the 512 bytes, terminator included.
    char buffer[512] = {};
    if (name) {
        X509_NAME_oneline(name, buffer, sizeof buffer);
    }
    *result = buffer;
}

void CertificateUtil::serialNumberToString(std::string* result,
                                           const ASN1_INTEGER* serialNumber)
{
    // Cleared first, so a null serial number or a failed conversion gives an empty string,
    // distinct from the "0" of a zero serial number.
    result->clear();
    BIGNUM* number = serialNumber ? ASN1_INTEGER_to_BN(serialNumber, nullptr) : nullptr;
    if (number) {
        // OpenSSL writes whole bytes, so 10 becomes "0A". The text comes from its allocator and
        // must go back through `OPENSSL_free`.
        if (char* hex = BN_bn2hex(number)) {
            *result = hex;
            OPENSSL_free(hex);
        }
    }
    BN_free(number);
}

void CertificateUtil::parseAsn1Time(foundation::DatetimeTz* result, const ASN1_TIME* time)
{
    QV_LOG_SET_CATEGORY("X_TLSAD.CERTIFICATEUTIL");

    const char* text = time ? reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)) : "";
    const int length = time ? ASN1_STRING_length(time) : 0;
    const bool generalized = time && ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME;
    const int yearDigits = generalized ? 4 : 2;

    foundation::Datetime value;
    bool valid = false;
    // Asks for the year and five two-digit fields at once, 12 characters for a UTCTime and 14 for
    // a GeneralizedTime, which keeps the digit reads below inside the text.
    if (length >= yearDigits + 10) {
        int year = readAsn1Digits(text, yearDigits);
        const char* rest = text + yearDigits;
        // An unreadable year must stay -1: adding the century would turn it into 1999, which
        // passes the check below.
        if (!generalized && year >= 0) {
            year += year >= 50 ? 1900 : 2000;
        }
        const int month = readAsn1Digits(rest, 2);
        const int day = readAsn1Digits(rest + 2, 2);
        const int hour = readAsn1Digits(rest + 4, 2);
        const int minute = readAsn1Digits(rest + 6, 2);
        const int second = readAsn1Digits(rest + 8, 2);
        valid = year > 0 && month >= 0 && day >= 0 && hour >= 0 && minute >= 0 && second >= 0 &&
                value.setIfValid(year, month, day, hour, minute, second) == 0;
    }
    if (!valid) {
        QV_LOG_ERROR << "Failed to parse ASN1_TIME value '" << std::string(text, length > 0 ? length : 0)
                     << "'";
        *result = foundation::DatetimeTz();
        return;
    }
    *result = foundation::DatetimeTz(value, 0);
}

void CertificateUtil::sha1Hex(std::string* result, const unsigned char* data, std::size_t length)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_Digest(data, length, digest, &digestLength, EVP_sha1(), nullptr);
    static const char k_DIGITS[] = "0123456789abcdef";
    result->clear();
    // Each byte gives two digits, high half first: 0x3a becomes "3a", so the 20 bytes of a SHA-1
    // make 40 characters.
    for (unsigned int i = 0; i < digestLength; ++i) {
        result->push_back(k_DIGITS[digest[i] >> 4]);
        result->push_back(k_DIGITS[digest[i] & 0x0f]);
    }
}

}  // namespace qvlink::api
