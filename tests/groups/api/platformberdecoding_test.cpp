// Platform messages read from BER: the order of the checks, the texts of
// the failures and the rules that the platform protocol's types add to the
// generic decoder (failed array elements, unknown members counted).

#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/ber/berdecoder.h"
#include "foundation/codec/ber/berdecoderoptions.h"
#include "groups/api/messages/protocol.h"
#include "testing/hexbytes.h"
#include "tests/groups/api/payloadtestutil.h"

namespace qvlink::platformberdecodingTest {
namespace {

namespace protocol = qvlink::api::protocol;
using ::testing::HasSubstr;
using api_test::errorLines;
using testing_support::bytesFromHex;

// What one decoding left behind: 0 or another number for the result, the full log, and the number
// of unknown elements met.
struct Outcome {
    int rc;
    std::string log;
    // Includes an unknown element that ended the decoding because skipping was turned off.
    int skipped;
};

// Decodes `hex` into `*value` with `options` (the defaults of payload
// decoding when null).
template <class T>
Outcome decodeHex(T* value, const std::string& hex,
                  const foundation::BerDecoderOptions* options = nullptr)
{
    // The stream buffer is given a pointer and a length, so this string must live until the
    // decoding is over.
    const std::string bytes = bytesFromHex(hex);
    foundation::FixedMemInStreamBuf in(bytes.data(), bytes.size());
    foundation::BerDecoder decoder(options);
    const int rc = decoder.decode(&in, value);
    return {rc, std::string(decoder.loggedMessages()), decoder.skippedElementCount()};
}

TEST(PlatformBerTopTest, TagChecksInOrder)
{
    // Each header breaks a later check than the one before, and only the first broken check is
    // reported. A0 and A1 have the context class; 31 is universal but has number 17 where a
    // sequence has 16; 10 has the right class and number but lacks the constructed bit, 20 in hex.
    const struct {
        const char* hex;
        const char* error;
    } cases[] = {
        {"A0 00", "Expected UNIVERSAL tag class"},  // context class before the number
        {"A1 00", "Expected UNIVERSAL tag class"},
        {"31 00", "Unexpected tag number"},
        {"10 00", "Expected CONSTRUCTED tag type for sequence"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.hex);
        protocol::Close close;
        const Outcome outcome = decodeHex(&close, test.hex);
        EXPECT_NE(0, outcome.rc);
        EXPECT_EQ(std::vector<std::string>({test.error}), errorLines(outcome.log));
    }

    // An empty sequence is the reset message; octets after it are not read.
    protocol::Close close;
    // Puts something into the message first, so that equality with a fresh Close shows that
    // decoding emptied it. The same is done again below, as the first decoding has already removed
    // it.
    close.streamHandleList().push_back(5);
    EXPECT_EQ(0, decodeHex(&close, "30 00").rc);
    EXPECT_EQ(protocol::Close(), close);
    close.streamHandleList().push_back(5);
    EXPECT_EQ(0, decodeHex(&close, "30 00 FF FF 01").rc);
    EXPECT_EQ(protocol::Close(), close);
}

TEST(PlatformBerSequenceTest, MembersInAnyOrderAndNestedSequencesDecodedOver)
{
    // range { start 5 }, range { end 7 }, priority 2; then reversed.
    protocol::SubServiceCodeRangePriority value;
    // The second range element does not reset the first: it sets only end, so start stays 5. The
    // lengths add up to 5 + 5 + 3 = 13, which is 0D.
    ASSERT_EQ(0, decodeHex(&value, "30 0D A0 03 80 01 05 A0 03 81 01 07 81 01 02").rc);
    EXPECT_EQ(5u, value.range().start());
    EXPECT_EQ(7u, value.range().end());
    EXPECT_EQ(2u, value.priority());
    protocol::SubServiceCodeRangePriority reversed;
    // The same values with priority first, and with end before start inside a single range
    // element.
    ASSERT_EQ(0, decodeHex(&reversed, "30 0B 81 01 02 A0 06 81 01 07 80 01 05").rc);
    EXPECT_EQ(value, reversed);
}

TEST(PlatformBerSequenceTest, ForeignClassesInsideASequenceFail)
{
    foundation::BerDecoderOptions noSkip;
    noSkip.setSkipUnknownElements(false);
    // The tags 02, 41 and C1 have the universal, application and private classes. Skipping is
    // meant for unknown context tags only, so these fail with the same text whether it is on or
    // off.
    for (const char* hex : {"30 03 02 01 05", "30 03 41 01 05", "30 03 C1 01 05"}) {
        // The casts give both entries of the list one type, which a bare nullptr beside a pointer
        // would not allow.
        for (const foundation::BerDecoderOptions* options :
             {static_cast<const foundation::BerDecoderOptions*>(nullptr),
              static_cast<const foundation::BerDecoderOptions*>(&noSkip)}) {
            SCOPED_TRACE(hex);
            protocol::SubServiceCodeRange value;
            const Outcome outcome = decodeHex(&value, hex, options);
            EXPECT_NE(0, outcome.rc);
            EXPECT_EQ(std::vector<std::string>({"Expected CONTEXT tag class inside sequence"}),
                      errorLines(outcome.log));
        }
    }
}

TEST(PlatformBerSequenceTest, UnknownMembersAreSkippedAndCountedAtEveryLevel)
{
    // Unknown id 9 at the top, unknown id 5 inside range.
    const char* hex = "30 0B 89 01 00 A0 06 85 01 00 80 01 05";
    protocol::SubServiceCodeRangePriority value;
    const Outcome outcome = decodeHex(&value, hex);
    ASSERT_EQ(0, outcome.rc) << outcome.log;
    // One for tag 89 at the top and one for tag 85 inside the range. The start that follows the
    // inner one is still read, so skipping leaves the stream at the next member.
    EXPECT_EQ(2, outcome.skipped);
    EXPECT_EQ(5u, value.range().start());

    foundation::BerDecoderOptions noSkip;
    noSkip.setSkipUnknownElements(false);
    const Outcome refused = decodeHex(&value, hex, &noSkip);
    EXPECT_NE(0, refused.rc);
    EXPECT_EQ(std::vector<std::string>({"Unknown element (skipping is disabled)"}),
              errorLines(refused.log));
    // The failed skip still counts.
    EXPECT_EQ(1, refused.skipped);

    // A sequence without members skips every member.
    protocol::DisableSubscriptionData empty;
    // Tag A1 is constructed but holds a lone 00 octet, which is no complete element. It is skipped
    // all the same, and each of the two members counts as one.
    const Outcome skipped = decodeHex(&empty, "30 06 80 01 01 A1 01 00");
    EXPECT_EQ(0, skipped.rc);
    EXPECT_EQ(2, skipped.skipped);
}

TEST(PlatformBerSimpleTest, ValuesAndTheirLimits)
{
    protocol::Open open;
    // The octets 00 00 00 00 01 have the value 1, which would fit; it is the length of five octets
    // that is refused for this member.
    Outcome outcome = decodeHex(&open, "30 07 80 05 00 00 00 00 01");
    EXPECT_EQ(std::vector<std::string>({"Error reading value for simple type"}),
              errorLines(outcome.log));

    protocol::SubServiceCodeRange range;
    // The largest 64-bit unsigned value needs a ninth octet: BER integers are signed, so the
    // leading 00 keeps the number positive. With 01 in its place the value no longer fits in 64
    // bits, and decoding fails.
    ASSERT_EQ(0, decodeHex(&range, "30 0B 81 09 00 FF FF FF FF FF FF FF FF").rc);
    EXPECT_EQ(18446744073709551615u, range.end());
    outcome = decodeHex(&range, "30 0B 81 09 01 FF FF FF FF FF FF FF FF");
    EXPECT_EQ(std::vector<std::string>({"Error reading value for simple type"}),
              errorLines(outcome.log));

    // "abc", then a zero-length text: kept with DefaultEmptyStrings, else
    // emptied.
    protocol::ServiceCodeEntry entry;
    // Both elements carry tag 80, so the empty one is decoded over "abc" within the same message.
    // The option decides whether it leaves the earlier text alone.
    ASSERT_EQ(0, decodeHex(&entry, "30 07 80 03 61 62 63 80 00").rc);
    EXPECT_EQ("abc", entry.serviceCodeName());
    foundation::BerDecoderOptions noDefault;
    noDefault.setDefaultEmptyStrings(false);
    ASSERT_EQ(0, decodeHex(&entry, "30 07 80 03 61 62 63 80 00", &noDefault).rc);
    EXPECT_EQ("", entry.serviceCodeName());

    // 1 is an enumerator of the state and 2 is not. An unknown number is an error, not a value
    // that is kept as it is.
    ASSERT_EQ(0, decodeHex(&entry, "30 03 82 01 01").rc);
    EXPECT_EQ(protocol::ServiceState::unavailable, entry.state());
    outcome = decodeHex(&entry, "30 03 82 01 02");
    EXPECT_EQ(std::vector<std::string>({"Error converting enumeration value"}),
              errorLines(outcome.log));
}

// Builds sequences nested to a given depth and checks both sides of the limit: 32 levels pass and
// 33 fail.
TEST(PlatformBerSimpleTest, DepthLimit)
{
    // The top sequence and nested unknown elements of indefinite length.
    const auto nested = [](int levels) {
        std::string hex = "30 80";
        // Tag A9 is unknown to Close, so the inner levels are walked by the skipping code, which
        // has to count depth as well. For two levels the result is 30 80 A9 80 00 00 00 00.
        for (int i = 1; i < levels; ++i) {
            hex += " A9 80";
        }
        // An indefinite length is closed by two zero octets, so there must be one such pair for
        // each header opened above.
        for (int i = 0; i < levels; ++i) {
            hex += " 00 00";
        }
        return hex;
    };
    protocol::Close close;
    EXPECT_EQ(0, decodeHex(&close, nested(32)).rc);
    const Outcome outcome = decodeHex(&close, nested(33));
    EXPECT_EQ(std::vector<std::string>({"Max depth exceeded"}), errorLines(outcome.log));
}

TEST(PlatformBerArrayTest, AppendsAcrossOccurrencesWithinTheLimit)
{
    // openList { Open id 1 }, openList { Open id 2 }.
    protocol::OpenRequest request;
    // Each openList element has tag A0 and holds plain sequences, tag 30, as its array elements.
    // The second occurrence appends to the first, so ids 1 and 2 are both there.
    ASSERT_EQ(0, decodeHex(&request, "30 0E A0 05 30 03 80 01 01 A0 05 30 03 80 01 02").rc);
    ASSERT_EQ(2u, request.openList().size());
    EXPECT_EQ(1, request.openList()[0].id());
    EXPECT_EQ(2, request.openList()[1].id());

    foundation::BerDecoderOptions two;
    // The limit is on the array's size: three elements arrive, the third is refused and two
    // remain. The request still held two from before, so the result also shows that decoding
    // started from an empty list.
    two.setMaxSequenceSize(2);
    const Outcome outcome =
        decodeHex(&request, "30 11 A0 0F 30 03 80 01 01 30 03 80 01 02 30 03 80 01 03", &two);
    EXPECT_EQ(std::vector<std::string>({"Array size exceeds the limit"}), errorLines(outcome.log));
    EXPECT_EQ(2u, request.openList().size());
}

TEST(PlatformBerArrayTest, FailedElementsAreReportedAsSuch)
{
    const struct {
        const char* hex;
        // The cause comes first and the array's own line second. In the last case the array's tag
        // itself is wrong, so no element is begun and there is a single error.
        std::vector<std::string> errors;
        std::size_t size;  // elements left in openList
    } cases[] = {
        // A context-tagged element: a default element is left behind.
        {"30 07 A0 05 A0 03 80 01 01",
         {"Expected UNIVERSAL tag class", "Error in decoding array element"}, 1},
        // A SET element.
        {"30 07 A0 05 31 03 80 01 01", {"Unexpected tag number", "Error in decoding array element"},
         1},
        // An element header cut short.
        {"30 03 A0 01 30", {"Error reading BER length", "Error in decoding array element"}, 1},
        // An element whose members run past its definite length.
        {"30 07 A0 05 30 02 80 01 01",
         {"Expected length is not equal to consumed length", "Error in decoding array element"},
         1},
        // One good element, then a bad member inside the second.
        {"30 0C A0 0A 30 03 80 01 01 30 03 02 01 01",
         {"Expected CONTEXT tag class inside sequence", "Error in decoding array element"}, 2},
        {"30 02 80 00", {"Expected CONSTRUCTED tag class for array"}, 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.hex);
        protocol::OpenRequest request;
        const Outcome outcome = decodeHex(&request, test.hex);
        EXPECT_NE(0, outcome.rc);
        EXPECT_EQ(test.errors, errorLines(outcome.log)) << outcome.log;
        // The element is added to the list before its header is read, so a failed one is counted
        // too. After a failure the list may therefore end in an element that is default or only
        // partly filled.
        EXPECT_EQ(test.size, request.openList().size());
        // A failed header leaves the element at its default.
        if (test.errors.size() == 2 && test.errors[0] != "Expected CONTEXT tag class inside sequence" &&
            test.errors[0] != "Expected length is not equal to consumed length") {
            // The two texts left out above arise after members have been read, when element 0
            // already has id 1. In the other cases with two errors decoding stopped in the header,
            // and the list holds at least that one element, so index 0 exists.
            EXPECT_EQ(protocol::Open(), request.openList()[0]);
        }
    }
}

TEST(PlatformBerOptionalTest, EmptyIsPresentAndASecondOccurrenceReplaces)
{
    protocol::OpenRequest request;
    // The element has no content, yet its presence alone makes the nullable member non-null, with
    // a default value.
    ASSERT_EQ(0, decodeHex(&request, "30 02 A1 00").rc);
    ASSERT_FALSE(request.connectivity().isNull());
    EXPECT_EQ(protocol::OpenRequestConnectivity(), request.connectivity().value());

    // updateSequence { sequence 5 }, then updateSequence {}.
    protocol::PathSourceAttributes attributes;
    // Unlike the range member tested earlier, which keeps what the first occurrence set, a second
    // occurrence of an optional member starts from a default value, so sequence falls back from 5
    // to 0.
    ASSERT_EQ(0, decodeHex(&attributes, "30 07 A6 03 81 01 05 A6 00").rc);
    ASSERT_FALSE(attributes.updateSequence().isNull());
    EXPECT_EQ(0u, attributes.updateSequence().value().sequence());
}

TEST(PlatformBerChoiceTest, UntaggedSelections)
{
    protocol::ResolutionResult result;
    // Tag A1 holds the choice and is empty. This is accepted and leaves no selection.
    ASSERT_EQ(0, decodeHex(&result, "30 05 80 01 07 A1 00").rc);
    EXPECT_EQ(7, result.resolveId());
    EXPECT_EQ(-1, result.choice().selectionId());

    // Tag 85 inside the choice is an unknown selection. It is skipped and counted, and the choice
    // stays without a selection.
    const Outcome skipped = decodeHex(&result, "30 04 A1 02 85 00");
    EXPECT_EQ(0, skipped.rc);
    EXPECT_EQ(1, skipped.skipped);
    EXPECT_EQ(-1, result.choice().selectionId());
    foundation::BerDecoderOptions noSkip;
    noSkip.setSkipUnknownElements(false);
    EXPECT_EQ(std::vector<std::string>({"Unknown element (skipping is disabled)"}),
              errorLines(decodeHex(&result, "30 04 A1 02 85 00", &noSkip).log));

    // resolveSuccess, then error { code 3 }: error only.
    ASSERT_EQ(0, decodeHex(&result, "30 0B A1 02 A0 00 A1 05 A1 03 80 01 03").rc);
    ASSERT_EQ(protocol::ResolutionResultChoice::SELECTION_ID_ERROR, result.choice().selectionId());
    EXPECT_EQ(3, result.choice().error().code());
}

}  // namespace
}  // namespace qvlink::platformberdecodingTest
