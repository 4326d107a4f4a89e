// The subscription-control messages through `SessionUtil::encodeBer` and
// `decodeBer`: the requests octet for octet (each read by openssl
// asn1parse, the larger ones as pyasn1 writes them), and the server's
// messages read from BER that pyasn1 writes in definite and indefinite
// form, with the decoder's texts for the inputs it refuses.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/severity.h"
#include "groups/api/messages/protocol.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "tests/src/requests/berpayload_testutil.h"

namespace qvlink::subscriptionControlTest {
namespace {

using berPayloadTestUtil::encodeBerHex;
using berPayloadTestUtil::spacedHex;
namespace protocol = qvlink::api::protocol;

// Checks the messages in both directions with tables of rows. On the encoding side, requests are
// filled in, turned into hex and compared with octets that are written out or made by pyasn1. On
// the decoding side, a row describes a value in text, pyasn1 turns it into bytes, and a closure
// typed for the row's message decodes and checks it; a row that must fail names a text to be found
// in the captured log instead. The closures hide the message type, so one loop can run the whole
// table, and list members are copied into plain vectors to be compared.
template <class LIST>
std::vector<std::int64_t> handlesOf(const LIST& list)
{
    return std::vector<std::int64_t>(list.begin(), list.end());
}

// Gives each list one or two entries and leaves two members alone on purpose: the second boolean
// keeps its default and is still written as false, while the unset mask of the range is left out
// of the octets.
protocol::SubscriptionRequest fullSubscriptionRequest()
{
    protocol::SubscriptionRequest request;
    request.availableDataDictionaryList().emplace_back("dd1");
    request.downloadDataDictionary() = true;
    request.topicStringList().emplace_back("//svc/a");
    request.topicStringList().emplace_back("//svc/b");
    protocol::SourceIdAndSequenceNumber& context = request.contextList().emplace_back();
    context.sourceId() = 7;
    // A negative number checks the sign: -1 is the single content octet FF.
    context.sequenceNumber() = -1;
    protocol::MulticastEndpointRange& range = request.multicastEndpointRanges().emplace_back();
    range.ipAddress() = "239.1.1.1";
    range.udpPortStart() = 5000;
    range.udpPortEnd() = 5010;
    range.pgmPortStart() = 0;
    // The largest port takes three content octets, 00 FF FF, because FF FF by itself would read as
    // -1.
    range.pgmPortEnd() = 65535;
    return request;
}

TEST(SubscriptionControlEncodingTest, OctetsOfTheRequests)
{
    protocol::DesubscriptionRequest desubscription;
    desubscription.subscriptionHandle().push_back(5);

    protocol::RecapRequest recap;
    recap.recapList().emplace_back().subscriptionHandle() = 1;
    // A copy of the plain recap, so the two rows differ in the resume point alone. While
    // resumeFrom is null its element A1 is absent; makeDefaultValue turns it into a value that can
    // be filled in.
    protocol::RecapRequest resumed = recap;
    protocol::SourceIdAndSequenceNumber& from =
        resumed.recapList()[0].resumeFrom().makeDefaultValue();
    from.sourceId() = 7;
    from.sequenceNumber() = 9;

    protocol::Close close;
    // The handles sit where the length changes: -1 is FF, 128 needs 00 80 to stay positive, -129
    // is FF 7F, 1 << 40 takes six octets and the last one the full eight. The casts give the
    // braced list one element type, which the loop needs.
    for (const std::int64_t handle : {std::int64_t(-1), std::int64_t(128), std::int64_t(-129),
                                      std::int64_t(1) << 40, INT64_MIN + 1}) {
        close.streamHandleList().push_back(handle);
    }

    // Constructed elements are in indefinite form: 80 in place of a length, closed by 00 00. The
    // recap row opens 30, A0 and 30, holds the handle as 80 01 01 and so ends in three closing
    // pairs; resuming adds A1 and a fourth pair. The empty subscription still writes its lists, as
    // A0 80 00 00 for the first, and its booleans, as 81 01 00 and 82 01 00.
    const struct {
        const char* d_name;
        std::string d_encoded;
        std::string d_octets;
    } rows[] = {
        {"close, no handles", encodeBerHex(protocol::Close()), "30 80 A0 80 00 00 00 00"},
        {"desubscription", encodeBerHex(desubscription), "30 80 A0 80 02 01 05 00 00 00 00"},
        {"recap", encodeBerHex(recap), "30 80 A0 80 30 80 80 01 01 00 00 00 00 00 00"},
        {"recap resuming", encodeBerHex(resumed),
         "30 80 A0 80 30 80 80 01 01 A1 80 80 01 07 81 01 09 00 00 00 00 00 00 00 00"},
        {"subscription, empty", encodeBerHex(protocol::SubscriptionRequest()),
         "30 80 A0 80 00 00 81 01 00 82 01 00 A3 80 00 00 A4 80 00 00 A5 80 00 00 00 00"},
        // Handles in their shortest two's complement forms.
        {"close, handles", encodeBerHex(close),
         spacedHex(berPayloadTestUtil::pyasn1Forms(
                       "Seq((0, List(-1, 128, -129, 1 << 40, -(1 << 63) + 1)))")
                       .d_indefinite)},
        // The mask is null: no element [1] in the range.
        {"subscription, every list", encodeBerHex(fullSubscriptionRequest()),
         spacedHex(berPayloadTestUtil::pyasn1Forms(
                       "Seq((0, List('dd1')), (1, True), (2, False),"
                       " (3, List('//svc/a', '//svc/b')),"
                       " (4, List(Seq((0, 7), (1, -1)))),"
                       " (5, List(Seq((0, '239.1.1.1'), (2, 5000), (3, 5010), (4, 0),"
                       " (5, 65535)))))")
                       .d_indefinite)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.d_name);
        EXPECT_EQ(row.d_octets, row.d_encoded);
        // The comparison above shows that the octets are the expected ones; this shows that an
        // independent parser accepts them as well.
        berPayloadTestUtil::expectAsn1Parses(row.d_octets);
    }
    // pyasn1 writes TRUE as FF, the encoder as 01.
    EXPECT_NE(std::string::npos,
              encodeBerHex(fullSubscriptionRequest()).find("A0 80 0C 03 64 64 31 00 00 81 01 01"));
}

// ---- decoding ----

void expectResultCode(const protocol::ResultCode& code, int result, const char* text)
{
    // Compared as a plain number, so that a row can state the value it put into the bytes.
    EXPECT_EQ(result, code.result().toBaseValue());
    // A null `text` demands that the member is absent, which is not the same as an empty string.
    if (text) {
        // The assertion leaves this helper before value() is called on a null member; the caller
        // carries on.
        ASSERT_FALSE(code.resultText().isNull());
        EXPECT_EQ(text, code.resultText().value());
    }
    else {
        EXPECT_TRUE(code.resultText().isNull());
    }
}

// A decoding row: the value in pyasn1ber notation (read in both forms),
// and either the check of what `decode` made of it or the diagnostic of
// its failure.
struct DecodingRow {
    const char* d_name;
    std::string d_value;
    // Decodes the bytes into a value of the row's type, checks it when the
    // decoding succeeded, and returns decodeBer's result.
    std::function<int(const foundation::Blob&)> d_decode;
    // Matched as a part of the logged line, which also holds other words.
    std::string d_failure;  // empty when the decoding succeeds
};

// Wraps decoding for one message type into a function the table can hold. Rows that are expected
// to fail pass a null check, which is tested before the call, as calling an empty std::function
// throws.
template <class T>
std::function<int(const foundation::Blob&)> decoding(std::function<void(const T&)> check)
{
    return [check](const foundation::Blob& payload) {
        // A new value for each call keeps the second form of a row from passing on what the first
        // one left behind.
        T value;
        const int rc = SessionUtil::decodeBer(&value, 2, payload);
        if (rc == 0 && check) {
            check(value);
        }
        return rc;
    };
}

// An UpdateStreams: a re-route, a re-resolution with a routed stream and a
// resolution note, and three reachable entries (a router, a multicast
// range, an unknown selection).
std::string updateStreams()
{
    // The text is built from the inside out, and the number that opens each pair is the tag of the
    // member. Members that are not named are absent from the bytes: the data set goes from 0
    // straight to 3, and the check expects its event filter to be null.
    const std::string routeSuccess = "Seq((0, Seq((0, 'router-1'))))";
    const std::string reroute = "Seq((0, List(10, 11)), (1, " + routeSuccess + "))";
    const std::string dataSet =
        "Seq((0, '//svc/a'), (3, List(Seq((0, 'svc'), (1, List(100, 200))))))";
    const std::string note = "Choice(0, Seq((0, List('F1', 'F2')), (1, Seq((0, 5), (1, 'no')))))";
    // The routed stream holds just its data set, so its route result has to decode as null.
    const std::string routing =
        "Seq((0, List(Seq((0, " + dataSet + ")))), (1, List(" + note + ")))";
    const std::string resolution = "Seq((0, List(12)), (1, " + routing + "))";
    // The first entry alone carries a priority, 2.5. The range leaves out tag 1, the mask, so the
    // numbers 1 to 4 land in the four port members. Tag 7 matches no known selection and has to
    // decode as an undefined choice without failing the message.
    const std::string connectivity =
        "Seq((0, List(Seq((0, Untagged(1, 'router-2')), (1, 2.5)),"
        " Seq((0, Untagged(0, Seq((0, '239.1.1.1'), (2, 1), (3, 2), (4, 3), (5, 4))))),"
        " Seq((0, Untagged(7, 'unknown'))))))";
    return "Seq((0, List(" + reroute + ")), (1, List(" + resolution + ")), (2, " +
           connectivity + "))";
}

// Sets each member that the first recap result checks, down to the error inside the exception,
// where the subcategory is left out and expected to be null.
const char k_RESULT_CODE_FULL[] =
    "Seq((0, 3), (1, 'text'), (2, 'src'), (3, 42), (4, 'cat'),"
    " (5, List(Seq((0, 'fld'), (1, Seq((0, 's'), (1, 2), (2, 'c'), (3, 'm')))))),"
    " (6, 'sub'), (7, True))";

std::vector<DecodingRow> decodingRows()
{
    using RecapCheck = std::function<void(const protocol::RecapResponse&)>;
    using LostCheck = std::function<void(const protocol::SubscriptionLost&)>;
    using StreamsCheck = std::function<void(const protocol::UpdateStreams&)>;

    // Shared by two rows that write the same members in opposite order, so passing both shows that
    // members are matched by tag and not by position. The second row also holds the unknown tag 9,
    // which must be skipped.
    const LostCheck lost = [](const protocol::SubscriptionLost& value) {
        EXPECT_EQ(std::vector<std::int64_t>({1, -2}), handlesOf(value.subscriptionStreamId()));
        ASSERT_EQ(1u, value.result().size());
        expectResultCode(value.result()[0], 5, nullptr);
        EXPECT_EQ(std::vector<std::int64_t>({3}), handlesOf(value.subscriptionHandles()));
        ASSERT_EQ(1u, value.newUTS().size());
        EXPECT_EQ("//svc/x", value.newUTS()[0]);
    };

    // A resolution note inside a re-resolution, its wrapper given.
    const auto noteIn = [](const std::string& note) {
        // Everything around the note is valid: one re-resolution for stream 4 and an empty
        // connectivity. A failure therefore comes from the note that was passed in.
        return "Seq((1, List(Seq((0, List(4)), (1, Seq((1, List(" + note + ")))))))," +
               " (2, Seq()))";
    };

    // The result rows mark the limits of the range: 14 is accepted, while 15 and -1 are read as
    // numbers and then refused in the conversion. The value 1 << 32 needs five content octets, 01
    // 00 00 00 00, more than a 32-bit member can take, so it is refused earlier, while it is being
    // read.
    return {
        {"recap results, with and without a result code",
         std::string("Seq((0, List(Seq((0, 1), (1, ") + k_RESULT_CODE_FULL +
             ")), Seq((0, -2)))))",
         decoding<protocol::RecapResponse>(RecapCheck([](const protocol::RecapResponse& value) {
             ASSERT_EQ(2u, value.recapResults().size());
             const protocol::RecapResult& first = value.recapResults()[0];
             EXPECT_EQ(1, first.subscriptionHandle());
             const protocol::ResultCode& code = first.resultCode();
             expectResultCode(code, 3, "text");
             EXPECT_EQ("src", code.sourceId().value());
             EXPECT_EQ(42, code.resultCode().value());
             EXPECT_EQ("cat", code.category().value());
             EXPECT_EQ("sub", code.subcategory().value());
             EXPECT_TRUE(code.reroutable().value());
             ASSERT_EQ(1u, code.exceptions().size());
             EXPECT_EQ("fld", code.exceptions()[0].field().value());
             const protocol::ErrorInfo& error = code.exceptions()[0].errorInfo();
             EXPECT_EQ("s", error.source());
             EXPECT_EQ(2, error.code());
             EXPECT_EQ("c", error.category());
             EXPECT_EQ("m", error.errorMessage());
             EXPECT_TRUE(error.subcategory().isNull());

             const protocol::RecapResult& second = value.recapResults()[1];
             EXPECT_EQ(-2, second.subscriptionHandle());
             // The second entry was written without a result code, which has to leave the member
             // at its default.
             EXPECT_EQ(protocol::ResultCode(), second.resultCode());
         })),
         ""},
        {"result 14", "Seq((0, List(Seq((0, 1), (1, Seq((0, 14)))))))",
         decoding<protocol::RecapResponse>(RecapCheck([](const protocol::RecapResponse& value) {
             ASSERT_EQ(1u, value.recapResults().size());
             expectResultCode(value.recapResults()[0].resultCode(), 14, nullptr);
         })),
         ""},
        {"result 15", "Seq((0, List(Seq((0, 1), (1, Seq((0, 15)))))))",
         decoding<protocol::RecapResponse>(nullptr),
         "Error converting from base type for customized"},
        {"result -1", "Seq((1, List(Seq((0, -1)))))", decoding<protocol::SubscriptionLost>(nullptr),
         "Error converting from base type for customized"},
        {"result code of five octets", "Seq((1, List(Seq((0, 1), (3, 1 << 32)))))",
         decoding<protocol::SubscriptionLost>(nullptr), "Error reading value for simple type"},
        {"lost, members in tag order",
         "Seq((0, List(1, -2)), (1, List(Seq((0, 5)))), (2, List(3)), (3, List('//svc/x')))",
         decoding<protocol::SubscriptionLost>(lost), ""},
        {"lost, members in reverse order, an unknown one among them",
         "Seq((3, List('//svc/x')), (2, List(3)), (9, 'later'), (1, List(Seq((0, 5)))),"
         " (0, List(1, -2)))",
         decoding<protocol::SubscriptionLost>(lost), ""},
        {"stream updates", updateStreams(),
         decoding<protocol::UpdateStreams>(StreamsCheck([](const protocol::UpdateStreams& value) {
             ASSERT_EQ(1u, value.rerouteList().size());
             const protocol::UpdateRoute& route = value.rerouteList()[0];
             EXPECT_EQ(std::vector<std::int64_t>({10, 11}), handlesOf(route.streamIdList()));
             ASSERT_FALSE(route.newRoute().isNull());
             ASSERT_FALSE(route.newRoute().value().route().isNull());
             EXPECT_EQ("router-1", route.newRoute().value().route().value().routerId());

             ASSERT_EQ(1u, value.reresolveList().size());
             const protocol::UpdateResolution& resolution = value.reresolveList()[0];
             EXPECT_EQ(std::vector<std::int64_t>({12}),
                       handlesOf(resolution.streamHandleList()));
             ASSERT_FALSE(resolution.newResolution().isNull());
             const protocol::TopicRouting& routing = resolution.newResolution().value();
             ASSERT_EQ(1u, routing.routedStreamList().size());
             const protocol::RoutedStream& stream = routing.routedStreamList()[0];
             EXPECT_EQ("//svc/a", stream.dataSet().uts().toBaseValue());
             EXPECT_TRUE(stream.dataSet().eventFilter().isNull());
             ASSERT_EQ(1u, stream.dataSet().permissionsList().size());
             EXPECT_EQ("svc", stream.dataSet().permissionsList()[0].service());
             // The two entitlements are the 100 and 200 given in the text.
             EXPECT_EQ(2u, stream.dataSet().permissionsList()[0].entitlementsList().size());
             EXPECT_TRUE(stream.routeResult().isNull());
             ASSERT_EQ(1u, routing.resolutionNoteList().size());
             const protocol::ResolutionNote& note = routing.resolutionNoteList()[0];
             ASSERT_TRUE(note.isFieldExceptionValue());
             EXPECT_EQ(2u, note.fieldException().fieldList().size());
             EXPECT_EQ(5, note.fieldException().error().code());
             EXPECT_EQ("no", note.fieldException().error().message().value());
             EXPECT_TRUE(note.fieldException().error().sourceId().isNull());

             const auto& reachable = value.connectivity().reachableList();
             ASSERT_EQ(3u, reachable.size());
             ASSERT_TRUE(reachable[0].choice().isRouterIdValue());
             EXPECT_EQ("router-2", reachable[0].choice().routerId());
             ASSERT_FALSE(reachable[0].priority().isNull());
             EXPECT_EQ(2.5, reachable[0].priority().value());
             ASSERT_TRUE(reachable[1].choice().isMulticastEndpointRangeValue());
             const protocol::MulticastEndpointRange& range =
                 reachable[1].choice().multicastEndpointRange();
             EXPECT_EQ("239.1.1.1", range.ipAddress());
             EXPECT_TRUE(range.mask().isNull());
             EXPECT_EQ(4, range.pgmPortEnd());
             EXPECT_TRUE(reachable[1].priority().isNull());
             // An unknown selection still counts as an entry, which is why the list above has a
             // size of 3.
             EXPECT_TRUE(reachable[2].choice().isUndefinedValue());
         })),
         ""},
        {"resolution note with wrapper [1]",
         noteIn("Seq((1, Seq((0, Seq((0, List('F1')))))))"),
         decoding<protocol::UpdateStreams>(nullptr),
         "Expected 0 as a tag number for tagged choice"},
        {"resolution note with a primitive wrapper", noteIn("Seq((0, 'F1'))"),
         decoding<protocol::UpdateStreams>(nullptr),
         "Expected CONSTRUCTED tag type for tagged choice"},
    };
}

// Decodes each row twice, from both forms, and expects the same outcome. Success means a result of
// 0 with no failure logged; a refusal means a result of 4 with exactly one logged line that
// contains the row's text.
TEST(SubscriptionControlDecodingTest, DefiniteAndIndefiniteFormsAndTheRefusals)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        for (const DecodingRow& row : decodingRows()) {
            SCOPED_TRACE(row.d_name);
            const auto forms = berPayloadTestUtil::pyasn1Forms(row.d_value);
            for (const std::string& bytes : {forms.d_definite, forms.d_indefinite}) {
                SCOPED_TRACE(spacedHex(bytes));
                // Cleared before each decode, so that the lines found afterwards belong to this
                // form of this row and the count of one holds.
                capture.observer().clear();
                berPayloadTestUtil::PayloadBlob payload(bytes);
                const int rc = row.d_decode(payload.blob());
                const std::vector<std::string> found = capture.observer().find(
                    "qvlink.decode", foundation::Severity::e_INFO, "BER decoding failed, ");
                if (row.d_failure.empty()) {
                    EXPECT_EQ(0, rc);
                    EXPECT_TRUE(found.empty());
                    // Rows that succeed are done here, as their values were already checked inside
                    // d_decode.
                    continue;
                }
                EXPECT_EQ(4, rc);
                ASSERT_EQ(1u, found.size());
                EXPECT_NE(std::string::npos, found[0].find(row.d_failure)) << found[0];
            }
        }
    });
}

}  // namespace
}  // namespace qvlink::subscriptionControlTest
