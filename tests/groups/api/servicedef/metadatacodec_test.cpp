// The metadata service's payloads: the exact BER and XML forms of the
// requests, the decoding of every kind of response in both encodings, the
// prolog lengths that `encodePayloadToBlob` completes, and the one-line log
// rendering of `appendToString`.

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "groups/api/messages/metadata.h"
#include "groups/api/messages/protocol.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/messageutil.h"
#include "groups/api/wire/payloadblob.h"
#include "testing/childprocess.h"
#include "testing/hexbytes.h"
#include "testing/logcapture.h"

namespace qvlink::metadatacodecTest {
namespace {

namespace md = qvlink::api::metadata;
using api::MessageUtil;
using testing_support::bytesFromHex;

// Builds the one request that the BER, XML, log and blob tests share. `latest` is left unset, so
// the expected texts below hold no element for it and the log form prints `Latest = NULL`.
md::Request resolveRequest()
{
    md::Request request;
    md::ResolveRequest& resolve = request.makeResolveRequest();
    resolve.name() = "//zelqor/mktdata";
    resolve.userAgent() = "ua";
    return request;
}

// The status goes through `rc`, which must not be null because it is written on every call. The
// returned string is whatever reached the buffer, even when encoding failed, so a caller checks
// `rc` before relying on it.
template <class T>
std::string encodeAs(int encoding, const T& value, int* rc)
{
    std::stringbuf out;
    *rc = MessageUtil::encodePayload(&out, encoding, value);
    return out.str();
}

// Hands back the decoder's status unchanged and leaves the result in `response`. The buffer is
// built from a counted string, so the zero octets that fill BER payloads do not cut the input
// short.
int decodeFrom(md::Response* response, int encoding, const std::string& bytes)
{
    std::stringbuf in(bytes);
    return MessageUtil::decodePayload(response, encoding, &in);
}

// Read outside in: `30 80` opens the sequence, `A0 80` the [0] wrapper and `A1 80` the resolve
// selection, all of indefinite length. `80 10` is the 16-character name and `81 02` the user
// agent. Three `00 00` pairs then close the three open levels, so a new nesting level needs one
// more pair.
const char k_RESOLVE_BER[] =
    "30 80 A0 80 A1 80 80 10 2F 2F 7A 65 6C 71 6F 72 2F 6D 6B 74 64 61 74 61 81 02 75 61 "
    "00 00 00 00 00 00";

TEST(MetadataRequestTest, BerForms)
{
    md::Request request = resolveRequest();
    // Starts at a value that the tests expect from no call, so a status that was never written
    // cannot pass for 0 or -1.
    int rc = -2;
    EXPECT_EQ(bytesFromHex(k_RESOLVE_BER), encodeAs(MessageUtil::e_BER, request, &rc));
    EXPECT_EQ(0, rc);

    // `latest` follows `userAgent` as a one-octet primitive [2].
    request.resolveRequest().latest().makeValue(true);
    EXPECT_EQ(bytesFromHex("30 80 A0 80 A1 80 80 10 2F 2F 7A 65 6C 71 6F 72 2F 6D 6B 74 64 61 74 "
                           "61 81 02 75 61 82 01 01 00 00 00 00 00 00"),
              encodeAs(MessageUtil::e_BER, request, &rc));

    // A download request without a base version leaves out [1].
    md::Request download;
    // The download selection is [0] inside the [0] wrapper, hence `A0 80 A0 80` in the expected
    // bytes. In `83 01 00` the zero is the value `false`; only the six octets after it close the
    // levels.
    md::DownloadRequest& body = download.makeDownloadRequest();
    body.objectName() = "o";
    body.targetVersion().makeValue("1");
    body.acceptPatches().makeValue(false);
    EXPECT_EQ(bytesFromHex("30 80 A0 80 A0 80 80 01 6F 82 01 31 83 01 00 00 00 00 00 00 00"),
              encodeAs(MessageUtil::e_BER, download, &rc));

    // An empty array of identifiers is still written.
    md::Request multiple;
    // The array appears as `A0 80 00 00`, opened and closed at once, ahead of the user agent in
    // [1].
    multiple.makeResolveMultipleServicesRequest().userAgent() = "u";
    EXPECT_EQ(bytesFromHex("30 80 A0 80 A2 80 A0 80 00 00 81 01 75 00 00 00 00 00 00"),
              encodeAs(MessageUtil::e_BER, multiple, &rc));
}

TEST(MetadataRequestTest, XmlFormIsOneLine)
{
    // The exact string fixes the declaration, the `xsi` namespace on the root and the absence of
    // line breaks. Neither the wrapper that BER carries nor the unset `latest` leaves an element
    // here.
    int rc = -2;
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\" ?><Request "
              "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><resolveRequest><name>//"
              "zelqor/mktdata</name><userAgent>ua</userAgent></resolveRequest></Request>",
              encodeAs(MessageUtil::e_XML, resolveRequest(), &rc));
    EXPECT_EQ(0, rc);
}

TEST(MetadataRequestLogDeathTest, UnselectedRequest)
{
    // An unselected request is where the two encodings differ: BER writes an empty wrapper and
    // succeeds without logging, while XML fails with -1 and logs one line.
    testing_support::runInChild([] {
        testing_support::LogCapture log(64);
        const md::Request request;
        int rc = -2;
        EXPECT_EQ(bytesFromHex("30 80 A0 80 00 00 00 00"),
                  encodeAs(MessageUtil::e_BER, request, &rc));
        EXPECT_EQ(0, rc);
        EXPECT_TRUE(log.observer().take().empty());

        encodeAs(MessageUtil::e_XML, request, &rc);
        EXPECT_EQ(-1, rc);
        const std::vector<std::string> lines = log.observer().take();
        // Must be fatal, because `lines[0]` is read next. Inside the lambda it leaves only the
        // lambda, not the enclosing test.
        ASSERT_EQ(1u, lines.size());
        EXPECT_THAT(lines[0],
                    testing::StartsWith("MessageUtil::encodePayload|64|Failed to encode Request: "
                                        "[ SELECTION UNDEFINED ], retcode: -1, "
                                        "loggedMessages: "));
        // The encoder's own lines follow.
        EXPECT_GT(lines[0].size(), std::string("MessageUtil::encodePayload|64|Failed to encode "
                                               "Request: [ SELECTION UNDEFINED ], retcode: -1, "
                                               "loggedMessages: ")
                                       .size());
    });
}

TEST(MetadataAppendToStringTest, OneLineForms)
{
    // The text already in the string has to survive: the rendering is appended, and the returned
    // value holds prefix and rendering together.
    std::string text = "resolve: ";
    EXPECT_EQ("resolve: [ Name = //zelqor/mktdata UserAgent = ua Latest = NULL ]",
              api::appendToString(text, resolveRequest().resolveRequest()));
    const md::Request request = resolveRequest();
    std::string viaPointer;
    // A pointer is rendered as the object it points to, not as an address. Checking `viaPointer`
    // rather than the return value shows that the caller's string itself is changed.
    api::appendToString(viaPointer, &request.resolveRequest());
    EXPECT_EQ("[ Name = //zelqor/mktdata UserAgent = ua Latest = NULL ]", viaPointer);
    std::string number = "n=";
    EXPECT_EQ("n=-42", api::appendToString(number, -42));
}

// ---- responses ----

TEST(MetadataResponseTest, BerChoices)
{
    // One object serves all the decodes in this test, so each success must replace the earlier
    // selection. The first payload differs from a well-formed error response only in its `A1`
    // wrapper tag.
    md::Response response;
    // The wrapper must be [0].
    EXPECT_EQ(-1, decodeFrom(&response, MessageUtil::e_BER,
                             bytesFromHex("30 80 A1 80 A2 80 80 01 05 81 00 00 00 00 00 00 00")));

    // An unknown selection is skipped: no selection, success.
    EXPECT_EQ(0, decodeFrom(&response, MessageUtil::e_BER,
                            bytesFromHex("30 80 A0 80 A7 80 80 01 05 00 00 00 00 00 00")));
    EXPECT_EQ(-1, response.selectionId());

    // The selection tag `A2` picks the error response, `80 01 05` gives code 5 and `81 01 6D`
    // gives the message "m".
    ASSERT_EQ(0, decodeFrom(&response, MessageUtil::e_BER,
                            bytesFromHex("30 80 A0 80 A2 80 80 01 05 81 01 6D 00 00 00 00 00 00")));
    ASSERT_TRUE(response.isErrorResponseValue());
    EXPECT_EQ(5, response.errorResponse().errorCode());
    EXPECT_EQ("m", response.errorResponse().errorMessage());

    // Resolve information in arrival order, with and without a catalog id.
    ASSERT_EQ(0, decodeFrom(&response, MessageUtil::e_BER,
                            bytesFromHex("30 80 A0 80 A1 80 A0 80"
                                         " 30 80 80 01 61 81 01 31 82 01 07 83 01 09 00 00"
                                         " 30 80 80 01 62 81 01 32 82 01 08 00 00"
                                         " 00 00 00 00 00 00 00 00")));
    // Each `30 80` inside the `A0 80` array is one element. The first carries `83 01 09`, which
    // becomes catalog id 9; the second ends after `82 01 08`, its checksum, so its id stays null.
    ASSERT_TRUE(response.isResolveResponseValue());
    const auto& infos = response.resolveResponse().resolveInformation();
    ASSERT_EQ(2u, infos.size());
    EXPECT_EQ("a", infos[0].objectName());
    EXPECT_EQ(9, infos[0].serviceCatalogId().value());
    EXPECT_EQ("b", infos[1].objectName());
    EXPECT_EQ(8, infos[1].checksum());
    EXPECT_TRUE(infos[1].serviceCatalogId().isNull());
}

TEST(MetadataResponseTest, UntaggedResolveResultChoice)
{
    // [3] multi-service response, one result whose [1] holds [1] errorInfo
    // directly (no [0] wrapper).
    md::Response response;
    ASSERT_EQ(0, decodeFrom(&response, MessageUtil::e_BER,
                            bytesFromHex("30 80 A0 80 A3 80 A0 80 30 80 80 01 78 A1 80 A1 80 80 01 "
                                         "03 81 01 6D 00 00 00 00 00 00 00 00 00 00 00 00 00 00")));
    ASSERT_TRUE(response.isResolveMultipleServicesResponseValue());
    const auto& results = response.resolveMultipleServicesResponse().resolveResults();
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ("x", results[0].name());
    ASSERT_TRUE(results[0].choice().isErrorInfoValue());
    EXPECT_EQ(3, results[0].choice().errorInfo().errorCode());

    // The XML form also leaves the choice unnamed: `errorInfo` stands directly beside `name`. The
    // same response is decoded into again, so code 4 instead of 3 and a size still 1 show that old
    // results are replaced, not added to.
    ASSERT_EQ(0, decodeFrom(&response, MessageUtil::e_XML,
                            "<Response><resolveMultipleServicesResponse><resolveResults>"
                            "<name>x</name><errorInfo><errorCode>4</errorCode>"
                            "<errorMessage>m</errorMessage></errorInfo></resolveResults>"
                            "</resolveMultipleServicesResponse></Response>"));
    // Fetched again instead of reusing `results`, since the second decode may have replaced the
    // object that reference named.
    const auto& fromXml = response.resolveMultipleServicesResponse().resolveResults();
    ASSERT_EQ(1u, fromXml.size());
    ASSERT_TRUE(fromXml[0].choice().isErrorInfoValue());
    EXPECT_EQ(4, fromXml[0].choice().errorInfo().errorCode());
}

TEST(MetadataResponseTest, FileDataForms)
{
    struct Row {
        const char* d_dataField;  // the [4] element of FileData
        std::string d_data;
    };
    // Three encodings of the bytes: a primitive of length zero, a primitive with three octets, and
    // a constructed form with one INTEGER per byte, closed by its own `00 00`. The expected
    // strings are built from plain literals, so a row with a zero byte would need an explicit
    // length.
    const Row rows[] = {
        {"84 00", ""},
        {"84 03 01 02 03", std::string("\x01\x02\x03")},
        {"A4 80 02 01 01 02 01 02 02 01 03 00 00", std::string("\x01\x02\x03")},
    };
    for (const Row& row : rows) {
        // Fresh for each row, because the last two rows expect the same data and a leftover value
        // could hide a failed decode.
        md::Response response;
        // The row's element is spliced in as the last member of `A3 80`, the file data. The four
        // closing pairs end the file data, the download response, the wrapper and the sequence.
        const std::string bytes = bytesFromHex(
            std::string("30 80 A0 80 A0 80 80 01 6F 81 01 76 A3 80 80 01 01 81 01 00 82 01 02 "
                        "83 01 01 ") +
            row.d_dataField + " 00 00 00 00 00 00 00 00");
        ASSERT_EQ(0, decodeFrom(&response, MessageUtil::e_BER, bytes)) << row.d_dataField;
        ASSERT_TRUE(response.isDownloadResponseValue());
        const md::FileData& file = response.downloadResponse().fileData();
        EXPECT_EQ(2, file.chunkTotalNumber());
        EXPECT_EQ(1, file.chunkNumber());
        EXPECT_EQ(row.d_data, std::string(file.data().begin(), file.data().end()))
            << row.d_dataField;
    }

    // XML data is hexadecimal text; the root element's name does not matter.
    md::Response response;
    // Two digits make one byte and either case is accepted, so `0aFF10` gives 0a, ff, 10. The
    // remaining file data members are absent and decoding still succeeds.
    ASSERT_EQ(0, decodeFrom(&response, MessageUtil::e_XML,
                            "<Reply><downloadResponse><objectName>o</objectName>"
                            "<version>v</version><fileData><chunkNumber>3</chunkNumber>"
                            "<data>0aFF10</data></fileData></downloadResponse></Reply>"));
    ASSERT_TRUE(response.isDownloadResponseValue());
    const md::FileData& file = response.downloadResponse().fileData();
    EXPECT_EQ(3, file.chunkNumber());
    EXPECT_EQ(std::string("\x0a\xff\x10"), std::string(file.data().begin(), file.data().end()));

    ASSERT_EQ(0, decodeFrom(&response, MessageUtil::e_XML,
                            "<anything><errorResponse><errorCode>7</errorCode>"
                            "</errorResponse></anything>"));
    EXPECT_EQ(md::Response::SELECTION_ID_ERROR_RESPONSE, response.selectionId());
    // The number is checked beside the constant because it equals the BER tag: `A2` selects the
    // error response above.
    EXPECT_EQ(2, response.selectionId());
}

// ---- encodePayloadToBlob ----

std::string prologImage(const api::MessageProlog& prolog)
{
    // The explicit length keeps zero bytes in the image, so comparing two images covers the whole
    // prolog.
    return std::string(reinterpret_cast<const char*>(prolog.data()), prolog.numBytes());
}

TEST(EncodePayloadToBlobTest, CompletesThePrologLengths)
{
    struct Row {
        long long d_handle;  // one handle of a Close: 11 bytes + its extra octets
        int d_payload;
        int d_padding;
    };
    // BER integers are signed, so a set top bit costs a leading zero octet: 5 takes one octet,
    // 0x80 two and 0x8000 three, giving 11, 12 and 13 bytes. Padding fills up to a multiple of 4,
    // and a payload of 12 gets none.
    const Row rows[] = {{0x8000, 13, 3}, {0x80, 12, 0}, {5, 11, 1}};
    for (const Row& row : rows) {
        // Declared before the blob that uses it, so it is destroyed after the blob.
        foundation::PooledBlobBufferFactory factory(8);
        foundation::Blob blob(&factory);
        api::MessageProlog prolog(1214, 90);
        // The encoding has to be set before the call, which receives no encoding of its own and
        // takes it from the prolog.
        prolog.setPayloadEncoding(MessageUtil::e_BER);
        const unsigned char before10 = prolog.data()[10];
        api::protocol::Close close;
        close.streamHandleList().push_back(row.d_handle);
        ASSERT_EQ(0, api::encodePayloadToBlob(&blob, &prolog, close));
        EXPECT_EQ(row.d_payload, blob.dataLength());
        const int rounded = row.d_payload + row.d_padding;
        // The packet length counts prolog, payload and padding. For the 13-byte row that is the
        // prolog plus 16, while `payloadNumBytes` stays 13.
        EXPECT_EQ(std::uint32_t(prolog.prologNumWords() * 4 + rounded), prolog.packetNumBytes());
        EXPECT_EQ(row.d_padding, prolog.payloadPadding());
        // Only the low six bits of this byte must survive; the upper two are masked out because
        // the call may change them.
        EXPECT_EQ(before10 & 0x3F, prolog.data()[10] & 0x3F);
        EXPECT_EQ(std::uint32_t(row.d_payload), prolog.payloadNumBytes());
    }
}

TEST(EncodePayloadToBlobTest, FailuresKeepTheProlog)
{
    foundation::PooledBlobBufferFactory factory(8);
    api::MessageProlog prolog(1214, 90);
    // XML is needed for the first failure, since BER would encode an unselected request
    // successfully.
    prolog.setPayloadEncoding(MessageUtil::e_XML);
    // A length set beforehand makes it visible in the image if a failing call clears or overwrites
    // it.
    prolog.setPayloadNumBytes(5);
    const std::string image = prologImage(prolog);

    // An XML request without a selection cannot be written.
    foundation::Blob empty(&factory);
    EXPECT_EQ(-1, api::encodePayloadToBlob(&empty, &prolog, md::Request()));
    EXPECT_EQ(image, prologImage(prolog));

    // A blob that already holds data would give a wrong packet length.
    foundation::Blob used(&factory);
    used.setLength(3);
    // The request is valid and encodes as XML elsewhere, so the three bytes already in the blob
    // are what causes the -1. The blob must keep its length as well.
    EXPECT_EQ(-1, api::encodePayloadToBlob(&used, &prolog, resolveRequest()));
    EXPECT_EQ(image, prologImage(prolog));
    EXPECT_EQ(3, used.dataLength());
}

}  // namespace
}  // namespace qvlink::metadatacodecTest
