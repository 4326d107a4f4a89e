// The metadata-service types: their older print layout, their selections,
// and the version bytes with which schema versions are compared.

#include <cstdint>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "groups/api/messages/metadata.h"
#include "groups/api/types/versionbytes.h"
#include "tests/groups/api/typetestutil.h"

namespace metadatatypes_test {
namespace {

using namespace qvlink::api::metadata;
using api_test::printed;

TEST(MetadataPrintTest, DefaultResolveRequest)
{
    // With a negative indent width the value prints on one line and has no newline at the end. An
    // empty string prints nothing between the blank after "=" and the separating blank, hence the
    // double blanks; an unset nullable prints NULL.
    EXPECT_EQ("[ Name =  UserAgent =  Latest = NULL ]", printed(ResolveRequest(), 0, -1));
    EXPECT_EQ("[\n    Name = \n    UserAgent = \n    Latest = NULL\n]\n",
              printed(ResolveRequest(), 0, 4));
    // A positive level indents the first line, also in the one-line form.
    EXPECT_EQ("    [ Name =  UserAgent =  Latest = NULL ]", printed(ResolveRequest(), 2, -2));
}

TEST(MetadataPrintTest, StringsUnquotedAndBooleansInPlainForm)
{
    DownloadRequest request;
    request.objectName() = "//zelqor/mktdata";
    request.targetVersion().makeValue(qvlink::api::String("1.0.5.17"));
    request.acceptPatches().makeValue(true);
    // The unset BaseVersion still takes its place as NULL, so the print shows each member in its
    // order whether or not it was given. The strings carry no quotes, and true prints as 1.
    EXPECT_EQ("[ ObjectName = //zelqor/mktdata BaseVersion = NULL TargetVersion = 1.0.5.17 "
              "AcceptPatches = 1 ]",
              printed(request, 0, -1));
}

TEST(MetadataPrintTest, FileDataBytesAreQuotedAndEscaped)
{
    FileData data;
    data.fileTotalNumber() = 1;
    data.chunkTotalNumber() = 3;
    data.chunkNumber() = 2;
    data.data() = {0x41, 0x00, 0x7F};
    // 0x41 is a printable "A", while 0x7F lies just past "~" (0x7E) and is escaped like the zero
    // byte. FileNumber was not assigned and shows its default of 0.
    EXPECT_EQ("[ FileTotalNumber = 1 FileNumber = 0 ChunkTotalNumber = 3 ChunkNumber = 2 "
              "Data = \"A\\x00\\x7F\" ]",
              printed(data, 0, -1));
    // Bytes from blank to "~" as they are, the others escaped.
    data.data() = {' ', '~', '\\', '"', char(0x1F), char(0x80), char(0xFF)};
    // The backslash and the quote fall within the printable range and get no escape of their own.
    // The \" after the tilde is therefore two data bytes, not an escaped quote, and the text
    // cannot be parsed back unambiguously.
    EXPECT_EQ("[ FileTotalNumber = 1 FileNumber = 0 ChunkTotalNumber = 3 ChunkNumber = 2 "
              "Data = \" ~\\\"\\x1F\\x80\\xFF\" ]",
              printed(data, 0, -1));
}

TEST(MetadataPrintTest, Choices)
{
    Response response;
    EXPECT_EQ("[ SELECTION UNDEFINED ]", printed(response, 0, -1));
    EXPECT_EQ("[\n    SELECTION UNDEFINED\n]\n", printed(response, 0, 4));

    response.makeErrorResponse().errorCode() = 5;
    response.errorResponse().errorMessage() = "no such service";
    EXPECT_EQ("[ ErrorResponse = [ ErrorCode = 5 ErrorMessage = no such service ] ]",
              printed(response, 0, -1));
    // Each nested level adds four blanks, and the closing bracket lines up with the line that
    // opened it.
    EXPECT_EQ("[\n"
              "    ErrorResponse = [\n"
              "        ErrorCode = 5\n"
              "        ErrorMessage = no such service\n"
              "    ]\n"
              "]\n",
              printed(response, 0, 4));

    Request request;
    request.makeResolveRequest().name() = "//zelqor/mktdata";
    EXPECT_EQ("[ ResolveRequest = [ Name = //zelqor/mktdata UserAgent =  Latest = NULL ] ]",
              printed(request, 0, -1));
}

TEST(MetadataPrintTest, ListsAndTheInlineChoice)
{
    ResolveMultipleServicesResponse response;
    ResolveResult& first = response.resolveResults().emplace_back();
    first.name() = "//a/b";
    ResolveInformation& information = first.choice().makeResolveInformation();
    information.objectName() = "//a/b";
    information.version() = "2.1";
    information.checksum() = -7;
    // The first result is filled in completely before this second emplace_back, because growing
    // the list may move its elements; `first` and `information` must not be used after this point.
    ResolveResult& second = response.resolveResults().emplace_back();
    second.name() = "//c/d";
    second.choice().makeErrorInfo().errorCode() = 404;
    // List elements print as bare brackets without a name, while the choice prints under the
    // member name Choice with the chosen alternative nested inside. The five closing brackets at
    // the end belong to ErrorInfo, the choice, the element, the list and the response.
    EXPECT_EQ("[ ResolveResults = [ [ Name = //a/b Choice = [ ResolveInformation = [ "
              "ObjectName = //a/b Version = 2.1 Checksum = -7 ServiceCatalogId = NULL ] ] ] "
              "[ Name = //c/d Choice = [ ErrorInfo = [ ErrorCode = 404 ErrorMessage =  ] ] ] ] ]",
              printed(response, 0, -1));
    EXPECT_EQ("[\n"
              "    ResolveResults = [\n"
              "        [\n"
              "            Name = //a/b\n"
              "            Choice = [\n"
              "                ResolveInformation = [\n"
              "                    ObjectName = //a/b\n"
              "                    Version = 2.1\n"
              "                    Checksum = -7\n"
              "                    ServiceCatalogId = NULL\n"
              "                ]\n"
              "            ]\n"
              "        ]\n"
              "        [\n"
              "            Name = //c/d\n"
              "            Choice = [\n"
              "                ErrorInfo = [\n"
              "                    ErrorCode = 404\n"
              "                    ErrorMessage = \n"
              "                ]\n"
              "            ]\n"
              "        ]\n"
              "    ]\n"
              "]\n",
              printed(response, 0, 4));

    ResolveMultipleServicesRequest request;
    // An empty list keeps its brackets: on one line they are a blank apart, and in the indented
    // form the closing one gets its own line.
    EXPECT_EQ("[ ServiceIdentifiers = [ ] UserAgent =  ]", printed(request, 0, -1));
    EXPECT_EQ("[\n    ServiceIdentifiers = [\n    ]\n    UserAgent = \n]\n",
              printed(request, 0, 4));
}

TEST(MetadataChoiceTest, MakingTheHeldErrorResponseResetsIt)
{
    Response response;
    response.makeErrorResponse().errorCode() = 12;
    response.errorResponse().errorMessage() = "failed";
    // Selecting the alternative that is already held succeeds and puts it back to its defaults
    // instead of keeping the contents, so the 12 and "failed" set above must be gone.
    EXPECT_EQ(0, response.makeSelection(Response::SELECTION_ID_ERROR_RESPONSE));
    EXPECT_EQ(Response::SELECTION_ID_ERROR_RESPONSE, response.selectionId());
    EXPECT_EQ(0, response.errorResponse().errorCode());
    EXPECT_EQ("", response.errorResponse().errorMessage());
}

// ---- version bytes ----

TEST(VersionBytesTest, Parse)
{
    // Below, -2 means that no component was found, and a component that is not a number gives -3
    // minus its index: "1.2.x" fails at index 2, hence -5. Empty components are skipped, so "1..2"
    // gives 1, 2, but a blank one counts as a component and fails, as in "1. .2". Values keep
    // their low eight bits: 256 becomes 0 and -1 becomes 255.
    struct Case {
        const char* d_text;
        int d_result;
        std::uint8_t d_bytes[4];
    };
    // Failures keep the previous bytes, here 9.9.9.9.
    const Case cases[] = {
        {"1.0.5.17", 0, {1, 0, 5, 17}},
        {"3.2", 0, {3, 2, 0, 0}},
        {"1.2.3.4.5", 0, {1, 2, 3, 4}},
        {"1.2.3.4.x", 0, {1, 2, 3, 4}},
        {"1..2", 0, {1, 2, 0, 0}},
        {".1.2.", 0, {1, 2, 0, 0}},
        {"256.1", 0, {0, 1, 0, 0}},
        {"-1.+2", 0, {255, 2, 0, 0}},
        {" 7 .\t8", 0, {7, 8, 0, 0}},
        {"12abc.3", 0, {12, 3, 0, 0}},
        {"/* c */4.// d\n5", 0, {4, 5, 0, 0}},
        // The longest run of digits that fits is 999999999, 0x3B9AC9FF.
        {"99999999999.1", 0, {0xFF, 1, 0, 0}},
        {"", -2, {9, 9, 9, 9}},
        {"...", -2, {9, 9, 9, 9}},
        {"x", -3, {9, 9, 9, 9}},
        {"1.x", -4, {9, 9, 9, 9}},
        {"1.2.x", -5, {9, 9, 9, 9}},
        {"1.2.3.-", -6, {9, 9, 9, 9}},
        {"1. .2", -4, {9, 9, 9, 9}},
    };
    for (const Case& c : cases) {
        // Refilled for each case, so that a failing parse that stored the components it had
        // already read, such as the 1 of "1.x", would show up against the expected nines.
        std::uint8_t bytes[4] = {9, 9, 9, 9};
        EXPECT_EQ(c.d_result, qvlink::api::metadata::parseVersionBytes(bytes, c.d_text)) << c.d_text;
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(c.d_bytes[i], bytes[i]) << c.d_text << " byte " << i;
        }
    }
    std::uint8_t bytes[4] = {9, 9, 9, 9};
    // A null pointer on either side gives -1. The array passed with the null text must keep its
    // nines, which the last check confirms for its first byte.
    EXPECT_EQ(-1, qvlink::api::metadata::parseVersionBytes(bytes, nullptr));
    EXPECT_EQ(-1, qvlink::api::metadata::parseVersionBytes(nullptr, "1.2"));
    EXPECT_EQ(9, bytes[0]);
}

TEST(VersionBytesTest, Print)
{
    const std::uint8_t bytes[4] = {1, 0, 5, 17};
    std::ostringstream out;
    // The function returns the stream it was given, so calls can be chained; comparing addresses
    // proves that it is the same object.
    EXPECT_EQ(&out, &qvlink::api::metadata::printVersionBytes(out, bytes));
    EXPECT_EQ("1.0.5.17", out.str());
    // Values of 128 and above must print as unsigned decimal numbers. Streaming a std::uint8_t
    // directly would write a character instead.
    const std::uint8_t high[4] = {255, 128, 0, 9};
    std::ostringstream highOut;
    qvlink::api::metadata::printVersionBytes(highOut, high);
    EXPECT_EQ("255.128.0.9", highOut.str());
}

}  // namespace
}  // namespace metadatatypes_test
