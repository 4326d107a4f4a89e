#ifndef GROUPS_API_CONNECTORS_CERTIFICATEUTIL_H
#define GROUPS_API_CONNECTORS_CERTIFICATEUTIL_H

// A printable summary of an X.509 certificate: issuer and subject in the
// library's one-line form, the validity period in UTC, the version field,
// the serial number and a SHA-1 hash of the public key material (the RSA
// modulus, or the EC point in its encoded form). Stateless; any thread.
// Records go to "X_TLSAD.CERTIFICATEUTIL".

#include <cstddef>
#include <iosfwd>
#include <string>

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "foundation/time/datetimetz.h"

namespace qvlink::api {

class CertificateInfo {
  public:
    std::string d_issuer;
    std::string d_subject;
    foundation::DatetimeTz d_validFrom;
    foundation::DatetimeTz d_validThrough;
    int d_version = 0;  // as stored: 0 for version 1, 2 for version 3
    std::string d_serialNumber;     // upper-case hexadecimal
    std::string d_certificateHash;  // 40 lower-case hexadecimal digits

    // The nested print form; `spacesPerLevel` below 0 prints one line:
    // "[ Version = 2 SerialNumber = ... Subject = ... CertificateHash = ... ]".
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;
};

// The one-line print form.
std::ostream& operator<<(std::ostream& stream, const CertificateInfo& info);

struct CertificateUtil {
    // 0, -3 when `certificate` is null, 253 for a key that is neither RSA
    // nor EC (the hash is then left empty).
    static int getCertificateInfo(CertificateInfo* info, X509* certificate);

    // SHA-1 of the RSA modulus bytes or the EC point bytes: 0, or 253 with
    // ERROR "Error getting SHA-1 Hash: Unsupported key type : base_id: <n>"
    // and `*hash` unchanged.
    static int getPublicKeyHash(std::string* hash, X509* certificate);

    static void nameToString(std::string* result, const X509_NAME* name);

    // Upper-case hexadecimal; "0" for zero, a minus sign when negative.
    static void serialNumberToString(std::string* result, const ASN1_INTEGER* serialNumber);

    // A UTCTime (YYMMDDHHMMSSZ; 50-99 are 19xx, 00-49 are 20xx) or a
    // GeneralizedTime (YYYYMMDDHHMMSSZ) as a UTC date-time. An unreadable
    // or invalid time logs ERROR "Failed to parse ASN1_TIME value '<text>'"
    // and sets the default date-time.
    static void parseAsn1Time(foundation::DatetimeTz* result, const ASN1_TIME* time);

    // Lower-case hexadecimal SHA-1 of the bytes.
    static void sha1Hex(std::string* result, const unsigned char* data, std::size_t length);
};

}  // namespace qvlink::api

#endif
