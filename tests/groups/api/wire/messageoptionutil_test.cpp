// Loading a user's credentials from the options of a received prolog: the
// scoped user id of option 13, the identification of option 21 and the API
// identification of option 1045, their precedence, the five results, and
// the log lines.

#include "groups/api/wire/messageoptionutil.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "groups/api/wire/messageprolog.h"
#include "testing/childprocess.h"
#include "testing/hexbytes.h"
#include "testing/logcapture.h"

namespace messageoptionutil_test {
namespace {

using qvlink::api::IdentificationOption;
using qvlink::api::MessageOptionUtil;
using qvlink::api::MessageProlog;
using qvlink::api::ScopedUserId;
using Bytes = std::vector<unsigned char>;
using OptionalUser = qvlink::api::Optional<ScopedUserId>;

// One option to put into a prolog. The value must fill whole four-byte words, because the prolog
// stores option lengths in words; makeProlog() checks this.
struct Option {
    int d_type;
    Bytes d_value;
};

Bytes hexBytes(const std::string& hex)
{
    const std::string bytes = testing_support::bytesFromHex(hex);
    return Bytes(bytes.begin(), bytes.end());
}

// Writes the most significant byte first whatever the host's byte order: 300 becomes 00 00 01 2C.
void appendWord(Bytes* bytes, std::uint32_t word)
{
    bytes->push_back(static_cast<unsigned char>(word >> 24));
    bytes->push_back(static_cast<unsigned char>(word >> 16));
    bytes->push_back(static_cast<unsigned char>(word >> 8));
    bytes->push_back(static_cast<unsigned char>(word));
}

// Option 1045: words 1 to 7 as given, the words that are not read filled
// with a pattern, `numWords` words in all.
Bytes apiIdent(std::uint32_t productType, std::uint32_t sidOrAsid, std::uint32_t metering,
               std::uint32_t serialOrAsidSN, std::uint32_t customer, std::uint32_t firm,
               std::uint32_t uuid, int numWords = 13)
{
    Bytes bytes;
    // Word 0 and the words from 8 on hold conspicuous patterns, so a value read from the wrong
    // position would show up in the expectations. The default of 13 words makes 52 bytes, the
    // smallest size accepted in these tests; 12 words are refused and 14 are accepted.
    const std::uint32_t words[] = {0xDEADBEEF, productType, sidOrAsid, metering,
                                   serialOrAsidSN, customer, firm, uuid};
    for (int i = 0; i < numWords; ++i) {
        appendWord(&bytes, i < 8 ? words[i] : 0xA5A5A5A5u);
    }
    return bytes;
}

// Option 13, text form, as a sender writes it.
Bytes userText(const std::string& text)
{
    // The value starts with the text's length without padding, then a zero word, then the
    // characters.
    Bytes bytes;
    appendWord(&bytes, static_cast<std::uint32_t>(text.size()));
    appendWord(&bytes, 0);
    bytes.insert(bytes.end(), text.begin(), text.end());
    // The loop body runs before the size is tested, so the text gets at least one zero byte. 11
    // characters make 8 + 11 = 19 bytes and need one zero; 8 characters would make 16, already a
    // multiple of four, and would still get four.
    do {
        bytes.push_back(0);
    } while (bytes.size() % 4 != 0);
    return bytes;
}

// Option 21: firmNumber 7 and a desktop identity with uuid 5 and sid 9, in
// definite lengths, and padding to a whole word.
const char k_IDENTIFICATION[] = "30 0F 82 01 07 A6 0A A0 08 A0 06 80 01 05 81 01 09 00 00 00";
// The same record in indefinite lengths, with customerNumber 300 after it.
const char k_IDENTIFICATION_INDEFINITE[] =
    "30 80 82 01 07 A6 80 A0 80 A0 80 80 01 05 81 01 09 00 00 00 00 00 00 83 02 01 2C 00 00 "
    "00 00 00";
// A SET where a SEQUENCE belongs.
const char k_BAD_IDENTIFICATION[] = "31 80 00 00";

// Adds the options in the order given. The tests on repeated options and on iterator ranges depend
// on that order.
MessageProlog makeProlog(const std::vector<Option>& options)
{
    MessageProlog prolog(1206, 77);
    for (const Option& option : options) {
        // The word count below is an integer division and would silently drop trailing bytes. The
        // check is an EXPECT because the ASSERT macros need a function returning void.
        EXPECT_EQ(0u, option.d_value.size() % 4);
        EXPECT_TRUE(prolog.addOption(static_cast<std::uint16_t>(option.d_type),
                                     option.d_value.data(),
                                     static_cast<std::uint16_t>(option.d_value.size() / 4)));
    }
    return prolog;
}

// An identification as a caller passes it, with marks that show whether
// the call reset it.
IdentificationOption markedIdentification()
{
    // Two marks are set, a nullable text and a plain number. Decoding option 21 clears both, while
    // filling from option 1045 leaves both in place.
    IdentificationOption identification;
    identification.taskName().makeValue(qvlink::api::String("caller"));
    identification.reserved1() = 99;
    return identification;
}

// What one call returned and wrote, copied out so that the checks can run after the prolog is
// gone.
struct Outcome {
    int d_rc;
    bool d_apiIdentUsed;
    IdentificationOption d_identification;
    OptionalUser d_user;
};

// Runs the call on outputs that already hold values, so that a test can tell an output that was
// written from one that was merely left alone.
Outcome load(const std::vector<Option>& options)
{
    const MessageProlog prolog = makeProlog(options);
    // -99 is none of the results, which run from 0 down to -4, and the flag starts as true, so an
    // expected false proves that the call wrote it.
    Outcome outcome{-99, true, markedIdentification(), OptionalUser()};
    outcome.d_user.makeDefaultValue();  // made absent by the call
    outcome.d_rc = MessageOptionUtil::loadUserCredentials(
        &outcome.d_identification, &outcome.d_user, prolog, &outcome.d_apiIdentUsed);
    return outcome;
}

// The results in the table: 0 when an identity was loaded, -1 for an option 21 that does not
// decode, -2 for an option 1045 that is too short, -3 for an unknown product type, and -4 when
// neither option is there. Option 21 takes precedence in either order and even when it is bad:
// there is no falling back to option 1045. Among options of the same type the last one counts.
TEST(MessageOptionUtil, ResultsAndPrecedenceOfTheIdentificationOptions)
{
    const Bytes identification = hexBytes(k_IDENTIFICATION);
    const Bytes bad = hexBytes(k_BAD_IDENTIFICATION);
    // Reused where the api ident is valid, so a case that expects another result shows the effect
    // of the other option.
    const Bytes desktop = apiIdent(0, 9, 3, 11, 300, 7, 5);
    // In d_selection, -1 stands for no identity chosen, 0 for the desktop and 1 for the server
    // identity. Product types 0 and 14 lead to the desktop, 1 and 13 to the server. A
    // d_productType of -1 is the untouched default, except for the word 0xFFFFFFFF, which becomes
    // -1 when stored as a signed number; there the firm number 7 shows that the fields were
    // filled.
    const struct {
        const char* d_name;
        std::vector<Option> d_options;
        int d_rc;
        bool d_apiIdentUsed;
        int d_firmNumber;
        int d_productType;
        int d_selection;
        bool d_reset;  // the identification was reset by a decoding
    } k_CASES[] = {
        {"no options", {}, -4, false, 0, -1, -1, false},
        {"other options only", {{2, {0, 0, 0, 5}}, {24, {0, 0, 0, 0}}}, -4, false, 0, -1, -1,
         false},
        {"identification", {{21, identification}}, 0, false, 7, -1, 0, true},
        {"identification in indefinite lengths", {{21, hexBytes(k_IDENTIFICATION_INDEFINITE)}},
         0, false, 7, -1, 0, true},
        {"undecodable identification", {{21, bad}}, -1, false, 0, -1, -1, true},
        {"identification wins over api ident",
         {{1045, apiIdent(1, 1, 1, 1, 1, 1, 1)}, {21, identification}}, 0, false, 7, -1, 0, true},
        {"undecodable identification and api ident", {{21, bad}, {1045, desktop}}, -1, false, 0,
         -1, -1, true},
        {"the last identification counts", {{21, bad}, {21, identification}}, 0, false, 7, -1, 0,
         true},
        {"the last identification counts, bad", {{21, identification}, {21, bad}}, -1, false, 0,
         -1, -1, true},
        {"api ident of 12 words", {{1045, apiIdent(0, 9, 3, 11, 300, 7, 5, 12)}}, -2, true, 0, -1,
         -1, false},
        {"api ident of no words", {{1045, {}}}, -2, true, 0, -1, -1, false},
        {"api ident of a desktop", {{1045, desktop}}, 0, true, 7, 0, 0, false},
        {"api ident of 14 words", {{1045, apiIdent(0, 9, 3, 11, 300, 7, 5, 14)}}, 0, true, 7, 0, 0,
         false},
        {"api ident, product type 14", {{1045, apiIdent(14, 9, 3, 11, 300, 7, 5)}}, 0, true, 7, 14,
         0, false},
        {"api ident, product type 1", {{1045, apiIdent(1, 9, 3, 11, 300, 7, 5)}}, 0, true, 7, 1, 1,
         false},
        {"api ident, product type 13", {{1045, apiIdent(13, 9, 3, 11, 300, 7, 5)}}, 0, true, 7, 13,
         1, false},
        {"api ident, product type 2", {{1045, apiIdent(2, 9, 3, 11, 300, 7, 5)}}, -3, true, 7, 2,
         -1, false},
        {"api ident, product type 0xFFFFFFFF",
         {{1045, apiIdent(0xFFFFFFFF, 9, 3, 11, 300, 7, 5)}}, -3, true, 7, -1, -1, false},
        {"the last api ident counts",
         {{1045, apiIdent(2, 1, 1, 1, 1, 1, 1)}, {1045, apiIdent(1, 9, 3, 11, 300, 7, 5)}}, 0,
         true, 7, 1, 1, false},
    };
    for (const auto& c : k_CASES) {
        const Outcome outcome = load(c.d_options);
        const IdentificationOption& id = outcome.d_identification;
        EXPECT_EQ(c.d_rc, outcome.d_rc) << c.d_name;
        // The flag tells that option 1045 was chosen as the source, not that it was usable: it is
        // also true for the results -2 and -3.
        EXPECT_EQ(c.d_apiIdentUsed, outcome.d_apiIdentUsed) << c.d_name;
        // Stays 0 for the result -2, since a block of the wrong size is refused before a field is
        // filled. With -3 the numbers are already set.
        EXPECT_EQ(c.d_firmNumber, id.firmNumber()) << c.d_name;
        EXPECT_EQ(c.d_productType, id.productType()) << c.d_name;
        EXPECT_EQ(c.d_selection, id.productSpecific().selectionId()) << c.d_name;
        // A failed decoding also resets the identification, so after -1 the caller's earlier
        // contents are gone. After -2, -3 and -4 they are still there.
        EXPECT_EQ(c.d_reset, id.taskName().isNull()) << c.d_name;
        EXPECT_EQ(c.d_reset ? 0u : 99u, id.reserved1()) << c.d_name;
        // No case carries option 13, yet load() passed in a present user, so the call must have
        // made it absent.
        EXPECT_TRUE(outcome.d_user.isNull()) << c.d_name;
    }
}

TEST(MessageOptionUtil, ApiIdentFillsTheNumbersAndTheIdentityOfItsProductType)
{
    // Words: 1 productType, 2 sid/asid, 3 metering, 4 serial/asidSN,
    // 5 customer, 6 firm, 7 uuid.
    const Outcome desktop = load({{1045, apiIdent(0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66)}});
    ASSERT_EQ(0, desktop.d_rc);
    const IdentificationOption& d = desktop.d_identification;
    EXPECT_EQ(0, d.productType());
    EXPECT_EQ(0x22, d.meteringUserType());
    EXPECT_EQ(0x44, d.customerNumber());
    EXPECT_EQ(0x55, d.firmNumber());
    // An ASSERT, because the identity read below exists only when this alternative is selected.
    ASSERT_TRUE(d.productSpecific().isDesktopIdentityValue());
    const qvlink::api::DesktopIdentity& identity = d.productSpecific().desktopIdentity();
    EXPECT_EQ(0x66, identity.uuid());
    EXPECT_EQ(0x11, identity.sid());
    EXPECT_EQ(0x33, identity.serialNumber());
    // Option 1045 supplies the uuid, sid and serial number only; the remaining members of the
    // identity keep their defaults.
    EXPECT_EQ(0, identity.tuid());
    EXPECT_TRUE(identity.primarySerialNumber().isNull());
    EXPECT_TRUE(identity.primaryTuid().isNull());

    // Words with the top bit set are stored as signed numbers: 0xFFFFFFFE becomes -2 and
    // 0x80000000 the smallest int. The word that is the sid for a desktop is the asid here, and
    // the serial number's word is the asidSN.
    const Outcome server =
        load({{1045, apiIdent(13, 0xFFFFFFFE, 0x80000000, 7, 0x01020304, 0x7FFFFFFF, 0x66)}});
    ASSERT_EQ(0, server.d_rc);
    const IdentificationOption& s = server.d_identification;
    EXPECT_EQ(13, s.productType());
    // Written as a subtraction because 2147483648 does not fit an int, so negating that literal
    // would not give an int either.
    EXPECT_EQ(-2147483647 - 1, s.meteringUserType());
    EXPECT_EQ(0x01020304, s.customerNumber());
    EXPECT_EQ(0x7FFFFFFF, s.firmNumber());
    ASSERT_TRUE(s.productSpecific().isServerIdentityValue());
    EXPECT_EQ(-2, s.productSpecific().serverIdentity().asid());
    EXPECT_EQ(7, s.productSpecific().serverIdentity().asidSN());

    // An unknown product type sets the four numbers and no identity.
    const Outcome unknown = load({{1045, apiIdent(2, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66)}});
    // The result is an error, but the identification has been partly filled: a caller that gets -3
    // must not take it for unchanged.
    ASSERT_EQ(-3, unknown.d_rc);
    EXPECT_EQ(2, unknown.d_identification.productType());
    EXPECT_EQ(0x22, unknown.d_identification.meteringUserType());
    EXPECT_EQ(0x44, unknown.d_identification.customerNumber());
    EXPECT_EQ(0x55, unknown.d_identification.firmNumber());
    EXPECT_TRUE(unknown.d_identification.productSpecific().isUndefinedValue());

    // Option 21 decodes the whole record.
    const Outcome decoded = load({{21, hexBytes(k_IDENTIFICATION_INDEFINITE)}});
    // The customer number follows the nested identity in the record, so reading 300 (bytes 01 2C)
    // shows that the decoder got past the end markers of the inner indefinite lengths.
    ASSERT_EQ(0, decoded.d_rc);
    EXPECT_EQ(300, decoded.d_identification.customerNumber());
    ASSERT_TRUE(decoded.d_identification.productSpecific().isDesktopIdentityValue());
    EXPECT_EQ(5, decoded.d_identification.productSpecific().desktopIdentity().uuid());
    EXPECT_EQ(9, decoded.d_identification.productSpecific().desktopIdentity().sid());
}

// Option 13 is handled apart from the identification: the user can be present with the results -1
// and -4, and absent with 0. The return value alone therefore says nothing about the user.
TEST(MessageOptionUtil, ScopedUserIdIsPresentOnlyWhenValid)
{
    const Bytes identification = hexBytes(k_IDENTIFICATION);
    // In the binary form the second word is the U value and the first the A value. In the text
    // form the same two words are the text's length and zero.
    const Bytes binary = hexBytes("00 00 00 05 00 00 00 07");  // U 7, A 5
    // When option 13 is repeated, the last one decides even if it is invalid: a valid one before
    // it is not used instead. A value of one word or of none makes the user absent without
    // changing the result.
    const struct {
        const char* d_name;
        std::vector<Option> d_options;
        bool d_present;
        std::uint32_t d_u;
        const char* d_scope;
        int d_rc;
    } k_CASES[] = {
        {"binary", {{13, binary}, {21, identification}}, true, 7, "", 0},
        {"text", {{21, identification}, {13, userText("U=12,S=desk")}}, true, 12, "desk", 0},
        {"without identification", {{13, binary}}, true, 7, "", -4},
        {"with a bad identification", {{13, binary}, {21, hexBytes(k_BAD_IDENTIFICATION)}}, true,
         7, "", -1},
        {"zero", {{13, Bytes(8, 0)}, {21, identification}}, false, 0, "", 0},
        {"text refused", {{13, userText("U=12,T=25")}}, false, 0, "", -4},
        {"too short", {{13, {0, 0, 0, 7}}}, false, 0, "", -4},
        {"empty", {{13, {}}}, false, 0, "", -4},
        {"the last one counts, invalid", {{13, binary}, {13, Bytes(8, 0)}}, false, 0, "", -4},
        {"the last one counts, valid", {{13, Bytes(8, 0)}, {13, userText("A=4,U=3")}}, true, 3,
         "", -4},
    };
    for (const auto& c : k_CASES) {
        const Outcome outcome = load(c.d_options);
        EXPECT_EQ(c.d_rc, outcome.d_rc) << c.d_name;
        // An ASSERT, since the block below reads the value, which must be present for that.
        ASSERT_EQ(c.d_present, !outcome.d_user.isNull()) << c.d_name;
        if (c.d_present) {
            const ScopedUserId& user = outcome.d_user.value();
            EXPECT_TRUE(user.isValid()) << c.d_name;
            EXPECT_EQ(c.d_u, user.userIdentityData().u()) << c.d_name;
            // The scope is compared through its data and size, so it need not end in a zero byte.
            // A user without a scope compares equal to the empty string.
            EXPECT_EQ(c.d_scope, std::string(user.scope().data(), user.scope().size()))
                << c.d_name;
        }
    }
}

TEST(MessageOptionUtil, TheRangeFormReadsOnlyItsOptions)
{
    // The order matters: the first two options are good and the last two are bad replacements for
    // them, so the result shows how far the call has read.
    const MessageProlog prolog =
        makeProlog({{13, hexBytes("00 00 00 00 00 00 00 01")},
                    {1045, apiIdent(1, 9, 3, 11, 300, 7, 5)},
                    {21, hexBytes(k_BAD_IDENTIFICATION)},
                    {13, Bytes(8, 0)}});
    // Stepped twice, the iterator stands on option 21. As the end of a range it is exclusive, so
    // only the first option 13 and option 1045 are read.
    qvlink::api::OptionIterator third = prolog.begin();
    ++third;
    ++third;

    IdentificationOption identification;
    OptionalUser user;
    bool apiIdentUsed = false;
    EXPECT_EQ(0, MessageOptionUtil::loadUserCredentials(&identification, &user, prolog.begin(),
                                                        third, &apiIdentUsed));
    // Option 21 would have taken precedence and failed, so a true flag and a server identity, from
    // product type 1, show that it lay outside the range.
    EXPECT_TRUE(apiIdentUsed);
    EXPECT_TRUE(identification.productSpecific().isServerIdentityValue());
    ASSERT_FALSE(user.isNull());
    EXPECT_EQ(1u, user.value().userIdentityData().u());

    // The whole prolog: the bad option 21 and the zero option 13 count.
    IdentificationOption whole;
    // The user still holds the value of the call before, so its absence afterwards shows that it
    // was cleared. The flag argument is optional and left out here.
    EXPECT_EQ(-1, MessageOptionUtil::loadUserCredentials(&whole, &user, prolog));
    EXPECT_TRUE(user.isNull());

    // An empty range.
    EXPECT_EQ(-4, MessageOptionUtil::loadUserCredentials(&whole, &user, third, third,
                                                         &apiIdentUsed));
    // The flag was true after the first call and the second did not receive it, so false comes
    // from the call on the empty range.
    EXPECT_FALSE(apiIdentUsed);
}

// ---- Log lines ----

TEST(MessageOptionUtilDeathTest, LogsEachOutcome)
{
    // The capture is created inside the child process, which keeps the logging set up here out of
    // the process that runs the other tests.
    testing_support::runInChild([] {
        // Records are expected as category, severity and message with bars between them. The level
        // 160 is needed to see the lines logged at 160, along with those at 128 and 96.
        testing_support::LogCapture log(160);
        testing_support::LogRecordingObserver* observer = &log.observer();
        using testing::AllOf;
        using testing::ElementsAre;
        using testing::HasSubstr;
        using testing::StartsWith;

        const std::string loading = "API::MessageOptionUtil|160|Loading user credentials from "
                                    "prolog = ";
        // Uses fresh outputs in each run, as only the log lines matter. The result is ignored.
        const auto run = [](const std::vector<Option>& options) {
            const MessageProlog prolog = makeProlog(options);
            IdentificationOption identification;
            OptionalUser user;
            MessageOptionUtil::loadUserCredentials(&identification, &user, prolog);
        };

        // Built in the same way as the prolog inside run(), so it prints the same text and the
        // first line can be compared in full. The later cases check only how that line starts.
        const MessageProlog empty = makeProlog({});
        std::ostringstream printed;
        printed << empty;
        run({});
        // ElementsAre also fixes the number of lines and their order, so an unexpected extra
        // record fails the test. Each take() is expected to give only what was logged since the
        // one before.
        EXPECT_THAT(observer->take(),
                    ElementsAre(loading + printed.str(),
                                "API::MessageOptionUtil|160|neither identification nor apiident "
                                "options in prolog"));

        // A valid option 13 and a good option 21: nothing but the prolog.
        run({{13, hexBytes("00 00 00 05 00 00 00 07")}, {21, hexBytes(k_IDENTIFICATION)}});
        EXPECT_THAT(observer->take(), ElementsAre(StartsWith(loading)));

        // An invalid user is reported at 96, although the call itself succeeds through option 21.
        run({{13, Bytes(8, 0)}, {21, hexBytes(k_IDENTIFICATION)}});
        EXPECT_THAT(observer->take(),
                    ElementsAre(StartsWith(loading),
                                "API::MessageOptionUtil|96|Found Invalid Scoped tavnum"));

        run({{21, hexBytes(k_BAD_IDENTIFICATION)}});
        EXPECT_THAT(observer->take(),
                    ElementsAre(StartsWith(loading), "API::MessageOptionUtil|160|Failed to decode "
                                                     "identification option"));

        // 12 words are 48 bytes, against the 52 bytes of the 13 words expected. The line names
        // both sizes, and the text between them is left unchecked.
        run({{1045, apiIdent(0, 9, 3, 11, 300, 7, 5, 12)}});
        EXPECT_THAT(
            observer->take(),
            ElementsAre(StartsWith(loading),
                        AllOf(StartsWith("API::MessageOptionUtil|160|warning: bad api ident tail "
                                         "(size does not match).  Returning empty api ident."),
                              HasSubstr(" apiIdentOptionIter.numWords()*4: 48"),
                              HasSubstr("52"))));

        // The message shows the product type as received, here 2, and is logged at 128, between
        // the invalid user's 96 and the 160 of the other lines.
        run({{1045, apiIdent(2, 9, 3, 11, 300, 7, 5)}});
        EXPECT_THAT(observer->take(),
                    ElementsAre(StartsWith(loading),
                                "API::MessageOptionUtil|128|Unknown product type: 2"));
    });
}

}  // namespace
}  // namespace messageoptionutil_test
