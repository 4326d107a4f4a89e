// The BER payload drivers of `SessionUtil` beside the payload drivers of
// `api::MessageUtil`: results, what reaches the value and the blob, and the
// records each family logs (category, severity, text, "ResultCode"), at a
// threshold that passes everything and at the library's default (WARN).
// The date-time row shows the one option in which the families differ,
// judged by Python's datetime.fromisoformat.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/codec/memberinfo.h"
#include "foundation/codec/typecontract.h"
#include "foundation/logging/severity.h"
#include "foundation/time/datetime.h"
#include "groups/api/messages/protocol.h"
#include "groups/api/messages/token.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "tests/foundation/codec/codec_testtypes.h"
#include "tests/src/requests/berpayload_testutil.h"

namespace qvlink::sessionUtilBerTest {
namespace {

using berPayloadTestUtil::PayloadBlob;
using berPayloadTestUtil::spacedHex;
using foundation::Severity;
using testing_support::bytesFromHex;

// A record holding one date-time, as a generated type would: {0: at}.
class Stamp : public foundation::SequenceContract<Stamp> {
  public:
    static constexpr char TYPE_NAME[] = "Stamp";
    static constexpr int NUM_MEMBERS = 1;
    static constexpr foundation::MemberInfo MEMBER_INFO[NUM_MEMBERS] = {{0, "at", 2, "", 0}};

    template <class Self, class F>
    static int forEachMember(Self& self, F&& f)
    {
        return f(self.d_at, MEMBER_INFO[0]);
    }

    void reset() { d_at = foundation::Datetime(); }

    std::ostream& print(std::ostream& stream, int, int) const
    {
        return stream << "[ at = " << d_at << " ]";
    }

    foundation::Datetime d_at;
};

api::protocol::Close makeClose(std::initializer_list<long long> handles)
{
    api::protocol::Close close;
    for (const long long handle : handles) {
        close.streamHandleList().push_back(handle);
    }
    return close;
}

// One call of a driver and what it must come to.
struct DriverRow {
    const char* d_name;
    std::function<int()> d_call;
    int d_result;
    // The record the call logs at a threshold that passes everything, as
    // "<category>|<severity>|<text start>"; empty when it logs nothing.
    std::string d_record;
    // Whether that record is written at the default threshold (WARN).
    bool d_writtenAtWarn;
    // A text the record holds further on (the codec's diagnostics).
    std::string d_holds = "";
};

std::vector<DriverRow> driverRows()
{
    using api::MessageUtil;
    std::vector<DriverRow> rows;

    rows.push_back({"decodeBer, XML encoding",
                    [] {
                        PayloadBlob payload(bytesFromHex("30 80 A0 80 02 01 05 00 00 00 00"));
                        api::protocol::Close close = makeClose({9});
                        const int rc = SessionUtil::decodeBer(&close, 1, payload.blob());
                        // Neither reset nor decoded.
                        EXPECT_EQ(std::vector<long long>({9}),
                                  std::vector<long long>(close.streamHandleList().begin(),
                                                         close.streamHandleList().end()));
                        return rc;
                    },
                    0, "", false});
    rows.push_back({"decodeBer, empty payload",
                    [] {
                        PayloadBlob payload;
                        api::protocol::Close close;
                        return SessionUtil::decodeBer(&close, 2, payload.blob());
                    },
                    4, "qvlink.decode|128|BER decoding failed, loggedMessages: ", false});
    rows.push_back({"decodeBer, primitive top element",
                    [] {
                        api::protocol::Close close;
                        return berPayloadTestUtil::decodeBerHex(&close, "10 00");
                    },
                    4, "qvlink.decode|128|BER decoding failed, loggedMessages: ", false});
    rows.push_back({"decodeBer, bytes after the value",
                    [] {
                        api::protocol::Close close;
                        const int rc = berPayloadTestUtil::decodeBerHex(
                            &close, "30 80 A0 80 02 01 05 00 00 00 00 FF FF 01");
                        EXPECT_EQ(1u, close.streamHandleList().size());
                        return rc;
                    },
                    0, "", false});
    rows.push_back({"encodeBer appends",
                    [] {
                        PayloadBlob payload("AB");
                        const int rc = SessionUtil::encodeBer(&payload.blob(), makeClose({}));
                        EXPECT_EQ("41 42 30 80 A0 80 00 00 00 00", spacedHex(payload.bytes()));
                        return rc;
                    },
                    0, "", false});
    rows.push_back({"encodeBer of a member with no BER form",
                    [] {
                        PayloadBlob payload;
                        return SessionUtil::encodeBer(&payload.blob(), codec_test::Priced());
                    },
                    4,
                    "qvlink.encode|128|BER encoding failed, loggedMessages: "
                    "ERROR: depth=2 tag=(CTX-1) name=price\n",
                    false});
    rows.push_back({"decodePayload, BER failure",
                    [] {
                        api::token::Response response;
                        return berPayloadTestUtil::decodePayload(&response, MessageUtil::e_BER,
                                                                 bytesFromHex("A0 80 00 00"));
                    },
                    -1,
                    "MessageUtil::decodePayload|64|Failed to decode into Response, retCode: ",
                    true, ", loggedMessages: ERROR: Expected UNIVERSAL tag class"});
    rows.push_back({"encodePayload, XML failure",
                    [] {
                        int rc = 0;
                        berPayloadTestUtil::encodePayload(MessageUtil::e_XML,
                                                          api::token::Request(), &rc);
                        return rc;
                    },
                    -1, "MessageUtil::encodePayload|64|Failed to encode Request: [", true,
                    ", retcode: -1, loggedMessages: Undefined selection is not allowed "});
    return rows;
}

// Runs every row under a logger manager passing up to `passLevel` and
// checks results and records.
void runDriverRows(int passLevel)
{
    testing_support::runInChild([passLevel] {
        testing_support::LogCapture capture(passLevel);
        for (const DriverRow& row : driverRows()) {
            SCOPED_TRACE(row.d_name);
            capture.observer().clear();
            EXPECT_EQ(row.d_result, row.d_call());
            const std::vector<std::string> lines = capture.observer().lines();
            const bool written = !row.d_record.empty() &&
                                 (passLevel >= Severity::e_TRACE || row.d_writtenAtWarn);
            if (!written) {
                EXPECT_TRUE(lines.empty()) << lines.front();
                continue;
            }
            ASSERT_EQ(1u, lines.size());
            EXPECT_EQ(0u, lines[0].rfind(row.d_record, 0)) << lines[0];
            EXPECT_NE(std::string::npos, lines[0].find(row.d_holds)) << lines[0];
            const bool berDriver = row.d_record.rfind("qvlink.", 0) == 0;
            if (berDriver) {
                // The codec's result as the attribute, after the text.
                EXPECT_NE(std::string::npos, lines[0].find(" { ResultCode=")) << lines[0];
            }
        }
    });
}

TEST(SessionUtilBerDriversTest, ResultsAndRecordsWhenEverythingPasses)
{
    runDriverRows(Severity::e_TRACE);
}

TEST(SessionUtilBerDriversTest, OnlyTheMessageUtilFailuresPassTheDefaultThreshold)
{
    runDriverRows(Severity::e_WARN);
}

// The diagnostics of the decoder reach the record; the value keeps what was
// decoded before the failure, and the next call starts afresh.
TEST(SessionUtilBerDriversTest, FailureRecordCarriesTheDecoderTexts)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        api::protocol::Close close;
        // A handle, then an OCTET STRING inside the array of INTEGER.
        EXPECT_EQ(4, berPayloadTestUtil::decodeBerHex(&close,
                                                      "30 80 A0 80 02 01 07 04 01 01 00 00 00 00"));
        EXPECT_EQ(1u, close.streamHandleList().size());
        const std::vector<std::string> found =
            capture.observer().find("qvlink.decode", Severity::e_INFO, "BER decoding failed, ");
        ASSERT_EQ(1u, found.size());
        EXPECT_NE(std::string::npos, found[0].find("Unexpected tag number")) << found[0];

        EXPECT_EQ(0, berPayloadTestUtil::decodeBerHex(&close, "30 80 A0 80 00 00 00 00"));
        EXPECT_TRUE(close.streamHandleList().empty());
    });
}

// Six fraction digits through `SessionUtil::encodeBer`, the encoder's three
// through `MessageUtil`'s BER; Python reads both texts as the same instant
// up to the digits dropped.
TEST(SessionUtilBerDriversTest, DatetimeFractionDigitsDifferBetweenTheFamilies)
{
    Stamp stamp;
    stamp.d_at = foundation::Datetime(2026, 12, 15, 10, 41, 25, 123, 456);

    PayloadBlob payload;
    ASSERT_EQ(0, SessionUtil::encodeBer(&payload.blob(), stamp));
    int rc = -2;
    const std::string three =
        berPayloadTestUtil::encodePayload(api::MessageUtil::e_BER, stamp, &rc);
    ASSERT_EQ(0, rc);

    // 30 80, then [0] with its length and the text, and 00 00.
    const auto textOf = [](const std::string& bytes) {
        EXPECT_GT(bytes.size(), 6u);
        EXPECT_EQ(static_cast<std::size_t>(static_cast<unsigned char>(bytes[3])),
                  bytes.size() - 6);
        return bytes.substr(4, bytes.size() - 6);
    };
    const std::string sixText = textOf(payload.bytes());
    const std::string threeText = textOf(three);
    EXPECT_EQ("2026-12-15T10:41:25.123456", sixText);
    EXPECT_EQ("2026-12-15T10:41:25.123", threeText);

    const std::string judged = testing_support::runPython(
        "from datetime import datetime\n"
        "for text in ['" + sixText + "', '" + threeText + "']:\n"
        "    print(datetime.fromisoformat(text).isoformat(timespec='microseconds'))\n");
    EXPECT_EQ("2026-12-15T10:41:25.123456\n2026-12-15T10:41:25.123000\n", judged);

    Stamp back;
    EXPECT_EQ(0, SessionUtil::decodeBer(&back, 2, payload.blob()));
    EXPECT_EQ(stamp.d_at, back.d_at);

    berPayloadTestUtil::expectAsn1Parses(spacedHex(payload.bytes()));
}

}  // namespace
}  // namespace qvlink::sessionUtilBerTest
