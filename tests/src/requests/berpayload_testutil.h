#ifndef TESTS_SRC_BERPAYLOAD_TESTUTIL_H
#define TESTS_SRC_BERPAYLOAD_TESTUTIL_H

// What the tests of the payload codecs share: payload blobs (growing in
// small buffers, so that encodings cross buffer boundaries), octets in the
// spaced upper-case hexadecimal that the tables quote, the drivers called
// over such blobs, `openssl asn1parse` as the judge of every encoding, and
// pyasn1 as the writer of decoder inputs.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "groups/api/wire/messageutil.h"
#include "src/requests/sessionutil.h"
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

// Runs `command` with the path of a temporary file holding `contents`
// appended, and returns its output (standard error included); `*status`
// gets its exit status.
inline std::string runOnTemporaryFile(const std::string& contents, const std::string& command,
                                      int* status)
{
    char path[] = "/tmp/qv_berpayload_XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    ::close(fd);
    {
        std::ofstream out(path, std::ios::binary);
        out << contents;
    }
    const std::string output =
        testing_support::runCommand(command + " " + path + " 2>&1", status);
    ::unlink(path);
    return output;
}

// `openssl asn1parse -inform DER -i` over `bytes`: its output, and in
// `*accepted` whether it read them without error (exit 0, no "error" in its
// output).
inline std::string asn1parse(const std::string& bytes, bool* accepted)
{
    int status = -1;
    const std::string output =
        runOnTemporaryFile(bytes, "openssl asn1parse -inform DER -i -in", &status);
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

// `xmllint --noout` over `document`, against the schema file `schema` of
// groups/api/schemas when given: its output, and in `*valid` its verdict.
inline std::string xmllint(const std::string& document, const std::string& schema, bool* valid)
{
    const std::string schemaOption =
        schema.empty() ? "" : " --schema " + std::string(QV_API_SCHEMA_DIR) + "/" + schema;
    int status = -1;
    const std::string output =
        runOnTemporaryFile(document, "xmllint --noout" + schemaOption, &status);
    *valid = status == 0;
    return output;
}

// The XML document that Python's ElementTree writes for an element given as
// a Python tuple (name, {attributes}, text or [children]); an element
// without content is written with a start and an end tag.
inline std::string elementTreeXml(const std::string& element)
{
    const std::string script =
        "import sys\n"
        "import xml.etree.ElementTree as ET\n"
        "def build(parent, node):\n"
        "    name, attributes, content = node\n"
        "    element = ET.Element(name, attributes) if parent is None else "
        "ET.SubElement(parent, name, attributes)\n"
        "    if isinstance(content, str):\n"
        "        element.text = content\n"
        "    else:\n"
        "        for child in content:\n"
        "            build(element, child)\n"
        "    return element\n"
        "sys.stdout.buffer.write(ET.tostring(build(None, " +
        element + "), encoding='utf-8', xml_declaration=True, "
        "short_empty_elements=False))\n";
    std::string output;
    EXPECT_TRUE(testing_support::runPython(script, &output)) << element << "\n" << output;
    return output;
}

// The definite and the indefinite BER forms that pyasn1 writes for a value
// described in the notation of testing/pyasn1ber.py (a Python expression).
struct Pyasn1Forms {
    std::string d_definite;
    std::string d_indefinite;
};

inline Pyasn1Forms pyasn1Forms(const std::string& expression)
{
    const std::string script = std::string("import sys\nsys.path.insert(0, '") + QV_TESTING_DIR +
                               "')\nfrom pyasn1ber import *\n"
                               "for octets in forms(" + expression + "):\n"
                               "    print(octets.hex())\n";
    std::string output;
    EXPECT_TRUE(testing_support::runPython(script, &output)) << expression << "\n" << output;
    std::istringstream lines(output);
    Pyasn1Forms forms;
    std::string definite;
    std::string indefinite;
    lines >> definite >> indefinite;
    forms.d_definite = testing_support::bytesFromHex(definite);
    forms.d_indefinite = testing_support::bytesFromHex(indefinite);
    return forms;
}

}  // namespace qvlink::berPayloadTestUtil

#endif
