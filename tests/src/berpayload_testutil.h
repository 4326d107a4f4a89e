#ifndef TESTS_SRC_BERPAYLOAD_TESTUTIL_H
#define TESTS_SRC_BERPAYLOAD_TESTUTIL_H

// What the tests of the payload codecs share: payload blobs (growing in
// small buffers, so that encodings cross buffer boundaries), octets in the
// spaced upper-case hexadecimal that the tables quote, the drivers called
// over such blobs, and `openssl asn1parse` as the judge of every encoding.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "groups/api/wire/messageutil.h"
#include "src/qvlink_sessionutil.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"

namespace qvlink::berPayloadTestUtil {

// A blob that grows through buffers of 7 bytes.
class PayloadBlob {
  public:
    PayloadBlob() : d_factory(7), d_blob(&d_factory) {}
    PayloadBlob(const PayloadBlob&) = delete;
    PayloadBlob& operator=(const PayloadBlob&) = delete;

    // A blob holding `bytes`.
    explicit PayloadBlob(std::string_view bytes) : PayloadBlob()
    {
        foundation::BlobUtil::append(&d_blob, bytes.data(), 0, static_cast<int>(bytes.size()));
    }

    foundation::Blob& blob() { return d_blob; }

    // The data of the blob.
    std::string bytes() const
    {
        std::string data(static_cast<std::size_t>(d_blob.dataLength()), '\0');
        foundation::BlobUtil::copy(data.data(), d_blob, 0, d_blob.dataLength());
        return data;
    }

  private:
    foundation::PooledBlobBufferFactory d_factory;
    foundation::Blob d_blob;
};

// "30 80 A0 ..." for the bytes.
inline std::string spacedHex(std::string_view bytes)
{
    static const char k_DIGITS[] = "0123456789ABCDEF";
    std::string hex;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (!hex.empty()) {
            hex += ' ';
        }
        hex += k_DIGITS[byte >> 4];
        hex += k_DIGITS[byte & 15];
    }
    return hex;
}

// The octets `SessionUtil::encodeBer` appends for `value`, in spaced hex;
// the call is expected to succeed.
template <class T>
std::string encodeBerHex(const T& value)
{
    PayloadBlob payload;
    EXPECT_EQ(0, SessionUtil::encodeBer(&payload.blob(), value));
    return spacedHex(payload.bytes());
}

// `SessionUtil::decodeBer` of the octets written as hex (either case,
// blanks allowed) into `*value`, with encoding 2.
template <class T>
int decodeBerHex(T* value, std::string_view hex)
{
    PayloadBlob payload(testing_support::bytesFromHex(hex));
    return SessionUtil::decodeBer(value, SessionUtil::k_BER_ENCODING, payload.blob());
}

// What `api::MessageUtil::encodePayload` writes for `value` in `encoding`;
// `*rc` gets its result.
template <class T>
std::string encodePayload(int encoding, const T& value, int* rc)
{
    std::stringbuf out;
    *rc = api::MessageUtil::encodePayload(&out, encoding, value);
    return out.str();
}

// `api::MessageUtil::decodePayload` of `bytes` in `encoding`.
template <class T>
int decodePayload(T* value, int encoding, const std::string& bytes)
{
    std::stringbuf in(bytes);
    return api::MessageUtil::decodePayload(value, encoding, &in);
}

// The one-line print of a value.
template <class T>
std::string oneLine(const T& value)
{
    std::ostringstream text;
    value.print(text, 0, -1);
    return text.str();
}

// `openssl asn1parse -inform DER -i` over `bytes`: its output, and in
// `*accepted` whether it read them without error (exit 0, no "error" in its
// output).
inline std::string asn1parse(const std::string& bytes, bool* accepted)
{
    char path[] = "/tmp/qv_berpayload_XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    ::close(fd);
    {
        std::ofstream out(path, std::ios::binary);
        out << bytes;
    }
    int status = -1;
    const std::string output = testing_support::runCommand(
        std::string("openssl asn1parse -inform DER -i -in ") + path + " 2>&1", &status);
    ::unlink(path);
    *accepted = status == 0 && output.find("error") == std::string::npos &&
                output.find("Error") == std::string::npos;
    return output;
}

// Expects openssl to read the octets, given in spaced hex, as BER; returns
// its output.
inline std::string expectAsn1Parses(const std::string& spaced)
{
    bool accepted = false;
    const std::string output = asn1parse(testing_support::bytesFromHex(spaced), &accepted);
    EXPECT_TRUE(accepted) << spaced << "\n" << output;
    return output;
}

}  // namespace qvlink::berPayloadTestUtil

#endif
